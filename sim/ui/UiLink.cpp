// The pipe side of the UI peer: server instances of the two UI pipes and the frames on them.

#include <cstdio>
#include <cstring>
#include <mutex>

#include "GuestMessages.h"
#include "HexText.h"
#include "TextFormat.h"
#include "UiPeer.h"
#include "WideText.h"

namespace {

// Frames larger than this are taken for a stream out of step.
constexpr uint32_t kMaxFrameLength = 256u << 20;

}  // namespace

// One server instance of a pipe, with its connect pending from creation on, so the host can
// open it at any time and the UI sees when it did.
class CUiLink::CServerPipe {
public:
    CServerPipe() = default;
    CServerPipe(const CServerPipe&) = delete;
    CServerPipe& operator=(const CServerPipe&) = delete;
    ~CServerPipe() { Close(); }

    bool Create(const std::string& strName, DWORD nMaxInstances, DWORD nBufferSize,
                std::string& strError)
    {
        m_hConnectEvent.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        // Duplex: the host opens both pipes for reading and writing.
        m_hPipe.Reset(CreateNamedPipeW(WideOf(strName).c_str(),
                                       PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                       nMaxInstances, nBufferSize, nBufferSize, 0, nullptr));
        if (!m_hPipe.IsValid() || !m_hConnectEvent.IsValid()) {
            strError = Printf("CreateNamedPipe %s failed: %lu", strName.c_str(), GetLastError());
            m_hPipe.Reset();
            return false;
        }
        std::memset(&m_connect, 0, sizeof(m_connect));
        m_connect.hEvent = m_hConnectEvent.Get();
        if (ConnectNamedPipe(m_hPipe.Get(), &m_connect)) {
            m_bConnected = true;
        } else {
            const DWORD nError = GetLastError();
            if (nError == ERROR_PIPE_CONNECTED) {
                m_bConnected = true;
            } else if (nError == ERROR_IO_PENDING) {
                m_bPending = true;
            } else {
                strError = Printf("ConnectNamedPipe %s failed: %lu", strName.c_str(), nError);
                return false;
            }
        }
        return true;
    }

    bool IsCreated() const { return m_hPipe.IsValid(); }
    HANDLE Handle() const { return m_hPipe.Get(); }

    bool WaitConnected(DWORD nMs)
    {
        if (m_bConnected || !m_bPending) {
            return m_bConnected;
        }
        if (WaitForSingleObject(m_hConnectEvent.Get(), nMs) != WAIT_OBJECT_0) {
            return false;
        }
        DWORD nUnused = 0;
        m_bPending = false;
        m_bConnected = GetOverlappedResult(m_hPipe.Get(), &m_connect, &nUnused, FALSE) != FALSE;
        return m_bConnected;
    }

    void Close()
    {
        if (m_bPending) {
            // The system writes into m_connect until the cancellation is through.
            CancelIoEx(m_hPipe.Get(), &m_connect);
            DWORD nUnused = 0;
            GetOverlappedResult(m_hPipe.Get(), &m_connect, &nUnused, TRUE);
            m_bPending = false;
        }
        m_hPipe.Reset();
        m_bConnected = false;
    }

private:
    CScopedFileHandle m_hPipe;
    CScopedKernelHandle m_hConnectEvent;
    OVERLAPPED m_connect = {};
    bool m_bPending = false;
    bool m_bConnected = false;
};

CUiLink::CUiLink(std::string strSuffix, DWORD nMaxInstances, DWORD nBufferSize,
                 std::string* pLastError)
    : m_strSuffix(std::move(strSuffix)),
      m_nMaxInstances(nMaxInstances),
      m_nBufferSize(nBufferSize),
      m_pLastError(pLastError),
      m_pReadPipe(new CServerPipe),
      m_pWritePipe(new CServerPipe),
      m_hReadEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_hWriteEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr))
{
}

CUiLink::~CUiLink() = default;

bool CUiLink::Fail(const std::string& strWhat)
{
    // A link may be read on one thread while another writes it, and both may fail at once (a
    // reader timing out while a writer finds the host gone): the account is one string.
    static std::mutex s_errorMutex;
    std::lock_guard<std::mutex> lock(s_errorMutex);
    *m_pLastError = strWhat;
    return false;
}

CUiLink::CServerPipe* CUiLink::Pipe(EUiPipe ePipe) const
{
    return ePipe == kUiReadPipe ? m_pReadPipe.get() : m_pWritePipe.get();
}

bool CUiLink::Create(unsigned fWhich)
{
    for (EUiPipe ePipe : {kUiReadPipe, kUiWritePipe}) {
        CServerPipe* pPipe = Pipe(ePipe);
        if ((fWhich & ePipe) == 0 || pPipe->IsCreated()) {
            continue;
        }
        std::string strError;
        if (!pPipe->Create(CUiPeer::PipeName(ePipe, m_strSuffix), m_nMaxInstances, m_nBufferSize,
                           strError)) {
            return Fail(strError);
        }
    }
    return true;
}

bool CUiLink::IsCreated(EUiPipe ePipe) const
{
    return Pipe(ePipe)->IsCreated();
}

bool CUiLink::IsConnected(EUiPipe ePipe)
{
    return Pipe(ePipe)->WaitConnected(0);
}

bool CUiLink::WaitConnected(EUiPipe ePipe, DWORD nMs)
{
    const char* szName = ePipe == kUiReadPipe ? "-read-" : "-write-";
    if (!Pipe(ePipe)->IsCreated()) {
        return Fail(Printf("WaitConnected: the %s pipe was never created", szName));
    }
    if (!Pipe(ePipe)->WaitConnected(nMs)) {
        return Fail(Printf("WaitConnected: the host did not open the %s pipe %s within %lu ms",
                           szName, CUiPeer::PipeName(ePipe, m_strSuffix).c_str(), nMs));
    }
    return true;
}

bool CUiLink::AcceptHost(DWORD nMs)
{
    const ULONGLONG tDeadline = GetTickCount64() + nMs;
    if (!WaitConnected(kUiReadPipe, nMs)) {
        return false;
    }
    const ULONGLONG tNow = GetTickCount64();
    return WaitConnected(kUiWritePipe, tNow < tDeadline ? static_cast<DWORD>(tDeadline - tNow) : 0);
}

CUiLink::EIo CUiLink::Transfer(HANDLE hPipe, HANDLE hEvent, bool bWrite, void* pData, DWORD nSize,
                               DWORD nMs, DWORD& nDone, DWORD& nError)
{
    nDone = 0;
    nError = 0;
    OVERLAPPED overlapped = {};
    overlapped.hEvent = hEvent;
    ResetEvent(hEvent);
    const BOOL bStarted = bWrite ? WriteFile(hPipe, pData, nSize, nullptr, &overlapped)
                                 : ReadFile(hPipe, pData, nSize, nullptr, &overlapped);
    if (!bStarted && GetLastError() != ERROR_IO_PENDING) {
        nError = GetLastError();
        return EIo::Failed;
    }
    bool bTimedOut = false;
    if (!bStarted && WaitForSingleObject(hEvent, nMs) != WAIT_OBJECT_0) {
        // The operation must be over before `overlapped` and the buffer go out of scope.
        bTimedOut = true;
        CancelIoEx(hPipe, &overlapped);
    }
    if (!GetOverlappedResult(hPipe, &overlapped, &nDone, TRUE)) {
        nError = GetLastError();
        if (bTimedOut && nError == ERROR_OPERATION_ABORTED) {
            return EIo::TimedOut;
        }
        return EIo::Failed;
    }
    return nDone == nSize || !bTimedOut ? EIo::Done : EIo::TimedOut;
}

bool CUiLink::SendBytes(const void* pData, size_t nSize, DWORD nMs)
{
    if (!m_pWritePipe->IsCreated()) {
        return Fail("SendBytes: the -write- pipe does not exist");
    }
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    const ULONGLONG tDeadline = GetTickCount64() + nMs;
    size_t nSent = 0;
    while (nSent < nSize) {
        const ULONGLONG tNow = GetTickCount64();
        const DWORD nLeftMs = tNow < tDeadline ? static_cast<DWORD>(tDeadline - tNow) : 0;
        const size_t nLeft = nSize - nSent;
        const DWORD nChunk = nLeft > (1u << 30) ? (1u << 30) : static_cast<DWORD>(nLeft);
        DWORD nDone = 0;
        DWORD nError = 0;
        const EIo eResult = Transfer(m_pWritePipe->Handle(), m_hWriteEvent.Get(), true,
                                     const_cast<uint8_t*>(p + nSent), nChunk, nLeftMs, nDone,
                                     nError);
        nSent += nDone;
        m_nBytesSent += nDone;
        if (eResult == EIo::Failed) {
            return Fail(Printf("SendBytes: WriteFile failed with %lu after %u of %u bytes", nError,
                               static_cast<unsigned>(nSent), static_cast<unsigned>(nSize)));
        }
        if (eResult == EIo::TimedOut || (nDone == 0 && nLeftMs == 0)) {
            return Fail(Printf("SendBytes: the host took only %u of %u bytes within %lu ms",
                               static_cast<unsigned>(nSent), static_cast<unsigned>(nSize), nMs));
        }
    }
    return true;
}

bool CUiLink::SendMsg(const std::vector<uint8_t>& message, DWORD nMs)
{
    if (!SendBytes(MakeFrame(message), nMs)) {
        return false;
    }
    ++m_nFramesSent;
    return true;
}

bool CUiLink::SendFrame(uint32_t nChannel, uint32_t nCmd, const std::vector<uint8_t>& args,
                        DWORD nMs)
{
    return SendMsg(MakeMessage(nChannel, nCmd, args), nMs);
}

CUiLink::EIo CUiLink::ReadMore(size_t nWanted, DWORD nMs, DWORD& nError)
{
    if (m_nPendingStart != 0 && m_nPendingStart * 2 >= m_pending.size()) {
        m_pending.erase(m_pending.begin(), m_pending.begin() + m_nPendingStart);
        m_nPendingStart = 0;
    }
    const size_t nChunk = nWanted > 65536 ? nWanted : 65536;
    const size_t nOld = m_pending.size();
    m_pending.resize(nOld + nChunk);
    DWORD nDone = 0;
    const EIo eResult = Transfer(m_pReadPipe->Handle(), m_hReadEvent.Get(), false,
                                 m_pending.data() + nOld, static_cast<DWORD>(nChunk), nMs, nDone,
                                 nError);
    m_pending.resize(nOld + nDone);
    m_nBytesReceived += nDone;
    return nDone != 0 ? EIo::Done : eResult;
}

std::string CUiLink::PendingText(size_t nMax) const
{
    const size_t nPending = PendingBytes();
    if (nPending == 0) {
        return "no bytes";
    }
    const size_t nShown = nPending < nMax ? nPending : nMax;
    return Printf("%u bytes: ", static_cast<unsigned>(nPending)) +
           HexOf(m_pending.data() + m_nPendingStart, nShown) + (nShown < nPending ? "..." : "");
}

std::optional<CUiFrame> CUiLink::RecvFrame(DWORD nMs)
{
    if (!m_pReadPipe->IsCreated()) {
        Fail("RecvFrame: the -read- pipe does not exist");
        return std::nullopt;
    }
    const ULONGLONG tDeadline = GetTickCount64() + nMs;
    auto fill = [&](size_t nNeeded, const char* szWhat) {
        while (PendingBytes() < nNeeded) {
            const ULONGLONG tNow = GetTickCount64();
            const DWORD nLeftMs = tNow < tDeadline ? static_cast<DWORD>(tDeadline - tNow) : 0;
            DWORD nError = 0;
            const EIo eResult = ReadMore(nNeeded - PendingBytes(), nLeftMs, nError);
            if (eResult == EIo::Failed) {
                Fail(Printf("RecvFrame: ReadFile failed with %lu while waiting for %s; ", nError,
                            szWhat) +
                     PendingText() + " pending");
                return false;
            }
            if (eResult == EIo::TimedOut || (PendingBytes() < nNeeded && nLeftMs == 0)) {
                Fail(Printf("RecvFrame: no %s within %lu ms; ", szWhat, nMs) + PendingText() +
                     " pending");
                return false;
            }
        }
        return true;
    };
    if (!fill(kFrameHeaderSize, "frame header")) {
        return std::nullopt;
    }
    CUiFrame frame;
    frame.nMagic = GetWordLe(m_pending.data() + m_nPendingStart);
    frame.nLength = GetWordLe(m_pending.data() + m_nPendingStart + 4);
    if (frame.nMagic != kFrameMagic) {
        Fail(Printf("RecvFrame: bad magic 0x%08x; ", static_cast<unsigned>(frame.nMagic)) +
             PendingText() + " pending");
        return std::nullopt;
    }
    if (frame.nLength > kMaxFrameLength) {
        Fail(Printf("RecvFrame: implausible length %u; ", static_cast<unsigned>(frame.nLength)) +
             PendingText() + " pending");
        return std::nullopt;
    }
    if (!fill(kFrameHeaderSize + frame.nLength, "whole message")) {
        return std::nullopt;
    }
    const uint8_t* pMessage = m_pending.data() + m_nPendingStart + kFrameHeaderSize;
    frame.message.assign(pMessage, pMessage + frame.nLength);
    m_nPendingStart += kFrameHeaderSize + frame.nLength;
    ++m_nFramesReceived;
    return frame;
}

bool CUiLink::ExpectNoFrame(DWORD nMs)
{
    if (PendingBytes() == 0 && m_pReadPipe->IsCreated()) {
        DWORD nError = 0;
        if (ReadMore(1, nMs, nError) != EIo::Done || PendingBytes() == 0) {
            return true;  // nothing arrived (or the pipe is gone, so nothing will)
        }
    }
    std::string strWhat = "ExpectNoFrame: unexpected ";
    if (PendingBytes() >= kFrameHeaderSize) {
        const uint8_t* p = m_pending.data() + m_nPendingStart;
        CUiFrame frame;
        frame.nMagic = GetWordLe(p);
        frame.nLength = GetWordLe(p + 4);
        const size_t nHave = PendingBytes() - kFrameHeaderSize;
        const size_t nShown = nHave < frame.nLength ? nHave : frame.nLength;
        frame.message.assign(p + kFrameHeaderSize, p + kFrameHeaderSize + nShown);
        strWhat += frame.Describe() + "; ";
    }
    return Fail(strWhat + PendingText());
}

void CUiLink::Disappear()
{
    m_pReadPipe->Close();
    m_pWritePipe->Close();
}

void CUiLink::ClosePipe(EUiPipe ePipe)
{
    Pipe(ePipe)->Close();
}
