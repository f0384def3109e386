// hmbench.exe: the bridge against the raw pipe, side by side in one run.
//
// Three host processes run at once, each on UI pipes of its own with the same configuration: the
// VM host with host_manager.dll ("bridge"), and two raw clients that move the same frames with no
// library in between, writing header and message as two operations: one reads them the same way
// ("raw", the two-operation client), the other reads up to 64 KiB of what the pipe holds at once
// ("bulk"). Each case runs on all three, rotating, several times; the table gives the medians,
// their spread and the bridge's ratio to each baseline. It also measures registration: the time
// and the memory a registered pipe costs, and how many pipes one host holds. Usage:
//
//   hmbench.exe [--reps N] [--scale F] [--soak N] [--long] [--startup N] [--quick] [--out DIR]
//
//   --reps N     repetitions of every case on each side (5)
//   --scale F    frames per run, as a factor of the default counts (1)
//   --soak N     frames in each direction for the steady-state memory check (100000)
//   --long       the memory check with a million frames in each direction
//   --startup N  host processes launched for the start-up figures (7)
//   --quick      a smoke run: two sizes, two registry sizes, two repetitions
//   --only LIST  only these parts, comma-separated: startup, g2u, notify, soak, u2g, ceiling,
//                latency
//   --rounds N   the latency part's interleaved rounds of every case (20)
//   --candidate F  the latency part also runs bin/F, another build of host_manager.dll, beside
//                it, for a change measured in the same run as the library without it
//   --sizes LIST only these message sizes, in bytes, comma-separated
//   --verbose    every repetition's figure as it comes
//   --aa         an A/A run: the raw client on both sides, to show how much two identical
//                sides differ on this machine (the bridge column is then a second raw client)
//   --out DIR    where results.tsv and summary.md go (the current folder)
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchLatency.h"
#include "BenchUi.h"
#include "BenchWire.h"

namespace {

constexpr DWORD kConnectMs = 60000;
constexpr DWORD kRunMs = 300000;

struct COptions {
    int nReps = 5;
    double fScale = 1.0;
    uint64_t nSoak = 100000;
    int nStartupReps = 7;
    bool bQuick = false;
    bool bVerbose = false;
    bool bAa = false;      // both sides raw: shows the method's own noise and bias
    std::string strOnly;   // empty: every part
    std::vector<uint32_t> sizes;
    std::string strOut = ".";
    std::string strCandidate;  // the latency part's second build of the library
    int nLatencyRounds = 0;    // 0: the latency part's own default
};

std::vector<std::string> SplitList(const std::string& strList)
{
    std::vector<std::string> items;
    size_t nStart = 0;
    while (nStart <= strList.size()) {
        size_t nEnd = strList.find(',', nStart);
        if (nEnd == std::string::npos) {
            nEnd = strList.size();
        }
        if (nEnd > nStart) {
            items.push_back(strList.substr(nStart, nEnd - nStart));
        }
        nStart = nEnd + 1;
    }
    return items;
}

COptions g_options;
unsigned g_nSuffix = 0;

bool Wanted(const char* szPart)
{
    if (g_options.strOnly.empty()) {
        return true;
    }
    for (const std::string& strPart : SplitList(g_options.strOnly)) {
        if (strPart == szPart) {
            return true;
        }
    }
    return false;
}

std::string NewSuffix()
{
    char sz[64];
    std::snprintf(sz, sizeof(sz), "hmbench-%lu-%u", ::GetCurrentProcessId(), ++g_nSuffix);
    return sz;
}

std::string PipeName(const char* szKind, const std::string& strSuffix)
{
    return std::string("\\\\.\\pipe\\qv-winpipe-") + szKind + "-" + strSuffix;
}

// One host process and the UI's end of its pipes.
struct CPeer {
    std::string strSuffix = NewSuffix();
    UiWire::CServerPipe readPipe;   // the UI reads what the host writes
    UiWire::CServerPipe writePipe;  // the UI writes what the host reads
    CUiReceiver reader;
    CFrameWriter writer;
    std::unique_ptr<CHostProcess> pHost;

    std::string Start(const std::string& strMode, const std::string& strExe = "hmbench_host.exe")
    {
        CreateUiPipe(readPipe, PipeName("read", strSuffix));
        CreateUiPipe(writePipe, PipeName("write", strSuffix));
        pHost = std::make_unique<CHostProcess>(strMode, strSuffix, strExe);
        pHost->Launch();
        WaitHostConnected(readPipe, kConnectMs);
        WaitHostConnected(writePipe, kConnectMs);
        reader.Start(readPipe);
        writer.Attach(writePipe);
        return pHost->Expect("ready", kConnectMs);
    }
    CHostProcess& Host() { return *pHost; }
};

struct CSpread {
    double fMedian = 0;
    double fMin = 0;
    double fMax = 0;
    double Relative() const { return fMedian > 0 ? (fMax - fMin) / fMedian : 0; }
};

CSpread SpreadOf(std::vector<double> values)
{
    CSpread spread;
    if (values.empty()) {
        return spread;
    }
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    spread.fMedian = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    spread.fMin = values.front();
    spread.fMax = values.back();
    return spread;
}

// The library's calls into other modules during a counted run, per frame.
struct CCallProfile {
    std::map<std::string, double> perFrame;  // "WriteFile" -> calls per frame
    double fAllocs = 0;                      // malloc, calloc, realloc, _strdup per frame
    double fFrees = 0;
    double fIo = 0;     // ReadFile and WriteFile per frame
    double fWaits = 0;  // the Wait functions per frame
    std::string Describe() const
    {
        std::vector<std::pair<double, std::string>> sorted;
        for (const auto& call : perFrame) {
            if (call.second >= 0.005) {
                sorted.emplace_back(call.second, call.first);
            }
        }
        std::sort(sorted.rbegin(), sorted.rend());
        std::string str;
        for (const auto& call : sorted) {
            char sz[128];
            std::snprintf(sz, sizeof(sz), "%s%s %.2f", str.empty() ? "" : ", ", call.second.c_str(),
                          call.first);
            str += sz;
        }
        return str.empty() ? "none" : str;
    }
};

CCallProfile ParseCounts(const std::string& strLine, uint64_t nFrames)
{
    CCallProfile profile;
    size_t nAt = strLine.find(' ', 6);
    while (nAt != std::string::npos) {
        const size_t nStart = nAt + 1;
        nAt = strLine.find(' ', nStart);
        const std::string strPair = strLine.substr(nStart, nAt == std::string::npos ? std::string::npos : nAt - nStart);
        const size_t nBang = strPair.find('!');
        const size_t nEquals = strPair.rfind('=');
        if (nBang == std::string::npos || nEquals == std::string::npos) {
            continue;
        }
        const std::string strName = strPair.substr(nBang + 1, nEquals - nBang - 1);
        const double fPerFrame = std::strtod(strPair.c_str() + nEquals + 1, nullptr) / static_cast<double>(nFrames);
        profile.perFrame[strName] += fPerFrame;
        if (strName == "malloc" || strName == "calloc" || strName == "realloc" || strName == "_strdup") {
            profile.fAllocs += fPerFrame;
        } else if (strName == "free") {
            profile.fFrees += fPerFrame;
        } else if (strName == "ReadFile" || strName == "WriteFile") {
            profile.fIo += fPerFrame;
        } else if (strName.compare(0, 7, "WaitFor") == 0 || strName.compare(0, 10, "MsgWaitFor") == 0) {
            profile.fWaits += fPerFrame;
        }
    }
    return profile;
}

// The host process's CPU time over runs, and the frames they moved.
struct CCpu {
    double fUs = 0;
    uint64_t nFrames = 0;
    double PerFrame() const { return nFrames != 0 ? fUs / static_cast<double>(nFrames) : 0; }
};

struct CCase {
    std::string strGroup;   // guest>UI, UI>guest, notify
    std::string strConfig;  // 1 pipe, 8 pipes, 1 reg, ...
    uint32_t nSize = 0;     // message bytes
    uint32_t nFrames = 0;   // per run
    // Frames/s, one per repetition; the i-th figures of each side were measured next to each
    // other in time.
    std::vector<double> bridge;
    std::vector<double> raw;
    std::vector<double> bulk;
    std::vector<double> bridgeFirst;  // routing to the pipe the walk reaches first
    double fGuestNs = 0;    // the bench guest pipe's own cost per message
    CCallProfile calls;
    double fRawIo = 0;      // the two-operation client's reads or writes per frame
    double fRawWaits = 0;
    double fBulkIo = 0;     // the bulk client's
    double fBulkWaits = 0;
    uint64_t nBad = 0;       // frames the UI received broken (any byte, or out of order)
    uint64_t nGuestBad = 0;  // messages the guest end received broken or unexpected
    CCpu bridgeCpu;         // the host's CPU time, over the timed runs
    CCpu rawCpu;
    CCpu bulkCpu;
    double fWalkUs = -1;    // routing: the walk's mean time per frame

    static std::vector<double> Paired(const std::vector<double>& a, const std::vector<double>& b)
    {
        std::vector<double> ratios;
        for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
            if (b[i] > 0) {
                ratios.push_back(a[i] / b[i]);
            }
        }
        return ratios;
    }
    // The median of the bridge's ratio to the raw run next to it.
    CSpread Ratio() const { return SpreadOf(Paired(bridge, raw)); }
    // The same against the bulk client.
    CSpread RatioBulk() const { return SpreadOf(Paired(bridge, bulk)); }
    // Routing to the last-walked pipe against routing to the first-walked one.
    CSpread WalkRatio() const { return SpreadOf(Paired(bridge, bridgeFirst)); }
};

uint32_t FramesFor(uint32_t nSize)
{
    // About two thirds of a second to a second per run on this kind of machine: long enough
    // that a run's slow first 100 ms or so does not weigh, short enough that neighbouring runs
    // see the same state of the machine.
    const double fDefault = std::min(6000.0, std::max(160.0, 160.0 * 1048576.0 / nSize));
    return std::max<uint32_t>(16, static_cast<uint32_t>(fDefault * g_options.fScale));
}

std::string SizeText(uint32_t nSize)
{
    char sz[32];
    if (nSize >= 1048576 && nSize % 1048576 == 0) {
        std::snprintf(sz, sizeof(sz), "%u MiB", nSize / 1048576);
    } else if (nSize >= 1024 && nSize % 1024 == 0) {
        std::snprintf(sz, sizeof(sz), "%u KiB", nSize / 1024);
    } else {
        std::snprintf(sz, sizeof(sz), "%u B", nSize);
    }
    return sz;
}

void PrintCase(const CCase& c)
{
    std::printf("  %-8s %-9s %7s  bridge %9.0f fr/s  raw %9.0f  bulk %9.0f  vs raw %.3f  vs bulk %.3f\n",
                c.strGroup.c_str(), c.strConfig.c_str(), SizeText(c.nSize).c_str(), SpreadOf(c.bridge).fMedian,
                SpreadOf(c.raw).fMedian, SpreadOf(c.bulk).fMedian, c.Ratio().fMedian, c.RatioBulk().fMedian);
    std::fflush(stdout);
}

// One side of a case: what it is called, where its figures go, and one run of it.
struct CSide {
    const char* szName;
    std::vector<double>* pFigures;
    std::function<double()> run;
    CCpu* pCpu;  // where the host's CPU time of the runs adds up; null: nowhere
};

// The host's CPU time of the last run, set by every run.
CCpu g_lastRunCpu;

// Runs every side once per repetition and rotates which goes first, so that a drift of the
// machine (other work on it) falls on every side alike and each repetition's figures were
// measured next to each other.
void RunRotated(const std::vector<CSide>& sides)
{
    for (int nRep = 0; nRep < g_options.nReps; ++nRep) {
        for (size_t n = 0; n < sides.size(); ++n) {
            const CSide& side = sides[(n + static_cast<size_t>(nRep)) % sides.size()];
            side.pFigures->push_back(side.run());
            if (side.pCpu != nullptr) {
                side.pCpu->fUs += g_lastRunCpu.fUs;
                side.pCpu->nFrames += g_lastRunCpu.nFrames;
            }
            if (g_options.bVerbose) {
                std::printf("      %-8s %.0f fr/s\n", side.szName, side.pFigures->back());
            }
        }
    }
}

class CBench {
public:
    void Run();

private:
    void RunStartup();
    void PrepareHosts();
    void MeasureGuestCost();
    void RunGuestToUi(uint32_t nPipes);
    void RunUiToGuest(uint32_t nRegistered);
    void RunNotifications();
    void RunCeilings();
    void RunSoakForwarding();
    void RunSoakReceive(uint32_t nTarget);
    void Census(const char* szWhen);
    CCallProfile CountedSoak(const char* szWhat, const std::function<uint64_t()>& run);
    // The id of the pipe that routing reaches last, and of the one it reaches first.
    uint32_t FindLastWalked(uint32_t nRegistered, uint32_t* pFirst = nullptr);
    void AddPipes(uint32_t nCount, uint32_t nCapacity);
    void EndPipes();

    // One run of guest-to-UI traffic on a peer; frames/s.
    double GuestToUiOnce(CPeer& peer, uint32_t nPipes, uint32_t nSize, uint32_t nPerPipe, CCase* pCase);
    double UiToGuestOnce(CPeer& peer, uint32_t nTarget, uint32_t nSize, uint32_t nCount, CCase* pCase);
    uint32_t LongEnoughCount(CPeer& peer, uint32_t nTarget, uint32_t nSize, uint32_t nCount);
    double NotifyOnce(CPeer& peer, uint32_t nThreads, uint32_t nPerThread, CCase* pCase);
    CCallProfile CountCalls(const std::function<uint64_t()>& run);

    void Report();

    std::string m_strLatency;  // the latency part's tables
    bool m_bThroughput = false;  // whether the three throughput hosts ran
    CPeer m_bridge;
    CPeer m_raw;
    CPeer m_bulk;
    std::vector<uint32_t> m_sizes;
    std::map<uint32_t, double> m_recvNs;  // guest pipe's Recv and release, by size
    std::map<uint32_t, double> m_sendNs;  // its Send, by size
    std::vector<CCase> m_cases;
    std::vector<uint32_t> m_registeredIds;  // of the pipes now registered, in offer order
    uint32_t m_nLastTarget = 0;

    struct CStartupSample {
        double fLoadLibraryUs, fOnLoadUs, fRecvUs, fCalls;
        std::map<std::string, double> gaps;
    };
    std::vector<CStartupSample> m_startup;

    struct CCensusLine {
        std::string strWhen;
        double fBlocks, fBytes, fHandles;
        double fAllocsPerFrame;
    };
    std::vector<CCensusLine> m_census;
    uint64_t m_nSoakForwarded = 0;
    uint64_t m_nSoakReceived = 0;

    // What registering cost, one line per growth of the registry.
    struct CRegistration {
        uint32_t nFrom, nTo, nCapacity;
        double fUs, fCommitted, fReserved, fResident;
    };
    std::vector<CRegistration> m_registrations;

    struct CCeiling {
        std::string strHost;
        double fAccepted, fRefused, fCommitted, fReserved;
    };
    std::vector<CCeiling> m_ceilings;
};

void CBench::RunStartup()
{
    std::printf("start-up: %d host processes, UI pipes created before each launch\n",
                g_options.nStartupReps);
    for (int i = 0; i < g_options.nStartupReps; ++i) {
        CPeer peer;
        peer.Start("startup");
        const std::string strLine = peer.Host().Ask("startup", "startup");
        CStartupSample sample;
        sample.fLoadLibraryUs = NumberField(strLine, "loadlibrary_us");
        sample.fOnLoadUs = NumberField(strLine, "onload_us");
        sample.fRecvUs = NumberField(strLine, "recv_us");
        sample.fCalls = NumberField(strLine, "calls");
        const std::string strGaps = Field(strLine, "gaps");
        for (size_t nStart = 0; nStart < strGaps.size();) {
            size_t nEnd = strGaps.find(',', nStart);
            if (nEnd == std::string::npos) {
                nEnd = strGaps.size();
            }
            const std::string strGap = strGaps.substr(nStart, nEnd - nStart);
            const size_t nColon = strGap.rfind(':');
            if (nColon != std::string::npos) {
                sample.gaps[strGap.substr(0, nColon)] = std::strtod(strGap.c_str() + nColon + 1, nullptr);
            }
            nStart = nEnd + 1;
        }
        m_startup.push_back(sample);
        peer.Host().Exit();
    }
}

void CBench::PrepareHosts()
{
    m_bridge.Start(g_options.bAa ? "raw" : "lib");
    m_raw.Start("raw");
    m_bulk.Start("bulk");
    if (g_options.bAa) {
        return;
    }
    // eCmdInitPush publishes the render callbacks, which the notification case calls.
    std::vector<uint8_t> initPush(kInitPushLength, 0);
    PutWordLe(initPush.data(), kChannelManager);
    PutWordLe(initPush.data() + 4, kCmdInitPush);
    m_bridge.writer.WriteMessage(initPush);
    m_bridge.Host().Ask("initwait", "initwait", 60000);
}

void CBench::MeasureGuestCost()
{
    if (g_options.bAa) {
        return;
    }
    for (uint32_t nSize : m_sizes) {
        const std::string strLine =
            m_bridge.Host().Ask("pipecost " + std::to_string(nSize) + " 200000", "pipecost");
        m_recvNs[nSize] = NumberField(strLine, "recv_ns");
        m_sendNs[nSize] = NumberField(strLine, "send_ns");
        if (NumberField(strLine, "bad") != 0 || NumberField(strLine, "misuse") != 0) {
            Fatal("the bench guest pipe misbehaved on its own: %s", strLine.c_str());
        }
    }
}

CCallProfile CBench::CountCalls(const std::function<uint64_t()>& run)
{
    if (g_options.bAa) {
        return CCallProfile();
    }
    CHostProcess& host = m_bridge.Host();
    host.Ask("count on", "count on");
    const uint64_t nFrames = run();
    const std::string strLine = host.Ask("count report", "count");
    host.Ask("count off", "count off");
    return ParseCounts(strLine, nFrames);
}

double CBench::GuestToUiOnce(CPeer& peer, uint32_t nPipes, uint32_t nSize, uint32_t nPerPipe, CCase* pCase)
{
    peer.reader.ExpectGuests(kFirstBenchId, nPipes, nSize, nPerPipe);
    const std::string strStarted = peer.Host().Ask(
        "g2u " + std::to_string(nPipes) + " " + std::to_string(nSize) + " " + std::to_string(nPerPipe),
        "g2u started");
    const CRunResult result = peer.reader.Wait(kRunMs);
    const std::string strSync = peer.Host().Ask("sync", "sync ok");
    g_lastRunCpu.fUs = NumberField(strSync, "cpu_us") - NumberField(strStarted, "cpu_us");
    g_lastRunCpu.nFrames = result.nFrames;
    if (pCase != nullptr) {
        pCase->nBad += result.nBad;
        if (&peer == &m_raw) {
            pCase->fRawIo = NumberField(strSync, "writes") / static_cast<double>(result.nFrames);
            pCase->fRawWaits = NumberField(strSync, "waits") / static_cast<double>(result.nFrames);
        } else if (&peer == &m_bulk) {
            pCase->fBulkIo = NumberField(strSync, "writes") / static_cast<double>(result.nFrames);
            pCase->fBulkWaits = NumberField(strSync, "waits") / static_cast<double>(result.nFrames);
        } else if (!g_options.bAa && NumberField(strSync, "misuse") != 0) {
            Fatal("the library misused a guest pipe: %s", strSync.c_str());
        }
    }
    return static_cast<double>(result.nFrames - 1) / result.fSeconds;
}

double CBench::UiToGuestOnce(CPeer& peer, uint32_t nTarget, uint32_t nSize, uint32_t nCount, CCase* pCase)
{
    const std::string strArmed = peer.Host().Ask(
        "u2g " + std::to_string(nTarget) + " " + std::to_string(nSize) + " " + std::to_string(nCount),
        "u2g armed");
    // Timed from the UI's first write to the host's last delivery (one performance counter for
    // every process): a client that reads in bulk takes frames the pipe already holds at no
    // cost per frame, so the span of its own deliveries would say nothing of the pipe's rate.
    const int64_t tStart = NowTicks();
    peer.writer.WriteRun(nTarget, nSize, nCount);
    const std::string strDone = peer.Host().Ask("u2gwait", "u2g done", kRunMs);
    const double fFrames = NumberField(strDone, "frames");
    g_lastRunCpu.fUs = NumberField(strDone, "cpu_us") - NumberField(strArmed, "cpu_us");
    g_lastRunCpu.nFrames = static_cast<uint64_t>(fFrames);
    if (pCase != nullptr) {
        pCase->nGuestBad += static_cast<uint64_t>(NumberField(strDone, "bad") + NumberField(strDone, "unexpected"));
        if (&peer == &m_raw) {
            pCase->fRawIo = NumberField(strDone, "reads") / fFrames;
            pCase->fRawWaits = NumberField(strDone, "waits") / fFrames;
        } else if (&peer == &m_bulk) {
            pCase->fBulkIo = NumberField(strDone, "reads") / fFrames;
            pCase->fBulkWaits = NumberField(strDone, "waits") / fFrames;
        }
    }
    return fFrames / TicksToSeconds(static_cast<int64_t>(NumberField(strDone, "last")) - tStart);
}

double CBench::NotifyOnce(CPeer& peer, uint32_t nThreads, uint32_t nPerThread, CCase* pCase)
{
    peer.reader.ExpectNotifications(nThreads, nPerThread);
    const std::string strDone = peer.Host().Ask(
        "notify " + std::to_string(nThreads) + " " + std::to_string(nPerThread), "notify done", kRunMs);
    const CRunResult result = peer.reader.Wait(kRunMs);
    g_lastRunCpu.fUs = NumberField(strDone, "cpu_us");
    g_lastRunCpu.nFrames = result.nFrames;
    if (pCase != nullptr) {
        pCase->nBad += result.nBad;
        if (&peer != &m_bridge || g_options.bAa) {
            peer.Host().Ask("sync", "sync ok");
        }
    }
    return static_cast<double>(result.nFrames - 1) / result.fSeconds;
}

void CBench::RunGuestToUi(uint32_t nPipes)
{
    for (uint32_t nSize : m_sizes) {
        CCase c;
        c.strGroup = "guest>UI";
        c.strConfig = std::to_string(nPipes) + (nPipes == 1 ? " pipe" : " pipes");
        c.nSize = nSize;
        const uint32_t nPerPipe = std::max<uint32_t>(4, FramesFor(nSize) / nPipes);
        c.nFrames = nPerPipe * nPipes;
        c.fGuestNs = m_recvNs[nSize];
        RunRotated({{"bridge", &c.bridge, [&] { return GuestToUiOnce(m_bridge, nPipes, nSize, nPerPipe, &c); }, &c.bridgeCpu},
                    {"raw", &c.raw, [&] { return GuestToUiOnce(m_raw, nPipes, nSize, nPerPipe, &c); }, &c.rawCpu},
                    {"bulk", &c.bulk, [&] { return GuestToUiOnce(m_bulk, nPipes, nSize, nPerPipe, &c); }, &c.bulkCpu}});
        const uint32_t nCountedPerPipe = std::max<uint32_t>(4, std::min<uint32_t>(nPerPipe, 2000 / nPipes));
        c.calls = CountCalls([&] {
            GuestToUiOnce(m_bridge, nPipes, nSize, nCountedPerPipe, &c);
            return static_cast<uint64_t>(nCountedPerPipe) * nPipes;
        });
        PrintCase(c);
        std::fflush(stdout);
        m_cases.push_back(c);
    }
}

uint32_t CBench::FindLastWalked(uint32_t nRegistered, uint32_t* pFirst)
{
    if (g_options.bAa) {
        if (pFirst != nullptr) {
            *pFirst = m_registeredIds.back();
        }
        return m_registeredIds.back();
    }
    // Routing one message to every id: the record walked last is asked for its id only by the
    // message for itself, the first one by every message.
    m_bridge.Host().Ask("walk " + std::to_string(nRegistered), "walk armed");
    m_bridge.writer.WriteOneEach(m_registeredIds, 16);
    const std::string strLine = m_bridge.Host().Ask("walkresult", "walk ");
    if (NumberField(strLine, "lastcalls") != 1 || NumberField(strLine, "firstcalls") != nRegistered) {
        Fatal("routing did not walk the registry as expected: %s", strLine.c_str());
    }
    if (pFirst != nullptr) {
        *pFirst = static_cast<uint32_t>(NumberField(strLine, "first"));
    }
    return static_cast<uint32_t>(NumberField(strLine, "last"));
}

void CBench::AddPipes(uint32_t nCount, uint32_t nCapacity)
{
    if (g_options.bAa) {
        // The raw client has no registry; its reader takes whatever channel a run names.
        for (uint32_t i = 0; i < nCount; ++i) {
            m_registeredIds.push_back(static_cast<uint32_t>(kFirstBenchId) + static_cast<uint32_t>(m_registeredIds.size()));
        }
        return;
    }
    const std::string strLine = m_bridge.Host().Ask(
        "pipes " + std::to_string(nCount) + " " + std::to_string(nCapacity), "pipes", kRunMs);
    const uint32_t nAccepted = static_cast<uint32_t>(NumberField(strLine, "accepted"));
    const uint32_t nFirst = static_cast<uint32_t>(NumberField(strLine, "first"));
    if (nAccepted != nCount) {
        Fatal("the library accepted %u of %u guest pipes", nAccepted, nCount);
    }
    const uint32_t nFrom = static_cast<uint32_t>(m_registeredIds.size());
    m_registrations.push_back({nFrom, nFrom + nCount, nCapacity, NumberField(strLine, "us"),
                               NumberField(strLine, "committed"), NumberField(strLine, "reserved"),
                               NumberField(strLine, "resident")});
    for (uint32_t i = 0; i < nCount; ++i) {
        m_registeredIds.push_back(nFirst + i);
    }
}

void CBench::EndPipes()
{
    if (g_options.bAa) {
        m_registeredIds.clear();
        return;
    }
    const std::string strLine = m_bridge.Host().Ask("endpipes", "endpipes", kRunMs);
    if (NumberField(strLine, "closed") != m_registeredIds.size() || NumberField(strLine, "misuse") != 0) {
        Fatal("the guest pipes did not end cleanly: %s", strLine.c_str());
    }
    m_registeredIds.clear();
}

uint32_t CBench::LongEnoughCount(CPeer& peer, uint32_t nTarget, uint32_t nSize, uint32_t nCount)
{
    // The UI writes many frames per write. A client that reads in bulk takes small frames from
    // such batches far faster than one that reads every frame by itself, so each side gets a
    // count of its own, lengthened in untimed runs until a run lasts long enough to time.
    constexpr double kWantedSeconds = 0.6;
    constexpr uint32_t kMostFrames = 4000000;
    for (int nTry = 0; nTry < 4 && nCount < kMostFrames; ++nTry) {
        const double fSeconds = nCount / UiToGuestOnce(peer, nTarget, nSize, nCount, nullptr);
        if (fSeconds >= kWantedSeconds / 2) {
            break;
        }
        nCount = static_cast<uint32_t>(std::min<double>(kMostFrames, nCount * kWantedSeconds / fSeconds));
    }
    return nCount;
}

void CBench::RunUiToGuest(uint32_t nRegistered)
{
    if (nRegistered > m_registeredIds.size()) {
        AddPipes(nRegistered - static_cast<uint32_t>(m_registeredIds.size()), 0);
    }
    uint32_t nFirst = 0;
    const uint32_t nTarget = FindLastWalked(nRegistered, &nFirst);
    m_nLastTarget = nTarget;
    for (uint32_t nSize : m_sizes) {
        CCase c;
        c.strGroup = "UI>guest";
        c.strConfig = std::to_string(nRegistered) + " reg";
        c.nSize = nSize;
        c.nFrames = FramesFor(nSize);
        c.fGuestNs = m_sendNs[nSize];
        const uint32_t nBridgeFrames = LongEnoughCount(m_bridge, nTarget, nSize, c.nFrames);
        const uint32_t nRawFrames = LongEnoughCount(m_raw, nTarget, nSize, c.nFrames);
        const uint32_t nBulkFrames = LongEnoughCount(m_bulk, nTarget, nSize, c.nFrames);
        std::vector<CSide> sides = {
            {"bridge", &c.bridge, [&] { return UiToGuestOnce(m_bridge, nTarget, nSize, nBridgeFrames, &c); }, &c.bridgeCpu},
            {"raw", &c.raw, [&] { return UiToGuestOnce(m_raw, nTarget, nSize, nRawFrames, &c); }, &c.rawCpu},
            {"bulk", &c.bulk, [&] { return UiToGuestOnce(m_bulk, nTarget, nSize, nBulkFrames, &c); }, &c.bulkCpu}};
        if (nFirst != nTarget) {
            sides.push_back({"bridge to the first-walked pipe", &c.bridgeFirst,
                             [&] { return UiToGuestOnce(m_bridge, nFirst, nSize, nBridgeFrames, &c); }, nullptr});
        }
        RunRotated(sides);
        const uint32_t nCounted = std::min<uint32_t>(c.nFrames, 2000);
        c.calls = CountCalls([&] {
            UiToGuestOnce(m_bridge, nTarget, nSize, nCounted, &c);
            return static_cast<uint64_t>(nCounted);
        });
        // The walk on its own: from the first GetId to the Send, in the receive thread.
        if (!g_options.bAa) {
            m_bridge.Host().Ask("walktime on " + std::to_string(nFirst), "walktime on");
            UiToGuestOnce(m_bridge, nTarget, nSize, nCounted, nullptr);
            c.fWalkUs = NumberField(m_bridge.Host().Ask("walktime off", "walktime"), "us");
        }
        PrintCase(c);
        std::fflush(stdout);
        m_cases.push_back(c);
    }
}

void CBench::RunNotifications()
{
    constexpr uint32_t kThreads = 4;
    CCase c;
    c.strGroup = "notify";
    c.strConfig = "4 threads";
    c.nSize = kNotifyLength;
    const uint32_t nPerThread = std::max<uint32_t>(16, FramesFor(kNotifyLength) / kThreads);
    c.nFrames = nPerThread * kThreads;
    RunRotated({{"bridge", &c.bridge, [&] { return NotifyOnce(m_bridge, kThreads, nPerThread, &c); }, &c.bridgeCpu},
                {"raw", &c.raw, [&] { return NotifyOnce(m_raw, kThreads, nPerThread, &c); }, &c.rawCpu},
                {"bulk", &c.bulk, [&] { return NotifyOnce(m_bulk, kThreads, nPerThread, &c); }, &c.bulkCpu}});
    const uint32_t nCounted = std::min<uint32_t>(nPerThread, 500);
    c.calls = CountCalls([&] {
        NotifyOnce(m_bridge, kThreads, nCounted, &c);
        return static_cast<uint64_t>(nCounted) * kThreads;
    });
    c.fRawIo = 2;  // by construction: header and message, each written once
    c.fBulkIo = 2;
    PrintCase(c);
    m_cases.push_back(c);
}

void CBench::RunCeilings()
{
    // A host of its own each time, since it ends with every thread it could get.
    constexpr uint32_t kMost = 6000;
    for (const char* szExe : {"hmbench_host.exe", "hmbench_host_small.exe"}) {
        std::printf("pipe ceiling: %s registers pipes until one is refused\n", szExe);
        CPeer peer;
        peer.Start("lib", szExe);
        const std::string strLine = peer.Host().Ask("ceiling " + std::to_string(kMost), "ceiling", kRunMs);
        m_ceilings.push_back({szExe, NumberField(strLine, "accepted"), NumberField(strLine, "refused"),
                              NumberField(strLine, "committed"), NumberField(strLine, "reserved")});
        std::printf("  %s: %.0f pipes%s\n", szExe, m_ceilings.back().fAccepted,
                    m_ceilings.back().fRefused != 0 ? ", then refused" : " (the most asked)");
        peer.Host().Exit();
    }
}

void CBench::Census(const char* szWhen)
{
    const std::string strLine = m_bridge.Host().Ask("heap", "heap");
    m_census.push_back({szWhen, NumberField(strLine, "blocks"), NumberField(strLine, "bytes"),
                        NumberField(strLine, "handles"), 0});
}

CCallProfile CBench::CountedSoak(const char* szWhat, const std::function<uint64_t()>& run)
{
    // The census is taken with the counting already in place, so that installing it does not
    // show as a change; the allocations are counted over the whole run.
    CHostProcess& host = m_bridge.Host();
    host.Ask("count on", "count on");
    Census(("before " + std::string(szWhat)).c_str());
    const uint64_t nFrames = run();
    Census(("after " + std::string(szWhat)).c_str());
    const std::string strLine = host.Ask("count report", "count");
    host.Ask("count off", "count off");
    CCallProfile calls = ParseCounts(strLine, nFrames);
    m_census.back().fAllocsPerFrame = calls.fAllocs + calls.fFrees;
    return calls;
}

void CBench::RunSoakForwarding()
{
    constexpr uint32_t kPipes = 8;
    constexpr uint32_t kSize = 64;
    const uint32_t nPerPipe = static_cast<uint32_t>(g_options.nSoak / kPipes);
    // A first run, so that every thread involved has done this work once.
    GuestToUiOnce(m_bridge, kPipes, kSize, 1000, nullptr);
    CountedSoak("forwarding", [&] {
        GuestToUiOnce(m_bridge, kPipes, kSize, nPerPipe, nullptr);
        return static_cast<uint64_t>(nPerPipe) * kPipes;
    });
    m_nSoakForwarded = static_cast<uint64_t>(nPerPipe) * kPipes;
}

void CBench::RunSoakReceive(uint32_t nTarget)
{
    constexpr uint32_t kSize = 64;
    // A first run at this size, so that the receive array has its steady size.
    UiToGuestOnce(m_bridge, nTarget, kSize, 1000, nullptr);
    const uint32_t nCount = static_cast<uint32_t>(g_options.nSoak);
    CountedSoak("receiving", [&] {
        UiToGuestOnce(m_bridge, nTarget, kSize, nCount, nullptr);
        return static_cast<uint64_t>(nCount);
    });
    m_nSoakReceived = nCount;
}

void CBench::Run()
{
    m_sizes = {8, 64, 512, 4096, 65536, 1048576};
    std::vector<uint32_t> registries = {1, 64, 1024};
    if (g_options.bQuick) {
        m_sizes = {64, 65536};
        registries = {1, 64};
    }
    if (!g_options.sizes.empty()) {
        m_sizes = g_options.sizes;
    }
    const int64_t tStart = NowTicks();
    if (Wanted("startup")) {
        RunStartup();
    }
    if (Wanted("latency") && !g_options.bAa) {
        CLatencyOptions latency;
        latency.strCandidate = g_options.strCandidate;
        if (g_options.nLatencyRounds > 0) {
            latency.nRounds = g_options.nLatencyRounds;
        }
        if (g_options.bQuick) {
            latency.nRounds = 3;
            latency.nWarmPerRound = 20;
            latency.nIdlePerRound = 5;
        }
        if (!g_options.sizes.empty()) {
            latency.sizes = g_options.sizes;
        }
        m_strLatency = RunLatency(latency);
    }
    m_bThroughput = Wanted("g2u") || Wanted("notify") || Wanted("soak") || Wanted("u2g");
    if (!m_bThroughput) {
        if (Wanted("ceiling") && !g_options.bAa) {
            RunCeilings();
        }
        Report();
        std::printf("\nbench took %.0f s\n", TicksToSeconds(NowTicks() - tStart));
        return;
    }
    PrepareHosts();
    std::printf("bridge, raw and bulk side by side (%d repetitions each):\n", g_options.nReps);
    MeasureGuestCost();

    // Eight writers with room for the largest message; ids 100 to 107.
    constexpr uint32_t kWriters = 8;
    AddPipes(kWriters, kMaxMessageSize);
    if (Wanted("g2u")) {
        RunGuestToUi(1);
        RunGuestToUi(kWriters);
    }
    if (Wanted("notify")) {
        RunNotifications();
    }
    if (Wanted("soak") && !g_options.bAa) {
        RunSoakForwarding();
    }
    // Routing is measured on registries of routing pipes alone.
    EndPipes();
    if (Wanted("u2g") || Wanted("soak")) {
        for (uint32_t nRegistered : registries) {
            if (Wanted("u2g")) {
                RunUiToGuest(nRegistered);
            } else {
                AddPipes(nRegistered, 0);
                m_nLastTarget = FindLastWalked(nRegistered);
            }
            if (Wanted("soak") && !g_options.bAa && m_nSoakReceived == 0) {
                RunSoakReceive(m_nLastTarget);
            }
            if (!Wanted("u2g")) {
                break;
            }
        }
    }
    EndPipes();
    m_bridge.Host().Exit();
    m_raw.Host().Exit();
    m_bulk.Host().Exit();
    if (Wanted("ceiling") && !g_options.bAa) {
        // Written once before, so that a host lost on the way to its ceiling loses no figures.
        Report();
        RunCeilings();
    }
    if (g_options.bAa) {
        std::printf("\nA/A run: the \"bridge\" columns below are a second raw client.\n");
    }
    Report();
    std::printf("\nbench took %.0f s\n", TicksToSeconds(NowTicks() - tStart));
}

void CBench::Report()
{
    std::string strOut;
    auto add = [&strOut](const char* szFormat, auto... args) {
        char sz[2048];
        std::snprintf(sz, sizeof(sz), szFormat, args...);
        strOut += sz;
    };

    strOut += m_strLatency;
    std::string strTsv = "index\tgroup\tconfig\tsize\tbridge_fps\traw_fps\tratio\tratio_min\tratio_max\tbridge_mbs\traw_mbs\tlabel\tbulk_fps\tratio_bulk\tratio_bulk_min\tratio_bulk_max\n";
    if (m_bThroughput) {
        add("%s## Throughput, bridge against both raw clients\n\n", m_strLatency.empty() ? "" : "\n");
        add("%d repetitions per side. fr/s: the median of the repetitions; MB/s: message bytes "
            "(10^6 bytes per MB) at that rate. bulk: the client that reads up to 64 KiB at once, as "
            "the bridge does, and so the fair baseline for a reader; raw: the two-operation client "
            "(header and message read apart). Both write header and message as two operations, as "
            "the bridge does. vs bulk, vs raw: the median of each repetition's bridge figure over "
            "that client's figure measured next to it, with the lowest and highest of those ratios. "
            "Spread: (max - min) / median of the repetitions, bridge / raw / bulk. Guest: the bench guest pipe's own cost per message "
            "(Recv and release towards the UI, Send towards the guest), measured on its own. CPU: "
            "the host process's own CPU time per frame (every thread, user and kernel), bridge / raw "
            "/ bulk, over the timed runs. I/O+waits: ReadFile or WriteFile calls and Wait calls per "
            "frame, the library's (counted at its import table) and each client's (counted in it); "
            "towards the guest these are the reads per frame.\n\n",
            g_options.nReps);
        add("| case | size | bridge fr/s | bridge MB/s | bulk fr/s | raw fr/s | vs bulk | range | vs raw | range | spread | guest µs | CPU µs/frame | I/O+waits bridge | raw | bulk | allocs/frame |\n");
        add("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
        int nIndex = 0;
        uint64_t nBad = 0;
        uint64_t nGuestBad = 0;
        for (const CCase& c : m_cases) {
            const CSpread bridge = SpreadOf(c.bridge);
            const CSpread raw = SpreadOf(c.raw);
            const CSpread bulk = SpreadOf(c.bulk);
            const CSpread ratio = c.Ratio();
            const CSpread ratioBulk = c.RatioBulk();
            add("| %s %s | %s | %.0f | %.2f | %.0f | %.0f | **%.3f** | %.2f - %.2f | **%.3f** | %.2f - %.2f | %.0f%% / %.0f%% / %.0f%% | %.2f | %.1f / %.1f / %.1f | %.2f+%.2f | %.2f+%.2f | %.2f+%.2f | %.2f |\n",
                c.strGroup.c_str(), c.strConfig.c_str(), SizeText(c.nSize).c_str(), bridge.fMedian,
                bridge.fMedian * c.nSize / 1e6, bulk.fMedian, raw.fMedian, ratioBulk.fMedian,
                ratioBulk.fMin, ratioBulk.fMax, ratio.fMedian, ratio.fMin, ratio.fMax, bridge.Relative() * 100,
                raw.Relative() * 100, bulk.Relative() * 100, c.fGuestNs / 1000, c.bridgeCpu.PerFrame(),
                c.rawCpu.PerFrame(), c.bulkCpu.PerFrame(), c.calls.fIo, c.calls.fWaits, c.fRawIo,
                c.fRawWaits, c.fBulkIo, c.fBulkWaits, c.calls.fAllocs);
            char szLine[1024];
            std::snprintf(szLine, sizeof(szLine), "%d\t%s\t%s\t%u\t%.1f\t%.1f\t%.4f\t%.4f\t%.4f\t%.4f\t%.4f\t\"%s %s %s\"\t%.1f\t%.4f\t%.4f\t%.4f\n",
                          nIndex++, c.strGroup.c_str(), c.strConfig.c_str(), c.nSize, bridge.fMedian,
                          raw.fMedian, ratio.fMedian, ratio.fMin, ratio.fMax,
                          bridge.fMedian * c.nSize / 1e6, raw.fMedian * c.nSize / 1e6,
                          c.strGroup.c_str(), c.strConfig.c_str(), SizeText(c.nSize).c_str(), bulk.fMedian,
                          ratioBulk.fMedian, ratioBulk.fMin, ratioBulk.fMax);
            strTsv += szLine;
            nBad += c.nBad;
            nGuestBad += c.nGuestBad;
        }
        // Every frame the UI received in any run, timed or not, on all three hosts.
        CUiReceiver::CTotals checked;
        for (CPeer* pPeer : {&m_bridge, &m_raw, &m_bulk}) {
            const CUiReceiver::CTotals totals = pPeer->reader.Totals();
            checked.nFrames += totals.nFrames;
            checked.nBytes += totals.nBytes;
            checked.nBroken += totals.nBroken;
        }
        add("\nThe UI checked every byte of every frame it received in the runs (the length, channel, "
            "command and sequence number, and every pattern byte): %llu frames, %llu bytes, %llu of "
            "them broken. Frames of the tables above that broke content or order: %llu towards the "
            "UI; towards the guest, messages that the guest end found broken (channel, command, "
            "length, sequence number) or did not expect: %llu.\n",
            static_cast<unsigned long long>(checked.nFrames),
            static_cast<unsigned long long>(checked.nBytes),
            static_cast<unsigned long long>(checked.nBroken), static_cast<unsigned long long>(nBad),
            static_cast<unsigned long long>(nGuestBad));

        // One case's ratio carries the noise of a shared machine; over a whole group of cases the
        // bridge's own cost shows much more clearly.
        add("\n## By group: geometric mean of the paired ratios\n\n"
            "Every repetition's ratio of every case in the group, so a group of 6 sizes at %d "
            "repetitions gives %d ratios. The interval is the geometric mean times or divided by "
            "two standard errors of the log ratio.\n\n| group | ratios | vs bulk | about 95%% interval | vs raw | about 95%% interval |\n|---|---:|---:|---:|---:|---:|\n",
            g_options.nReps, 6 * g_options.nReps);
        std::vector<std::string> groups;
        for (const CCase& c : m_cases) {
            const std::string strGroup = c.strGroup + " " + c.strConfig;
            if (std::find(groups.begin(), groups.end(), strGroup) == groups.end()) {
                groups.push_back(strGroup);
            }
        }
        struct CGroupMean {
            size_t nRatios;
            double fMean, fLow, fHigh;
        };
        auto groupMean = [this](const std::string& strGroup, bool bBulk) {
            std::vector<double> logs;
            for (const CCase& c : m_cases) {
                if (c.strGroup + " " + c.strConfig == strGroup) {
                    for (double fRatio : CCase::Paired(c.bridge, bBulk ? c.bulk : c.raw)) {
                        logs.push_back(std::log(fRatio));
                    }
                }
            }
            double fMean = 0;
            for (double f : logs) {
                fMean += f;
            }
            fMean /= logs.empty() ? 1.0 : static_cast<double>(logs.size());
            double fVariance = 0;
            for (double f : logs) {
                fVariance += (f - fMean) * (f - fMean);
            }
            const double fStdErr = logs.size() > 1 ? std::sqrt(fVariance / static_cast<double>(logs.size() - 1) / static_cast<double>(logs.size())) : 0;
            return CGroupMean{logs.size(), std::exp(fMean), std::exp(fMean - 2 * fStdErr), std::exp(fMean + 2 * fStdErr)};
        };
        for (const std::string& strGroup : groups) {
            const CGroupMean raw = groupMean(strGroup, false);
            const CGroupMean bulk = groupMean(strGroup, true);
            add("| %s | %u | **%.3f** | %.3f - %.3f | **%.3f** | %.3f - %.3f |\n", strGroup.c_str(),
                static_cast<unsigned>(bulk.nRatios), bulk.fMean, bulk.fLow, bulk.fHigh, raw.fMean, raw.fLow, raw.fHigh);
        }

        add("\n## Routing: a long walk against a short one\n\n");
        add("UI to guest through RouteToGuestPipe. Each message goes to the pipe that the walk reaches "
            "last, so every registered pipe is asked for its id. \"Same registry\": against routing "
            "to the pipe the walk reaches first, in the same registry, measured next to it (paired "
            "median, with the lowest and highest ratio). \"Against 1 registered\": against the "
            "1-pipe case of the same size, measured earlier in the run. Walk: the receive thread's "
            "time from the first pipe's GetId to the matching pipe's Send, per frame, timed inside "
            "the bench guest pipes.\n\n");
        add("| size | registry | fr/s | walk µs | same registry, last / first | against 1 registered |\n|---|---|---:|---:|---:|---:|\n");
        for (const CCase& c : m_cases) {
            if (c.strGroup != "UI>guest") {
                continue;
            }
            if (c.bridgeFirst.empty()) {
                add("| %s | %s | %.0f | %.2f | - | - |\n", SizeText(c.nSize).c_str(), c.strConfig.c_str(),
                    SpreadOf(c.bridge).fMedian, c.fWalkUs);
                continue;
            }
            double fAgainstOne = 0;
            for (const CCase& one : m_cases) {
                if (one.strGroup == "UI>guest" && one.strConfig == "1 reg" && one.nSize == c.nSize &&
                    SpreadOf(one.bridge).fMedian > 0) {
                    fAgainstOne = SpreadOf(c.bridge).fMedian / SpreadOf(one.bridge).fMedian;
                }
            }
            const CSpread walk = c.WalkRatio();
            add("| %s | %s | %.0f | %.2f | **%.3f** (%.2f - %.2f) | %.3f |\n", SizeText(c.nSize).c_str(),
                c.strConfig.c_str(), SpreadOf(c.bridge).fMedian, c.fWalkUs, walk.fMedian, walk.fMin,
                walk.fMax, fAgainstOne);
        }

        add("\n## The library's calls per frame\n\n| case | size | calls per frame |\n|---|---|---|\n");
        for (const CCase& c : m_cases) {
            add("| %s %s | %s | %s |\n", c.strGroup.c_str(), c.strConfig.c_str(), SizeText(c.nSize).c_str(),
                c.calls.Describe().c_str());
        }

    }

    if (!m_startup.empty()) {
        add("\n## Start-up: OnLoad until the receive thread runs\n\n");
        std::vector<double> loadLibrary, onLoad, recv, calls;
        std::map<std::string, std::vector<double>> gaps;
        for (const auto& sample : m_startup) {
            loadLibrary.push_back(sample.fLoadLibraryUs);
            onLoad.push_back(sample.fOnLoadUs);
            recv.push_back(sample.fRecvUs);
            calls.push_back(sample.fCalls);
            for (const auto& gap : sample.gaps) {
                gaps[gap.first].push_back(gap.second);
            }
        }
        const CSpread recvSpread = SpreadOf(recv);
        add("%d host processes, the UI pipes created before each. Median (min - max): OnLoad "
            "until the receive thread's first read **%.2f ms** (%.2f - %.2f); until OnLoad "
            "returns %.2f ms. LoadLibrary of the DLL, before OnLoad and not counted: %.2f ms. "
            "The OnLoad thread makes %.0f calls into other modules.\n\n",
            static_cast<int>(m_startup.size()), recvSpread.fMedian / 1000, recvSpread.fMin / 1000,
            recvSpread.fMax / 1000, SpreadOf(onLoad).fMedian / 1000,
            SpreadOf(loadLibrary).fMedian / 1000, SpreadOf(calls).fMedian);
        add("Where the time goes: the time from one call of the OnLoad thread to its next call "
            "(the first call itself and the library's own code up to the second), median over "
            "the processes, largest first:\n\n| from > to | ms |\n|---|---:|\n");
        std::vector<std::pair<double, std::string>> sortedGaps;
        for (auto& gap : gaps) {
            gap.second.resize(m_startup.size(), 0.0);
            sortedGaps.emplace_back(SpreadOf(gap.second).fMedian, gap.first);
        }
        std::sort(sortedGaps.rbegin(), sortedGaps.rend());
        for (size_t i = 0; i < sortedGaps.size() && i < 8; ++i) {
            add("| %s | %.2f |\n", sortedGaps[i].second.c_str(), sortedGaps[i].first / 1000);
        }
    }

    if (!m_census.empty()) {
        add("\n## Steady-state memory of the host process\n\n");
        add("%llu frames forwarded (guest to UI, 8 pipes, 64 B) and %llu received and routed (UI "
            "to guest, 64 B). Heap: busy blocks and their bytes over every heap of the process "
            "(HeapWalk). Handles: the process's open handles. Allocation calls: the library's "
            "malloc, calloc, realloc and free per frame over the whole run.\n\n",
            static_cast<unsigned long long>(m_nSoakForwarded),
            static_cast<unsigned long long>(m_nSoakReceived));
        add("| when | heap blocks | heap bytes | handles | allocation calls per frame |\n|---|---:|---:|---:|---:|\n");
        for (const CCensusLine& line : m_census) {
            add("| %s | %.0f | %.0f | %.0f | %.6f |\n", line.strWhen.c_str(), line.fBlocks,
                line.fBytes, line.fHandles, line.fAllocsPerFrame);
        }
    }

    if (!m_registrations.empty()) {
        add("\n## Registration: time and memory per registered pipe\n\n");
        add("Each line is one growth of the registry through OnPipeConnected, in the large-"
            "address-aware host. Time: the offers alone, per pipe (the record, the forwarding "
            "thread, the announcement to the UI). Memory: the growth over the offers, per pipe, "
            "once the new threads are parked in Recv: committed and reserved bytes of the "
            "address space (VirtualQuery over the whole process) and the resident set (the "
            "working set). The bench's own pipe objects are made before the offers and not "
            "counted.\n\n| pipes | message capacity | µs per pipe | committed KiB per pipe | reserved KiB per pipe | resident KiB per pipe |\n|---|---:|---:|---:|---:|---:|\n");
        for (const CRegistration& r : m_registrations) {
            // A growth by a pipe or two mostly shows the threads of pipes ended just before.
            if (r.nTo - r.nFrom < 8) {
                continue;
            }
            const double n = static_cast<double>(r.nTo - r.nFrom);
            add("| %u to %u | %u | %.1f | %.1f | %.1f | %.1f |\n", r.nFrom, r.nTo, r.nCapacity, r.fUs / n,
                r.fCommitted / n / 1024, r.fReserved / n / 1024, r.fResident / n / 1024);
        }
    }
    if (!m_ceilings.empty()) {
        add("\n## The pipe ceiling: registering until one is refused\n\n"
            "A fresh host each, offering pipes (no message capacity) one at a time until "
            "OnPipeConnected refuses one; the address space is taken when that happens.\n\n"
            "| host | pipes registered | refused | committed MiB | reserved MiB |\n|---|---:|---|---:|---:|\n");
        for (const CCeiling& c : m_ceilings) {
            add("| %s | %.0f | %s | %.0f | %.0f |\n", c.strHost.c_str(), c.fAccepted,
                c.fRefused != 0 ? "yes" : "no (the most asked)", c.fCommitted / 1048576, c.fReserved / 1048576);
        }
    }

    std::printf("\n%s", strOut.c_str());
    const std::string strDir = g_options.strOut + "\\";
    if (FILE* pFile = std::fopen((strDir + "summary.md").c_str(), "w")) {
        std::fputs(strOut.c_str(), pFile);
        std::fclose(pFile);
    }
    if (FILE* pFile = std::fopen((strDir + "results.tsv").c_str(), "w")) {
        std::fputs(strTsv.c_str(), pFile);
        std::fclose(pFile);
    }
}

bool ParseOptions(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string strArg = argv[i];
        const bool bHasValue = i + 1 < argc;
        if (strArg == "--reps" && bHasValue) {
            g_options.nReps = std::max(1, std::atoi(argv[++i]));
        } else if (strArg == "--scale" && bHasValue) {
            g_options.fScale = std::max(0.001, std::atof(argv[++i]));
        } else if (strArg == "--soak" && bHasValue) {
            g_options.nSoak = std::max<uint64_t>(1000, std::strtoull(argv[++i], nullptr, 10));
        } else if (strArg == "--long") {
            g_options.nSoak = 1000000;
        } else if (strArg == "--startup" && bHasValue) {
            g_options.nStartupReps = std::max(1, std::atoi(argv[++i]));
        } else if (strArg == "--quick") {
            g_options.bQuick = true;
            g_options.nReps = 2;
            g_options.nStartupReps = 2;
            g_options.nSoak = 10000;
        } else if (strArg == "--only" && bHasValue) {
            g_options.strOnly = argv[++i];
        } else if (strArg == "--sizes" && bHasValue) {
            for (const std::string& strSize : SplitList(argv[++i])) {
                const unsigned long nSize = std::strtoul(strSize.c_str(), nullptr, 10);
                if (nSize < 8 || nSize > kMaxMessageSize) {
                    std::fprintf(stderr, "hmbench: a size must be 8 to %u bytes\n", kMaxMessageSize);
                    return false;
                }
                g_options.sizes.push_back(static_cast<uint32_t>(nSize));
            }
        } else if (strArg == "--rounds" && bHasValue) {
            g_options.nLatencyRounds = std::max(1, std::atoi(argv[++i]));
        } else if (strArg == "--candidate" && bHasValue) {
            g_options.strCandidate = argv[++i];
        } else if (strArg == "--aa") {
            g_options.bAa = true;
        } else if (strArg == "--verbose") {
            g_options.bVerbose = true;
        } else if (strArg == "--out" && bHasValue) {
            g_options.strOut = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: hmbench.exe [--reps N] [--scale F] [--soak N] [--long] "
                         "[--startup N] [--quick] [--only LIST] [--sizes LIST] [--rounds N] [--candidate DLL] "
                         "[--verbose] [--out DIR]\n");
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (!ParseOptions(argc, argv)) {
        return 2;
    }
    CBench bench;
    bench.Run();
    return 0;
}
