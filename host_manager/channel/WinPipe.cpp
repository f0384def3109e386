#include "channel/WinPipe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "channel/PipeServerSession.h"
#include "common/MessagePump.h"
#include "platform/QvUtils.h"

namespace {

constexpr DWORD kErrorFileNotFound = 2;   // the UI has not created the pipe yet
constexpr DWORD kErrorSemTimeout = 121;   // no instance became free in time
constexpr DWORD kErrorPipeBusy = 231;     // every instance is in use
constexpr DWORD kWaitNamedPipeMs = 1000;
// Pause between attempts while the pipe does not exist, where WaitNamedPipeA returns at once.
constexpr DWORD kConnectRetryPauseMs = 10;

// The channel's own diagnostics go to standard output, flushed at once: the exit watchdog's
// TerminateProcess would drop anything still buffered.
void PrintDiagnostic(const char* szFormat, const char* szWhere, int nValue)
{
    std::printf(szFormat, szWhere, nValue);
    std::fflush(stdout);
}

bool IsSignalled(HANDLE hEvent)
{
    return ::WaitForSingleObject(hEvent, 0) == WAIT_OBJECT_0;
}

// Ends an operation that is still pending before its OVERLAPPED record and buffer go out of
// scope: the system may otherwise still write into both.
void CancelAndDrain(HANDLE h, OVERLAPPED* pOverlapped)
{
    ::CancelIoEx(h, pOverlapped);
    DWORD dwIgnored = 0;
    ::GetOverlappedResult(h, pOverlapped, &dwIgnored, TRUE);
}

bool ReadTokenUser(HANDLE hProcess, void* pBuffer, DWORD dwSize)
{
    HANDLE hRawToken = nullptr;
    if (!::OpenProcessToken(hProcess, TOKEN_QUERY, &hRawToken)) {
        return false;
    }
    CScopedKernelHandle hToken(hRawToken);
    DWORD dwNeeded = 0;
    return ::GetTokenInformation(hToken.Get(), TokenUser, pBuffer, dwSize, &dwNeeded) != FALSE;
}

// The UI pipes are named objects that any process of the machine could create first; only a
// server in this session, running as this user where that can be read, is taken as the UI.
bool IsPipeServerTrusted(HANDLE hPipe)
{
    ULONG nServerPid = 0;
    if (!::GetNamedPipeServerProcessId(hPipe, &nServerPid)) {
        return false;
    }
    bool bSameSession = IsPipeServerInThisSession(hPipe, SystemSessionQueries());

    EServerUser eUser = EServerUser::Unreadable;
    alignas(8) unsigned char serverUser[256];
    alignas(8) unsigned char ownUser[256];
    CScopedKernelHandle hServer(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, nServerPid));
    if (hServer.IsValid() && ReadTokenUser(hServer.Get(), serverUser, sizeof(serverUser)) &&
        ReadTokenUser(::GetCurrentProcess(), ownUser, sizeof(ownUser))) {
        bool bEqual = ::EqualSid(reinterpret_cast<TOKEN_USER*>(serverUser)->User.Sid,
                                 reinterpret_cast<TOKEN_USER*>(ownUser)->User.Sid) != FALSE;
        eUser = bEqual ? EServerUser::Same : EServerUser::Different;
    }
    return IsTrustedPipeServer(bSameSession, eUser);
}

}  // namespace

bool IsTrustedPipeServer(bool bSameSession, EServerUser eUser)
{
    // An elevated UI of the same user may have a token this process cannot open: accepted.
    return bSameSession && eUser != EServerUser::Different;
}

// ---------------------------------------------------------------------------------------------
// CWinPipeBuf

int32_t CWinPipeBuf::TargetCapacity(uint32_t nLength, int32_t nKeepSize, int32_t /*nCapacity*/)
{
    if (static_cast<int64_t>(nLength) <= nKeepSize) {
        return nKeepSize;
    }
    static const int32_t kSteps[] = {16384, 0x20000, 0x80000, 0x100000, 0x200000, 0x400000, 0x800000};
    for (int32_t nStep : kSteps) {
        if (static_cast<int64_t>(nStep) >= nLength) {
            return nStep;
        }
    }
    constexpr int64_t kMiB = 0x100000;
    int64_t nRounded = (static_cast<int64_t>(nLength) + kMiB - 1) / kMiB * kMiB;
    // One spare byte follows the array, so the size must stay below the largest int32.
    if (nRounded >= 0x7FFFFFFF) {
        return -1;
    }
    return static_cast<int32_t>(nRounded);
}

bool CWinPipeBuf::Reserve(uint32_t nLength)
{
    int32_t nTarget = TargetCapacity(nLength, m_nKeepSize, m_nCapacity);
    if (nTarget < 0) {
        return false;
    }
    if (m_pData != nullptr && nTarget == m_nCapacity) {
        return true;
    }
    // One hidden byte past the capacity, so that a message of exactly the capacity can still be
    // terminated in place. The old array goes only once the new one exists: a refused size
    // leaves the buffer as it was.
    auto* pNew = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(nTarget) + 1));
    if (pNew == nullptr) {
        return false;
    }
    Free();
    m_pData = pNew;
    m_nCapacity = nTarget;
    m_pData[nTarget] = 0;
    return true;
}

void CWinPipeBuf::SetLength(uint32_t nLength)
{
    m_nLength = nLength;
    if (m_pData != nullptr) {
        m_pData[nLength] = 0;
    }
}

void CWinPipeBuf::Free()
{
    std::free(m_pData);
    m_pData = nullptr;
    m_nLength = 0;
    m_nCapacity = 0;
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

CWinPipe::CWinPipe()
    : m_hStopEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_hReadEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_hWriteEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_pStageBlock(new (std::nothrow) CStageBlock),
      m_pStage(m_pStageBlock ? m_pStageBlock->bytes : m_headerStage),
      m_nStageSize(m_pStageBlock ? kStageSize : static_cast<uint32_t>(sizeof(m_headerStage)))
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

void CWinPipe::Connect(const char* szSuffix)
{
    // A separator would leave the pipe namespace and open something else entirely.
    if (std::strpbrk(szSuffix, "\\/") != nullptr) {
        std::printf("%s: invalid pipe name suffix: %s\n", "CWinPipe::Connect", szSuffix);
        std::fflush(stdout);
        LogWrite(true, kLogTag, "connect UI-Process WinPipe failed\n");
        return;
    }

    char szName[1024] = {};
    std::snprintf(szName, 1023, "\\\\.\\pipe\\qv-winpipe-read-%s", szSuffix);
    CScopedFileHandle hWrite(ConnectRaw(szName));
    if (!hWrite.IsValid()) {
        LogWrite(true, kLogTag, "connect UI-Process WinPipe failed\n");
        return;
    }

    std::snprintf(szName, 1023, "\\\\.\\pipe\\qv-winpipe-write-%s", szSuffix);
    HANDLE hRead = ConnectRaw(szName);
    if (hRead == INVALID_HANDLE_VALUE) {
        LogWrite(true, kLogTag, "connect UI-Process WinPipe failed\n");
        return;
    }
    m_hWrite.Open(hWrite.Take());
    m_hRead.Open(hRead);
}

HANDLE CWinPipe::ConnectRaw(const char* szName)
{
    DWORD dwError = ::GetLastError();
    if (!IsStopped()) {
        for (;;) {
            // Identification level only: the UI server may learn who we are, not act as us.
            CScopedFileHandle h(::CreateFileA(szName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
            if (h.IsValid()) {
                if (IsPipeServerTrusted(h.Get())) {
                    return h.Take();
                }
                h.Reset();
                std::printf("%s: pipe server not trusted: %s\n", "CWinPipe::ConnectRaw", szName);
                std::fflush(stdout);
                dwError = ERROR_ACCESS_DENIED;
                break;
            }
            dwError = ::GetLastError();
            // Anything but "not there yet" or "busy" (access denied, say) will not go away by
            // retrying.
            if (dwError != kErrorFileNotFound && dwError != kErrorPipeBusy) {
                break;
            }
            if (!::WaitNamedPipeA(szName, kWaitNamedPipeMs)) {
                dwError = ::GetLastError();
                if (dwError != kErrorSemTimeout && dwError != kErrorFileNotFound) {
                    PrintDiagnostic("%s: WaitNamedPipe failed: %d\n", "CWinPipe::ConnectRaw", static_cast<int>(dwError));
                    break;
                }
                // WaitNamedPipeA returns at once while the pipe does not exist; pause instead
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
    PrintDiagnostic("%s: CreateFile failed: %d\n", "CWinPipe::ConnectRaw", static_cast<int>(dwError));
    return INVALID_HANDLE_VALUE;
}

bool CWinPipe::SendRaw(HANDLE hWrite, const void* pBytes, uint32_t nCount)
{
    OVERLAPPED overlapped = {};
    overlapped.hEvent = m_hWriteEvent.Get();
    DWORD dwError = 0;
    if (!::WriteFile(hWrite, pBytes, nCount, nullptr, &overlapped)) {
        dwError = ::GetLastError();
        if (dwError != ERROR_IO_PENDING) {
            PrintDiagnostic("%s: failed: %d\n", "CWinPipe::SendRaw", static_cast<int>(dwError));
            return false;
        }
        HANDLE handles[2] = {m_hWriteEvent.Get(), m_hStopEvent.Get()};
        DWORD dwWait = ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        if (dwWait != WAIT_OBJECT_0) {
            dwError = ::GetLastError();
            CancelAndDrain(hWrite, &overlapped);
            PrintDiagnostic("%s: failed: %d\n", "CWinPipe::SendRaw", static_cast<int>(dwError));
            return false;
        }
    }
    DWORD dwWritten = 0;
    return ::GetOverlappedResult(hWrite, &overlapped, &dwWritten, FALSE) && dwWritten == nCount;
}

ERecvResult CWinPipe::RecvRaw(HANDLE hRead, uint8_t* pBytes, uint32_t nMax, uint32_t& nGot)
{
    nGot = 0;
    // Close may have run between two reads; the handle is still ours, but the channel ended.
    if (!m_hRead.IsOpen()) {
        return ERecvResult::Closed;
    }
    OVERLAPPED overlapped = {};
    overlapped.hEvent = m_hReadEvent.Get();
    if (!::ReadFile(hRead, pBytes, nMax, nullptr, &overlapped)) {
        DWORD dwError = ::GetLastError();
        if (dwError != ERROR_IO_PENDING) {
            PrintDiagnostic("%s: failed: %d\n", "CWinPipe::RecvRaw", static_cast<int>(dwError));
            return ERecvResult::Broken;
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
            PrintDiagnostic("%s: failed: %d\n", "CWinPipe::RecvRaw", static_cast<int>(dwError));
            return dwWait == WAIT_OBJECT_0 + 1 ? ERecvResult::Closed : ERecvResult::Broken;
        }
    }
    DWORD dwRead = 0;
    if (!::GetOverlappedResult(hRead, &overlapped, &dwRead, FALSE)) {
        return ERecvResult::Broken;
    }
    nGot = dwRead;
    return ERecvResult::Frame;
}

ERecvResult CWinPipe::RecvExact(HANDLE hRead, uint8_t* pBytes, uint32_t nCount)
{
    uint32_t nReceived = 0;
    while (nReceived < nCount) {
        uint32_t nGot = 0;
        const ERecvResult eResult = RecvRaw(hRead, pBytes + nReceived, nCount - nReceived, nGot);
        if (eResult != ERecvResult::Frame) {
            return eResult;
        }
        nReceived += nGot;
    }
    return ERecvResult::Frame;
}

ERecvResult CWinPipe::FillStage(HANDLE hRead)
{
    // Only ever less than a header is left here, so the move is a few bytes, and mostly none.
    const uint32_t nKept = StagedCount();
    if (nKept != 0) {
        std::memmove(m_pStage, m_pStage + m_nStagedBegin, nKept);
    }
    m_nStagedBegin = 0;
    m_nStagedEnd = nKept;
    uint32_t nGot = 0;
    const ERecvResult eResult = RecvRaw(hRead, m_pStage + nKept, m_nStageSize - nKept, nGot);
    m_nStagedEnd += nGot;
    return eResult;
}

ERecvResult CWinPipe::RecvStagedFrame(HANDLE hRead, CWinPipeBuf& buffer)
{
    while (StagedCount() < sizeof(WinPipeHeader)) {
        const ERecvResult eResult = FillStage(hRead);
        if (eResult != ERecvResult::Frame) {
            return eResult;
        }
    }
    WinPipeHeader header;
    std::memcpy(&header, m_pStage + m_nStagedBegin, sizeof(header));
    m_nStagedBegin += sizeof(header);

    if (header.magic != kWinPipeMagic) {
        ::MessageBoxA(nullptr, "Data verify failed!!!", "Win pipe read error!", MB_OK);
        // The stream cannot be brought back into step: the channel counts as broken.
        return ERecvResult::BadMagic;
    }
    if (CWinPipeBuf::TargetCapacity(header.length, buffer.GetKeepSize(), buffer.GetCapacity()) < 0) {
        std::printf("%s: message length too large: %u\n", "CWinPipe::RecvFrame", header.length);
        std::fflush(stdout);
        return ERecvResult::TooLong;
    }
    if (!buffer.Reserve(header.length)) {
        std::printf("%s: cannot allocate the receive array for %u bytes\n", "CWinPipe::RecvFrame", header.length);
        std::fflush(stdout);
        return ERecvResult::OutOfMemory;
    }

    uint8_t* const pArray = buffer.GetData();
    uint32_t nDone = 0;
    while (nDone < header.length) {
        const uint32_t nRemaining = header.length - nDone;
        if (StagedCount() == 0) {
            if (nRemaining >= m_nStageSize) {
                // A rest of a block or more gains nothing from staging: straight into the array.
                const ERecvResult eResult = RecvExact(hRead, pArray + nDone, nRemaining);
                if (eResult != ERecvResult::Frame) {
                    return eResult;
                }
                break;
            }
            // A smaller rest is staged, and the same read brings the frames after it.
            const ERecvResult eResult = FillStage(hRead);
            if (eResult != ERecvResult::Frame) {
                return eResult;
            }
            continue;
        }
        const uint32_t nTake = StagedCount() < nRemaining ? StagedCount() : nRemaining;
        std::memcpy(pArray + nDone, m_pStage + m_nStagedBegin, nTake);
        m_nStagedBegin += nTake;
        nDone += nTake;
    }
    buffer.SetLength(header.length);
    return ERecvResult::Frame;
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
    const ERecvResult eResult = RecvStagedFrame(use.Get(), buffer);
    if (eResult != ERecvResult::Frame) {
        // Whatever is still staged belongs to no frame that can be told apart any more.
        m_nStagedBegin = 0;
        m_nStagedEnd = 0;
    }
    return eResult;
}

void CWinPipe::Close()
{
    ::SetEvent(m_hStopEvent.Get());
    m_hRead.Close();
    m_hWrite.Close();
}
