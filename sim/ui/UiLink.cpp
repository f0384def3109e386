// The pipe side of the UI peer: server instances of the two UI pipes and the frames on them, on
// the UI-side kit (sim/common: UiServerPipe.h, UiWire.h).

#include <cstdio>
#include <cstring>
#include <mutex>

#include "HexText.h"
#include "TextFormat.h"
#include "UiPeer.h"

// Runs the server end of two pipes, from creating them and waiting for the host to moving framed
// messages with time limits. Create has to come before the waits, and those before traffic.
// SendFrame builds a message, SendMsg frames it and SendBytes writes it; on the way in, ReadMore
// gathers bytes in one buffer, from which RecvFrame takes whole frames and which ExpectNoFrame
// only inspects. Failures go through Fail, which writes to the string the caller passed in, so
// that string must exist for as long as the link does.
CUiLink::CUiLink(std::string strSuffix, DWORD nMaxInstances, DWORD nBufferSize,
                 std::string* pLastError)
    : m_strSuffix(std::move(strSuffix)),
      m_nMaxInstances(nMaxInstances),
      m_nBufferSize(nBufferSize),
      m_pLastError(pLastError)
{
}

CUiLink::~CUiLink() = default;

CPeerResult CUiLink::Fail(const std::string& strWhat)
{
    // A link may be read on one thread while another writes it, and both may fail at once (a
    // reader timing out while a writer finds the host gone): the account is one string.
    static std::mutex s_errorMutex;
    // The mutex is static and so shared by every link, which also covers several links that report
    // into the same string.
    std::lock_guard<std::mutex> lock(s_errorMutex);
    *m_pLastError = strWhat;
    return ::testing::AssertionFailure() << strWhat;
}

// fWhich is a mask of EUiPipe bits. Pipes that already exist are skipped, so a later call can add
// the other one; if the second pipe fails, the first stays created.
CPeerResult CUiLink::Create(unsigned fWhich)
{
    for (EUiPipe ePipe : {kUiReadPipe, kUiWritePipe}) {
        UiWire::CServerPipe& pipe = Pipe(ePipe);
        if ((fWhich & ePipe) == 0 || pipe.IsCreated()) {
            continue;
        }
        // Both directions get the same buffer size, as the UI process makes them.
        if (!pipe.Create(CUiPeer::PipeName(ePipe, m_strSuffix), m_nBufferSize, m_nBufferSize,
                         m_nMaxInstances)) {
            return Fail(pipe.LastError());
        }
    }
    return ::testing::AssertionSuccess();
}

bool CUiLink::IsCreated(EUiPipe ePipe) const
{
    return Pipe(ePipe).IsCreated();
}

bool CUiLink::IsConnected(EUiPipe ePipe)
{
    // A wait of 0 makes this a poll that does not block for a client.
    return Pipe(ePipe).WaitClient(0);
}

CPeerResult CUiLink::WaitConnected(EUiPipe ePipe, DWORD nMs)
{
    const char* szName = ePipe == kUiReadPipe ? "-read-" : "-write-";
    if (!Pipe(ePipe).IsCreated()) {
        return Fail(Printf("WaitConnected: the %s pipe was never created", szName));
    }
    if (!Pipe(ePipe).WaitClient(nMs)) {
        return Fail(Printf("WaitConnected: the host did not open the %s pipe %s within %lu ms",
                           szName, CUiPeer::PipeName(ePipe, m_strSuffix).c_str(), nMs));
    }
    return ::testing::AssertionSuccess();
}

// Both waits share one time limit. With nMs 1000 and the first pipe connected after 300 ms, the
// second gets the remaining 700; if nothing is left it gets 0, which is still one check.
CPeerResult CUiLink::AcceptHost(DWORD nMs)
{
    const ULONGLONG tDeadline = GetTickCount64() + nMs;
    CPeerResult readConnected = WaitConnected(kUiReadPipe, nMs);
    if (!readConnected) {
        return readConnected;
    }
    const ULONGLONG tNow = GetTickCount64();
    return WaitConnected(kUiWritePipe, tNow < tDeadline ? static_cast<DWORD>(tDeadline - tNow) : 0);
}

// Writes the bytes exactly as given, without adding a frame header, so a caller can also send
// partial or malformed frames.
CPeerResult CUiLink::SendBytes(const void* pData, size_t nSize, DWORD nMs)
{
    if (!m_writePipe.IsCreated()) {
        return Fail("SendBytes: the -write- pipe does not exist");
    }
    size_t nSent = 0;
    DWORD nError = 0;
    const EIo eResult = m_writePipe.WriteAll(pData, nSize, nMs, nSent, nError);
    // Counted before the result is examined, so the total includes the part of a failed or
    // timed-out write that did go out.
    m_nBytesSent += nSent;
    if (eResult == EIo::Failed) {
        return Fail(Printf("SendBytes: WriteFile failed with %lu after %u of %u bytes", nError,
                           static_cast<unsigned>(nSent), static_cast<unsigned>(nSize)));
    }
    if (eResult == EIo::TimedOut) {
        return Fail(Printf("SendBytes: the host took only %u of %u bytes within %lu ms",
                           static_cast<unsigned>(nSent), static_cast<unsigned>(nSize), nMs));
    }
    return ::testing::AssertionSuccess();
}

CPeerResult CUiLink::SendMsg(const std::vector<uint8_t>& message, DWORD nMs)
{
    CPeerResult sent = SendBytes(MakeFrame(message), nMs);
    if (sent) {
        // Only a frame whose send succeeded is counted, unlike the byte total.
        ++m_nFramesSent;
    }
    return sent;
}

CPeerResult CUiLink::SendFrame(uint32_t nChannel, uint32_t nCmd, const std::vector<uint8_t>& args,
                               DWORD nMs)
{
    return SendMsg(MakeMessage(nChannel, nCmd, args), nMs);
}

CUiLink::EIo CUiLink::ReadMore(size_t nWanted, DWORD nMs, DWORD& nError)
{
    // Offers room for at least 64 KiB even when only an 8-byte header is wanted, so one read may
    // bring in several frames; a larger need, such as 100000 bytes, raises the room to match.
    const size_t nRoom = nWanted > 65536 ? nWanted : 65536;
    const size_t nBefore = m_received.PendingBytes();
    const EIo eResult = m_readPipe.ReadInto(m_received, nRoom, nMs, nError);
    // The growth of the buffer is what gets counted, whatever result the read gave.
    m_nBytesReceived += m_received.PendingBytes() - nBefore;
    return eResult;
}

std::string CUiLink::PendingText(size_t nMax) const
{
    const size_t nPending = PendingBytes();
    if (nPending == 0) {
        return "no bytes";
    }
    const size_t nShown = nPending < nMax ? nPending : nMax;
    return Printf("%u bytes: ", static_cast<unsigned>(nPending)) +
           HexOf(m_received.PendingData(), nShown) + (nShown < nPending ? "..." : "");
}

// Tries the buffer before the pipe, so a frame that arrived together with an earlier one is
// returned without another read. An incomplete frame loops back for more bytes until the deadline.
// On failure the result is empty and the reason is in the last-error string.
std::optional<CUiFrame> CUiLink::RecvFrame(DWORD nMs)
{
    if (!m_readPipe.IsCreated()) {
        Fail("RecvFrame: the -read- pipe does not exist");
        return std::nullopt;
    }
    const ULONGLONG tDeadline = GetTickCount64() + nMs;
    for (;;) {
        UiWire::CFrameView view;
        const UiWire::CFrameCheck check = m_received.Next(view);
        switch (check.eCheck) {
        case UiWire::EFrameCheck::Whole:
            ++m_nFramesReceived;
            return CUiFrame(view);
        case UiWire::EFrameCheck::BadMagic:
            Fail(Printf("RecvFrame: bad magic 0x%08x; ", static_cast<unsigned>(check.header.nMagic)) +
                 PendingText() + " pending");
            return std::nullopt;
        case UiWire::EFrameCheck::TooLong:
            Fail(Printf("RecvFrame: implausible length %u; ",
                        static_cast<unsigned>(check.header.nLength)) +
                 PendingText() + " pending");
            return std::nullopt;
        case UiWire::EFrameCheck::NeedMore:
            break;
        }
        const char* szWhat = check.bHeader ? "whole message" : "frame header";
        const ULONGLONG tNow = GetTickCount64();
        // Once the deadline has passed the read gets 0 ms, which still lets it pick up bytes that
        // are already waiting.
        const DWORD nLeftMs = tNow < tDeadline ? static_cast<DWORD>(tDeadline - tNow) : 0;
        DWORD nError = 0;
        const EIo eResult = ReadMore(check.nNeeded, nLeftMs, nError);
        if (eResult == EIo::Failed) {
            Fail(Printf("RecvFrame: ReadFile failed with %lu while waiting for %s; ", nError,
                        szWhat) +
                 PendingText() + " pending");
            return std::nullopt;
        }
        // The second condition ends the loop when time is up and the read gave some other result
        // than Done. After Done the loop goes round again even at 0 ms, since the new bytes may
        // complete the frame.
        if (eResult == EIo::TimedOut || (nLeftMs == 0 && eResult != EIo::Done)) {
            Fail(Printf("RecvFrame: no %s within %lu ms; ", szWhat, nMs) + PendingText() +
                 " pending");
            return std::nullopt;
        }
    }
}

// Any pending byte counts as unexpected, even part of a header, and bytes left over from an
// earlier read fail at once without waiting. The buffer is only inspected, so those bytes stay in
// it.
CPeerResult CUiLink::ExpectNoFrame(DWORD nMs)
{
    if (PendingBytes() == 0 && m_readPipe.IsCreated()) {
        DWORD nError = 0;
        if (ReadMore(1, nMs, nError) != EIo::Done || PendingBytes() == 0) {
            // nothing arrived (or the pipe is gone, so nothing will)
            return ::testing::AssertionSuccess();
        }
    }
    std::string strWhat = "ExpectNoFrame: unexpected ";
    const UiWire::CFrameCheck check = UiWire::CheckFrame(m_received.PendingData(), PendingBytes());
    if (check.bHeader) {
        const uint8_t* pMessage = m_received.PendingData() + kFrameHeaderSize;
        const size_t nHave = PendingBytes() - kFrameHeaderSize;
        CUiFrame frame;
        frame.nMagic = check.header.nMagic;
        frame.nLength = check.header.nLength;
        // Clipped to the bytes at hand, since the message may still be arriving: with a length of
        // 12 and 15 bytes pending, 7 follow the 8-byte header and are shown. Bytes past the
        // frame's length are left out.
        frame.message.assign(pMessage, pMessage + (nHave < frame.nLength ? nHave : frame.nLength));
        strWhat += frame.Describe() + "; ";
    }
    return Fail(strWhat + PendingText());
}

// Drops both pipes at once, whatever is in flight; the receive buffer and the counters are not
// reset here.
void CUiLink::Disappear()
{
    m_readPipe.Destroy();
    m_writePipe.Destroy();
}

// Ends one direction only and leaves the other pipe as it is.
void CUiLink::ClosePipe(EUiPipe ePipe)
{
    Pipe(ePipe).Destroy();
}
