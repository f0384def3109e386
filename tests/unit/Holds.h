// Named holds for forcing an order between threads: a thread that reaches a hold waits there until
// the test releases it, while the test runs what it wants to overlap. Every hold is bounded: one
// that is never reached, or never released, fails the test with its name instead of hanging the
// suite. The stand-ins below put holds where the library meets code it does not control: its
// thread starts (g_pfnCreateThread) and a guest pipe's calls.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "common/ScopedHandle.h"
#include "common/ThreadApi.h"
#include "platform/FastPipe.h"

namespace Holds {

// How long a hold waits to be reached or released before it fails its test. Far above anything
// a forced order needs; only a lost release or a thread that never comes takes it.
constexpr DWORD kHoldBoundMs = 10000;

// One named point. Armed for the nth thread that passes it (counted from 1 since construction or
// the last Arm); every other pass goes straight through, so a hold can sit in a call that is made
// many times.
class CHold {
public:
    explicit CHold(std::string sName, int nPass = 1) : m_sName(std::move(sName)) { Arm(nPass); }
    CHold(const CHold&) = delete;
    CHold& operator=(const CHold&) = delete;
    // A test that ends early still lets the held thread go.
    ~CHold() { Release(); }

    const std::string& Name() const { return m_sName; }

    // Holds the nth pass from now on; 0: none.
    void Arm(int nPass)
    {
        m_nPasses.store(0);
        m_nArmedPass.store(nPass);
        ::ResetEvent(m_hReached.Get());
        ::ResetEvent(m_hReleased.Get());
    }

    // Called by the thread that reaches the point.
    void Pass()
    {
        const int nPass = m_nPasses.fetch_add(1) + 1;
        if (nPass != m_nArmedPass.load()) {
            return;
        }
        m_dwHeldThread.store(::GetCurrentThreadId());
        ::SetEvent(m_hReached.Get());
        if (::WaitForSingleObject(m_hReleased.Get(), kHoldBoundMs) != WAIT_OBJECT_0) {
            ADD_FAILURE() << "hold \"" << m_sName << "\" was never released";
        }
    }

    // Whether a thread waits here (or has passed here held) within the bound.
    ::testing::AssertionResult WaitReached(DWORD dwMs = kHoldBoundMs) const
    {
        if (::WaitForSingleObject(m_hReached.Get(), dwMs) == WAIT_OBJECT_0) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "no thread reached hold \"" << m_sName << "\"";
    }
    bool Reached() const { return ::WaitForSingleObject(m_hReached.Get(), 0) == WAIT_OBJECT_0; }
    DWORD HeldThread() const { return m_dwHeldThread.load(); }

    void Release() { ::SetEvent(m_hReleased.Get()); }

private:
    const std::string m_sName;
    std::atomic<int> m_nPasses{0};
    std::atomic<int> m_nArmedPass{0};
    std::atomic<DWORD> m_dwHeldThread{0};
    CScopedKernelHandle m_hReached{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    CScopedKernelHandle m_hReleased{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

// What happened, in one order across threads: the stand-ins and the test write lines, and a case
// asserts on which line came after which.
class CJournal {
public:
    void Note(std::string sLine)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(std::move(sLine));
    }
    std::vector<std::string> Lines() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    // The lines after the first that is sLine; all lines when there is none.
    std::vector<std::string> After(const std::string& sLine) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = 0; i < m_lines.size(); ++i) {
            if (m_lines[i] == sLine) {
                return std::vector<std::string>(m_lines.begin() + static_cast<ptrdiff_t>(i) + 1, m_lines.end());
            }
        }
        return m_lines;
    }
    // The position of the first line that is sLine after position nAfter, or -1.
    int IndexOf(const std::string& sLine, int nAfter = -1) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = static_cast<size_t>(nAfter + 1); i < m_lines.size(); ++i) {
            if (m_lines[i] == sLine) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    std::string Text() const
    {
        std::string s;
        for (const std::string& sLine : Lines()) {
            s += sLine + "\n";
        }
        return s;
    }

private:
    mutable std::mutex m_mutex;  // guards m_lines
    std::vector<std::string> m_lines;
};

// Replaces the library's thread creation for its lifetime. A creation can be held inside the
// creating call, before the thread exists (what the creator does next waits), or at the new
// thread's entry, before the library's procedure runs (the creator goes on). Both holds count
// the creations made while this stand-in is in place. One at a time per process.
class CThreadStartHolds {
public:
    CThreadStartHolds() : m_pfnSaved(g_pfnCreateThread)
    {
        s_pCurrent = this;
        g_pfnCreateThread = &Create;
    }
    ~CThreadStartHolds()
    {
        g_pfnCreateThread = m_pfnSaved;
        inCreate.Release();
        atEntry.Release();
        // The threads run library code that the test's objects may still be feeding; they must
        // be gone before the stand-in that started them.
        if (!WaitThreadsEnded()) {
            std::printf("FATAL: a thread started under a hold is still running after %lu ms\n",
                        static_cast<unsigned long>(kHoldBoundMs));
            std::fflush(stdout);
            ::TerminateProcess(::GetCurrentProcess(), 3);
        }
        s_pCurrent = nullptr;
    }
    CThreadStartHolds(const CThreadStartHolds&) = delete;
    CThreadStartHolds& operator=(const CThreadStartHolds&) = delete;

    CHold inCreate{"thread creation, inside the creating call", 0};
    CHold atEntry{"thread start, before the library's procedure", 0};

    // Whether every thread created so far has ended within the bound.
    bool WaitThreadsEnded(DWORD dwMs = kHoldBoundMs)
    {
        std::vector<HANDLE> handles;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const CScopedKernelHandle& h : m_threads) {
                handles.push_back(h.Get());
            }
        }
        for (HANDLE h : handles) {
            if (::WaitForSingleObject(h, dwMs) != WAIT_OBJECT_0) {
                return false;
            }
        }
        return true;
    }
    size_t Created()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_threads.size();
    }

private:
    struct CStart {
        LPTHREAD_START_ROUTINE pfn;
        LPVOID pParam;
        CHold* pHold;
    };

    static DWORD WINAPI Entry(LPVOID p)
    {
        const CStart start = *static_cast<CStart*>(p);
        delete static_cast<CStart*>(p);
        start.pHold->Pass();
        return start.pfn(start.pParam);
    }

    static HANDLE WINAPI Create(LPSECURITY_ATTRIBUTES pSa, SIZE_T nStack, LPTHREAD_START_ROUTINE pfn, LPVOID pParam,
                                DWORD dwFlags, LPDWORD pdwId)
    {
        CThreadStartHolds& self = *s_pCurrent;
        self.inCreate.Pass();
        auto* pStart = new CStart{pfn, pParam, &self.atEntry};
        HANDLE h = ::CreateThread(pSa, nStack, &Entry, pStart, dwFlags, pdwId);
        if (h == nullptr) {
            delete pStart;
            return nullptr;
        }
        HANDLE hCopy = nullptr;
        ::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &hCopy, SYNCHRONIZE, FALSE, 0);
        std::lock_guard<std::mutex> lock(self.m_mutex);
        self.m_threads.emplace_back(hCopy);
        return h;
    }

    PFN_CREATE_THREAD m_pfnSaved;
    std::mutex m_mutex;  // guards m_threads
    std::deque<CScopedKernelHandle> m_threads;
    static inline CThreadStartHolds* s_pCurrent = nullptr;
};

// A guest pipe of the VM host whose every call is written to a journal ("pipe <id> <call>", and
// "... returned" once it returns) and can be held. Recv blocks until the test ends the pipe, as
// the host's does while the guest writes nothing.
class CHeldGuestPipe : public IFastPipe {
public:
    enum ECall { eGetId, eRecv, eReleaseBuffer, eSend, eClose, eUnused2, eCallCount };

    CHeldGuestPipe(int32_t nId, CJournal& journal) : m_nId(nId), m_journal(journal) {}
    CHeldGuestPipe(const CHeldGuestPipe&) = delete;
    CHeldGuestPipe& operator=(const CHeldGuestPipe&) = delete;

    // The calls of kind eCall wait at hold from now on (as the hold is armed).
    void HoldAt(ECall eCall, CHold& hold) { m_pHolds[eCall].store(&hold); }
    // Every Recv from now on returns false, as once the guest has closed the pipe.
    void End()
    {
        m_bEnded.store(true);
        ::SetEvent(m_hEnded.Get());
    }

    int32_t __thiscall GetId() override
    {
        Enter(eGetId);
        Leave(eGetId);
        return m_nId;
    }
    bool __thiscall Recv(FastPipeBuffer** ppBuffer) override
    {
        Enter(eRecv);
        ::WaitForSingleObject(m_hEnded.Get(), kHoldBoundMs);
        if (!m_bEnded.load()) {
            ADD_FAILURE() << "guest pipe " << m_nId << " was never ended";
        }
        *ppBuffer = nullptr;
        Leave(eRecv);
        return false;
    }
    // Never called by the library; a call would show in the journal.
    void __thiscall Unused2() override { Enter(eUnused2); }
    void __thiscall ReleaseBuffer(FastPipeBuffer*) override
    {
        Enter(eReleaseBuffer);
        Leave(eReleaseBuffer);
    }
    bool __thiscall Send(const void*, uint32_t) override
    {
        Enter(eSend);
        Leave(eSend);
        return true;
    }
    void __thiscall Close() override
    {
        Enter(eClose);
        Leave(eClose);
    }

    std::string Line(ECall eCall, bool bReturned = false) const
    {
        static const char* const kNames[] = {"GetId", "Recv", "ReleaseBuffer", "Send", "Close", "Unused2"};
        return "pipe " + std::to_string(m_nId) + " " + kNames[eCall] + (bReturned ? " returned" : "");
    }

private:
    void Enter(ECall eCall)
    {
        m_journal.Note(Line(eCall));
        if (CHold* pHold = m_pHolds[eCall].load()) {
            pHold->Pass();
        }
    }
    void Leave(ECall eCall) { m_journal.Note(Line(eCall, true)); }

    const int32_t m_nId;
    CJournal& m_journal;
    std::atomic<CHold*> m_pHolds[eCallCount] = {};
    std::atomic<bool> m_bEnded{false};
    CScopedKernelHandle m_hEnded{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

}  // namespace Holds
