// Helpers for the in-process tests: the UI's side of the two named pipes (the UI-side kit's server
// ends, sim/common/UiServerPipe.h, created the way the UI process creates them), a thread with a
// bounded join, and capture of the channel's printed diagnostics and of the log lines that
// LogWrite turns into events.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "EnumNames.h"
#include "TestBytes.h"
#include "UiServerPipe.h"
#include "UiWire.h"
#include "common/ScopedHandle.h"

namespace TestPipes {

// A name part that no other test process uses at the same time.
inline std::string UniqueSuffix(const char* szWhat)
{
    static LONG s_nCounter = 0;
    char sz[128];
    std::snprintf(sz, sizeof(sz), "ut-%s-%lu-%lu-%ld", szWhat, static_cast<unsigned long>(::GetCurrentProcessId()),
                  static_cast<unsigned long>(::GetTickCount()), static_cast<long>(::InterlockedIncrement(&s_nCounter)));
    return sz;
}

inline std::string TempFilePath(const char* szWhat)
{
    char szDir[MAX_PATH] = {};
    ::GetTempPathA(MAX_PATH, szDir);
    return std::string(szDir) + UniqueSuffix(szWhat) + ".txt";
}

inline std::string ReadWholeFile(const std::string& sPath)
{
    std::string sText;
    const CScopedFileHandle hFile(::CreateFileA(sPath.c_str(), GENERIC_READ,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                OPEN_EXISTING, 0, nullptr));
    if (!hFile.IsValid()) {
        return sText;
    }
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(hFile.Get(), buf, sizeof(buf), &n, nullptr) && n > 0) {
        sText.append(buf, n);
    }
    return sText;
}

// One server end of a UI pipe: duplex, overlapped, byte mode, one instance. A client connection
// is awaited (overlapped) from creation on, so WaitClient tells whether the library opened it.
// The kit's calls that answer with a bool answer here with an assertion result, whose failure
// carries the kit's own account of it (its LastError) or the bound that ran out.
class CUiPipe : public UiWire::CServerPipe {
public:
    ::testing::AssertionResult Create(const std::string& strName, DWORD nOutBuffer = 65536, DWORD nInBuffer = 65536,
                                      DWORD nMaxInstances = 1)
    {
        return Answer(CServerPipe::Create(strName, nOutBuffer, nInBuffer, nMaxInstances), "Create");
    }
    ::testing::AssertionResult WaitClient(DWORD nMs)
    {
        return Bounded(CServerPipe::WaitClient(nMs), "no client opened the pipe", nMs);
    }
    ::testing::AssertionResult Reconnect() { return Answer(CServerPipe::Reconnect(), "Reconnect"); }
    ::testing::AssertionResult Write(const void* pData, size_t nSize, DWORD nMs = 10000)
    {
        return Answer(CServerPipe::Write(pData, nSize, nMs), "Write");
    }
    ::testing::AssertionResult ReadExact(void* pData, size_t nSize, DWORD nMs = 10000)
    {
        return Answer(CServerPipe::ReadExact(pData, nSize, nMs), "ReadExact");
    }
    ::testing::AssertionResult WaitClientGone(DWORD nMs)
    {
        return Bounded(CServerPipe::WaitClientGone(nMs), "the client kept its end open", nMs);
    }

private:
    ::testing::AssertionResult Answer(bool bDone, const char* szCall) const
    {
        if (bDone) {
            return ::testing::AssertionSuccess() << szCall << " on " << Name() << " succeeded";
        }
        return ::testing::AssertionFailure() << LastError();
    }
    ::testing::AssertionResult Bounded(bool bDone, const char* szWhy, DWORD nMs) const
    {
        if (bDone) {
            return ::testing::AssertionSuccess() << Name() << ": within " << nMs << " ms";
        }
        return ::testing::AssertionFailure() << Name() << ": " << szWhy << " within " << nMs << " ms";
    }
};

// The pair the UI creates for one suffix: "-read-" (the UI reads it, the library writes it) and
// "-write-" (the UI writes it, the library reads it).
struct CUiPipes {
    explicit CUiPipes(const char* szWhat) : sSuffix(UniqueSuffix(szWhat)) {}

    std::string ReadName() const { return "\\\\.\\pipe\\qv-winpipe-read-" + sSuffix; }
    std::string WriteName() const { return "\\\\.\\pipe\\qv-winpipe-write-" + sSuffix; }
    // nReadInBuffer: how much the library can write before the UI reads.
    ::testing::AssertionResult CreateRead(DWORD nReadInBuffer = 65536)
    {
        return uiRead.Create(ReadName(), 65536, nReadInBuffer);
    }
    ::testing::AssertionResult CreateWrite() { return uiWrite.Create(WriteName()); }
    ::testing::AssertionResult CreateBoth(DWORD nReadInBuffer = 65536)
    {
        ::testing::AssertionResult read = CreateRead(nReadInBuffer);
        return read ? CreateWrite() : read;
    }

    std::string sSuffix;
    CUiPipe uiRead;   // the UI reads what the library sends
    CUiPipe uiWrite;  // the UI writes what the library receives
};

// A thread for one piece of a test. The destructor joins it with a bound; a thread that is still
// blocked then would leave the objects it uses behind, so the process ends instead.
class CTestThread {
public:
    explicit CTestThread(std::function<void()> fn) : m_fn(std::move(fn))
    {
        m_hThread.Reset(::CreateThread(nullptr, 0, &Run, this, 0, nullptr));
    }
    CTestThread(const CTestThread&) = delete;
    CTestThread& operator=(const CTestThread&) = delete;
    ~CTestThread()
    {
        if (m_hThread.IsValid() && !WaitDone(30000)) {
            std::printf("FATAL: a test thread is still blocked after 30 s\n");
            std::fflush(stdout);
            ::TerminateProcess(::GetCurrentProcess(), 3);
        }
    }

    bool Started() const { return m_hThread.IsValid(); }
    bool WaitDone(DWORD dwMs) { return ::WaitForSingleObject(m_hThread.Get(), dwMs) == WAIT_OBJECT_0; }

private:
    static DWORD WINAPI Run(LPVOID p)
    {
        static_cast<CTestThread*>(p)->m_fn();
        return 0;
    }

    std::function<void()> m_fn;
    CScopedKernelHandle m_hThread;
};

// Redirects standard output (the channel's printf diagnostics) into a file for its lifetime.
class CStdoutCapture {
public:
    CStdoutCapture() : m_sPath(TempFilePath("stdout"))
    {
        std::fflush(stdout);
        m_nFile = ::_open(m_sPath.c_str(), _O_CREAT | _O_TRUNC | _O_WRONLY | _O_BINARY, 0600);
        m_nSaved = ::_dup(1);
        if (m_nFile >= 0 && m_nSaved >= 0) {
            ::_dup2(m_nFile, 1);
        }
    }
    CStdoutCapture(const CStdoutCapture&) = delete;
    CStdoutCapture& operator=(const CStdoutCapture&) = delete;
    ~CStdoutCapture()
    {
        Stop();
        ::DeleteFileA(m_sPath.c_str());
    }

    // Ends the redirection and returns what was printed meanwhile.
    std::string Stop()
    {
        if (m_nSaved >= 0) {
            std::fflush(stdout);
            ::_dup2(m_nSaved, 1);
            ::_close(m_nSaved);
            m_nSaved = -1;
        }
        if (m_nFile >= 0) {
            ::_close(m_nFile);
            m_nFile = -1;
            m_sText = ReadWholeFile(m_sPath);
        }
        return m_sText;
    }

private:
    std::string m_sPath;
    std::string m_sText;
    int m_nFile = -1;
    int m_nSaved = -1;
};

// Sends the event lines of the simulated qvutils.dll (LogWrite becomes "log <flag> <tag> <text>")
// into a file for its lifetime. Found by name, since the library's import library knows only the
// real module's exports.
class CLogCapture {
public:
    CLogCapture() : m_sPath(TempFilePath("log"))
    {
        m_pfnSetSink = reinterpret_cast<PFN_SET_SINK>(
            reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("qvutils.dll"), "SimSetEventSink")));
        m_hFile.Reset(::CreateFileA(m_sPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, CREATE_ALWAYS, 0, nullptr));
        if (m_pfnSetSink != nullptr && m_hFile.IsValid()) {
            m_pfnSetSink(m_hFile.Get());
        }
    }
    CLogCapture(const CLogCapture&) = delete;
    CLogCapture& operator=(const CLogCapture&) = delete;
    ~CLogCapture()
    {
        if (m_pfnSetSink != nullptr) {
            m_pfnSetSink(nullptr);
        }
        m_hFile.Reset();
        ::DeleteFileA(m_sPath.c_str());
    }

    bool Active() const { return m_pfnSetSink != nullptr && m_hFile.IsValid(); }
    std::string Text() const { return ReadWholeFile(m_sPath); }

private:
    using PFN_SET_SINK = void(__cdecl*)(HANDLE);
    std::string m_sPath;
    PFN_SET_SINK m_pfnSetSink = nullptr;
    CScopedFileHandle m_hFile;
};

// The event line that LogWrite(true, "host_manager", "connect UI-Process WinPipe failed\n") gives.
constexpr const char kConnectFailedEvent[] = "log 1 host_manager connect UI-Process WinPipe failed\\n\n";

inline size_t CountOccurrences(const std::string& sText, const std::string& sWhat)
{
    size_t n = 0;
    for (size_t i = sText.find(sWhat); i != std::string::npos; i = sText.find(sWhat, i + sWhat.size())) {
        ++n;
    }
    return n;
}

// A frame as the UI puts it on the wire: header, then the message.
inline std::vector<uint8_t> MakeFrame(uint32_t nMagic, const std::vector<uint8_t>& message)
{
    return UiWire::MakeFrame(message, nMagic);
}


}  // namespace TestPipes
