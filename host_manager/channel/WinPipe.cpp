#include "channel/WinPipe.h"

#include "channel/Diagnostics.h"
#include "channel/PipeServerTrust.h"
#include "common/MessagePump.h"

namespace {

constexpr DWORD kErrorFileNotFound = 2;   // the UI has not created the pipe yet
constexpr DWORD kErrorSemTimeout = 121;   // no instance became free in time
constexpr DWORD kErrorPipeBusy = 231;     // every instance is in use
constexpr DWORD kWaitNamedPipeMs = 1000;
// Pause between attempts while the pipe does not exist, where WaitNamedPipeA returns at once.
constexpr DWORD kConnectRetryPauseMs = 10;

bool IsSignalled(HANDLE hEvent)
{
    return ::WaitForSingleObject(hEvent, 0) == WAIT_OBJECT_0;
}

constexpr wchar_t kWritePipePrefix[] = L"\\\\.\\pipe\\qv-winpipe-read-";  // the UI reads it
constexpr wchar_t kReadPipePrefix[] = L"\\\\.\\pipe\\qv-winpipe-write-";  // the UI writes it
constexpr size_t kLongerPrefixLength =
    (sizeof(kReadPipePrefix) > sizeof(kWritePipePrefix) ? sizeof(kReadPipePrefix) : sizeof(kWritePipePrefix)) /
        sizeof(wchar_t) - 1;
constexpr size_t kMaxSuffixLength = kMaxPipeNameLength - kLongerPrefixLength;

// A pipe name: prefix and suffix, which CheckPipeSuffix has kept within the limit.
struct CPipeName {
    wchar_t sz[kMaxPipeNameLength + 1] = {};

    CPipeName(const wchar_t* szPrefix, const wchar_t* szSuffix)
    {
        size_t n = 0;
        for (const wchar_t* p = szPrefix; *p != L'\0' && n < kMaxPipeNameLength; ++p) {
            sz[n++] = *p;
        }
        for (const wchar_t* p = szSuffix; *p != L'\0' && n < kMaxPipeNameLength; ++p) {
            sz[n++] = *p;
        }
    }
};

// A name for the diagnostics, in the ANSI code page: characters outside it show as '?'. Only
// for reading; the pipe is always opened by its wide name.
struct CDisplayText {
    char sz[2048] = {};

    explicit CDisplayText(const wchar_t* szWide)
    {
        if (::WideCharToMultiByte(CP_ACP, 0, szWide, -1, sz, sizeof(sz), nullptr, nullptr) == 0) {
            sz[0] = '\0';
        }
    }
};

}  // namespace

PFN_IS_PIPE_SERVER_TRUSTED g_pfnIsPipeServerTrusted = &IsPipeServerTrusted;

const PipeIo& SystemPipeIo()
{
    static const PipeIo s_io = {
        &::ReadFile,
        &::WriteFile,
        &::GetOverlappedResult,
        &::CancelIoEx,
    };
    return s_io;
}

// ---------------------------------------------------------------------------------------------
// CSharedPipeHandle

void CSharedPipeHandle::Open(HANDLE h)
{
    m_h.Reset(h);
    m_nState.store(h == INVALID_HANDLE_VALUE ? kClosedBit : 0);
}

bool CSharedPipeHandle::IsOpen() const
{
    return (m_nState.load() & kClosedBit) == 0;
}

void CSharedPipeHandle::Close()
{
    LONG nPrevious = m_nState.fetch_or(kClosedBit);
    if ((nPrevious & kClosedBit) != 0) {
        return;
    }
    if (nPrevious == 0) {
        m_h.Reset();
    }
}

void CSharedPipeHandle::DropUse()
{
    if (m_nState.fetch_sub(1) - 1 == kClosedBit) {
        m_h.Reset();
    }
}

CSharedPipeHandle::CUse::CUse(CSharedPipeHandle& owner) : m_owner(owner)
{
    LONG nState = owner.m_nState.load();
    while ((nState & kClosedBit) == 0) {
        if (owner.m_nState.compare_exchange_weak(nState, nState + 1)) {
            m_h = owner.m_h.Get();
            return;
        }
    }
}

CSharedPipeHandle::CUse::~CUse()
{
    if (m_h != INVALID_HANDLE_VALUE) {
        m_owner.DropUse();
    }
}

// ---------------------------------------------------------------------------------------------
// CWinPipe

CWinPipe::CWinPipe(const PipeIo& io)
    : m_io(io),
      m_hStopEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_hReadEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_hWriteEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr))
{
}

CWinPipe::~CWinPipe()
{
    m_hRead.Close();
    m_hWrite.Close();
    m_hStopEvent.Reset();
    m_hReadEvent.Reset();
    m_hWriteEvent.Reset();
    // m_csSend is deleted by its own destructor, after these.
}

bool CWinPipe::IsStopped() const
{
    return IsSignalled(m_hStopEvent.Get());
}

EPipeSuffix CheckPipeSuffix(const wchar_t* szSuffix)
{
    size_t nLength = 0;
    for (const wchar_t* p = szSuffix; *p != L'\0'; ++p, ++nLength) {
        if (*p == L'\\' || *p == L'/') {
            return EPipeSuffix::Separator;
        }
    }
    // The name's last part is the whole suffix, so its end is the name's end. An empty suffix
    // ends in the prefix's '-'.
    if (nLength != 0 && (szSuffix[nLength - 1] == L'.' || szSuffix[nLength - 1] == L' ')) {
        return EPipeSuffix::TrailingDotOrBlank;
    }
    return nLength > kMaxSuffixLength ? EPipeSuffix::TooLong : EPipeSuffix::Usable;
}

void CWinPipe::Connect(const char* szSuffix)
{
    wchar_t szWide[1024] = {};
    // A text that does not convert whole would name some other pipe.
    if (::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, szSuffix, -1, szWide, 1024) == 0) {
        Diagnostics::kConnectPrinter.Print("invalid pipe name suffix: %s\n", szSuffix);
        Diagnostics::LogUiConnectFailed();
        return;
    }
    Connect(szWide);
}

void CWinPipe::Connect(const wchar_t* szSuffix)
{
    switch (CheckPipeSuffix(szSuffix)) {
    case EPipeSuffix::Usable:
        break;
    case EPipeSuffix::Separator:
    case EPipeSuffix::TrailingDotOrBlank:
        Diagnostics::kConnectPrinter.Print("invalid pipe name suffix: %s\n", CDisplayText(szSuffix).sz);
        Diagnostics::LogUiConnectFailed();
        return;
    case EPipeSuffix::TooLong:
        // No UI can create such a pipe; waiting for one would keep OnLoad from ever returning.
        Diagnostics::kConnectPrinter.Print("pipe name suffix longer than %u characters: %s\n",
                                           static_cast<unsigned>(kMaxSuffixLength), CDisplayText(szSuffix).sz);
        Diagnostics::LogUiConnectFailed();
        return;
    }

    CScopedFileHandle hWrite(ConnectRaw(CPipeName(kWritePipePrefix, szSuffix).sz));
    if (!hWrite.IsValid()) {
        Diagnostics::LogUiConnectFailed();
        return;
    }

    HANDLE hRead = ConnectRaw(CPipeName(kReadPipePrefix, szSuffix).sz);
    if (hRead == INVALID_HANDLE_VALUE) {
        Diagnostics::LogUiConnectFailed();
        return;
    }
    m_hWrite.Open(hWrite.Take());
    m_hRead.Open(hRead);
}

HANDLE CWinPipe::ConnectRaw(const wchar_t* szName)
{
    DWORD dwError = ::GetLastError();
    if (!IsStopped()) {
        for (;;) {
            // Identification level only: the UI server may learn who we are, not act as us.
            CScopedFileHandle h(::CreateFileW(szName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
            if (h.IsValid()) {
                if (g_pfnIsPipeServerTrusted(h.Get())) {
                    return h.Take();
                }
                h.Reset();
                Diagnostics::kConnectRawPrinter.Print("pipe server not trusted: %s\n", CDisplayText(szName).sz);
                dwError = ERROR_ACCESS_DENIED;
                break;
            }
            dwError = ::GetLastError();
            // Anything but "not there yet" or "busy" (access denied, say) will not go away by
            // retrying.
            if (dwError != kErrorFileNotFound && dwError != kErrorPipeBusy) {
                break;
            }
            if (!::WaitNamedPipeW(szName, kWaitNamedPipeMs)) {
                dwError = ::GetLastError();
                if (dwError != kErrorSemTimeout && dwError != kErrorFileNotFound) {
                    Diagnostics::kConnectRawPrinter.Print("WaitNamedPipe failed: %d\n", static_cast<int>(dwError));
                    break;
                }
                // WaitNamedPipeW returns at once while the pipe does not exist; pause instead
                // of spinning, and still end at once on the stop event.
                if (dwError == kErrorFileNotFound &&
                    ::WaitForSingleObject(m_hStopEvent.Get(), kConnectRetryPauseMs) == WAIT_OBJECT_0) {
                    break;
                }
            }
            if (IsStopped()) {
                break;
            }
        }
    }
    Diagnostics::kConnectRawPrinter.Print("CreateFile failed: %d\n", static_cast<int>(dwError));
    return INVALID_HANDLE_VALUE;
}

void CWinPipe::CancelAndDrain(HANDLE h, OVERLAPPED* pOverlapped)
{
    m_io.pfnCancelIoEx(h, pOverlapped);
    // The cancel may complete later than the call returns: wait for it.
    DWORD dwIgnored = 0;
    m_io.pfnGetOverlappedResult(h, pOverlapped, &dwIgnored, TRUE);
}

bool CWinPipe::SendRaw(HANDLE hWrite, const void* pBytes, uint32_t nCount)
{
    OVERLAPPED overlapped = {};
    overlapped.hEvent = m_hWriteEvent.Get();
    DWORD dwError = 0;
    if (!m_io.pfnWriteFile(hWrite, pBytes, nCount, nullptr, &overlapped)) {
        dwError = ::GetLastError();
        if (dwError != ERROR_IO_PENDING) {
            Diagnostics::kSendPrinter.Print("failed: %d\n", static_cast<int>(dwError));
            return false;
        }
        HANDLE handles[2] = {m_hWriteEvent.Get(), m_hStopEvent.Get()};
        DWORD dwWait = ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        if (dwWait != WAIT_OBJECT_0) {
            dwError = ::GetLastError();
            CancelAndDrain(hWrite, &overlapped);
            Diagnostics::kSendPrinter.Print("failed: %d\n", static_cast<int>(dwError));
            return false;
        }
    }
    // A write that completes with fewer bytes than asked for has not sent the frame.
    DWORD dwWritten = 0;
    return m_io.pfnGetOverlappedResult(hWrite, &overlapped, &dwWritten, FALSE) && dwWritten == nCount;
}

CWinPipe::ERawRead CWinPipe::RecvRaw(HANDLE hRead, uint8_t* pBytes, uint32_t nMax, uint32_t& nGot)
{
    nGot = 0;
    // Close may have run between two reads; the handle is still ours, but the channel ended.
    if (!m_hRead.IsOpen()) {
        return ERawRead::Closed;
    }
    OVERLAPPED overlapped = {};
    overlapped.hEvent = m_hReadEvent.Get();
    if (!m_io.pfnReadFile(hRead, pBytes, nMax, nullptr, &overlapped)) {
        DWORD dwError = ::GetLastError();
        if (dwError != ERROR_IO_PENDING) {
            Diagnostics::kRecvPrinter.Print("failed: %d\n", static_cast<int>(dwError));
            return ERawRead::Broken;
        }
        HANDLE handles[2] = {m_hReadEvent.Get(), m_hStopEvent.Get()};
        for (;;) {
            DWORD dwWait = ::MsgWaitForMultipleObjects(2, handles, FALSE, INFINITE, QS_ALLINPUT);
            if (dwWait == WAIT_OBJECT_0) {
                break;
            }
            if (dwWait == WAIT_OBJECT_0 + 2) {
                // Windows of this thread (the render library's) are served while it waits.
                PumpThreadMessages();
                continue;
            }
            dwError = ::GetLastError();
            CancelAndDrain(hRead, &overlapped);
            Diagnostics::kRecvPrinter.Print("failed: %d\n", static_cast<int>(dwError));
            return dwWait == WAIT_OBJECT_0 + 1 ? ERawRead::Closed : ERawRead::Broken;
        }
    }
    DWORD dwRead = 0;
    if (!m_io.pfnGetOverlappedResult(hRead, &overlapped, &dwRead, FALSE)) {
        return ERawRead::Broken;
    }
    nGot = dwRead;
    return ERawRead::Got;
}

bool CWinPipe::SendFrame(const void* pMsg, uint32_t nLength)
{
    CSharedPipeHandle::CUse use(m_hWrite);
    if (!use.IsValid()) {
        return false;
    }
    const WinPipeHeader header = {kWinPipeMagic, nLength};
    CLockGuard lock(m_csSend);
    // Close may have run while this sender waited for the lock.
    if (!m_hWrite.IsOpen()) {
        return false;
    }
    return SendRaw(use.Get(), &header, sizeof(header)) && SendRaw(use.Get(), pMsg, nLength);
}

ERecvResult CWinPipe::RecvFrame(CWinPipeBuf& buffer)
{
    CSharedPipeHandle::CUse use(m_hRead);
    if (!use.IsValid()) {
        return ERecvResult::Closed;
    }
    buffer.SetLength(0);
    for (;;) {
        switch (m_reader.Next(buffer)) {
        case EFrameStep::Frame:
            return ERecvResult::Frame;
        case EFrameStep::NeedBytes: {
            const CFrameReader::CSpace space = m_reader.Space();
            uint32_t nGot = 0;
            const ERawRead eRead = RecvRaw(use.Get(), space.pBytes, space.nMax, nGot);
            if (eRead != ERawRead::Got) {
                // Whatever is still staged belongs to no frame that can be told apart any more.
                m_reader.Reset();
                return eRead == ERawRead::Closed ? ERecvResult::Closed : ERecvResult::Broken;
            }
            m_reader.Commit(nGot);
            break;
        }
        case EFrameStep::BadMagic:
            ::MessageBoxA(nullptr, "Data verify failed!!!", "Win pipe read error!", MB_OK);
            // The stream cannot be brought back into step: the channel counts as broken.
            return ERecvResult::BadMagic;
        case EFrameStep::TooLong:
            Diagnostics::kFramePrinter.Print("message length too large: %u\n", m_reader.FrameLength());
            return ERecvResult::TooLong;
        case EFrameStep::OutOfMemory:
            Diagnostics::kFramePrinter.Print("cannot allocate the receive array for %u bytes\n",
                                             m_reader.FrameLength());
            return ERecvResult::OutOfMemory;
        }
    }
}

void CWinPipe::Close()
{
    ::SetEvent(m_hStopEvent.Get());
    m_hRead.Close();
    m_hWrite.Close();
}
