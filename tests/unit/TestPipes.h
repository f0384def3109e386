// Helpers for the in-process tests: the UI's side of the two named pipes (created here as their
// server, the way the UI process creates them), a thread with a bounded join, and capture of the
// channel's printed diagnostics and of the log lines that LogWrite turns into events.
#pragma once

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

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
    HANDLE h = ::CreateFileA(sPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return sText;
    }
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(h, buf, sizeof(buf), &n, nullptr) && n > 0) {
        sText.append(buf, n);
    }
    ::CloseHandle(h);
    return sText;
}

// One server end of a UI pipe: duplex, overlapped, byte mode, one instance. A client connection
// is awaited (overlapped) from creation on, so WaitClient tells whether the library opened it.
class CUiPipe {
public:
    CUiPipe() = default;
    CUiPipe(const CUiPipe&) = delete;
    CUiPipe& operator=(const CUiPipe&) = delete;
    ~CUiPipe() { Destroy(); }

    bool Create(const std::string& sName, DWORD nOutBuffer = 65536, DWORD nInBuffer = 65536)
    {
        m_sName = sName;
        m_h = ::CreateNamedPipeA(sName.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, nOutBuffer, nInBuffer, 0, nullptr);
        if (m_h == INVALID_HANDLE_VALUE) {
            std::printf("CreateNamedPipeA(%s) failed: %lu\n", sName.c_str(), static_cast<unsigned long>(::GetLastError()));
            return false;
        }
        m_hConnectEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_hIoEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        return Listen();
    }

    // Drops the client and waits for the next one on the same instance.
    bool Reconnect()
    {
        ::DisconnectNamedPipe(m_h);
        return Listen();
    }

    void Destroy()
    {
        if (m_h != INVALID_HANDLE_VALUE) {
            if (m_bConnectPending) {
                ::CancelIoEx(m_h, &m_connect);
                DWORD dwIgnored = 0;
                ::GetOverlappedResult(m_h, &m_connect, &dwIgnored, TRUE);
                m_bConnectPending = false;
            }
            ::CloseHandle(m_h);
            m_h = INVALID_HANDLE_VALUE;
        }
        if (m_hConnectEvent != nullptr) {
            ::CloseHandle(m_hConnectEvent);
            m_hConnectEvent = nullptr;
        }
        if (m_hIoEvent != nullptr) {
            ::CloseHandle(m_hIoEvent);
            m_hIoEvent = nullptr;
        }
    }

    // Whether a client has opened the pipe within dwMs.
    bool WaitClient(DWORD dwMs)
    {
        if (::WaitForSingleObject(m_hConnectEvent, dwMs) != WAIT_OBJECT_0) {
            return false;
        }
        m_bConnectPending = false;
        return true;
    }

    // Writes all bytes in one call; false when that does not complete within dwMs.
    bool Write(const void* pBytes, DWORD nCount, DWORD dwMs = 10000)
    {
        OVERLAPPED ov = {};
        ov.hEvent = m_hIoEvent;
        ::ResetEvent(m_hIoEvent);
        DWORD dwDone = 0;
        if (!::WriteFile(m_h, pBytes, nCount, nullptr, &ov) && ::GetLastError() != ERROR_IO_PENDING) {
            return false;
        }
        return Finish(ov, dwMs, dwDone) && dwDone == nCount;
    }

    // Reads exactly nCount bytes; false when they do not arrive within dwMs in all.
    bool ReadExact(void* pBytes, DWORD nCount, DWORD dwMs = 10000)
    {
        const DWORD dwStart = ::GetTickCount();
        DWORD nGot = 0;
        while (nGot < nCount) {
            DWORD dwElapsed = ::GetTickCount() - dwStart;
            if (dwElapsed >= dwMs) {
                return false;
            }
            OVERLAPPED ov = {};
            ov.hEvent = m_hIoEvent;
            ::ResetEvent(m_hIoEvent);
            DWORD dwDone = 0;
            if (!::ReadFile(m_h, static_cast<uint8_t*>(pBytes) + nGot, nCount - nGot, nullptr, &ov) &&
                ::GetLastError() != ERROR_IO_PENDING) {
                return false;
            }
            if (!Finish(ov, dwMs - dwElapsed, dwDone)) {
                return false;
            }
            nGot += dwDone;
        }
        return true;
    }

    // Bytes waiting to be read, or -1 when the client end is gone.
    long Available()
    {
        DWORD nAvail = 0;
        if (!::PeekNamedPipe(m_h, nullptr, 0, nullptr, &nAvail, nullptr)) {
            return -1;
        }
        return static_cast<long>(nAvail);
    }

    // Whether the client closed its end within dwMs.
    bool WaitClientGone(DWORD dwMs)
    {
        const DWORD dwStart = ::GetTickCount();
        for (;;) {
            if (Available() < 0) {
                return true;
            }
            if (::GetTickCount() - dwStart >= dwMs) {
                return false;
            }
            ::Sleep(10);
        }
    }

    HANDLE Get() const { return m_h; }
    const std::string& Name() const { return m_sName; }

private:
    bool Listen()
    {
        ::ResetEvent(m_hConnectEvent);
        m_connect = OVERLAPPED{};
        m_connect.hEvent = m_hConnectEvent;
        if (::ConnectNamedPipe(m_h, &m_connect)) {
            ::SetEvent(m_hConnectEvent);
            return true;
        }
        DWORD dwError = ::GetLastError();
        if (dwError == ERROR_PIPE_CONNECTED) {
            ::SetEvent(m_hConnectEvent);
        } else if (dwError == ERROR_IO_PENDING) {
            m_bConnectPending = true;
        } else {
            std::printf("ConnectNamedPipe(%s) failed: %lu\n", m_sName.c_str(), static_cast<unsigned long>(dwError));
            return false;
        }
        return true;
    }

    bool Finish(OVERLAPPED& ov, DWORD dwMs, DWORD& dwDone)
    {
        if (::WaitForSingleObject(ov.hEvent, dwMs) != WAIT_OBJECT_0) {
            ::CancelIoEx(m_h, &ov);
            ::GetOverlappedResult(m_h, &ov, &dwDone, TRUE);
            return false;
        }
        return ::GetOverlappedResult(m_h, &ov, &dwDone, FALSE) != FALSE;
    }

    std::string m_sName;
    HANDLE m_h = INVALID_HANDLE_VALUE;
    HANDLE m_hConnectEvent = nullptr;
    HANDLE m_hIoEvent = nullptr;
    OVERLAPPED m_connect = {};
    bool m_bConnectPending = false;
};

// The pair the UI creates for one suffix: "-read-" (the UI reads it, the library writes it) and
// "-write-" (the UI writes it, the library reads it).
struct CUiPipes {
    explicit CUiPipes(const char* szWhat) : sSuffix(UniqueSuffix(szWhat)) {}

    std::string ReadName() const { return "\\\\.\\pipe\\qv-winpipe-read-" + sSuffix; }
    std::string WriteName() const { return "\\\\.\\pipe\\qv-winpipe-write-" + sSuffix; }
    // nReadInBuffer: how much the library can write before the UI reads.
    bool CreateRead(DWORD nReadInBuffer = 65536) { return uiRead.Create(ReadName(), 65536, nReadInBuffer); }
    bool CreateWrite() { return uiWrite.Create(WriteName()); }
    bool CreateBoth(DWORD nReadInBuffer = 65536) { return CreateRead(nReadInBuffer) && CreateWrite(); }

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
        m_hThread = ::CreateThread(nullptr, 0, &Run, this, 0, nullptr);
    }
    CTestThread(const CTestThread&) = delete;
    CTestThread& operator=(const CTestThread&) = delete;
    ~CTestThread()
    {
        if (m_hThread != nullptr && !WaitDone(30000)) {
            std::printf("FATAL: a test thread is still blocked after 30 s\n");
            std::fflush(stdout);
            ::TerminateProcess(::GetCurrentProcess(), 3);
        }
        if (m_hThread != nullptr) {
            ::CloseHandle(m_hThread);
        }
    }

    bool Started() const { return m_hThread != nullptr; }
    bool WaitDone(DWORD dwMs) { return ::WaitForSingleObject(m_hThread, dwMs) == WAIT_OBJECT_0; }

private:
    static DWORD WINAPI Run(LPVOID p)
    {
        static_cast<CTestThread*>(p)->m_fn();
        return 0;
    }

    std::function<void()> m_fn;
    HANDLE m_hThread = nullptr;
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
        m_hFile = ::CreateFileA(m_sPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, CREATE_ALWAYS, 0, nullptr);
        if (m_pfnSetSink != nullptr && m_hFile != INVALID_HANDLE_VALUE) {
            m_pfnSetSink(m_hFile);
        }
    }
    CLogCapture(const CLogCapture&) = delete;
    CLogCapture& operator=(const CLogCapture&) = delete;
    ~CLogCapture()
    {
        if (m_pfnSetSink != nullptr) {
            m_pfnSetSink(nullptr);
        }
        if (m_hFile != INVALID_HANDLE_VALUE) {
            ::CloseHandle(m_hFile);
        }
        ::DeleteFileA(m_sPath.c_str());
    }

    bool Active() const { return m_pfnSetSink != nullptr && m_hFile != INVALID_HANDLE_VALUE; }
    std::string Text() const { return ReadWholeFile(m_sPath); }

private:
    using PFN_SET_SINK = void(__cdecl*)(HANDLE);
    std::string m_sPath;
    PFN_SET_SINK m_pfnSetSink = nullptr;
    HANDLE m_hFile = INVALID_HANDLE_VALUE;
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
    std::vector<uint8_t> frame(8 + message.size());
    uint32_t nLength = static_cast<uint32_t>(message.size());
    std::memcpy(frame.data(), &nMagic, 4);
    std::memcpy(frame.data() + 4, &nLength, 4);
    if (!message.empty()) {
        std::memcpy(frame.data() + 8, message.data(), message.size());
    }
    return frame;
}

inline std::string Hex(const uint8_t* p, size_t n)
{
    std::string s;
    char sz[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(sz, sizeof(sz), i == 0 ? "%02x" : " %02x", p[i]);
        s += sz;
    }
    return s;
}

}  // namespace TestPipes
