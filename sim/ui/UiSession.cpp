// The uisim session: steps against the simulated host, and the transcript; see UiSession.h.

#include "UiSession.h"

#include <algorithm>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "HexText.h"
#include "MessageBoxes.h"
#include "TextFormat.h"

namespace {

// A frame read returns this often to look at the host's lines and the clock.
constexpr uint32_t kPumpSliceMs = 50;
// Entries wait this long before they are printed, so that a line that arrived a moment earlier
// on another of the host's outputs still comes first.
constexpr double kHoldBackSeconds = 0.1;
// Bounds the wait in Start for the host's "vmhost ready" line. It counts from the moment the
// launch has been reported, not from when the pipes were made.
constexpr uint32_t kStartMs = 15000;
// Bounds one write to the host's pipe, and in ExpectBox also how long a message box may take to go
// away after OK.
constexpr uint32_t kSendMs = 5000;
constexpr size_t kHexLineBytes = 64;

std::string Plural(uint64_t n, const char* szOne, const char* szMany)
{
    return std::to_string(n) + " " + (n == 1 ? szOne : szMany);
}

// Without a line end, find gives npos and substr then returns the whole text.
std::string FirstLine(const std::string& strText)
{
    return strText.substr(0, strText.find('\n'));
}

bool Contains(const std::string& strText, const std::string& strPart)
{
    return strText.find(strPart) != std::string::npos;
}

// "log <flag> <tag> <text>": who is "log <flag>", the text drops the line end that the
// library's texts carry, and names the tag only when it is not the library's own.
void SplitLogEvent(const std::string& strUnescaped, std::string& strWho, std::string& strText)
{
    std::istringstream words(strUnescaped);
    std::string strLog;
    std::string strFlag;
    std::string strTag;
    words >> strLog >> strFlag >> strTag;
    // The text is cut out by position rather than read from the stream, so its own blanks and line
    // ends survive. "log 3 host_manager hello" gives 4 + 1 + 1 + 12 + 1 = 19, where "hello"
    // starts. The sum counts on exactly one blank between the words; a line that ends with its tag
    // gives an empty text.
    const size_t nTextStart = 4 + strFlag.size() + 1 + strTag.size() + 1;
    strText = nTextStart < strUnescaped.size() ? strUnescaped.substr(nTextStart) : "";
    while (!strText.empty() && (strText.back() == '\n' || strText.back() == '\r')) {
        strText.pop_back();
    }
    // The tag becomes part of the text that "expect log" searches, so a step can ask for it: tag
    // "abc" with text "done" is kept as "abc: done".
    if (strTag != "host_manager") {
        strText = strTag + ": " + strText;
    }
    strWho = "log " + strFlag;
}

CUiPeerOptions PeerOptionsFor(const CUiToolOptions& options)
{
    CUiPeerOptions peerOptions;
    peerOptions.suffix = options.suffix;
    return peerOptions;
}

}  // namespace

// PeerOptionsFor reads m_options, not the parameter, which has been moved from by then. Members
// are initialised in the order of their declaration, so m_options has to be declared before
// m_pPeer.
CUiSession::CUiSession(std::ostream& out, CUiToolOptions options)
    : m_out(out), m_options(std::move(options)), m_pPeer(std::make_unique<CUiPeer>(PeerOptionsFor(m_options)))
{
}

CUiSession::~CUiSession() = default;

// Only queues the entry; Flush prints it. The time may lie in the past, as it does for host lines,
// which carry the time they were given on arrival.
void CUiSession::Add(double tSeconds, const std::string& strWho, const std::string& strText)
{
    m_pending.push_back(CEntry{tSeconds, m_nSeq++, strWho, strText});
}

// Prints at once, skipping the hold-back, and takes everything queued so far along with it.
void CUiSession::Say(const std::string& strWho, const std::string& strText)
{
    Add(m_pPeer->Now(), strWho, strText);
    Flush(true);
}

// Prints the queue in order of time. With bAll false, entries younger than the hold-back stay
// queued: at 5.000 s only those up to 4.900 s are printed. An entry that turns up with an earlier
// time than one already printed still comes out after it, so the order is only as good as the
// hold-back.
void CUiSession::Flush(bool bAll)
{
    // The sort has to be stable: entries that belong together, such as the lines of one raw send
    // or a frame and its bytes, are added with the same time and must keep the order in which they
    // were added.
    std::stable_sort(m_pending.begin(), m_pending.end(), [](const CEntry& a, const CEntry& b) {
        return a.tSeconds < b.tSeconds;
    });
    const double tUpTo = m_pPeer->Now() - kHoldBackSeconds;
    size_t nPrinted = 0;
    for (; nPrinted < m_pending.size(); ++nPrinted) {
        const CEntry& entry = m_pending[nPrinted];
        // The queue is sorted, so the first entry that is too young ends the printing; those
        // behind it are no older.
        if (!bAll && entry.tSeconds > tUpTo) {
            break;
        }
        // Texts with line ends (a log line may hold several) continue under their first line.
        size_t nStart = 0;
        bool bFirst = true;
        // Runs at least once, so an entry with an empty text still gets its line. A line end at
        // the very end of the text adds no blank line, because nStart then equals the size and the
        // loop stops.
        do {
            const size_t nEnd = entry.strText.find('\n', nStart);
            const std::string strLine = entry.strText.substr(
                nStart, nEnd == std::string::npos ? std::string::npos : nEnd - nStart);
            if (bFirst) {
                m_out << Printf("[%7.3f] %-9s ", entry.tSeconds, entry.strWho.c_str());
            } else {
                // Twenty blanks match the prefix of the first line: "[%7.3f] " takes 10 columns
                // and "%-9s " another 10. A change to that format needs the same change here.
                m_out << std::string(20, ' ');
            }
            m_out << strLine << '\n';
            bFirst = false;
            nStart = nEnd == std::string::npos ? std::string::npos : nEnd + 1;
        } while (nStart != std::string::npos && nStart < entry.strText.size());
    }
    if (nPrinted != 0) {
        m_pending.erase(m_pending.begin(), m_pending.begin() + nPrinted);
        m_out.flush();
    }
}

std::string CUiSession::HexLine(const std::vector<uint8_t>& bytes) const
{
    return "bytes " + SpacedHex(bytes.data(), bytes.size(), kHexLineBytes);
}

// Moves the peer's new lines into the transcript queue and into m_hostLines, where the expect
// steps, Start, Load and Finish look for them. m_nPeerLinesTaken is an index into the peer's whole
// list, so each line is taken once however often this runs; that relies on the list only growing
// at its end.
void CUiSession::CollectLines()
{
    const std::vector<CHostLine> lines = m_pPeer->Lines();
    for (; m_nPeerLinesTaken < lines.size(); ++m_nPeerLinesTaken) {
        const CHostLine& line = lines[m_nPeerLinesTaken];
        CHostRecord record;
        record.tSeconds = line.tSeconds;
        std::string strWho;
        // Output lines are kept as they came. Event lines are escaped, and the "log " prefix is
        // tested before the escapes are undone.
        if (!line.bEvent) {
            record.eKind = ELineKind::Output;
            record.strText = line.strText;
            strWho = "stdout";
        } else if (line.strText.compare(0, 4, "log ") == 0) {
            record.eKind = ELineKind::Log;
            SplitLogEvent(UnescapeEventText(line.strText), strWho, record.strText);
        } else {
            record.eKind = ELineKind::Event;
            record.strText = UnescapeEventText(line.strText);
            strWho = "event";
        }
        // Has to come before the move below, which empties the record's text.
        Add(record.tSeconds, strWho, record.strText);
        m_hostLines.push_back(std::move(record));
    }
}

// Notes the end of the host once; later calls return at the first test. The expect steps treat
// m_bExitSeen as "nothing more will come", so the last lines are collected here, before Pump
// returns to them. Otherwise a step could report a missing line that had in fact arrived.
void CUiSession::CheckExit()
{
    if (m_bExitSeen || !m_pPeer->HasExited()) {
        return;
    }
    // Waits briefly for the host's last lines, which may still be on their way.
    const std::optional<DWORD> nCode = m_pPeer->WaitExit(0);
    m_bExitSeen = true;
    m_nExitCode = nCode.value_or(0);
    m_tExit = m_pPeer->ExitTime();
    CollectLines();
    // Codes of 256 and above are also shown in hex, since Windows status codes are easier to know
    // that way: 3221225477 is 0xc0000005.
    Add(m_tExit, "uisim",
        m_nExitCode < 256 ? Printf("the host process has ended with exit code %u", m_nExitCode)
                          : Printf("the host process has ended with exit code %u (0x%08x)",
                                   m_nExitCode, m_nExitCode));
}

// More than a query: the first call after the host has opened the read pipe switches reading on.
// It then stays on until StopReading or Disappear, and the flags those two set keep it from coming
// back.
bool CUiSession::Reading()
{
    if (!m_bReading && !m_bReadingStopped && !m_bDisappeared &&
        m_pPeer->Link().IsConnected(kUiReadPipe)) {
        m_bReading = true;
    }
    return m_bReading;
}

void CUiSession::StopReading(const std::string& strWhy)
{
    m_bReading = false;
    m_bReadingStopped = true;
    Add(m_pPeer->Now(), "uisim", "no more frames from the host: " + FirstLine(strWhy));
}

// Counts the frame and keeps it in m_received, which only grows, so ExpectFrame and ExpectNoFrame
// can hold indexes into it. The byte count adds the header, since frame.message is the message
// alone; for the same reason the hex line is made from a frame built anew around it.
void CUiSession::RecordReceived(const CUiFrame& frame, double tSeconds)
{
    CReceived received{tSeconds, DecodeMessage(frame.message, EDirection::HostToUi)};
    ++m_nFramesReceived;
    m_nBytesReceived += kFrameHeaderSize + frame.message.size();
    m_nManagerFramesReceived += received.decoded.bGuest ? 0 : 1;
    Add(tSeconds, DirectionText(EDirection::HostToUi), received.decoded.Format());
    if (m_options.bHex) {
        Add(tSeconds, "", HexLine(MakeFrame(frame.message)));
    }
    m_received.push_back(std::move(received));
}

// The one place where time passes for the session: host lines, the host's exit and frames are
// taken in here, on the calling thread, and due entries are printed. The body runs at least once,
// so Pump(0) still gathers what is there and gives a connected pipe one short read. Each turn
// takes at most one frame.
void CUiSession::Pump(uint32_t nMs)
{
    const double tEnd = m_pPeer->Now() + nMs / 1000.0;
    do {
        CollectLines();
        CheckExit();
        const double tLeft = tEnd - m_pPeer->Now();
        // The cast cuts off fractions of a millisecond, so one is added to keep the last slice
        // from becoming 0 too early: 30.4 ms left gives 31, and 200 ms left is cut to a slice of
        // 50.
        const uint32_t nSlice =
            tLeft <= 0 ? 0 : std::min<uint32_t>(kPumpSliceMs, static_cast<uint32_t>(tLeft * 1000) + 1);
        if (Reading()) {
            // A timed-out read keeps what it got for the next one; one that returns without a
            // frame long before its time has failed for good (a broken pipe, a bad header).
            const uint32_t nReadMs = std::max<uint32_t>(nSlice, 20);
            const double tStart = m_pPeer->Now();
            std::optional<CUiFrame> frame = m_pPeer->Link().RecvFrame(nReadMs);
            const double tDone = m_pPeer->Now();
            if (frame) {
                RecordReceived(*frame, tDone);
            } else if ((tDone - tStart) * 1000 < nReadMs / 2.0) {
                StopReading(m_pPeer->LastError());
            }
        } else if (nSlice != 0) {
            Sleep(nSlice);
        }
        // The read may have taken a whole slice, so lines and the exit are looked at again.
        // Callers then see them together with the frame that arrived meanwhile.
        CollectLines();
        CheckExit();
        Flush(false);
    } while (m_pPeer->Now() < tEnd);
}

void CUiSession::Idle(uint32_t nMs)
{
    Pump(nMs);
}

// Empties the queue first, so that the FAILED line stands below all that led to it. The result is
// false in every case, which lets a step end with "return Fail(...)".
bool CUiSession::Fail(const CScriptStep& step, const std::string& strWhy)
{
    Flush(true);
    Add(m_pPeer->Now(), "FAILED", step.Where() + ": " + strWhy);
    Flush(true);
    return false;
}

// Checks the pipes before launching, because the host is given their suffix and needs them to
// exist when it opens them. Then pumps until the host's "vmhost ready" event, its exit or the time
// limit. After false the caller still has to call Finish, which ends a host that was launched but
// did not get ready.
bool CUiSession::Start()
{
    CUiLink& link = m_pPeer->Link();
    const std::string strSuffix = m_pPeer->Suffix();
    if (!link.IsCreated(kUiReadPipe) || !link.IsCreated(kUiWritePipe)) {
        Say("FAILED", "the UI pipes could not be created: " + m_pPeer->LastError());
        return false;
    }
    Add(m_pPeer->Now(), "uisim",
        "the UI has created its pipes " + CUiPeer::PipeName(kUiReadPipe, strSuffix) +
            " (the host writes it) and " + CUiPeer::PipeName(kUiWritePipe, strSuffix) +
            " (the host reads it)");
    if (!m_pPeer->Launch()) {
        Say("FAILED", "the host could not be started: " + m_pPeer->LastError());
        return false;
    }
    Add(m_pPeer->Now(), "uisim",
        Printf("started vmhost.exe (pid %lu) with pipeName=%s",
               static_cast<unsigned long>(m_pPeer->ProcessId()), strSuffix.c_str()));
    const double tEnd = m_pPeer->Now() + kStartMs / 1000.0;
    while (m_pPeer->Now() < tEnd && !m_bExitSeen) {
        Pump(kPumpSliceMs);
        for (const CHostRecord& record : m_hostLines) {
            if (record.eKind == ELineKind::Event &&
                record.strText.compare(0, 13, "vmhost ready ") == 0) {
                // Puts the startup events behind the cursor, so the script's first "expect event"
                // cannot match one of them. The log cursor is left alone: log lines from before
                // this point can still be matched.
                m_nEventCursor = m_hostLines.size();
                Flush(true);
                return true;
            }
        }
    }
    Say("FAILED", Printf("the host did not report \"vmhost ready\" within %u ms", kStartMs));
    return false;
}

// Runs one step to its end and returns false once Fail has put the reason in the transcript.
// Waiting steps keep calling Pump, so frames and lines that arrive during one step are there for
// the next ones to match.
bool CUiSession::RunStep(const CScriptStep& step)
{
    if (m_options.bVerbose) {
        Add(m_pPeer->Now(), "step", step.Where() + ": " + step.strText);
    }
    switch (step.eKind) {
    case EStepKind::Send:
        return Send(step);
    case EStepKind::SendRaw:
        return SendRaw(step);
    case EStepKind::Host:
        Add(m_pPeer->Now(), "control", step.strArgument);
        // Remembered so that the summary can name this line as the cause of the exit. The blank in
        // the compared text means that only a line with an argument counts; a later one replaces
        // an earlier one.
        if (step.strArgument.compare(0, 5, "exit ") == 0 ||
            step.strArgument.compare(0, 6, "abort ") == 0) {
            m_strExitControl = step.strArgument;
        }
        if (!m_pPeer->Host(step.strArgument)) {
            return Fail(step, m_pPeer->LastError());
        }
        Pump(0);
        return true;
    case EStepKind::Load:
        return Load(step);
    case EStepKind::ExpectFrame:
        return ExpectFrame(step);
    case EStepKind::ExpectNoFrame:
        return ExpectNoFrame(step);
    case EStepKind::ExpectLog:
    case EStepKind::ExpectEvent:
        return ExpectLine(step);
    case EStepKind::ExpectExit:
        return ExpectExit(step);
    case EStepKind::ExpectBox:
        return ExpectBox(step);
    case EStepKind::Wait:
        Pump(step.nMs);
        return true;
    case EStepKind::Disappear:
        Disappear();
        return true;
    case EStepKind::Note:
        Add(m_pPeer->Now(), "uisim", step.strArgument);
        Pump(0);
        return true;
    case EStepKind::Help:
        Flush(true);
        m_out << ScriptStepsHelp();
        m_out.flush();
        return true;
    case EStepKind::Quit:
        // Only sets the flag. RunSteps and RunLive look at it after the step and then call Finish,
        // so the host is still ended and the summary printed.
        m_bQuit = true;
        return true;
    }
    // Every kind of step returns from its case; this line is reached only by a value outside the
    // enumeration.
    return true;
}

bool CUiSession::Send(const CScriptStep& step)
{
    if (m_bDisappeared) {
        return Fail(step, "the UI has disappeared: its pipes are closed");
    }
    if (!m_pPeer->Link().IsConnected(kUiWritePipe)) {
        return Fail(step, "the host has not opened the -write- pipe yet (load it first)");
    }
    const CDecodedMessage decoded = DecodeMessage(step.bytes, EDirection::UiToHost);
    // Queued before the write, so that the host's answer, which may come within the same
    // millisecond, gets a later time and stands below its cause.
    Add(m_pPeer->Now(), DirectionText(EDirection::UiToHost), decoded.Format());
    if (m_options.bHex) {
        Add(m_pPeer->Now(), "", HexLine(MakeFrame(step.bytes)));
    }
    if (!m_pPeer->Link().SendMsg(step.bytes, kSendMs)) {
        return Fail(step, m_pPeer->LastError());
    }
    // Only messages that were sent count. Whatever is not for a guest channel is counted under
    // channel 10000.
    ++m_nFramesSent;
    m_nBytesSent += kFrameHeaderSize + step.bytes.size();
    m_nManagerFramesSent += decoded.bGuest ? 0 : 1;
    Pump(0);
    return true;
}

// Sends the bytes without adding a header, so one step can hold several frames, part of one, or
// nonsense. They are decoded only for the transcript and the counters.
bool CUiSession::SendRaw(const CScriptStep& step)
{
    if (m_bDisappeared) {
        return Fail(step, "the UI has disappeared: its pipes are closed");
    }
    if (!m_pPeer->Link().IsConnected(kUiWritePipe)) {
        return Fail(step, "the host has not opened the -write- pipe yet (load it first)");
    }
    const double tNow = m_pPeer->Now();
    Add(tNow, DirectionText(EDirection::UiToHost),
        Printf("raw %u B:", static_cast<unsigned>(step.bytes.size())));
    uint64_t nFrames = 0;
    uint64_t nManagerFrames = 0;
    for (const CDecodedFrame& frame :
         DecodeStream(step.bytes.data(), step.bytes.size(), EDirection::UiToHost)) {
        Add(tNow, "", "  " + frame.Format());
        // Malformed pieces are shown but not counted as frames, while their bytes still count: the
        // byte total below takes the whole step, and adds no header size because the bytes already
        // contain theirs.
        if (!frame.bMalformed) {
            ++nFrames;
            nManagerFrames += frame.message.bGuest ? 0 : 1;
        }
    }
    if (m_options.bHex) {
        Add(tNow, "", HexLine(step.bytes));
    }
    if (!m_pPeer->Link().SendBytes(step.bytes, kSendMs)) {
        return Fail(step, m_pPeer->LastError());
    }
    m_nFramesSent += nFrames;
    m_nManagerFramesSent += nManagerFrames;
    m_nBytesSent += step.bytes.size();
    Pump(0);
    return true;
}

// Succeeds only when the host has reported "vmhost loaded" and both pipes are connected, whichever
// comes first. The event cursor does not move, so a later "expect event" can still match the lines
// seen here.
bool CUiSession::Load(const CScriptStep& step)
{
    Add(m_pPeer->Now(), "control", "load");
    if (!m_pPeer->Host("load")) {
        return Fail(step, m_pPeer->LastError());
    }
    // Lines join m_hostLines only while pumping, and nothing pumps between the control line and
    // here, so no answer is missed. Records collected earlier, such as those of a previous load,
    // do not count.
    const size_t nFirstLine = m_hostLines.size();
    const double tEnd = m_pPeer->Now() + step.nMs / 1000.0;
    for (;;) {
        Pump(kPumpSliceMs);
        bool bLoaded = false;
        for (size_t i = nFirstLine; i < m_hostLines.size() && !bLoaded; ++i) {
            bLoaded = m_hostLines[i].eKind == ELineKind::Event &&
                      m_hostLines[i].strText.compare(0, 14, "vmhost loaded ") == 0;
        }
        CUiLink& link = m_pPeer->Link();
        if (bLoaded && link.IsConnected(kUiReadPipe) && link.IsConnected(kUiWritePipe)) {
            return true;
        }
        if (m_bExitSeen) {
            return Fail(step, "the host ended while loading the library");
        }
        if (m_pPeer->Now() >= tEnd) {
            return Fail(step,
                        Printf("within %u ms the host did not %s", step.nMs,
                               bLoaded ? "open both UI pipes" : "report \"vmhost loaded\""));
        }
    }
}

// Looks first through the frames already received, so one that arrived during an earlier step
// counts. A match moves the cursor past it and gives up the frames before it: with the cursor at 2
// and a match at 4 it becomes 5, and frames 2 and 3 can no longer be matched. A failure leaves the
// cursor where it was.
bool CUiSession::ExpectFrame(const CScriptStep& step)
{
    const double tEnd = m_pPeer->Now() + step.nMs / 1000.0;
    for (;;) {
        for (size_t i = m_nFrameCursor; i < m_received.size(); ++i) {
            if (step.match.Matches(m_received[i].decoded)) {
                m_nFrameCursor = i + 1;
                return true;
            }
        }
        // Not reading is no proof by itself, as the host may not have opened the pipe yet; one of
        // the final states has to hold too. After the host's exit, reading goes on until the pipe
        // fails, so frames left in it still count.
        const bool bNoMore = !Reading() && (m_bDisappeared || m_bReadingStopped || m_bExitSeen);
        if (bNoMore || m_pPeer->Now() >= tEnd) {
            std::string strWhy = "expect frame " + step.match.strWhat + ": ";
            strWhy += bNoMore ? std::string("no frame can come any more (") +
                                    (m_bDisappeared ? "the UI has disappeared" : "the host's pipe has closed") + ")"
                              : Printf("no such frame within %u ms", step.nMs);
            const size_t nSeen = m_received.size() - m_nFrameCursor;
            if (nSeen != 0) {
                strWhy += "; frames since the last match: ";
                // Names at most four of the passed frames: with six, the first four are listed and
                // " | ..." stands for the rest.
                for (size_t i = m_nFrameCursor; i < m_received.size() && i < m_nFrameCursor + 4; ++i) {
                    strWhy += (i == m_nFrameCursor ? "" : " | ") + m_received[i].decoded.Format();
                }
                strWhy += nSeen > 4 ? " | ..." : "";
            }
            return Fail(step, strWhy);
        }
        Pump(kPumpSliceMs);
    }
}

// Judges only frames that are read during the step; earlier ones that no step has matched do not
// make it fail. It lasts the full time even when a frame comes early.
bool CUiSession::ExpectNoFrame(const CScriptStep& step)
{
    const size_t nBefore = m_received.size();
    Pump(step.nMs);
    if (m_received.size() != nBefore) {
        // Passes all frames received so far, so that in a live session the next "expect frame"
        // starts with fresh ones.
        m_nFrameCursor = m_received.size();
        return Fail(step, Printf("expect noframe %u: ", step.nMs) +
                              m_received[nBefore].decoded.Format());
    }
    return true;
}

// Serves "expect log" and "expect event" with a cursor each into the same list. A match of one
// kind therefore does not pass lines of the other, and the script does not check the order between
// a log line and an event. The text may stand anywhere in the line.
bool CUiSession::ExpectLine(const CScriptStep& step)
{
    const bool bLog = step.eKind == EStepKind::ExpectLog;
    size_t& nCursor = bLog ? m_nLogCursor : m_nEventCursor;
    const double tEnd = m_pPeer->Now() + step.nMs / 1000.0;
    for (;;) {
        for (size_t i = nCursor; i < m_hostLines.size(); ++i) {
            const CHostRecord& record = m_hostLines[i];
            // For "expect event" everything that is not a log line qualifies, so lines of plain
            // output are searched as well.
            if ((record.eKind == ELineKind::Log) == bLog && Contains(record.strText, step.strArgument)) {
                nCursor = i + 1;
                return true;
            }
        }
        if (m_bExitSeen || m_pPeer->Now() >= tEnd) {
            return Fail(step, std::string("expect ") + (bLog ? "log" : "event") + " \"" +
                                  step.strArgument + "\": " +
                                  (m_bExitSeen ? std::string("the host has ended without it")
                                               : Printf("no such line within %u ms", step.nMs)));
        }
        Pump(kPumpSliceMs);
    }
}

// An exit seen during an earlier step counts too, so the step then compares the code without
// waiting.
bool CUiSession::ExpectExit(const CScriptStep& step)
{
    const double tEnd = m_pPeer->Now() + step.nMs / 1000.0;
    while (!m_bExitSeen && m_pPeer->Now() < tEnd) {
        Pump(kPumpSliceMs);
    }
    if (!m_bExitSeen) {
        return Fail(step, Printf("expect exit %u: the host still runs after %u ms",
                                 step.nExitCode, step.nMs));
    }
    if (m_nExitCode != step.nExitCode) {
        return Fail(step, Printf("expect exit %u: the host ended with exit code %u",
                                 step.nExitCode, m_nExitCode));
    }
    return true;
}

bool CUiSession::ExpectBox(const CScriptStep& step)
{
    const double tEnd = m_pPeer->Now() + step.nMs / 1000.0;
    for (;;) {
        // Looked for in short slices, so that frames and lines keep being taken meanwhile.
        if (HWND hBox = FindMessageBox(m_pPeer->ProcessId(), step.strArgument, 20)) {
            // The text is read before OK is pressed, as the window is gone afterwards.
            Add(m_pPeer->Now(), "uisim",
                "the host shows a message box \"" + step.strArgument + "\": \"" +
                    MessageBoxText(hBox) + "\"; uisim presses OK");
            if (!DismissMessageBox(hBox, kSendMs)) {
                return Fail(step, "expect box: the box did not go away after OK");
            }
            Pump(0);
            return true;
        }
        if (m_bExitSeen || m_pPeer->Now() >= tEnd) {
            return Fail(step, "expect box \"" + step.strArgument + "\": " +
                                  (m_bExitSeen ? std::string("the host has ended without one")
                                               : Printf("none within %u ms", step.nMs)));
        }
        Pump(kPumpSliceMs);
    }
}

void CUiSession::Disappear()
{
    // Frames already on their way are still read, then both server ends go.
    while (Reading()) {
        const size_t nBefore = m_received.size();
        Pump(20);
        if (m_received.size() == nBefore) {
            break;
        }
    }
    m_pPeer->Disappear();
    // From here on the send steps fail at once, Reading stays false, and "expect frame" can only
    // match what has already been received.
    m_bDisappeared = true;
    m_bReading = false;
    m_tDisappeared = m_pPeer->Now();
    Add(m_tDisappeared, "uisim",
        "the UI disappears: both server ends of its pipes are closed; uisim stays to report");
    Pump(0);
}

// Ends the session: stops a host that still runs, then adds up the records and prints the summary.
// RunSteps, RunLive and a failed start all come through here, so strSteps is the caller's own
// account of the steps and becomes the last line.
void CUiSession::Finish(const std::string& strSteps)
{
    Pump(0);
    if (m_pPeer->IsLaunched() && !m_bExitSeen) {
        Add(m_pPeer->Now(), "uisim", "the steps are done and the host still runs: uisim ends it (exit 0)");
        // Noted apart from the exit code, because the summary must not present an end that uisim
        // itself brought about as the host's own.
        m_bEndedByTool = true;
        m_pPeer->EndHost();
        CheckExit();
    }
    CollectLines();
    Flush(true);

    size_t nLog = 0;
    size_t nEvents = 0;
    size_t nOutput = 0;
    // A negative time means that the watchdog's log line was not seen.
    double tForceExit = -1;
    for (const CHostRecord& record : m_hostLines) {
        nLog += record.eKind == ELineKind::Log;
        nEvents += record.eKind == ELineKind::Event;
        nOutput += record.eKind == ELineKind::Output;
        if (record.eKind == ELineKind::Log && Contains(record.strText, "force process exit!!!")) {
            tForceExit = record.tSeconds;
        }
    }
    std::ostringstream summary;
    summary << "summary\n";
    // Guest frames have no counter of their own: they are the total less those of channel 10000.
    summary << Printf("  UI->host  %s, %" PRIu64 " bytes (%" PRIu64 " on channel 10000, %" PRIu64
                      " to guest channels)\n",
                      Plural(m_nFramesSent, "frame", "frames").c_str(), m_nBytesSent,
                      m_nManagerFramesSent, m_nFramesSent - m_nManagerFramesSent);
    summary << Printf("  host->UI  %s, %" PRIu64 " bytes (%" PRIu64 " on channel 10000, %" PRIu64
                      " from guest channels)\n",
                      Plural(m_nFramesReceived, "frame", "frames").c_str(), m_nBytesReceived,
                      m_nManagerFramesReceived, m_nFramesReceived - m_nManagerFramesReceived);
    summary << "  host lines: " << Plural(nLog, "log line", "log lines") << ", "
            << Plural(nEvents, "event", "events") << ", "
            << Plural(nOutput, "line", "lines") << " of the library's own output\n";
    if (m_bDisappeared) {
        summary << Printf("  the UI disappeared at %.3f s\n", m_tDisappeared);
    }
    if (!m_pPeer->IsLaunched()) {
        summary << "  the host process was never started\n";
    } else if (!m_bExitSeen) {
        summary << "  the host process still runs\n";
    } else {
        std::string strHow;
        // The first reason that fits wins, so the order matters. A host told "exit 1" also ends
        // with code 1, and must be put down to the control line before the code is taken as a sign
        // of the watchdog.
        if (m_bEndedByTool) {
            strHow = "ended by uisim after the steps";
        } else if (!m_strExitControl.empty()) {
            strHow = "on the control line \"" + m_strExitControl + "\"";
        } else if (m_nExitCode == 1 && tForceExit >= 0) {
            strHow = Printf("through the exit watchdog (\"force process exit!!!\" at %.3f s)",
                            tForceExit);
        } else if (m_nExitCode == 1) {
            strHow = "through the exit watchdog";
        } else {
            strHow = "on its own";
        }
        summary << Printf("  the host process ended at %.3f s with exit code %u", m_tExit,
                          m_nExitCode);
        if (m_nExitCode >= 256) {
            summary << Printf(" (0x%08x)", m_nExitCode);
        }
        if (m_bDisappeared) {
            summary << Printf(", %.3f s after the UI disappeared", m_tExit - m_tDisappeared);
        }
        summary << ", " << strHow << "\n";
    }
    summary << "  " << strSteps;
    // The whole summary is one entry; Flush prints "summary" behind the time and indents the lines
    // that follow.
    Add(m_pPeer->Now(), "uisim", summary.str());
    Flush(true);
}

const char* SessionScript()
{
    return R"session(# The main job: one whole session of host_manager among the simulated peers. uisim has created
# the UI's two pipes and started the simulated VM host (vmhost.exe) with pipeName set to their
# suffix. The texts that the simulated shared utilities library gives as the GPU description:
host qv gpu vendor Simulated GPU Vendor
host qv gpu renderer SimRender 3000 (simulated)
host qv gpu version 4.6 sim-1.0
note the host loads host_manager.dll; OnLoad returns once the library has opened both UI pipes
load
note the UI starts the render library with its initial settings and receives the GPU description
send eCmdInitPush hwnd=0x00010020 arg1=1280 arg2=720 idx=3 flag324=1 disableAstc=2 word344=5 idxHigh=1
expect event "render initRenderer 1280 720 1 0"
expect log "m_pRenderLib->initRenderer finish!"
expect frame eCmdGpuInfo vendor="Simulated GPU Vendor" renderer="SimRender 3000 (simulated)"
note renderer commands reach the simulated renderer
send eCmdRenderWindow 0 0 1280 720 90
expect event "render setRenderWindow 65568 0 0 1280 720 1280 720 1 90 0"
send eCmdRenderSixWords 1 2 3 4 5 6
expect event "render applySixWords 1 2 3 4 5 6"
note settings for the shared utilities library
send eCmdSetFlag324 0x1FF
send eCmdSetActiveAppName "com.example.browser"
send eCmdRenderTwoWords 640 360
# The receive thread handles frames in order: once this has reached the renderer, so has all before.
expect event "render applyTwoWords 640 360"
host qv global read 324 1
expect event "qv global 324 ff"
note the render library calls the four callbacks that eCmdInitPush published
host qv global write 316 2a00000007000000
host render fire value 7
expect frame eCmdRenderValue value=7
host render fire floats 1.0 0.5
expect frame eCmdRenderFloats first=1 second=0.5
host render fire value64 0x0123456789abcdef
expect frame eCmdRenderValue64 value=0x0123456789abcdef
host render fire appwords
expect frame eCmdActiveAppWords word1=42 word2=7
note two guest pipes, 11 (the Android guest) and 20, exchange messages with the UI both ways
host pipe open 11 11
expect frame eCmdGuestPipeConnected id=11
host pipe open 20 20
expect frame eCmdGuestPipeConnected id=20
host pipe feed 11 00000000070000002a000000
expect frame guest 11 cmd=7 len=12
host pipe feed 20 00000000090000000100000002000000
expect frame guest 20 cmd=9 len=16
send guest 11 cmd=8 5
expect event "pipe 11 send 12 0b0000000800000005000000"
send guest 20 cmd=10 0xdeadbeef 7
expect event "pipe 20 send 16 140000000a000000efbeadde07000000"
note the Android guest will answer a shutdown request 300 ms after it arrives
host pipe autoreply 11 3 0b00000004000000 300
disappear
expect log "UI process died!!!"
expect event "pipe 11 send 12 0b0000000300000001000000"
expect log "received eCmdAndroidShutdownReponse."
expect log "UI-Process Crash, received Android Shutdown Reponse!"
note waiting for the host's grace period (about 7 s) and the exit watchdog (3 s)...
expect log "detect exit timeout!!!, force kill process"
expect log "force process exit!!!"
expect exit 1
)session";
}

namespace {

const char* const kUsage =
    R"(usage: uisim [--script FILE | --live | --print-script] [--hex] [--verbose] [--pipe-name SUFFIX]
  (no mode)        run the scripted session: a whole session of host_manager among the
                   simulated peers, about 11 s (--print-script shows its steps)
  --script FILE    run the steps in FILE ("uisim --live" and then "help" lists them)
  --live           read steps from the terminal as they are typed
  --hex            show the bytes of every frame
  --verbose        show every step as it starts
  --pipe-name S    the pipe-name suffix (default: a fresh one)
Exit code: 0 when every step passed, 1 when one failed, 2 for a usage or script error.
)";

// Lines typed at the terminal, read on a thread of their own so that frames and host lines keep
// being shown while nobody types. Shared with that thread, which may outlive the session while
// it waits for a line that never comes.
struct CTypedLines {
    std::mutex mutex;  // guards everything below
    std::deque<std::string> lines;
    bool bEnded = false;
};

// Stops at the first failure, since later steps build on earlier ones. The failed step is counted
// as run, and so is a quit, which ends the script early without making it fail.
int RunSteps(CUiSession& session, const std::vector<CScriptStep>& steps)
{
    size_t nRun = 0;
    for (const CScriptStep& step : steps) {
        ++nRun;
        if (!session.RunStep(step)) {
            session.Finish(Printf("steps: %u of %u run, failed at %s: %s",
                                  static_cast<unsigned>(nRun), static_cast<unsigned>(steps.size()),
                                  step.Where().c_str(), step.strText.c_str()));
            return 1;
        }
        if (session.QuitRequested()) {
            break;
        }
    }
    session.Finish(Printf("steps: %u run, all passed", static_cast<unsigned>(nRun)));
    return 0;
}

// Unlike a script, a live session goes on after a failed step and only counts it for the exit
// code. Steps run on this thread; the reader thread does nothing but queue lines. It keeps a
// reference to the input stream, which therefore has to outlive the thread, also after "quit".
int RunLive(CUiSession& session, std::istream& in)
{
    session.Say("uisim", "live: type steps (\"help\" lists them); \"quit\" or the end of input ends");
    auto pTyped = std::make_shared<CTypedLines>();
    std::thread reader([pTyped, &in] {
        std::string strLine;
        while (std::getline(in, strLine)) {
            // Taken only once a line is there and released before the next getline, so a reader
            // waiting for input does not hold up the session.
            std::lock_guard<std::mutex> lock(pTyped->mutex);
            pTyped->lines.push_back(strLine);
        }
        std::lock_guard<std::mutex> lock(pTyped->mutex);
        pTyped->bEnded = true;
    });
    int nLine = 0;
    unsigned nRun = 0;
    unsigned nFailed = 0;
    bool bInputEnded = false;
    while (!session.QuitRequested()) {
        std::optional<std::string> strLine;
        {
            std::lock_guard<std::mutex> lock(pTyped->mutex);
            if (!pTyped->lines.empty()) {
                strLine = std::move(pTyped->lines.front());
                pTyped->lines.pop_front();
            } else if (pTyped->bEnded) {
                bInputEnded = true;
            }
        }
        if (bInputEnded) {
            break;
        }
        if (!strLine) {
            session.Idle(kPumpSliceMs);
            continue;
        }
        // Counts empty, comment and faulty lines too, so that the place in a message is the line
        // as typed; nRun counts steps only.
        ++nLine;
        std::optional<CScriptStep> step;
        std::string strError;
        if (!ParseScriptLine(*strLine, step, strError)) {
            // A line that cannot be parsed is reported but is not a failed step, so it leaves the
            // exit code alone.
            session.Say("error", "<stdin>:" + std::to_string(nLine) + ": " + strError);
            continue;
        }
        if (step) {
            step->strSource = "<stdin>";
            step->nLine = nLine;
            ++nRun;
            nFailed += session.RunStep(*step) ? 0 : 1;
        }
    }
    session.Finish(Printf("steps: %u run, %u failed", nRun, nFailed));
    // bInputEnded is set only after the reader has marked the end, its last act, so the join does
    // not wait for input. After "quit" the reader may sit in getline, where a join could hang.
    if (bInputEnded) {
        reader.join();
    } else {
        reader.detach();  // still waiting for a line; it holds only what it shares
    }
    return nFailed == 0 ? 0 : 1;
}

}  // namespace

int RunUiTool(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
              std::ostream& err)
{
    enum class EMode { Session, Script, Live, PrintScript };
    EMode eMode = EMode::Session;
    std::string strScriptPath;
    CUiToolOptions options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& strArg = args[i];
        // An option that needs a value but comes last fails this test and ends in the usage error
        // below. When several modes are given, the last one holds.
        if (strArg == "--script" && i + 1 < args.size()) {
            eMode = EMode::Script;
            strScriptPath = args[++i];
        } else if (strArg == "--live") {
            eMode = EMode::Live;
        } else if (strArg == "--print-script") {
            eMode = EMode::PrintScript;
        } else if (strArg == "--hex") {
            options.bHex = true;
        } else if (strArg == "--verbose") {
            options.bVerbose = true;
        } else if (strArg == "--pipe-name" && i + 1 < args.size()) {
            options.suffix = args[++i];
        } else if (strArg == "--help" || strArg == "-h") {
            out << kUsage;
            return 0;
        } else {
            err << "uisim: unknown or incomplete option '" << strArg << "'\n" << kUsage;
            return 2;
        }
    }
    if (eMode == EMode::PrintScript) {
        out << SessionScript();
        return 0;
    }

    std::vector<CScriptStep> steps;
    // Live mode has no script to parse, and its steps stay empty. Otherwise the whole text is
    // parsed here, before the session exists, so a script with errors creates no pipes and starts
    // no host.
    if (eMode != EMode::Live) {
        std::string strText = SessionScript();
        std::string strSource = "<session>";
        if (eMode == EMode::Script) {
            std::ifstream file(strScriptPath, std::ios::binary);
            if (!file) {
                err << "uisim: cannot read the script '" << strScriptPath << "'\n";
                return 2;
            }
            std::ostringstream text;
            text << file.rdbuf();
            strText = text.str();
            strSource = strScriptPath;
        }
        std::vector<std::string> errors;
        steps = ParseScript(strText, strSource, errors);
        if (!errors.empty()) {
            for (const std::string& strError : errors) {
                err << strError << '\n';
            }
            err << "uisim: " << Plural(errors.size(), "error", "errors")
                << " in the script; nothing was run\n";
            return 2;
        }
    }

    CUiSession session(out, options);
    if (!session.Start()) {
        // Also needed after a failed start: the host may be running without having reported ready,
        // and Finish ends it.
        session.Finish("steps: none run, the host did not start");
        return 1;
    }
    return eMode == EMode::Live ? RunLive(session, in) : RunSteps(session, steps);
}
