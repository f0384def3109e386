// Runs one member procedure of an owner object on a thread of its own. The destructor only
// closes the handle and never waits, so a thread may destroy its own wrapper.
#pragma once

#include <windows.h>

#include "common/ScopedHandle.h"
#include "common/ThreadApi.h"

template <typename T>
class TThread {
public:
    using PFN_PROC = DWORD (T::*)();

    explicit TThread(T* pOwner) : m_pOwner(pOwner) {}
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    virtual ~TThread()
    {
        m_hThread.Reset();
        m_dwThreadId = 0;
    }

    // Stores pfnProc in every case. With a thread already held, starts nothing and returns true;
    // otherwise returns whether a thread was created.
    bool Start(PFN_PROC pfnProc)
    {
        if (!Create(pfnProc)) {
            return false;
        }
        Resume();
        return true;
    }

    // As Start, but the thread waits for Resume; lets a caller publish what the thread will use
    // before it runs, and still refuse the work when no thread can be had.
    bool StartSuspended(PFN_PROC pfnProc) { return Create(pfnProc); }
    void Resume() const
    {
        if (m_hThread.IsValid()) {
            ::ResumeThread(m_hThread.Get());
        }
    }

    // The wrapper whose procedure runs on the calling thread, or null; lets a procedure free
    // its own wrapper.
    static TThread* Current() { return t_pCurrent; }

    HANDLE GetHandle() const { return m_hThread.Get(); }
    DWORD GetThreadId() const { return m_dwThreadId; }

private:
    // The thread is always created suspended and its handle stored before it runs: a procedure
    // that destroys its own wrapper could otherwise end before the handle is written into it.
    // Every thread takes the executable's default stack (size 0): each may run code of the VM
    // host or its libraries, whose stack use nobody here knows.
    bool Create(PFN_PROC pfnProc)
    {
        m_pfnProc = pfnProc;
        if (m_hThread.IsValid()) {
            return true;
        }
        DWORD dwId = 0;
        HANDLE h = g_pfnCreateThread(nullptr, 0, &ThreadStart, this, CREATE_SUSPENDED, &dwId);
        if (h == nullptr) {
            return false;
        }
        m_hThread.Reset(h);
        m_dwThreadId = dwId;
        return true;
    }

    static DWORD WINAPI ThreadStart(LPVOID pParam)
    {
        // The procedure may destroy this wrapper, so nothing of it is read afterwards.
        auto* pSelf = static_cast<TThread*>(pParam);
        T* pOwner = pSelf->m_pOwner;
        PFN_PROC pfnProc = pSelf->m_pfnProc;
        t_pCurrent = pSelf;
        return (pOwner->*pfnProc)();
    }

    DWORD m_dwThreadId = 0;
    CScopedKernelHandle m_hThread;
    PFN_PROC m_pfnProc = nullptr;
    T* const m_pOwner;

    static inline thread_local TThread* t_pCurrent = nullptr;
};
