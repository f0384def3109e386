// The VM host with the library: loads host_manager.dll, calls OnLoad, offers bench guest pipes
// through the handler's slots, and fires the published render callback. It also measures what
// only the host side can see: the start-up, the guest pipe's own cost, the library's calls into
// other modules (ImportHooks) and the process's heaps.
#include <windows.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchGuestPipe.h"
#include "BenchHost.h"
#include "BenchWire.h"
#include "DeliveryCounter.h"
#include "HostCalls.h"
#include "ImportHooks.h"
#include "common/ScopedHandle.h"
#include "../sim/common/QvRecords.h"

namespace {

// Five minutes. The limit covers one wait, not a whole command: loops that wait for several pipes
// or threads give each its own five minutes. Running out leads to an error reply or a smaller
// count, and the control loop goes on.
constexpr DWORD kWaitMs = 300000;
// Must not go above 256: a sender's number fills the top 8 bits of the values it sends, so 255 is
// the highest number that fits.
constexpr uint32_t kMaxNotifyThreads = 64;
// The shorter gaps are dropped from the startup line, so the listed ones need not add up to
// onload_us.
constexpr size_t kTopGaps = 8;
constexpr uint32_t kMaxStampsPerLine = 200;

typedef const QvConfig*(__cdecl* PFN_QV_GET_CONFIG)();

// Handed to OnLoad. Its static storage keeps the pointer valid for as long as the process runs,
// should the library hold on to it.
uint8_t g_hostBuffer[64];

// Polls until bDone() holds or nMs have passed.
template <typename F>
bool PollUntil(F bDone, DWORD nMs)
{
    // The condition is tested before the clock, so it is tried at least once even with nMs of 0.
    // Between tries the thread sleeps for at least a millisecond, too coarse for timing anything
    // short: use this only to wait for a state, not to measure when it came about.
    const ULONGLONG tEnd = ::GetTickCount64() + nMs;
    while (!bDone()) {
        if (::GetTickCount64() > tEnd) {
            return false;
        }
        ::Sleep(1);
    }
    return true;
}

// One notification sender. Started once and parked between runs, like the raw client's senders.
struct CNotifyJob {
    // Auto-reset, so one SetEvent lets the sender through exactly once and it parks again after
    // the run without anyone resetting the event.
    CScopedKernelHandle hGo{::CreateEventW(nullptr, FALSE, FALSE, nullptr)};  // auto-reset: one run
    // Manual-reset and created set, so a sender that has never run already counts as parked.
    CScopedKernelHandle hDone{::CreateEventW(nullptr, TRUE, TRUE, nullptr)};  // set while parked
    // Written by the control thread only while hDone is set, read by the sender after hGo.
    PFN_RENDER_VALUE pfnRenderValue = nullptr;
    uint32_t nThread = 0;
    uint32_t nCount = 0;
    CScopedKernelHandle hThread;
};

// Runs for the life of the process: it parks on hGo, makes nCount calls back to back, sets hDone
// and parks again. The job must therefore stay at its address until the process ends.
DWORD WINAPI NotifyProc(LPVOID pParam)
{
    CNotifyJob& job = *static_cast<CNotifyJob*>(pParam);
    for (;;) {
        ::WaitForSingleObject(job.hGo.Get(), INFINITE);
        for (uint32_t i = 0; i < job.nCount; ++i) {
            // The shift binds tighter than the or: sender 2 on its sixth call (i = 5) passes
            // 0x02000005. The notify command caps nCount at 0xFFFFFF, so i stays within the low 24
            // bits and cannot run into the sender's number.
            job.pfnRenderValue(job.nThread << 24 | i);
        }
        ::SetEvent(job.hDone.Get());
    }
}

// From the receive thread's trace (every call it made, with the time stamp counter) and the
// guest pipe's Send stamps: for each frame, the time from the receive thread's wake (its first
// call after the wait that the frame ended) to the Send, and the calls made in between, each
// with the median time from its start to the next call (or the Send): the call and the
// library's own code after it.
void ReplyWakeToSend(CLatencyLog& log, uint32_t nFirst, uint32_t nCount, double fTscPerUs)
{
    // A single pass matches calls to frames: nAt only moves forward, so both the trace and the
    // Send stamps of successive sequence numbers must rise in time. Tracing has to be off by now,
    // as the trace off command sees to.
    const std::vector<ImportHooks::CTraceEntry> trace = ImportHooks::Trace();
    // Names are looked up as module!function. Starting the pattern at the exclamation mark keeps
    // "!WaitForMultipleObjects" from matching inside MsgWaitForMultipleObjects, while variants
    // with a suffix, such as Ex, still match.
    auto isWait = [](uint32_t nImport) {
        const std::string strName = ImportHooks::ImportName(nImport);
        return strName.find("!MsgWaitForMultipleObjects") != std::string::npos ||
               strName.find("!WaitForMultipleObjects") != std::string::npos ||
               strName.find("!WaitForSingleObject") != std::string::npos;
    };
    std::vector<double> us;
    double fCalls = 0;
    // The path of the first frame, and for every frame that took the same path, the time from
    // each of its calls to the next (the last one: to the Send).
    std::vector<uint32_t> path;
    std::vector<std::vector<double>> gaps;
    size_t nAt = 0;
    for (uint32_t i = 0; i < nCount; ++i) {
        // A zero stamp means no Send was noted for this number; the frame is left out and nAt
        // stays where it was.
        const uint64_t nSend = log.At(nFirst + i).nStartTsc.load();
        if (nSend == 0) {
            continue;
        }
        // The last wait before this Send, and the call after it.
        size_t nWake = SIZE_MAX;
        for (; nAt < trace.size() && trace[nAt].nTsc < nSend; ++nAt) {
            // Later matches overwrite earlier ones, so the last wait that is followed by another
            // call before the Send wins. Example: a wait at index 4, calls at 5, 6 and 7, then the
            // Send. nWake becomes 5 and the loop ends with nAt at 8.
            if (isWait(trace[nAt].nImport) && nAt + 1 < trace.size() && trace[nAt + 1].nTsc < nSend) {
                nWake = nAt + 1;
            }
        }
        // No wait followed by a call was found since the previous frame's Send, as when one read
        // brought in several frames. Such a frame has no wake of its own and is not counted.
        if (nWake == SIZE_MAX) {
            continue;
        }
        us.push_back(static_cast<double>(nSend - trace[nWake].nTsc) / fTscPerUs);
        // The wake call counts and the wait itself does not: with nWake 5 and nAt 8 this adds 3
        // calls.
        fCalls += static_cast<double>(nAt - nWake);
        // The first frame that has a wake sets the reference path. It holds at least one call,
        // since nWake is always below nAt here, so this branch runs once.
        if (path.empty()) {
            for (size_t j = nWake; j < nAt; ++j) {
                path.push_back(trace[j].nImport);
            }
            gaps.resize(path.size());
        }
        // Only frames with the same calls in the same order add to the gaps; otherwise the medians
        // would mix different calls at one position. Frames on another path still count in the us
        // and calls figures.
        bool bSamePath = nAt - nWake == path.size();
        for (size_t j = 0; bSamePath && j < path.size(); ++j) {
            bSamePath = trace[nWake + j].nImport == path[j];
        }
        for (size_t j = 0; bSamePath && j < path.size(); ++j) {
            // The last call has no successor before the Send, so its gap ends at the Send itself.
            // The gaps of one frame therefore add up to its wake-to-Send time.
            const uint64_t nNext = j + 1 < path.size() ? trace[nWake + j + 1].nTsc : nSend;
            gaps[j].push_back(static_cast<double>(nNext - trace[nWake + j].nTsc) / fTscPerUs);
        }
    }
    if (us.empty()) {
        Reply("error lat trace: no frame was traced from a wake to its Send");
        return;
    }
    // Nearest-rank pick from the sorted values: with 10 values, 0.5 takes index 5 and 0.9 takes
    // index 9. For 1.0 the index would be 10, so it is held to the last element, the maximum. It
    // sorts the caller's vector in place and needs at least one value.
    auto at = [](std::vector<double>& values, double f) {
        std::sort(values.begin(), values.end());
        return values[std::min(values.size() - 1, static_cast<size_t>(f * values.size()))];
    };
    std::string strPath;
    for (size_t j = 0; j < path.size(); ++j) {
        const std::string strName = ImportHooks::ImportName(path[j]);
        char szGap[32];
        std::snprintf(szGap, sizeof(szGap), "(%.2f)", gaps[j].empty() ? 0.0 : at(gaps[j], 0.5));
        strPath += (j == 0 ? "" : ">") + strName.substr(strName.find('!') + 1) + szGap;
    }
    const double fMax = at(us, 1.0);
    Reply("lat trace frames=%u us=%.2f,%.2f,%.2f calls=%.2f path=%s", static_cast<unsigned>(us.size()), at(us, 0.5),
          at(us, 0.9), fMax, fCalls / static_cast<double>(us.size()), strPath.c_str());
}

// Runs on the control thread: Load brings the library up and takes the start-up figures, then Run
// reads one command at a time and passes it to its Cmd method. Pipes made by CmdPipes stay
// registered across commands until CmdEndPipes, and g2u, walk and lat work on those. Commands come
// in pairs that share state, such as g2u with sync, u2g with u2gwait and walk with walkresult, so
// the order in which they arrive matters.
class CLibHost {
public:
    int Run(bool bStartupOnly);

private:
    bool Load();
    void CmdPipes(uint32_t nCount, uint32_t nCapacity);
    void CmdCeiling(uint32_t nMost);
    void CmdEndPipes();
    void CmdG2u(uint32_t nPipes, uint32_t nSize, uint32_t nCount);
    void CmdSync();
    void CmdWalk(uint32_t nMessages);
    void CmdWalkResult();
    void CmdNotify(uint32_t nThreads, uint32_t nCount);
    void CmdInitWait();
    void CmdPipeCost(uint32_t nSize, uint32_t nCount);
    void CmdCount(const char* szWhat);
    void CmdStartup();
    void CmdWalkTime(const CWords& words);
    void CmdLatency(const CWords& words);
    CBenchGuestPipe* RegisteredPipe(uint32_t nId) const;
    // Null when qvGetConfig was not found. Callers also have to check pfnRenderValue, which stays
    // null until the library has published its callback.
    const QvConfig* Config() const { return m_pfnGetConfig != nullptr ? m_pfnGetConfig() : nullptr; }

    HMODULE m_hDll = nullptr;
    void* m_pHandler = nullptr;
    PFN_QV_GET_CONFIG m_pfnGetConfig = nullptr;
    // Shared by the pipes made here, by u2g and by pipecost. Arm overwrites the whole count, so
    // pipecost must not run between u2g and u2gwait.
    CDeliveryCounter m_sink;
    CLatencyLog m_latency;
    // Every pipe ever made; freed only when the process ends, so no late call of the library
    // can reach a freed one.
    std::vector<std::unique_ptr<CBenchGuestPipe>> m_pipes;
    // Raw pointers into objects that m_pipes owns. A pipe the library refused is in m_pipes but
    // not here.
    std::vector<CBenchGuestPipe*> m_registered;  // accepted and not yet ended
    std::vector<CBenchGuestPipe*> m_active;      // the writers of the current run
    // Must grow and be cleared together with m_registered, because CmdG2u looks up a pipe's
    // capacity by its index there.
    std::vector<uint32_t> m_capacities;          // of m_registered, by index
    std::vector<std::unique_ptr<CNotifyJob>> m_notifyJobs;  // parked between notify runs
    // Ids are handed out once and not reused, even when the library refuses the pipe.
    int32_t m_nNextId = kFirstBenchId;
    uint32_t m_nWalkMessages = 0;

    // Start-up, measured once in Load.
    double m_fTscPerUs = 1;
    double m_fLoadLibraryUs = 0;
    double m_fOnLoadUs = 0;
    // Stays at -1 when no ReadFile was seen, so the startup line shows recv_us=-1 and not a false
    // zero.
    double m_fRecvUs = -1;
    size_t m_nStartupCalls = 0;
    std::string m_strGaps;
};

// Finds the library beside the executable, loads it and calls OnLoad once under the import hooks,
// then turns the trace into the figures that CmdStartup prints. False means a reply has already
// named the reason, and Run ends with exit code 1.
bool CLibHost::Load()
{
    wchar_t szPath[MAX_PATH] = {};
    const DWORD dwLength = ::GetModuleFileNameW(nullptr, szPath, MAX_PATH);
    wchar_t* pSlash = std::wcsrchr(szPath, L'\\');
    // GetModuleFileNameW returns the full buffer size when it had to cut the path, so a length of
    // MAX_PATH is a failure and not a path.
    if (dwLength == 0 || dwLength >= MAX_PATH || pSlash == nullptr) {
        Reply("error cannot find the executable's folder");
        return false;
    }
    // HMBENCH_DLL names another build of the library in the same folder, so that a change can be
    // measured in the same run as the library without it.
    wchar_t szDll[64] = L"host_manager.dll";
    const DWORD dwDll = ::GetEnvironmentVariableW(L"HMBENCH_DLL", szDll, 64);
    // A return value of 64 or more is the size the variable would need, and the buffer then holds
    // nothing usable, which is why the length is tested first. Refusing slashes and colons keeps
    // the name within the executable's folder.
    if (dwDll >= 64 || std::wcspbrk(szDll, L"\\/:") != nullptr) {
        Reply("error HMBENCH_DLL must be a file name in the executable's folder");
        return false;
    }
    // Zero is returned for an unset and also for an empty variable. The buffer may have been
    // overwritten in the second case, so the default name is put back.
    if (dwDll == 0) {
        std::wcscpy(szDll, L"host_manager.dll");
    }
    std::wcscpy(pSlash + 1, szDll);

    // Covers the library's own DllMain and the loading of the modules it imports, since
    // LoadLibraryW does both before it returns.
    const int64_t tLoad = NowTicks();
    m_hDll = ::LoadLibraryW(szPath);
    m_fLoadLibraryUs = TicksToSeconds(NowTicks() - tLoad) * 1e6;
    if (m_hDll == nullptr) {
        Reply("error LoadLibrary host_manager.dll failed: %lu", ::GetLastError());
        return false;
    }
    auto pfnOnLoad = reinterpret_cast<PFN_ON_LOAD>(
        reinterpret_cast<void*>(::GetProcAddress(m_hDll, "OnLoad")));
    // GetModuleHandleW finds only modules that are already loaded, so this has to come after the
    // LoadLibraryW call. A missing export is no error here: Config then gives null and the
    // commands that need the callback report it.
    m_pfnGetConfig = reinterpret_cast<PFN_QV_GET_CONFIG>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"qvutils.dll"), "qvGetConfig")));
    if (pfnOnLoad == nullptr) {
        Reply("error host_manager.dll has no OnLoad");
        return false;
    }

    // Start-up with every call of the library traced on this thread, and the first ReadFile of
    // any thread (the receive thread's first read) noted.
    std::string strError;
    const bool bHooked = ImportHooks::Install(m_hDll, strError);
    if (!bHooked) {
        Reply("error hooks: %s", strError.c_str());
    }
    // Has to be set before OnLoad, because the receive thread may start reading while OnLoad is
    // still running. For the same reason recv_us can be smaller than onload_us.
    ImportHooks::WatchFirstCall("ReadFile");
    ImportHooks::TraceThread(::GetCurrentThreadId());
    // The two clocks are read next to each other here and again after the pause further down.
    // Those pairs give the tick rate, and this first reading is also the zero point for recv_us
    // and the gaps.
    const uint64_t nTscStart = ImportHooks::ReadTsc();
    const int64_t tStart = NowTicks();
    pfnOnLoad(g_hostBuffer, sizeof(g_hostBuffer), &m_pHandler);
    const int64_t tReturned = NowTicks();
    const uint64_t nTscReturned = ImportHooks::ReadTsc();
    ImportHooks::TraceThread(0);
    m_fOnLoadUs = TicksToSeconds(tReturned - tStart) * 1e6;
    if (m_pHandler == nullptr) {
        Reply("error OnLoad gave no handler");
        return false;
    }
    // Up to ten seconds for the receive thread's first read. The result is not tested, since a
    // read that never came shows as recv_us=-1. The sleep after it makes the calibration span at
    // least about 50 ms, so that the small delay between the two clock readings hardly affects the
    // rate.
    PollUntil([] { return ImportHooks::FirstCallTsc() != 0; }, 10000);
    ::Sleep(50);
    // Ticks divided by microseconds over the same span: 150,000,000 ticks in 50,000 us give 3000
    // ticks per us.
    const double fTscPerUs = static_cast<double>(ImportHooks::ReadTsc() - nTscStart) /
                             (TicksToSeconds(NowTicks() - tStart) * 1e6);
    m_fTscPerUs = fTscPerUs;
    ImportHooks::Uninstall();
    if (ImportHooks::FirstCallTsc() != 0) {
        m_fRecvUs = static_cast<double>(ImportHooks::FirstCallTsc() - nTscStart) / fTscPerUs;
    }

    // Time from each call on the OnLoad thread to its next call (or to OnLoad's return): the
    // call itself and the library's own code up to the next one.
    const std::vector<ImportHooks::CTraceEntry> trace = ImportHooks::Trace();
    m_nStartupCalls = trace.size();
    std::map<std::string, double> gaps;
    uint64_t nPrevTsc = nTscStart;
    std::string strPrev = "OnLoad";
    // One step more than there are calls: the extra step closes the last gap at OnLoad's return.
    // Calls A, A, B give the keys OnLoad>A, A>A, A>B and B>return.
    for (size_t i = 0; i <= trace.size(); ++i) {
        const uint64_t nTsc = i < trace.size() ? trace[i].nTsc : nTscReturned;
        std::string strNext = i < trace.size() ? ImportHooks::ImportName(trace[i].nImport)
                                               : std::string("return");
        // Drops the module name. For "return", which has no exclamation mark, find gives npos, and
        // npos + 1 wraps to 0, so the whole word is kept.
        strNext = strNext.substr(strNext.find('!') + 1);
        // The same pair of calls may occur many times; its gaps are added up under one key, so a
        // reported figure is a total and not a single gap.
        gaps[strPrev + ">" + strNext] += static_cast<double>(nTsc - nPrevTsc) / fTscPerUs;
        nPrevTsc = nTsc;
        strPrev = strNext;
    }
    std::vector<std::pair<double, std::string>> sorted;
    for (const auto& gap : gaps) {
        sorted.emplace_back(gap.second, gap.first);
    }
    // Sorting through reverse iterators puts the longest total first.
    std::sort(sorted.rbegin(), sorted.rend());
    for (size_t i = 0; i < sorted.size() && i < kTopGaps; ++i) {
        char szGap[256];
        std::snprintf(szGap, sizeof(szGap), "%s%s:%.0f", i == 0 ? "" : ",",
                      sorted[i].second.c_str(), sorted[i].first);
        m_strGaps += szGap;
    }
    return true;
}

void CLibHost::CmdStartup()
{
    Reply("startup loadlibrary_us=%.0f onload_us=%.0f recv_us=%.0f calls=%u gaps=%s",
          m_fLoadLibraryUs, m_fOnLoadUs, m_fRecvUs, static_cast<unsigned>(m_nStartupCalls),
          m_strGaps.c_str());
}

// Times the walks that begin at the pipe with the given id, until off. That id must belong to a
// registered pipe.
void CLibHost::CmdWalkTime(const CWords& words)
{
    uint32_t nFirst = 0;
    if (words.Is(1, "on") && words.Size() == 3 && words.Number(2, 0, 0x7FFFFFFF, nFirst)) {
        for (CBenchGuestPipe* pPipe : m_registered) {
            if (static_cast<uint32_t>(pPipe->GetId()) == nFirst) {
                CBenchGuestPipe::TimeWalks(pPipe);
                Reply("walktime on");
                return;
            }
        }
        Reply("error walktime: no registered pipe %u", nFirst);
    } else if (words.Is(1, "off") && words.Size() == 2) {
        // Timing is stopped before the totals are read, so that the count and the ticks are not
        // read in the middle of a run.
        CBenchGuestPipe::TimeWalks(nullptr);
        const uint32_t nWalks = CBenchGuestPipe::WalksTimed();
        // Mean per walk: 600,000 ticks over 100 walks at 3000 ticks per us print as 2.000. With no
        // walk timed, zero is printed and the division is skipped.
        Reply("walktime walks=%u us=%.3f", nWalks,
              nWalks != 0 ? static_cast<double>(CBenchGuestPipe::WalkTicks()) / nWalks / m_fTscPerUs : 0.0);
    } else {
        Reply("error walktime: on <first id> | off");
    }
}

CBenchGuestPipe* CLibHost::RegisteredPipe(uint32_t nId) const
{
    for (CBenchGuestPipe* pPipe : m_registered) {
        if (static_cast<uint32_t>(pPipe->GetId()) == nId) {
            return pPipe;
        }
    }
    return nullptr;
}

// The lat commands: arm picks the pipe and the message size, guest and value send one message
// each, and stamps and check read the results. The checks for a missing pipe or callback come
// before anything is sent, so one command gives one reply.
void CLibHost::CmdLatency(const CWords& words)
{
    uint32_t a = 0, b = 0;
    if (words.Is(1, "arm") && words.Size() == 4 && words.Number(2, 0, 0x7FFFFFFF, a) &&
        words.Number(3, 12, kMaxMessageSize, b)) {
        CBenchGuestPipe* pPipe = RegisteredPipe(a);
        if (pPipe == nullptr) {
            Reply("error lat arm: no registered pipe %u", a);
            return;
        }
        // Echoing is off while the log is reset, then on again with the fresh log. A frame
        // arriving in between would otherwise be stamped into a log that is half reset. An unknown
        // id returns before this, which leaves the earlier arming in place.
        CBenchGuestPipe::Echo(nullptr);
        m_latency.Arm(a, b);
        CBenchGuestPipe::Echo(&m_latency);
        Reply("lat armed");
    } else if (words.Is(1, "off") && words.Size() == 2) {
        CBenchGuestPipe::Echo(nullptr);
        Reply("lat off");
    } else if (words.Is(1, "guest") && words.Size() == 3 && words.Number(2, 0, 0xFFFFFF, a)) {
        // A one-way guest message: the guest pipe's forwarding thread, parked in Recv, gets it.
        CBenchGuestPipe* pPipe = RegisteredPipe(m_latency.Channel());
        CLatencyStamp& stamp = m_latency.At(a);
        // Stamped before the message is queued, because the forwarding thread can wake and take it
        // before QueueOne returns here.
        stamp.tStart.store(NowTicks(), std::memory_order_relaxed);
        if (pPipe == nullptr || !pPipe->QueueOne(m_latency.Size(), a)) {
            Reply("error lat guest: the armed pipe cannot take a message now");
            return;
        }
        Reply("lat sent");
    } else if (words.Is(1, "value") && words.Size() == 3 && words.Number(2, 0, 0xFFFFFF, a)) {
        // A one-way render value, called on this thread as the render library calls it on its own.
        const QvConfig* pConfig = Config();
        if (pConfig == nullptr || pConfig->pfnRenderValue == nullptr) {
            Reply("error lat value: no render callback published (eCmdInitPush first)");
            return;
        }
        CLatencyStamp& stamp = m_latency.At(a);
        const int64_t tNow = NowTicks();
        // Both stamps get the same time, since no other thread takes over on the host's side: the
        // callback runs on this thread.
        stamp.tStart.store(tNow, std::memory_order_relaxed);
        stamp.tHandoff.store(tNow, std::memory_order_relaxed);
        pConfig->pfnRenderValue(a);
        Reply("lat sent");
    } else if (words.Is(1, "stamps") && words.Size() == 4 && words.Number(2, 0, CLatencyLog::kMaxFrames - 1, a) &&
               words.Number(3, 1, kMaxStampsPerLine, b)) {
        ReplyStamps(m_latency, a, b);
    } else if (words.Is(1, "check") && words.Size() == 2) {
        uint32_t nMisuse = 0;
        for (CBenchGuestPipe* pPipe : m_registered) {
            nMisuse += pPipe->Misuse();
        }
        Reply("lat check checked=%u bad=%u misuse=%u", m_latency.Checked(), m_latency.Bad(), nMisuse);
    } else if (words.Is(1, "trace") && words.Is(2, "on") && words.Size() == 3) {
        // The receive thread's calls, each with its time stamp counter; the hooks must be in.
        if (!ImportHooks::IsInstalled() || CBenchGuestPipe::EchoThread() == 0) {
            Reply("error lat trace: count on and one routed frame first");
            return;
        }
        ImportHooks::TraceThread(CBenchGuestPipe::EchoThread());
        Reply("lat trace on");
    } else if (words.Is(1, "trace") && words.Is(2, "off") && words.Size() == 5 &&
               words.Number(3, 0, CLatencyLog::kMaxFrames - 1, a) && words.Number(4, 1, CLatencyLog::kMaxFrames, b)) {
        ImportHooks::TraceThread(0);
        ReplyWakeToSend(m_latency, a, b, m_fTscPerUs);
    } else {
        Reply("error lat: arm <id> <size> | off | guest <seq> | value <seq> | stamps <first> <n> | "
              "check | trace on | trace off <first> <n>");
    }
}

// Makes nCount pipes with consecutive ids and offers them to the library. Starting from id 100, a
// count of 3 uses 100 to 102, and the next call starts at 103. The reply's first is the first id
// offered, whether or not it was accepted.
void CLibHost::CmdPipes(uint32_t nCount, uint32_t nCapacity)
{
    const int32_t nFirst = m_nNextId;
    uint32_t nAccepted = 0;
    auto pfnOnPipeConnected =
        HandlerSlot<PFN_ON_PIPE_CONNECTED>(m_pHandler, eSlotOnPipeConnected);
    m_pipes.reserve(m_pipes.size() + nCount);
    // The bench's own pipe objects are made first, so that only the library's registration is
    // timed and only its growth is counted.
    const size_t nFirstNew = m_pipes.size();
    for (uint32_t i = 0; i < nCount; ++i) {
        m_pipes.push_back(std::make_unique<CBenchGuestPipe>(m_nNextId++, nCapacity, &m_sink));
    }
    const CMemory before = TakeMemory();
    const int64_t tStart = NowTicks();
    for (size_t i = nFirstNew; i < m_pipes.size(); ++i) {
        CBenchGuestPipe* pPipe = m_pipes[i].get();
        if (pfnOnPipeConnected(m_pHandler, static_cast<IFastPipe*>(pPipe))) {
            m_registered.push_back(pPipe);
            m_capacities.push_back(nCapacity);
            ++nAccepted;
        }
    }
    // Taken before the pause, so the 200 ms do not count as registration time.
    const double fUs = TicksToSeconds(NowTicks() - tStart) * 1e6;
    // The new forwarding threads have started and parked in Recv by the time the UI has read
    // every announcement; a short pause lets the last ones get there.
    ::Sleep(200);
    const CMemory after = TakeMemory();
    Reply("pipes accepted=%u first=%d registered=%u us=%.0f committed=%lld reserved=%lld resident=%lld",
          nAccepted, static_cast<int>(nFirst), static_cast<unsigned>(m_registered.size()), fUs,
          static_cast<long long>(after.nCommitted) - static_cast<long long>(before.nCommitted),
          static_cast<long long>(after.nReserved) - static_cast<long long>(before.nReserved),
          static_cast<long long>(after.nResident) - static_cast<long long>(before.nResident));
}

// Offers pipes until the library refuses one or nMost is reached, then ends the accepted ones.
// They are not put into m_registered, so the other commands do not see them.
void CLibHost::CmdCeiling(uint32_t nMost)
{
    auto pfnOnPipeConnected =
        HandlerSlot<PFN_ON_PIPE_CONNECTED>(m_pHandler, eSlotOnPipeConnected);
    // Made up front: once the library's threads have taken the address space, the bench must
    // not be the one that runs out.
    std::vector<std::unique_ptr<CBenchGuestPipe>> pipes;
    pipes.reserve(nMost);
    for (uint32_t i = 0; i < nMost; ++i) {
        pipes.push_back(std::make_unique<CBenchGuestPipe>(m_nNextId++, 0, &m_sink));
    }
    uint32_t nAccepted = 0;
    bool bRefused = false;
    // Stops at the first refusal, so the accepted pipes are exactly the first nAccepted of the
    // vector. The two loops below rely on that.
    for (uint32_t i = 0; i < nMost && !bRefused; ++i) {
        if (pfnOnPipeConnected(m_pHandler, static_cast<IFastPipe*>(pipes[i].get()))) {
            ++nAccepted;
        } else {
            bRefused = true;
        }
    }
    // Read while the accepted pipes are still open; after End the figure would no longer show the
    // peak.
    const CMemory full = TakeMemory();
    for (uint32_t i = 0; i < nAccepted; ++i) {
        pipes[i]->End();
    }
    uint32_t nClosed = 0;
    for (uint32_t i = 0; i < nAccepted; ++i) {
        CBenchGuestPipe* pPipe = pipes[i].get();
        nClosed += PollUntil([pPipe] { return pPipe->IsClosed(); }, kWaitMs) ? 1 : 0;
    }
    // Kept to the process's end, like every other pipe: no late call may reach a freed one.
    for (auto& pPipe : pipes) {
        m_pipes.push_back(std::move(pPipe));
    }
    Reply("ceiling accepted=%u refused=%d closed=%u committed=%llu reserved=%llu", nAccepted,
          bRefused ? 1 : 0, nClosed, static_cast<unsigned long long>(full.nCommitted),
          static_cast<unsigned long long>(full.nReserved));
}

// Asks the pipes to end first and waits afterwards, so that they close side by side and not one
// after another. A closed count below the number registered means that some pipe ran out of time.
void CLibHost::CmdEndPipes()
{
    for (CBenchGuestPipe* pPipe : m_registered) {
        pPipe->End();
    }
    uint32_t nClosed = 0;
    uint32_t nMisuse = 0;
    for (CBenchGuestPipe* pPipe : m_registered) {
        nClosed += PollUntil([pPipe] { return pPipe->IsClosed(); }, kWaitMs) ? 1 : 0;
        nMisuse += pPipe->Misuse();
    }
    m_registered.clear();
    m_capacities.clear();
    m_active.clear();
    Reply("endpipes closed=%u misuse=%u", nClosed, nMisuse);
}

// Starts a guest-to-UI run and replies without waiting for it; CmdSync waits. Pipes are taken in
// the order of registration, skipping those that are too small: with capacities 64, 4096 and 4096,
// a run of 2 pipes at 1024 bytes uses the second and third.
void CLibHost::CmdG2u(uint32_t nPipes, uint32_t nSize, uint32_t nCount)
{
    m_active.clear();
    for (size_t i = 0; i < m_registered.size() && m_active.size() < nPipes; ++i) {
        if (m_capacities[i] >= nSize) {
            m_active.push_back(m_registered[i]);
        }
    }
    if (m_active.size() != nPipes) {
        Reply("error g2u: only %u registered pipes can write %u bytes",
              static_cast<unsigned>(m_active.size()), nSize);
        m_active.clear();
        return;
    }
    for (CBenchGuestPipe* pPipe : m_active) {
        if (!pPipe->IsDrained() || !pPipe->Queue(nSize, nCount)) {
            Reply("error g2u: pipe %d is still busy", static_cast<int>(pPipe->GetId()));
            return;
        }
    }
    // The process's running total, not the cost of the run: subtract it from the total in the sync
    // reply.
    Reply("g2u started cpu_us=%.0f", ProcessCpuUs());
}

// Waits until the writers of the last g2u have drained. With no writers it replies at once.
void CLibHost::CmdSync()
{
    for (CBenchGuestPipe* pPipe : m_active) {
        if (!PollUntil([pPipe] { return pPipe->IsDrained(); }, kWaitMs)) {
            Reply("error sync: pipe %d did not drain", static_cast<int>(pPipe->GetId()));
            return;
        }
    }
    uint32_t nMisuse = 0;
    for (CBenchGuestPipe* pPipe : m_active) {
        nMisuse += pPipe->Misuse();
    }
    Reply("sync ok cpu_us=%.0f misuse=%u", ProcessCpuUs(), nMisuse);
}

// Clears the counters before it switches counting on, so a leftover from an earlier walk cannot
// get into this one. CmdWalkResult waits for nMessages counted sends.
void CLibHost::CmdWalk(uint32_t nMessages)
{
    for (CBenchGuestPipe* pPipe : m_registered) {
        pPipe->ResetGetIdCalls();
    }
    m_nWalkMessages = nMessages;
    CBenchGuestPipe::s_nCountedSends.store(0);
    CBenchGuestPipe::s_bCountGetId.store(true);
    Reply("walk armed");
}

void CLibHost::CmdWalkResult()
{
    const uint32_t nWanted = m_nWalkMessages;
    const bool bAll = PollUntil(
        [nWanted] { return CBenchGuestPipe::s_nCountedSends.load() >= nWanted; }, kWaitMs);
    CBenchGuestPipe::s_bCountGetId.store(false);
    if (!bAll || m_registered.empty()) {
        Reply("error walk: %u of %u messages were routed",
              CBenchGuestPipe::s_nCountedSends.load(), nWanted);
        return;
    }
    CBenchGuestPipe* pFirst = m_registered[0];
    CBenchGuestPipe* pLast = m_registered[0];
    for (CBenchGuestPipe* pPipe : m_registered) {
        // Whoever comes first in the library's walk is asked for its id most often, so the highest
        // count marks the first pipe and the lowest the last. On a tie the pipe registered earlier
        // is kept.
        if (pPipe->GetIdCalls() > pFirst->GetIdCalls()) {
            pFirst = pPipe;
        }
        if (pPipe->GetIdCalls() < pLast->GetIdCalls()) {
            pLast = pPipe;
        }
    }
    Reply("walk last=%d lastcalls=%u first=%d firstcalls=%u", static_cast<int>(pLast->GetId()),
          pLast->GetIdCalls(), static_cast<int>(pFirst->GetId()), pFirst->GetIdCalls());
}

void CLibHost::CmdInitWait()
{
    const bool bPublished = PollUntil(
        [this] {
            const QvConfig* pConfig = Config();
            return pConfig != nullptr && pConfig->pfnRenderValue != nullptr;
        },
        30000);
    if (bPublished) {
        Reply("initwait ok");
    } else {
        Reply("error initwait: no render callback was published");
    }
}

void CLibHost::CmdNotify(uint32_t nThreads, uint32_t nCount)
{
    const QvConfig* pConfig = Config();
    if (pConfig == nullptr || pConfig->pfnRenderValue == nullptr) {
        Reply("error notify: no render callback published (eCmdInitPush first)");
        return;
    }
    // The pool only grows; a run with fewer senders uses the first nThreads of it. Each job is its
    // own heap object, so the pointer its thread holds stays valid when the vector reallocates.
    while (m_notifyJobs.size() < nThreads) {
        auto pJob = std::make_unique<CNotifyJob>();
        pJob->hThread.Reset(::CreateThread(nullptr, 0, &NotifyProc, pJob.get(), 0, nullptr));
        if (!pJob->hThread.IsValid()) {
            Reply("error notify: CreateThread failed: %lu", ::GetLastError());
            return;
        }
        m_notifyJobs.push_back(std::move(pJob));
    }
    const double fCpuStart = ProcessCpuUs();
    // Every job is filled in and its hDone reset before the first hGo is set. Were hDone reset
    // after the start, a quick sender's signal could be wiped out and the wait below would run to
    // its limit.
    for (uint32_t t = 0; t < nThreads; ++t) {
        CNotifyJob& job = *m_notifyJobs[t];
        job.pfnRenderValue = pConfig->pfnRenderValue;
        job.nThread = t;
        job.nCount = nCount;
        ::ResetEvent(job.hDone.Get());
    }
    for (uint32_t t = 0; t < nThreads; ++t) {
        ::SetEvent(m_notifyJobs[t]->hGo.Get());
    }
    bool bAll = true;
    for (uint32_t t = 0; t < nThreads; ++t) {
        // The wait stands to the left of the &&, so it is carried out for the remaining senders
        // even after one has failed.
        bAll = ::WaitForSingleObject(m_notifyJobs[t]->hDone.Get(), kWaitMs) == WAIT_OBJECT_0 && bAll;
    }
    if (bAll) {
        Reply("notify done cpu_us=%.0f", ProcessCpuUs() - fCpuStart);
    } else {
        Reply("error notify: not every thread ran to its end");
    }
}

// Measures the bench pipe's own work, on this thread and with no library involved, so that it can
// be told apart from the library's share. nCount is at least 1, which Run checks, so the divisions
// hold. Half a second for 1,000,000 messages gives 500 ns.
void CLibHost::CmdPipeCost(uint32_t nSize, uint32_t nCount)
{
    // A pipe of its own, never offered to the library.
    m_pipes.push_back(std::make_unique<CBenchGuestPipe>(kFirstBenchId - 1, nSize, &m_sink));
    CBenchGuestPipe* pPipe = m_pipes.back().get();
    pPipe->Queue(nSize, nCount);
    int64_t tStart = NowTicks();
    for (uint32_t i = 0; i < nCount; ++i) {
        FastPipeBuffer* pBuffer = nullptr;
        pPipe->Recv(&pBuffer);
        pPipe->ReleaseBuffer(pBuffer);
    }
    const double fRecvNs = TicksToSeconds(NowTicks() - tStart) * 1e9 / nCount;

    std::vector<uint8_t> message(nSize);
    // The sink expects exactly the sequence 0 to nCount - 1 on this pipe's id, so the loop has to
    // stamp each message anew. That stamping is part of send_ns.
    m_sink.Arm(static_cast<uint32_t>(pPipe->GetId()), nSize, nCount);
    tStart = NowTicks();
    for (uint32_t i = 0; i < nCount; ++i) {
        StampMessage(message.data(), nSize, static_cast<uint32_t>(pPipe->GetId()), i);
        pPipe->Send(message.data(), nSize);
    }
    const double fSendNs = TicksToSeconds(NowTicks() - tStart) * 1e9 / nCount;
    pPipe->End();
    Reply("pipecost recv_ns=%.1f send_ns=%.1f bad=%u misuse=%u", fRecvNs, fSendNs, m_sink.Bad(),
          pPipe->Misuse());
}

// Hooks put in by on stay in until off, and lat trace on needs them in place.
void CLibHost::CmdCount(const char* szWhat)
{
    if (std::strcmp(szWhat, "on") == 0) {
        std::string strError;
        if (ImportHooks::Install(m_hDll, strError)) {
            Reply("count on");
        } else {
            Reply("error count: %s", strError.c_str());
        }
    } else if (std::strcmp(szWhat, "off") == 0) {
        ImportHooks::Uninstall();
        Reply("count off");
    } else if (std::strcmp(szWhat, "report") == 0) {
        std::string strLine;
        for (const ImportHooks::CCount& count : ImportHooks::Counts()) {
            // Each entry brings its own leading space, so the reply's format has none after
            // "count".
            strLine += " " + count.strName + "=" + std::to_string(count.nCalls);
        }
        Reply("count%s", strLine.empty() ? " none" : strLine.c_str());
    } else {
        Reply("error count: on, off or report");
    }
}

// Matches a line by its word, its number of words and its ranges in one condition. A known command
// with a wrong or out-of-range argument therefore falls through to the last branch and is answered
// as one that cannot be done. The loop also ends, with code 0, when the control input closes.
int CLibHost::Run(bool bStartupOnly)
{
    if (!Load()) {
        return 1;
    }
    Reply("ready mode=%s", bStartupOnly ? "startup" : "lib");
    char* szLine = nullptr;
    while (NextControlLine(szLine)) {
        CWords words(szLine);
        uint32_t a = 0, b = 0, c = 0;
        if (words.Size() == 0) {
            continue;
        } else if (words.Is(0, "startup") && words.Size() == 1) {
            CmdStartup();
        } else if (words.Is(0, "exit")) {
            Reply("exit");
            return 0;
        } else if (bStartupOnly) {
            Reply("error the start-up host only answers startup and exit");
        } else if (words.Is(0, "ceiling") && words.Size() == 2 && words.Number(1, 1, 100000, a)) {
            CmdCeiling(a);
        } else if (words.Is(0, "pipes") && words.Size() == 3 &&
                   words.Number(1, 1, kMaxBenchPipes, a) && words.Number(2, 0, kMaxMessageSize, b)) {
            CmdPipes(a, b);
        } else if (words.Is(0, "endpipes") && words.Size() == 1) {
            CmdEndPipes();
        } else if (words.Is(0, "g2u") && words.Size() == 4 && words.Number(1, 1, kMaxBenchPipes, a) &&
                   words.Number(2, 8, kMaxMessageSize, b) && words.Number(3, 1, 100000000, c)) {
            CmdG2u(a, b, c);
        } else if (words.Is(0, "sync") && words.Size() == 1) {
            CmdSync();
        } else if (words.Is(0, "u2g") && words.Size() == 4 && words.Number(1, 0, 0xFFFFFFFF, a) &&
                   words.Number(2, 8, kMaxMessageSize, b) && words.Number(3, 1, 100000000, c)) {
            // Armed before the reply, so a UI that waits for the reply cannot have its first
            // message counted as unexpected. The count must be at least 1: with 0 the sink would
            // not arm, and u2gwait would run to its limit.
            m_sink.Arm(a, b, c);
            Reply("u2g armed cpu_us=%.0f", ProcessCpuUs());
        } else if (words.Is(0, "u2gwait") && words.Size() == 1) {
            if (!m_sink.Wait(kWaitMs)) {
                Reply("error u2gwait: %u messages arrived", m_sink.Received());
            } else {
                Reply("u2g done frames=%u secs=%.6f last=%lld bad=%u unexpected=%u cpu_us=%.0f",
                      m_sink.Received(), m_sink.Span(), static_cast<long long>(m_sink.LastTicks()), m_sink.Bad(), m_sink.Unexpected(),
                      ProcessCpuUs());
            }
        } else if (words.Is(0, "walk") && words.Size() == 2 && words.Number(1, 1, 100000, a)) {
            CmdWalk(a);
        } else if (words.Is(0, "walktime")) {
            CmdWalkTime(words);
        } else if (words.Is(0, "walkresult") && words.Size() == 1) {
            CmdWalkResult();
        } else if (words.Is(0, "initwait") && words.Size() == 1) {
            CmdInitWait();
        } else if (words.Is(0, "notify") && words.Size() == 3 &&
                   words.Number(1, 1, kMaxNotifyThreads, a) && words.Number(2, 1, 0xFFFFFF, b)) {
            CmdNotify(a, b);
        } else if (words.Is(0, "pipecost") && words.Size() == 3 &&
                   words.Number(1, 8, kMaxMessageSize, a) && words.Number(2, 1, 100000000, b)) {
            CmdPipeCost(a, b);
        } else if (words.Is(0, "count") && words.Size() == 2) {
            CmdCount(words[1]);
        } else if (words.Is(0, "lat")) {
            CmdLatency(words);
        } else if (words.Is(0, "heap") && words.Size() == 1) {
            ReplyCensus();
        } else {
            Reply("error lib host: cannot do \"%s\"", words[0]);
        }
    }
    return 0;
}

}  // namespace

int RunLibHost(bool bStartupOnly)
{
    // Never freed: the library's threads may call into its pipes until the process ends.
    CLibHost* pHost = new CLibHost;
    return pHost->Run(bStartupOnly);
}
