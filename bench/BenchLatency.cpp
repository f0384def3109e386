// The latency part (see BenchLatency.h). The sides, each a host process on UI pipes of its own:
//   bridge      hmbench_host.exe with host_manager.dll and bench guest pipes that answer at once;
//   hand-off    the fair baseline: a raw client that waits for input as the library's receive
//               thread does and hands every frame to a bench guest pipe, whose parked thread
//               writes the answer, as a forwarding thread does;
//   hand-off B  the same client once more: the A/A pair, the method's own noise;
//   inline      the floor: a raw client that answers on its reading thread;
//   <file>      with --candidate <file>: another build of the library, beside the bridge.
// Every time comes from the performance counter, which every process reads alike: the UI's
// write (t0), the frame's arrival at the guest end (the guest pipe's Send), the answer in the
// hands of its writer (Recv returned it to the forwarding thread) and the whole answer read by
// the UI; so each round trip splits into the segments in, hand-off and out.
#include "BenchLatency.h"

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "BenchUi.h"
#include "BenchWire.h"

namespace {

constexpr DWORD kConnectMs = 60000;
constexpr DWORD kAnswerMs = 20000;
// Chosen with ReplyStamps in mind: a pair with its comma takes at most 42 characters, so 150 pairs
// need 6300 and stay below the point where that function stops adding pairs. A larger value could
// get a shortened list, which Collect treats as fatal.
constexpr uint32_t kStampsPerLine = 150;
// A guest answers with a message of the size it received, and QueueOne refuses one above the
// pipe's capacity, so no size in the options may exceed this.
constexpr uint32_t kPipeCapacity = 65536;  // the largest message of the latency cases
// The total number of pipes in the second group of round trips, not the number added: Run
// registers 63 on top of the first one.
constexpr uint32_t kMoreRegistered = 64;
constexpr uint32_t kTracedWarm = 100;      // frames of the traced pass, back to back
constexpr uint32_t kTracedIdle = 40;       // and after the pause
constexpr size_t kReadRoom = 1u << 17;

enum class EKind { RoundTrip, GuestMessage, RenderValue };

// Together with the process id this gives each side its own pipe names, also when two benches run
// at the same time.
unsigned g_nSuffix = 0;

std::string NewSuffix()
{
    char sz[64];
    std::snprintf(sz, sizeof(sz), "hmlat-%lu-%u", ::GetCurrentProcessId(), ++g_nSuffix);
    return sz;
}

std::string PipeName(const char* szKind, const std::string& strSuffix)
{
    return std::string("\\\\.\\pipe\\qv-winpipe-") + szKind + "-" + strSuffix;
}

// One side: its host, the UI's ends of its pipes, and what the current case noted.
struct CSide {
    std::string strName;
    std::string strMode;  // lib, handoff or inline
    std::string strDll;   // lib only: empty for host_manager.dll
    std::string strSuffix = NewSuffix();
    UiWire::CServerPipe readPipe;   // the UI reads what the host writes
    UiWire::CServerPipe writePipe;  // the UI writes what the host reads
    UiWire::CFrameParser parser;
    std::unique_ptr<CHostProcess> pHost;
    uint32_t nTarget = 0;           // the guest id its frames go to
    std::vector<uint8_t> frame;     // the round trip's frame of the current case
    // By sequence number, for the current case.
    std::vector<int64_t> t0;        // the UI's write (round trips)
    // Both time vectors and counted gain one entry per frame in step with the sequence number, so
    // that entry i of each belongs to frame i.
    std::vector<int64_t> t3;        // the whole answer read
    std::vector<bool> counted;      // false: the first frame of a back-to-back block, after a gap
    uint64_t nOther = 0;            // frames of the library's own between the answers
    uint64_t nAnswers = 0;          // answers checked, every byte

    bool IsLib() const { return strMode == "lib"; }
    CHostProcess& Host() { return *pHost; }

    // The pipes must exist before the host is launched, because it opens them with OPEN_EXISTING
    // and gives up when that fails. Only after both are connected is the host's "ready" line
    // awaited.
    void Start()
    {
        CreateUiPipe(readPipe, PipeName("read", strSuffix));
        CreateUiPipe(writePipe, PipeName("write", strSuffix));
        pHost = std::make_unique<CHostProcess>(strMode, strSuffix);
        if (!strDll.empty()) {
            pHost->SetEnvironment("HMBENCH_DLL", strDll);
        }
        pHost->Launch();
        WaitHostConnected(readPipe, kConnectMs);
        WaitHostConnected(writePipe, kConnectMs);
        pHost->Expect("ready", kConnectMs);
    }

    void Write(const uint8_t* p, size_t n)
    {
        size_t nDone = 0;
        DWORD nError = 0;
        // Anything but a complete write ends the bench: half a frame would put the host's reader
        // out of step for all later frames.
        if (writePipe.WriteAll(p, n, kAnswerMs, nDone, nError) != UiWire::CServerPipe::EIo::Done) {
            Fatal("%s: the UI's write of %u bytes failed: %lu", strName.c_str(), static_cast<unsigned>(n), nError);
        }
    }
};

// Every segment of every counted frame of one side, in µs.
struct CSegments {
    std::vector<double> total;
    // Stays empty for the one-way cases, which have no write by the UI to measure from; the report
    // prints a dash for them.
    std::vector<double> in;
    std::vector<double> handoff;
    std::vector<double> out;
};

// The receive thread's own part, from the bridge's traced pass.
struct CWake {
    // The values of -1 stand for "not reported": Traced fills only what it can read from the
    // host's line.
    double fP50 = -1, fP90 = -1, fMax = -1;
    double fCalls = -1;       // the receive thread's calls between its wake and the Send
    std::string strPath;      // those calls, for one frame
    std::string strPerFrame;  // the library's calls per round trip, every thread
};

struct CCase {
    EKind eKind;
    uint32_t nSize;
    uint32_t nRegistered;
    bool bIdle;
    std::vector<CSegments> sides;      // by side
    // Keyed by the index into m_sides. Only round-trip cases have entries, since RunCase traces no
    // others.
    std::map<size_t, CWake> wake;      // by side, the library's sides only
};

// The values are taken by copy, so sorting leaves the caller's frames in their order. With 5
// values and 0.5 the rank is ceil(2.5) = 3, the third smallest; 1.0 gives the maximum and an empty
// set gives 0.
double Percentile(std::vector<double> values, double fQuantile)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    // Nearest rank.
    const size_t nRank = static_cast<size_t>(std::ceil(fQuantile * static_cast<double>(values.size())));
    return values[std::min(values.size() - 1, nRank == 0 ? 0 : nRank - 1)];
}

double Us(int64_t nTicks)
{
    return TicksToSeconds(nTicks) * 1e6;
}

std::string SizeText(uint32_t nSize)
{
    char sz[32];
    // 65536 becomes "64 KiB", while 1500 is no multiple of 1024 and stays "1500 B".
    if (nSize >= 1024 && nSize % 1024 == 0) {
        std::snprintf(sz, sizeof(sz), "%u KiB", nSize / 1024);
    } else {
        std::snprintf(sz, sizeof(sz), "%u B", nSize);
    }
    return sz;
}

std::string CaseName(const CCase& c)
{
    switch (c.eKind) {
    case EKind::RoundTrip:
        return "UI>guest>UI, " + std::to_string(c.nRegistered) + " reg, " + SizeText(c.nSize);
    case EKind::GuestMessage:
        return "guest>UI, " + SizeText(c.nSize);
    case EKind::RenderValue:
        break;
    }
    return "render value, 12 B";
}

// Runs all cases against all sides and turns the results into a Markdown report. StartSides brings
// up the hosts; then RunCase arms every side, lets Exchange send one frame at a time, and has
// Collect join the UI's times with the stamps the hosts kept. Traced repeats a round-trip case
// with call counting on, and Report works from the stored cases alone. Everything on the UI's side
// happens on the calling thread, so the sides never have timed frames under way together.
class CLatencyBench {
public:
    explicit CLatencyBench(const CLatencyOptions& options) : m_options(options) {}
    std::string Run();

private:
    void StartSides();
    void Register(uint32_t nCount);
    void RunCase(EKind eKind, uint32_t nSize, uint32_t nRegistered, bool bIdle);
    void Arm(CSide& side, uint32_t nSize);
    // One frame on one side, numbered nSeq; notes t0 and t3.
    void Exchange(CSide& side, EKind eKind, uint32_t nSize, uint32_t nSeq, bool bIdle);
    int64_t AwaitAnswer(CSide& side, EKind eKind, uint32_t nSize, uint32_t nSeq);
    CSegments Collect(CSide& side, EKind eKind, uint32_t nFrames);
    CWake Traced(CSide& side, EKind eKind, uint32_t nSize, bool bIdle);
    std::string Report() const;

    // Held by reference, so the options must outlive the bench, as they do in RunLatency.
    const CLatencyOptions& m_options;
    std::vector<std::unique_ptr<CSide>> m_sides;
    // Indexes that hold for m_sides and for CCase::sides alike. SIZE_MAX means that no candidate
    // was given.
    size_t m_nBridge = 0, m_nFair = 0, m_nFairB = 0, m_nInline = 0, m_nCandidate = SIZE_MAX;
    std::vector<CCase> m_cases;
    const CPatternCheck m_pattern;
    // Pipes registered so far in each library side; they are kept equal so that one case name fits
    // them all.
    uint32_t m_nRegistered = 0;
    std::string m_strCandidateName;
};

void CLatencyBench::StartSides()
{
    // Returns the index of the new side, which is how the report later finds the bridge and its
    // baselines. No host is started here.
    auto add = [this](const char* szName, const char* szMode, const std::string& strDll) {
        auto pSide = std::make_unique<CSide>();
        pSide->strName = szName;
        pSide->strMode = szMode;
        pSide->strDll = strDll;
        m_sides.push_back(std::move(pSide));
        return m_sides.size() - 1;
    };
    m_nBridge = add("bridge", "lib", "");
    m_nFair = add("hand-off", "handoff", "");
    m_nFairB = add("hand-off B", "handoff", "");
    m_nInline = add("inline", "inline", "");
    if (!m_options.strCandidate.empty()) {
        const std::string& strFile = m_options.strCandidate;
        // "old.dll" is shown as "old"; a name without a dot is kept whole, because substr then
        // runs to the end.
        m_strCandidateName = strFile.substr(0, strFile.rfind('.'));
        m_nCandidate = add(m_strCandidateName.c_str(), "lib", strFile);
    }
    for (auto& pSide : m_sides) {
        pSide->Start();
        if (pSide->IsLib()) {
            // eCmdInitPush publishes the render callbacks that the render-value cases call.
            std::vector<uint8_t> initPush(kInitPushLength, 0);
            PutWordLe(initPush.data(), kChannelManager);
            PutWordLe(initPush.data() + 4, kCmdInitPush);
            // Only the library's sides get this frame. The wait after it matters: a "lat value"
            // sent before the callbacks are published would have nothing to call.
            const std::vector<uint8_t> frame = UiWire::MakeFrame(initPush);
            pSide->Write(frame.data(), frame.size());
            pSide->Host().Ask("initwait", "initwait", 60000);
        }
    }
    // The first pipe also sets every side's nTarget, which Arm needs in the first case already.
    Register(1);
}

// Adds nCount guest pipes to each library side and then aims the frames at the pipe that routing
// reaches last, the longest walk for that number of pipes. Pipes are never taken away again, so
// cases with few pipes have to run before those with many.
void CLatencyBench::Register(uint32_t nCount)
{
    uint32_t nTarget = 0;
    for (auto& pSide : m_sides) {
        if (!pSide->IsLib()) {
            continue;
        }
        CHostProcess& host = pSide->Host();
        // Answering must be off for the walk below: while a log is set, CBenchGuestPipe::Send
        // answers and returns before it counts the message. Arm switches it on again for the next
        // case.
        host.Ask("lat off", "lat off");
        const std::string strLine =
            host.Ask("pipes " + std::to_string(nCount) + " " + std::to_string(kPipeCapacity), "pipes");
        // A smaller registry than asked for would make the case's name and its walk length wrong,
        // so the bench stops.
        if (NumberField(strLine, "accepted") != nCount) {
            Fatal("%s: the library accepted %s of %u guest pipes", pSide->strName.c_str(),
                  Field(strLine, "accepted").c_str(), nCount);
        }
        const uint32_t nRegistered = m_nRegistered + nCount;
        // A single pipe is both the first and the last of the walk, so no search is needed.
        if (nRegistered == 1) {
            pSide->nTarget = static_cast<uint32_t>(NumberField(strLine, "first"));
        } else {
            // Routing one message to every id finds the pipe that the walk reaches last: every
            // registered pipe is asked for its id on the way to it.
            host.Ask("walk " + std::to_string(nRegistered), "walk armed");
            std::vector<uint8_t> frames;
            // The ids run on without gaps from kFirstBenchId, so this addresses each registered
            // pipe once, those of earlier calls included.
            for (uint32_t i = 0; i < nRegistered; ++i) {
                std::vector<uint8_t> message(16, 0);
                StampMessage(message.data(), 16, static_cast<uint32_t>(kFirstBenchId) + i, 0);
                const std::vector<uint8_t> frame = UiWire::MakeFrame(message);
                frames.insert(frames.end(), frame.begin(), frame.end());
            }
            pSide->Write(frames.data(), frames.size());
            const std::string strWalk = host.Ask("walkresult", "walk ");
            // Proves that the walk is linear and stops at its match. With 64 pipes and one message
            // to each, the pipe reached first is asked 64 times, and the one reached last only
            // once, for its own message.
            if (NumberField(strWalk, "lastcalls") != 1 || NumberField(strWalk, "firstcalls") != nRegistered) {
                Fatal("%s: routing did not walk the registry as expected: %s", pSide->strName.c_str(), strWalk.c_str());
            }
            pSide->nTarget = static_cast<uint32_t>(NumberField(strWalk, "last"));
        }
        // The first library side, the bridge, supplies the number for the raw clients. A candidate
        // keeps the target found by its own walk.
        if (nTarget == 0) {
            nTarget = pSide->nTarget;
        }
    }
    // The raw clients have no registry; their frames name the bridge's guest.
    for (auto& pSide : m_sides) {
        if (!pSide->IsLib()) {
            pSide->nTarget = nTarget;
        }
    }
    // Raised only after the loops, because every library side computes its new total from the old
    // value.
    m_nRegistered += nCount;
}

// Prepares a side for a new run of frames numbered from 0. It discards the times of the run
// before, so Collect must have used them by then.
void CLatencyBench::Arm(CSide& side, uint32_t nSize)
{
    side.Host().Ask("lat arm " + std::to_string(side.nTarget) + " " + std::to_string(nSize), "lat armed");
    // The header and the pattern are written once per case; Exchange changes only the stamp, which
    // keeps the work before each frame small. The pattern is seeded with the target's id, the same
    // value that AwaitAnswer checks against.
    side.frame.assign(kFrameHeaderSize + nSize, 0);
    UiWire::PutFrameHeader(side.frame.data(), nSize);
    FillPattern(side.frame.data() + kFrameHeaderSize, nSize, side.nTarget);
    side.t0.clear();
    side.t3.clear();
    side.counted.clear();
}

// Reads until the answer to frame nSeq is there and returns the time at which it was whole. Frames
// from the library itself may come in between and are counted and passed over; any other
// unexpected frame is fatal, because a lost or mixed-up answer would spoil the times after it.
int64_t CLatencyBench::AwaitAnswer(CSide& side, EKind eKind, uint32_t nSize, uint32_t nSeq)
{
    const ULONGLONG tEnd = ::GetTickCount64() + kAnswerMs;
    for (;;) {
        UiWire::CFrameView frame;
        UiWire::CFrameCheck check;
        // Frames already in the parser are used up before the pipe is read again, since one read
        // can bring more than one. Whatever follows the answer stays in the parser for the next
        // call.
        while ((check = side.parser.Next(frame)).eCheck == UiWire::EFrameCheck::Whole) {
            // Taken before the frame is checked, so that comparing up to 64 KiB of pattern does
            // not count as latency.
            const int64_t tNow = NowTicks();
            const uint32_t nLength = frame.header.nLength;
            const bool bManager = frame.Word(0) == kChannelManager;
            if (eKind == EKind::RenderValue) {
                if (!bManager) {
                    Fatal("%s: a frame of channel %u where render value %u was due", side.strName.c_str(),
                          frame.Word(0), nSeq);
                }
                if (frame.Word(1) != kCmdRenderValue) {
                    ++side.nOther;  // the library's own notifications, such as the GPU description
                    continue;
                }
                if (nLength != kNotifyLength || frame.Word(2) != nSeq) {
                    Fatal("%s: render value %u of %u bytes where %u was due", side.strName.c_str(), frame.Word(2),
                          nLength, nSeq);
                }
                ++side.nAnswers;
                return tNow;
            }
            if (bManager) {
                ++side.nOther;  // the library's own notifications, such as a pipe's announcement
                continue;
            }
            // The guest pipe stamps its messages with kGarbageChannel, so finding the target's id
            // in the first word shows that it was put in on the way to the UI.
            if (nLength != nSize || frame.Word(0) != side.nTarget || frame.Word(1) != kBenchCmd ||
                frame.Word(2) != nSeq || !m_pattern.Matches(frame.pMessage, nLength, side.nTarget)) {
                Fatal("%s: a broken answer where frame %u of %u bytes for guest %u was due (channel %u, cmd %u, "
                      "%u bytes, number %u)",
                      side.strName.c_str(), nSeq, nSize, side.nTarget, frame.Word(0), frame.Word(1), nLength,
                      frame.Word(2));
            }
            ++side.nAnswers;
            return tNow;
        }
        if (check.eCheck != UiWire::EFrameCheck::NeedMore) {
            Fatal("%s: the stream from the host is out of step", side.strName.c_str());
        }
        const ULONGLONG tNow = ::GetTickCount64();
        DWORD nError = 0;
        // The limit holds for the whole wait: each read gets only the time that is left, so
        // passing over other frames does not extend it. Testing tNow first also keeps the unsigned
        // subtraction from wrapping.
        if (tNow >= tEnd ||
            side.readPipe.ReadInto(side.parser, kReadRoom, static_cast<DWORD>(tEnd - tNow), nError) !=
                UiWire::CServerPipe::EIo::Done) {
            Fatal("%s: no answer to frame %u within %lu ms (%lu)", side.strName.c_str(), nSeq, kAnswerMs, nError);
        }
    }
}

// Sends one frame and waits for its answer before returning, so there is never a second frame
// under way on the side. The times show latency alone, with no queueing behind earlier frames.
void CLatencyBench::Exchange(CSide& side, EKind eKind, uint32_t nSize, uint32_t nSeq, bool bIdle)
{
    if (bIdle) {
        ::Sleep(m_options.nIdleMs);
    }
    // Stays 0 for the one-way cases, where the host's own start stamp is used instead; it is still
    // stored to keep the indexes in step.
    int64_t t0 = 0;
    switch (eKind) {
    case EKind::RoundTrip:
        // Stamped before the clock is read, so that only the write and what follows are measured.
        StampMessage(side.frame.data() + kFrameHeaderSize, nSize, side.nTarget, nSeq);
        t0 = NowTicks();
        side.Write(side.frame.data(), side.frame.size());
        break;
    case EKind::GuestMessage:
        // Sent without waiting for the host's reply. The frame is awaited first and the "lat sent"
        // line is fetched afterwards, so reading the control line does not delay t3.
        side.Host().Send("lat guest " + std::to_string(nSeq));
        break;
    case EKind::RenderValue:
        side.Host().Send("lat value " + std::to_string(nSeq));
        break;
    }
    const int64_t t3 = AwaitAnswer(side, eKind, nSize, nSeq);
    if (eKind != EKind::RoundTrip) {
        side.Host().Expect("lat sent", kAnswerMs);
    }
    side.t0.push_back(t0);
    side.t3.push_back(t3);
}

// Fetches the host's two stamps for every frame and joins them with the UI's times. It relies on
// the frames being numbered from 0 to nFrames - 1 since the last Arm.
CSegments CLatencyBench::Collect(CSide& side, EKind eKind, uint32_t nFrames)
{
    std::vector<std::pair<int64_t, int64_t>> stamps;
    for (uint32_t nFirst = 0; nFirst < nFrames; nFirst += kStampsPerLine) {
        // The last line carries the rest: 400 frames are fetched as 150, 150 and 100.
        const uint32_t nCount = std::min(kStampsPerLine, nFrames - nFirst);
        const std::string strValues = Field(side.Host().Ask("lat stamps " + std::to_string(nFirst) + " " +
                                                                std::to_string(nCount),
                                                            "lat stamps"),
                                            "v");
        const char* p = strValues.c_str();
        for (uint32_t i = 0; i < nCount; ++i) {
            char* pEnd = nullptr;
            const long long tStart = std::strtoll(p, &pEnd, 10);
            // When the list has fewer pairs than asked for, strtoll stops at the end of the text
            // and no colon follows.
            if (*pEnd != ':') {
                Fatal("%s: stamps cut short at frame %u", side.strName.c_str(), nFirst + i);
            }
            const long long tHandoff = std::strtoll(pEnd + 1, &pEnd, 10);
            stamps.emplace_back(tStart, tHandoff);
            p = *pEnd == ',' ? pEnd + 1 : pEnd;
        }
    }
    const std::string strCheck = side.Host().Ask("lat check", "lat check");
    // In the one-way cases the UI sends nothing to the guest, so its check must have seen no
    // message at all.
    const uint32_t nExpected = eKind == EKind::RoundTrip ? nFrames : 0;
    if (NumberField(strCheck, "checked") != nExpected || NumberField(strCheck, "bad") != 0 ||
        NumberField(strCheck, "misuse") != 0) {
        Fatal("%s: the guest end did not get the %u frames as sent: %s", side.strName.c_str(), nExpected,
              strCheck.c_str());
    }
    CSegments segments;
    for (uint32_t i = 0; i < nFrames; ++i) {
        const int64_t tStart = stamps[i].first;
        const int64_t tHandoff = stamps[i].second;
        // The stamps come from two processes but from one clock, so they can be compared directly.
        // A start of 0 means that the frame was never stamped. Equal times are allowed, as the
        // inline client answers on the thread that read the frame.
        if (tStart == 0 || tHandoff < tStart || side.t3[i] < tHandoff) {
            Fatal("%s: frame %u's times are out of order", side.strName.c_str(), i);
        }
        // Frames that do not count have still passed the order check above.
        if (!side.counted[i]) {
            continue;
        }
        // With t0 = 100, start = 130, hand-off = 150 and t3 = 200 ticks, a round trip gives in 30,
        // hand-off 20, out 50 and a total of 100. A one-way case starts at 130 and totals 70.
        const int64_t tFrom = eKind == EKind::RoundTrip ? side.t0[i] : tStart;
        segments.total.push_back(Us(side.t3[i] - tFrom));
        if (eKind == EKind::RoundTrip) {
            segments.in.push_back(Us(tStart - side.t0[i]));
        }
        segments.handoff.push_back(Us(tHandoff - tStart));
        segments.out.push_back(Us(side.t3[i] - tHandoff));
    }
    return segments;
}

CWake CLatencyBench::Traced(CSide& side, EKind eKind, uint32_t nSize, bool bIdle)
{
    // Apart from the timed rounds: the hooks cost every call of the library a little.
    CHostProcess& host = side.Host();
    CWake wake;
    const uint32_t nFrames = bIdle ? kTracedIdle : kTracedWarm;
    host.Ask("count on", "count on");
    // Starts the numbering again at 0 and clears the side's times, which is why RunCase calls
    // Collect for all sides before any traced pass.
    Arm(side, nSize);
    Exchange(side, eKind, nSize, 0, bIdle);  // names the receive thread to the trace
    host.Ask("lat trace on", "lat trace on");
    for (uint32_t i = 1; i <= nFrames; ++i) {
        Exchange(side, eKind, nSize, i, bIdle);
    }
    // Starts at 1 because frame 0 went through before the trace was on.
    const std::string strTrace = host.Ask("lat trace off 1 " + std::to_string(nFrames), "lat trace");
    const std::string strCounts = host.Ask("count report", "count");
    host.Ask("count off", "count off");
    const std::string strUs = Field(strTrace, "us");
    // Numbers missing from the line leave their fields at -1.
    std::sscanf(strUs.c_str(), "%lf,%lf,%lf", &wake.fP50, &wake.fP90, &wake.fMax);
    wake.fCalls = NumberField(strTrace, "calls");
    wake.strPath = Field(strTrace, "path");
    // "bench count KERNEL32.dll!WriteFile=123 ...", most called first.
    std::vector<std::pair<double, std::string>> calls;
    double fAll = 0;
    // The search starts behind "bench ", so the first blank found is the one after "count" and the
    // first word taken is the first pair.
    for (size_t nAt = strCounts.find(' ', 6); nAt != std::string::npos;) {
        const size_t nStart = nAt + 1;
        nAt = strCounts.find(' ', nStart);
        const std::string strPair =
            strCounts.substr(nStart, nAt == std::string::npos ? std::string::npos : nAt - nStart);
        const size_t nBang = strPair.find('!');
        const size_t nEquals = strPair.rfind('=');
        if (nBang == std::string::npos || nEquals == std::string::npos) {
            continue;
        }
        // Divided by one more than nFrames, since counting was already on for frame 0. In the
        // back-to-back pass, 202 calls over 101 frames give 2.0.
        const double fPerFrame = std::strtod(strPair.c_str() + nEquals + 1, nullptr) / (nFrames + 1);
        fAll += fPerFrame;
        calls.emplace_back(fPerFrame, strPair.substr(nBang + 1, nEquals - nBang - 1));
    }
    char sz[64];
    std::snprintf(sz, sizeof(sz), "%.1f: ", fAll);
    wake.strPerFrame = sz;
    for (size_t i = 0; i < calls.size(); ++i) {
        // Rarer calls would be printed as 0.0. They are left out of the list but remain in the sum
        // in front of it, so the listed numbers can add up to less.
        if (calls[i].first < 0.05) {
            continue;
        }
        std::snprintf(sz, sizeof(sz), "%s%s %.1f", i == 0 ? "" : ", ", calls[i].second.c_str(), calls[i].first);
        wake.strPerFrame += sz;
    }
    return wake;
}

// Runs one case in rounds, in which the sides take turns with a block of frames each. Slow changes
// of the machine's state thus fall on all sides and not on one alone.
void CLatencyBench::RunCase(EKind eKind, uint32_t nSize, uint32_t nRegistered, bool bIdle)
{
    CCase c{eKind, nSize, nRegistered, bIdle, {}, {}};
    for (auto& pSide : m_sides) {
        Arm(*pSide, nSize);
    }
    const uint32_t nPerRound = bIdle ? m_options.nIdlePerRound : m_options.nWarmPerRound;
    uint32_t nSeq = 0;
    for (int nRound = 0; nRound < m_options.nRounds; ++nRound) {
        for (size_t n = 0; n < m_sides.size(); ++n) {
            // The start moves on by one side per round. With 4 sides, round 0 goes 0, 1, 2, 3 and
            // round 1 goes 1, 2, 3, 0, so no side always follows the same pause or comes first.
            CSide& side = *m_sides[(n + static_cast<size_t>(nRound)) % m_sides.size()];
            // Back to back, a block's first frame follows the other sides' blocks: it is an
            // idle frame and is run but not counted.
            const uint32_t nFrames = nPerRound + (bIdle ? 0 : 1);
            for (uint32_t i = 0; i < nFrames; ++i) {
                // Every side uses the same numbers within a round, because nSeq moves on only
                // after the last side's block.
                Exchange(side, eKind, nSize, nSeq + i, bIdle);
                side.counted.push_back(bIdle || i != 0);
            }
        }
        // Must grow by the same amount as nFrames above, or numbers would be skipped or used
        // twice. With 200 frames per round back to back, round 1 starts at 201.
        nSeq += nPerRound + (bIdle ? 0 : 1);
    }
    for (auto& pSide : m_sides) {
        // Stamps are fetched only after the last round, which keeps these longer control exchanges
        // out of the timed part.
        c.sides.push_back(Collect(*pSide, eKind, nSeq));
    }
    if (eKind == EKind::RoundTrip) {
        for (size_t n = 0; n < m_sides.size(); ++n) {
            // The raw clients have no library whose calls could be traced.
            if (m_sides[n]->IsLib()) {
                c.wake[n] = Traced(*m_sides[n], eKind, nSize, bIdle);
            }
        }
    }
    const CSegments& bridge = c.sides[m_nBridge];
    const CSegments& fair = c.sides[m_nFair];
    std::printf("  %-28s %-12s bridge p50 %7.1f p99 %7.1f  hand-off p50 %7.1f p99 %7.1f  ratio p50 %.3f p99 %.3f  "
                "A/A p50 %.3f\n",
                CaseName(c).c_str(), bIdle ? "after idle" : "back to back", Percentile(bridge.total, 0.5),
                Percentile(bridge.total, 0.99), Percentile(fair.total, 0.5), Percentile(fair.total, 0.99),
                Percentile(bridge.total, 0.5) / Percentile(fair.total, 0.5),
                Percentile(bridge.total, 0.99) / Percentile(fair.total, 0.99),
                Percentile(c.sides[m_nFairB].total, 0.5) / Percentile(fair.total, 0.5));
    std::fflush(stdout);
    // Moved last, as bridge, fair and the line printed above still refer to the case's data.
    m_cases.push_back(std::move(c));
}

std::string CLatencyBench::Run()
{
    std::printf("latency: %zu sides, %d rounds, %u frames per side and round back to back, %u after %u ms idle\n",
                m_options.strCandidate.empty() ? size_t{4} : size_t{5}, m_options.nRounds, m_options.nWarmPerRound,
                m_options.nIdlePerRound, m_options.nIdleMs);
    const int64_t tStart = NowTicks();
    StartSides();
    // Each case runs twice, first back to back and then with a pause before every frame, in which
    // the waiting threads have time to go to sleep.
    for (bool bIdle : {false, true}) {
        RunCase(EKind::RenderValue, kNotifyLength, 1, bIdle);
    }
    for (uint32_t nSize : m_options.sizes) {
        for (bool bIdle : {false, true}) {
            RunCase(EKind::GuestMessage, nSize, 1, bIdle);
        }
    }
    for (uint32_t nRegistered : {1u, kMoreRegistered}) {
        // True only on the second pass, which brings the registry from 1 to 64 pipes. All cases
        // that need a single pipe are done by then.
        if (nRegistered > m_nRegistered) {
            Register(nRegistered - m_nRegistered);
        }
        for (uint32_t nSize : m_options.sizes) {
            for (bool bIdle : {false, true}) {
                RunCase(EKind::RoundTrip, nSize, nRegistered, bIdle);
            }
        }
    }
    for (auto& pSide : m_sides) {
        if (pSide->IsLib()) {
            pSide->Host().Ask("lat off", "lat off");
        }
        pSide->Host().Exit();
    }
    std::printf("latency took %.0f s\n", TicksToSeconds(NowTicks() - tStart));
    // The hosts have ended by now; the report needs only the stored cases and the counters in the
    // sides.
    return Report();
}

std::string CLatencyBench::Report() const
{
    std::string strOut;
    // Text beyond 4095 characters in one call is cut, so long passages have to be split over
    // several calls. As the text goes through snprintf, a literal percent sign in it must be
    // doubled.
    auto add = [&strOut](const char* szFormat, auto... args) {
        char sz[4096];
        std::snprintf(sz, sizeof(sz), szFormat, args...);
        strOut += sz;
    };
    auto pacing = [this](const CCase& c) {
        return c.bIdle ? "after " + std::to_string(m_options.nIdleMs) + " ms" : std::string("back to back");
    };
    const bool bCandidate = m_nCandidate != SIZE_MAX;
    add("## Latency: one frame at a time\n\n");
    add("%d rounds; in each, every side runs %u frames back to back (after one that is not counted) or %u frames "
        "each after %u ms idle, the order of the sides rotating from round to round; the next frame goes only "
        "after the previous one's answer, and the UI checks every byte of every answer. Round trips: the UI "
        "writes a frame for a guest, the guest answers at once with one of the same size, the UI has read it "
        "whole. One way: from the host's call (a guest message queued to its parked forwarding thread, or the "
        "render callback) to the UI having read the frame. Ratios per percentile against the fair baseline, the "
        "hand-off client; A/A: the second hand-off client against the first, the method's own noise.\n\n",
        m_options.nRounds, m_options.nWarmPerRound, m_options.nIdlePerRound, m_options.nIdleMs);
    // A candidate adds two columns, here, in the rule below and in each row. The three places must
    // stay in step or the table breaks.
    add("| case | pacing | bridge p50 µs | hand-off p50 µs | **p50** | p90 | **p99** | max | A/A p50 | A/A p99 | "
        "vs inline p50 | vs inline p99 |%s\n",
        bCandidate ? (" " + m_strCandidateName + " / bridge p50 | p99 |").c_str() : "");
    add("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|%s\n", bCandidate ? "---:|---:|" : "");
    for (const CCase& c : m_cases) {
        const CSegments& bridge = c.sides[m_nBridge];
        const CSegments& fair = c.sides[m_nFair];
        const CSegments& fairB = c.sides[m_nFairB];
        const CSegments& floor = c.sides[m_nInline];
        // A value above 1 means that the first side is slower: 1.050 is 5 percent more time at
        // that percentile. The quantile 1.0 compares the two maxima, each a single frame.
        auto ratio = [](const CSegments& a, const CSegments& b, double q) {
            return Percentile(a.total, q) / Percentile(b.total, q);
        };
        add("| %s | %s | %.1f | %.1f | **%.3f** | %.3f | **%.3f** | %.3f | %.3f | %.3f | %.3f | %.3f |",
            CaseName(c).c_str(), pacing(c).c_str(), Percentile(bridge.total, 0.5), Percentile(fair.total, 0.5),
            ratio(bridge, fair, 0.5), ratio(bridge, fair, 0.9), ratio(bridge, fair, 0.99), ratio(bridge, fair, 1.0),
            ratio(fairB, fair, 0.5), ratio(fairB, fair, 0.99), ratio(bridge, floor, 0.5), ratio(bridge, floor, 0.99));
        if (bCandidate) {
            const CSegments& candidate = c.sides[m_nCandidate];
            add(" %.3f | %.3f |", ratio(candidate, bridge, 0.5), ratio(candidate, bridge, 0.99));
        }
        add("\n");
    }

    add("\n### Every side's percentiles and segments\n\n"
        "Total: p50, p90, p99 and max in µs. Segments, medians in µs: in, from the UI's write to the guest's "
        "Send (round trips); hand-off, from there to the answer in its writer's hands (Recv returned it to the "
        "forwarding thread; 0 where the same thread writes); out, from there to the UI having read the whole "
        "answer.\n\n| case | pacing | side | frames | p50 | p90 | p99 | max | in | hand-off | out |\n"
        "|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const CCase& c : m_cases) {
        for (size_t n = 0; n < m_sides.size(); ++n) {
            const CSegments& s = c.sides[n];
            char szIn[32] = "-";
            if (!s.in.empty()) {
                std::snprintf(szIn, sizeof(szIn), "%.1f", Percentile(s.in, 0.5));
            }
            // The segments are medians taken one by one, so in, hand-off and out need not add up
            // to the total's p50. The frames column leaves out the uncounted first frame of each
            // block.
            add("| %s | %s | %s | %u | %.1f | %.1f | %.1f | %.1f | %s | %.1f | %.1f |\n", CaseName(c).c_str(),
                pacing(c).c_str(), m_sides[n]->strName.c_str(), static_cast<unsigned>(s.total.size()),
                Percentile(s.total, 0.5), Percentile(s.total, 0.9), Percentile(s.total, 0.99),
                Percentile(s.total, 1.0), szIn, Percentile(s.handoff, 0.5), Percentile(s.out, 0.5));
        }
    }

    add("\n### The receive thread's own part and the library's calls\n\n"
        "A traced pass after each round-trip case (%u frames back to back, %u after the pause), with every call "
        "of the library counted at its import table and the receive thread's calls timed by the time stamp "
        "counter: from its wake (the first call after the wait that the frame ended) to the guest pipe's Send, "
        "p50 / p90 / max in µs, and the calls it makes on the way, each with the median µs from its start to "
        "the next call or the Send (the call and the library's own code after it); then the library's calls "
        "per round trip, every thread. The hooks add a little to every call, so these times run slightly above "
        "the untraced ones.\n\n| case | pacing | side | wake to Send µs | calls on the way | those calls | "
        "library calls per round trip |\n"
        "|---|---|---|---:|---:|---|---|\n",
        kTracedWarm, kTracedIdle);
    for (const CCase& c : m_cases) {
        // The one-way cases have an empty map and so give no rows.
        for (const auto& entry : c.wake) {
            const CWake& w = entry.second;
            add("| %s | %s | %s | %.2f / %.2f / %.2f | %.1f | %s | %s |\n", CaseName(c).c_str(), pacing(c).c_str(),
                m_sides[entry.first]->strName.c_str(), w.fP50, w.fP90, w.fMax, w.fCalls, w.strPath.c_str(),
                w.strPerFrame.c_str());
        }
    }
    // These sums cover every answer that was awaited, including uncounted frames and the traced
    // passes, so they exceed the frames shown in the tables.
    uint64_t nAnswers = 0;
    uint64_t nOther = 0;
    for (const auto& pSide : m_sides) {
        nAnswers += pSide->nAnswers;
        nOther += pSide->nOther;
    }
    add("\nEvery answer was checked whole (length, channel, command, sequence number, every pattern byte): "
        "%llu answers, none broken (a broken one ends the bench). Frames of the library's own between them, "
        "passed over: %llu.\n",
        static_cast<unsigned long long>(nAnswers), static_cast<unsigned long long>(nOther));
    return strOut;
}

}  // namespace

std::string RunLatency(const CLatencyOptions& options)
{
    // The bench and its hosts' handles live only for this call; the caller gets nothing but the
    // finished text.
    CLatencyBench bench(options);
    return bench.Run();
}
