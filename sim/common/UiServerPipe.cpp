/*
 * Runs the server end of a byte-mode named pipe with overlapped calls. Create makes the pipe and
 * its events and starts a connect through Listen; WaitClient collects the outcome of that connect,
 * and Reconnect starts the next one. Data moves through Transfer, which WriteAll and ReadExact
 * repeat under one deadline until the whole size is through. ReadInto instead makes a single read
 * straight into a frame parser's buffer. Transfer, WriteAll and ReadInto hand the error code back,
 * while Create, Write and ReadExact turn it into the text for LastError.
 */
#include "UiServerPipe.h"

#include "TextFormat.h"
#include "WideText.h"

namespace UiWire {

namespace {

// A single pipe call moves at most this much; larger writes go in pieces.
constexpr size_t kMaxTransfer = 1u << 30;

DWORD TimeLeft(ULONGLONG tDeadline)
{
    // Gives 0 once the deadline has passed, where a plain unsigned subtraction would wrap to a
    // huge wait. The cast loses nothing, because each deadline is a start time plus a DWORD.
    const ULONGLONG tNow = ::GetTickCount64();
    return tNow < tDeadline ? static_cast<DWORD>(tDeadline - tNow) : 0;
}

}  // namespace

bool CServerPipe::Fail(std::string strWhat)
{
    // The text stays until the next failure replaces it; a later success does not clear it, so it
    // means something only after a call returned false.
    m_strLastError = std::move(strWhat);
    return false;
}

bool CServerPipe::Create(const std::string& strName, DWORD nOutBuffer, DWORD nInBuffer,
                         DWORD nMaxInstances)
{
    // An earlier pipe's pending connect still uses m_connect and its event, so it must be over
    // before either is replaced.
    Destroy();
    m_strName = strName;
    // The events are manual-reset: a completion stays signalled after a wait has seen it, so
    // Listen and Transfer reset the event before each new operation.
    m_hConnectEvent = OwnHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    m_hReadEvent = OwnHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    m_hWriteEvent = OwnHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    m_hPipe = OwnHandle(::CreateNamedPipeW(WideOf(strName).c_str(),
                                           PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                           PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                           nMaxInstances, nOutBuffer, nInBuffer, 0, nullptr));
    if (!m_hPipe || !m_hConnectEvent || !m_hReadEvent || !m_hWriteEvent) {
        // Read before the reset, whose CloseHandle could change the code. With m_hPipe empty,
        // IsCreated answers false.
        const DWORD nError = ::GetLastError();
        m_hPipe.reset();
        return Fail(Printf("CreateNamedPipe %s failed: %lu", strName.c_str(), nError));
    }
    return Listen();
}

bool CServerPipe::Listen()
{
    ::ResetEvent(m_hConnectEvent.get());
    m_connect = OVERLAPPED{};
    m_connect.hEvent = m_hConnectEvent.get();
    m_bConnected = false;
    if (::ConnectNamedPipe(m_hPipe.get(), &m_connect)) {
        m_bConnected = true;
        return true;
    }
    const DWORD nError = ::GetLastError();
    // The client opened the pipe between its creation and this call. That counts as connected, but
    // no operation is pending and the event will not be signalled, so the flag is set here.
    if (nError == ERROR_PIPE_CONNECTED) {
        m_bConnected = true;
    } else if (nError == ERROR_IO_PENDING) {
        m_bConnectPending = true;
    } else {
        return Fail(Printf("ConnectNamedPipe %s failed: %lu", m_strName.c_str(), nError));
    }
    return true;
}

bool CServerPipe::WaitClient(DWORD nMs)
{
    // A settled connect is answered without waiting. After a failed one both flags are false, so
    // further calls return false at once.
    if (m_bConnected || !m_bConnectPending) {
        return m_bConnected;
    }
    if (::WaitForSingleObject(m_hConnectEvent.get(), nMs) != WAIT_OBJECT_0) {
        return false;
    }
    DWORD nUnused = 0;
    m_bConnectPending = false;
    // The event has been signalled, so the result is ready and needs no wait (FALSE).
    m_bConnected = ::GetOverlappedResult(m_hPipe.get(), &m_connect, &nUnused, FALSE) != FALSE;
    return m_bConnected;
}

// The instance has to be disconnected before it can listen again, even if the client has already
// closed its end. Disconnecting discards data that the client has not read yet.
bool CServerPipe::Reconnect()
{
    if (!IsCreated()) {
        return Fail("Reconnect: the pipe " + m_strName + " does not exist");
    }
    ::DisconnectNamedPipe(m_hPipe.get());
    return Listen();
}

void CServerPipe::Destroy()
{
    if (m_bConnectPending) {
        // The system writes into m_connect until the cancellation is through.
        ::CancelIoEx(m_hPipe.get(), &m_connect);
        DWORD nUnused = 0;
        ::GetOverlappedResult(m_hPipe.get(), &m_connect, &nUnused, TRUE);
        m_bConnectPending = false;
    }
    // Just the pipe is closed; the events stay until Create replaces them or the object ends.
    m_hPipe.reset();
    m_bConnected = false;
}

// Done means that the operation completed, not that nSize bytes moved: a read of 100 bytes with 30
// waiting gives Done and nDone 30. Callers that need the full size have to loop.
CServerPipe::EIo CServerPipe::Transfer(bool bWrite, void* pData, DWORD nSize, DWORD nMs,
                                       DWORD& nDone, DWORD& nError)
{
    nDone = 0;
    nError = 0;
    const HANDLE hPipe = m_hPipe.get();
    const HANDLE hEvent = bWrite ? m_hWriteEvent.get() : m_hReadEvent.get();
    OVERLAPPED overlapped = {};
    overlapped.hEvent = hEvent;
    ::ResetEvent(hEvent);
    // The count pointer is null because the count of an overlapped call is taken from
    // GetOverlappedResult below, also when the call completes at once.
    const BOOL bStarted = bWrite ? ::WriteFile(hPipe, pData, nSize, nullptr, &overlapped)
                                 : ::ReadFile(hPipe, pData, nSize, nullptr, &overlapped);
    if (!bStarted && ::GetLastError() != ERROR_IO_PENDING) {
        nError = ::GetLastError();
        return EIo::Failed;
    }
    bool bTimedOut = false;
    if (!bStarted && ::WaitForSingleObject(hEvent, nMs) != WAIT_OBJECT_0) {
        // The operation must be over before `overlapped` and the buffer go out of scope.
        bTimedOut = true;
        ::CancelIoEx(hPipe, &overlapped);
    }
    // Waits for the end of the operation, cancelled or not. An abort counts as a timeout only if
    // this call cancelled it; a cancellation from another thread comes back as Failed.
    if (!::GetOverlappedResult(hPipe, &overlapped, &nDone, TRUE)) {
        nError = ::GetLastError();
        return bTimedOut && nError == ERROR_OPERATION_ABORTED ? EIo::TimedOut : EIo::Failed;
    }
    // The operation may complete just before the cancellation reaches it. If all bytes moved it is
    // Done in spite of the timeout, otherwise TimedOut with the part in nDone.
    return nDone == nSize || !bTimedOut ? EIo::Done : EIo::TimedOut;
}

CServerPipe::EIo CServerPipe::WriteAll(const void* pData, size_t nSize, DWORD nMs, size_t& nDone,
                                       DWORD& nError)
{
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    const ULONGLONG tDeadline = ::GetTickCount64() + nMs;
    nDone = 0;
    nError = 0;
    while (nDone < nSize) {
        const DWORD nLeftMs = TimeLeft(tDeadline);
        const size_t nLeft = nSize - nDone;
        const DWORD nChunk = static_cast<DWORD>(nLeft > kMaxTransfer ? kMaxTransfer : nLeft);
        DWORD nMoved = 0;
        const EIo eResult =
            Transfer(true, const_cast<uint8_t*>(p + nDone), nChunk, nLeftMs, nMoved, nError);
        // Added before the result is judged, so bytes moved by a piece that timed out are counted
        // too.
        nDone += nMoved;
        if (eResult == EIo::Failed) {
            return eResult;
        }
        // Past the deadline the loop goes on only while pieces still complete and move bytes.
        if (eResult == EIo::TimedOut || (nMoved == 0 && nLeftMs == 0)) {
            return EIo::TimedOut;
        }
    }
    return EIo::Done;
}

bool CServerPipe::Write(const void* pData, size_t nSize, DWORD nMs)
{
    size_t nDone = 0;
    DWORD nError = 0;
    switch (WriteAll(pData, nSize, nMs, nDone, nError)) {
    case EIo::Done:
        return true;
    case EIo::TimedOut:
        return Fail(Printf("Write %s: the client took only %u of %u bytes within %lu ms",
                           m_strName.c_str(), static_cast<unsigned>(nDone),
                           static_cast<unsigned>(nSize), nMs));
    case EIo::Failed:
        break;
    }
    return Fail(Printf("Write %s: WriteFile failed with %lu after %u of %u bytes", m_strName.c_str(),
                       nError, static_cast<unsigned>(nDone), static_cast<unsigned>(nSize)));
}

bool CServerPipe::ReadExact(void* pData, size_t nSize, DWORD nMs)
{
    uint8_t* p = static_cast<uint8_t*>(pData);
    const ULONGLONG tDeadline = ::GetTickCount64() + nMs;
    size_t nGot = 0;
    while (nGot < nSize) {
        const DWORD nLeftMs = TimeLeft(tDeadline);
        const size_t nLeft = nSize - nGot;
        DWORD nMoved = 0;
        DWORD nError = 0;
        const EIo eResult =
            Transfer(false, p + nGot, static_cast<DWORD>(nLeft > kMaxTransfer ? kMaxTransfer : nLeft),
                     nLeftMs, nMoved, nError);
        nGot += nMoved;
        if (eResult == EIo::Failed) {
            return Fail(Printf("ReadExact %s: ReadFile failed with %lu after %u of %u bytes",
                               m_strName.c_str(), nError, static_cast<unsigned>(nGot),
                               static_cast<unsigned>(nSize)));
        }
        // Checked after the new bytes are added, so a last piece arriving at the deadline still
        // succeeds. With nMs 0 one read is tried, which can pick up bytes already waiting.
        if (nGot < nSize && (eResult == EIo::TimedOut || nLeftMs == 0)) {
            return Fail(Printf("ReadExact %s: %u of %u bytes within %lu ms", m_strName.c_str(),
                               static_cast<unsigned>(nGot), static_cast<unsigned>(nSize), nMs));
        }
    }
    return true;
}

CServerPipe::EIo CServerPipe::ReadInto(CFrameParser& parser, size_t nRoom, DWORD nMs, DWORD& nError)
{
    const DWORD nChunk = static_cast<DWORD>(nRoom > kMaxTransfer ? kMaxTransfer : nRoom);
    DWORD nDone = 0;
    // The pointer from Space stays good for the whole read, since Transfer returns only when the
    // operation is over.
    const EIo eResult = Transfer(false, parser.Space(nChunk), nChunk, nMs, nDone, nError);
    parser.Commit(nDone);
    // Bytes that arrived before a timeout or failure are reported as Done so that the caller
    // parses them first.
    return nDone != 0 ? EIo::Done : eResult;
}

long CServerPipe::Available()
{
    DWORD nAvailable = 0;
    // A failed peek for whatever reason gives -1, so a pipe that does not exist looks the same as
    // a client that left.
    if (!::PeekNamedPipe(m_hPipe.get(), nullptr, 0, nullptr, &nAvailable, nullptr)) {
        return -1;
    }
    return static_cast<long>(nAvailable);
}

// Polls Available every 10 ms, testing before it looks at the clock, so nMs 0 still makes one
// test.
bool CServerPipe::WaitClientGone(DWORD nMs)
{
    const ULONGLONG tDeadline = ::GetTickCount64() + nMs;
    for (;;) {
        if (Available() < 0) {
            return true;
        }
        if (TimeLeft(tDeadline) == 0) {
            return false;
        }
        ::Sleep(10);
    }
}

}  // namespace UiWire
