// Faults, each in a host process of its own: the UI dying in the middle of a frame, the UI
// dropping only one of its pipes, Stop while eight guest pipes send at full speed, destruction
// without Stop while the UI still sends, a guest pipe ending while the receive thread routes into
// it, callbacks from four threads while the manager is destroyed, and eCmdInitPush after
// eCmdInitPush while the earlier GPU-description threads cannot send. Whatever happens, the host
// never crashes: it ends with exit code 1 from the watchdog, or with the code it is told.
//
//   HM_FAULT_REPEATS   how often each repeated fault runs, in a fresh host each time (default 1)
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "GuestMessages.h"
#include "HexText.h"
#include "HostTest.h"
#include "ManagerChannel.h"
#include "ReliabilityKit.h"
#include "TestRuns.h"
#include "UiMessages.h"

namespace {

constexpr const char* kBadMagicCaption = "Win pipe read error!";

// The UI-loss path takes its 7 s grace period and 3 s of countdown; this leaves room for both.
constexpr DWORD kUiLossEndMs = 25000;
// 900 sends that fail and print a diagnostic each: twice the slowest rate seen.
constexpr DWORD kFailedSendsDrainedMs = 30000;

uint64_t Repeats()
{
    return EnvSetting("HM_FAULT_REPEATS", 1);
}

std::vector<uint8_t> InitPushMessage()
{
    return CMsgBuilder().Words({kChannelHostManager, kCmdInitPush, 0, 0, 0, 640, 480}).Zeros(36).Take();
}

class FaultTest : public HostTest {
protected:
    // A host with its library loaded and connected, and guest pipes of the ids, each announced.
    void StartWithPipes(const std::vector<int32_t>& ids, const char* szTrace = "off")
    {
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_NO_FATAL_FAILURE(LoadAndAccept());
        for (int32_t nId : ids) {
            const std::string strKey = Key(nId);
            ASSERT_TRUE(Peer().Host("pipe open " + strKey + " " + std::to_string(nId) + " " + szTrace));
            ASSERT_HOST_LINE(connected, Peer(), "pipe " + strKey + " connected ", kDefaultWaitMs,
                             CUiPeer::EFrom::Start);
            ASSERT_EQ("pipe " + strKey + " connected result=1", connected->strText);
            auto announced = Peer().RecvFrame();
            ASSERT_TRUE(announced) << Peer().LastError();
            ASSERT_EQ(WordBytes({kChannelHostManager, kCmdGuestPipeConnected, static_cast<uint32_t>(nId)}), announced->message);
            m_floods.AddPipe(nId, strKey);
        }
    }

    static std::string Key(int32_t nId) { return "g" + std::to_string(nId); }

    // The UI-loss path in its order, then the watchdog's exit code 1.
    void ExpectUiLossEnd()
    {
        for (const char* szLine : {kUiDied, kNotReceived, kGraceOver, kForceExitPrefix}) {
            ASSERT_TRUE(Peer().WaitLine(szLine, kUiLossEndMs)) << Peer().LastError();
        }
        ExpectWatchdogExit();
    }

    void ExpectWatchdogExit(DWORD nMs = kUiLossEndMs)
    {
        const std::optional<DWORD> nCode = Peer().WaitExit(nMs);
        ASSERT_TRUE(nCode) << Peer().LastError();
        EXPECT_EQ(1u, *nCode) << "exit code 0x" << std::hex << *nCode << "\n" << Peer().Transcript();
    }

    // Lines of the simulated peers that report misuse by the library.
    void ExpectNoErrorLines()
    {
        std::string strErrors;
        for (const CHostLine& line : Peer().LinesWithPrefix("error")) {
            strErrors += line.strText + "\n";
        }
        EXPECT_EQ("", strErrors);
    }

    CFloodTally m_floods;
};

// ---------------------------------------------------------------------------------------------
// The UI dies in the middle of a frame

struct MidFrameCase {
    const char* szName;
    uint32_t nLength;  // the header's length field
    size_t nSent;      // bytes of the frame, header included, written before the UI dies
};

void PrintTo(const MidFrameCase& c, std::ostream* pOut)
{
    *pOut << c.szName;
}

class UiDiesMidFrame : public FaultTest, public ::testing::WithParamInterface<MidFrameCase> {};

// While a guest floods the UI, the UI writes part of a frame and dies. The receive thread's read
// fails, never completes the frame and never takes it for one with a wrong magic; the UI-loss
// path runs to its end while the guest's messages go on being taken and released.
HM_TEST_RUNS(UiDiesMidFrame, "*", "serial reliability");
TEST_P(UiDiesMidFrame, TheHostTakesTheUiLossPathAndTheWatchdogEndsIt)
{
    const MidFrameCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartWithPipes({20}));
    std::vector<uint8_t> message = MakeMessage(kChannelHostManager, kCmdSetActiveAppName);
    message.resize(c.nLength, 'n');
    std::vector<uint8_t> frame = MakeFrame(message);
    frame.resize(c.nSent);
    // Enough to fill the pipe the UI does not read, and to go on a little once the UI is gone.
    ASSERT_TRUE(Peer().Host("pipe flood g20 2000 200"));
    Sleep(200);
    ASSERT_TRUE(Peer().SendBytes(frame)) << Peer().LastError();
    Sleep(200);
    Peer().Disappear();
    ASSERT_TRUE(Peer().WaitLine(kRecvFailed)) << Peer().LastError();
    EXPECT_EQ(0, CountMessageBoxes(Peer().ProcessId(), kBadMagicCaption));
    ASSERT_NO_FATAL_FAILURE(ExpectUiLossEnd());
    EXPECT_TRUE(Peer().LinesWithPrefix("log 0 host_manager CPipeMgr::threadRecvProc").empty())
        << "the partial frame was handled:\n" << Peer().Transcript();
    ExpectNoErrorLines();
}

INSTANTIATE_TEST_SUITE_P(Fault, UiDiesMidFrame,
                         ::testing::Values(MidFrameCase{"InTheHeader", 20, 6},
                                           MidFrameCase{"InTheMessage", 300, 150},
                                           MidFrameCase{"InALargeMessage", 3u << 20, 1u << 20}),
                         [](const ::testing::TestParamInfo<MidFrameCase>& info) {
                             return std::string(info.param.szName);
                         });

// ---------------------------------------------------------------------------------------------
// The UI drops one of its pipes

// Without the pipe the host reads, the UI counts as lost: the UI-loss path runs. The other
// direction still works until the process ends: a guest's message still reaches the UI.
HM_TEST_RUNS(FaultTest, "*", "serial reliability");
TEST_F(FaultTest, UiClosesThePipeTheHostReadsAndTheHostStillWritesUntilItsEnd)
{
    ASSERT_NO_FATAL_FAILURE(StartWithPipes({20}));
    Peer().Link().ClosePipe(kUiWritePipe);
    ASSERT_TRUE(Peer().WaitLine(kRecvFailed)) << Peer().LastError();
    ASSERT_TRUE(Peer().Host("pipe flood g20 3 100"));
    for (int i = 0; i < 3; ++i) {
        auto frame = Peer().RecvFrame();
        ASSERT_TRUE(frame) << Peer().LastError();
        EXPECT_TRUE(m_floods.Take(*frame)) << frame->Describe();
    }
    EXPECT_EQ("", m_floods.Problems());
    ASSERT_NO_FATAL_FAILURE(ExpectUiLossEnd());
    ExpectNoErrorLines();
}

// Without the pipe the host writes, every send fails, but the host still reads: commands take
// effect, guest messages are taken and released (and lost), new pipes are accepted, and the host
// lives on until it is told to end.
HM_TEST_RUNS(FaultTest, "UiClosesThePipeTheHostWritesAndTheHostStillReadsAndLivesOn", "heapcheck");
TEST_F(FaultTest, UiClosesThePipeTheHostWritesAndTheHostStillReadsAndLivesOn)
{
    ASSERT_NO_FATAL_FAILURE(StartWithPipes({20}));
    ASSERT_TRUE(Peer().Link().SendMsg(InitPushMessage())) << Peer().LastError();
    ASSERT_TRUE(Peer().WaitLine(kTimingLogPrefix)) << Peer().LastError();
    Peer().Link().ClosePipe(kUiReadPipe);

    ASSERT_TRUE(Peer().Host("pipe flood g20 500 100"));
    ASSERT_TRUE(Peer().Host("render fire value 7 threads 4 count 100"));
    ASSERT_TRUE(Peer().WaitLine("render fired value threads 4 count 100")) << Peer().LastError();
    ASSERT_TRUE(Peer().SendFrame(kChannelHostManager, kCmdSetActiveAppName, CMsgBuilder().Text("still-read").Take()))
        << Peer().LastError();
    ASSERT_TRUE(Peer().Host("pipe open late 21 off"));
    ASSERT_TRUE(Peer().WaitLine("pipe late connected result=1", kDefaultWaitMs, CUiPeer::EFrom::Start))
        << Peer().LastError();
    // Every one of the 500 messages and 400 values fails its send and prints the channel's
    // diagnostic: 6 to 8 ms each on a quiet machine, 14 ms under the heap checker on a loaded
    // one, where a wait of 10 s saw 457 of the 500 released.
    ASSERT_TRUE(WaitUntil(
        [&] {
            Peer().Host("pipe stats g20");
            auto stats = Peer().WaitLine("pipe g20 stats ");
            return stats && stats->strText.find(" received=500 released=500 queued=0 ") != std::string::npos;
        },
        kFailedSendsDrainedMs))
        << Peer().Transcript();
    Peer().Host("qv global read 60 11");
    ASSERT_HOST_LINE(name, Peer(), "qv global 60 ");
    EXPECT_EQ("qv global 60 " + HexOf(std::string("still-read").c_str(), 11), name->strText);

    Sleep(2000);
    EXPECT_FALSE(Peer().HasExited()) << Peer().Transcript();
    EXPECT_TRUE(Peer().LinesWithPrefix(kUiDied).empty()) << Peer().Transcript();
    ExpectNoErrorLines();
    ASSERT_TRUE(Peer().Host("exit 0"));
    const std::optional<DWORD> nCode = Peer().WaitExit();
    ASSERT_TRUE(nCode) << Peer().LastError();
    EXPECT_EQ(0u, *nCode);
}

// ---------------------------------------------------------------------------------------------
// Stop while eight guest pipes send at full speed
//
// Stop comes while eight pipes send as fast as the library takes their messages, with the UI
// reading or with its pipe full; then the host ends the pipes. The process ends by the watchdog,
// with exit code 1, every time.

struct StopCase {
    const char* szName;
    bool bUiReads;    // otherwise the pipe fills and every forwarding thread blocks in its send
    DWORD nFloodMs;   // how long the pipes send before Stop
};

void PrintTo(const StopCase& c, std::ostream* pOut)
{
    *pOut << c.szName;
}

class StopUnderLoad : public FaultTest, public ::testing::WithParamInterface<StopCase> {};

HM_TEST_RUNS(StopUnderLoad, "*", "serial reliability heapcheck");
TEST_P(StopUnderLoad, EndsWithExitCodeOneEveryTime)
{
    const StopCase& c = GetParam();
    const uint64_t nRepeats = Repeats();
    for (uint64_t nRun = 0; nRun < nRepeats; ++nRun) {
        SCOPED_TRACE("run " + std::to_string(nRun + 1) + " of " + std::to_string(nRepeats));
        m_floods.Clear();
        std::vector<int32_t> ids;
        for (int32_t nId = 20; nId < 28; ++nId) {
            ids.push_back(nId);
        }
        ASSERT_NO_FATAL_FAILURE(StartWithPipes(ids));
        std::unique_ptr<CFrameReader> pReader;
        std::atomic<uint64_t> nOther{0};
        if (c.bUiReads) {
            pReader = std::make_unique<CFrameReader>(Peer().Link(), [&](CUiFrame& frame) {
                if (!m_floods.Take(frame)) {
                    ++nOther;
                }
            });
        }
        for (int32_t nId : ids) {
            // From 12-byte messages to 16 KiB ones.
            const uint32_t nSize = 12u << (2 * (nId - 20) % 12);
            ASSERT_TRUE(Peer().Host("pipe flood " + Key(nId) + " 100000000 " + std::to_string(nSize)));
        }
        Sleep(c.nFloodMs);
        ASSERT_TRUE(Peer().Host("call stop"));
        ASSERT_HOST_LINE(stopped, Peer(), "call stop result=", kDefaultWaitMs, CUiPeer::EFrom::Start);
        EXPECT_EQ("call stop result=1", stopped->strText);
        const double tStop = stopped->tSeconds;
        // Then the host ends its pipes, as a stopping host does: every forwarding thread ends and
        // closes its pipe while the watchdog counts.
        Sleep(300);
        for (int32_t nId : ids) {
            ASSERT_TRUE(Peer().Host("pipe recvfail " + Key(nId)));
        }
        for (int32_t nId : ids) {
            EXPECT_TRUE(Peer().WaitLine("pipe " + Key(nId) + " close", 4000, CUiPeer::EFrom::Start))
                << Peer().LastError();
        }
        ASSERT_NO_FATAL_FAILURE(ExpectWatchdogExit());
        pReader.reset();
        const double fAfter = Peer().ExitTime() - tStop;
        EXPECT_GE(fAfter, 4.0) << "s from Stop to the end";
        EXPECT_LE(fAfter, 12.0) << "s from Stop to the end";
        EXPECT_EQ("", m_floods.Problems());
        EXPECT_EQ(0u, nOther.load());
        ExpectNoErrorLines();
        // Only with time to send before Stop: with Stop at once the channel may close before the
        // first message of any pipe gets through (seen on a loaded machine).
        if (c.bUiReads && c.nFloodMs > 0) {
            EXPECT_GT(m_floods.Received(20), 0u) << "the pipes were not sending";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fault, StopUnderLoad,
                         ::testing::Values(StopCase{"UiReadsStopAtOnce", true, 0},
                                           StopCase{"UiReadsStopAfter1500ms", true, 1500},
                                           StopCase{"UiStopsReadingStopAfter500ms", false, 500}),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                             return std::string(info.param.szName);
                         });

// ---------------------------------------------------------------------------------------------
// Destruction without Stop while the UI still sends

// The guest pipes have ended and the host has waited for them, as it must before destroying the
// manager; the UI keeps sending frames of every kind and the renderer's callbacks keep coming.
// The destructor closes the channel, the receive thread takes the UI-loss path, the destructor
// returns once it has ended, and the watchdog ends the process.
HM_TEST_RUNS(FaultTest, "DestructionWithoutStopWhileTheUiSendsAndCallbacksFire", "heapcheck");
TEST_F(FaultTest, DestructionWithoutStopWhileTheUiSendsAndCallbacksFire)
{
    ASSERT_NO_FATAL_FAILURE(StartWithPipes({20, 21, 22, 23}));
    CFrameReader reader(Peer().Link(), [this](CUiFrame& frame) { m_floods.Take(frame); });
    ASSERT_TRUE(Peer().Link().SendMsg(InitPushMessage())) << Peer().LastError();
    ASSERT_TRUE(Peer().WaitLine(kTimingLogPrefix)) << Peer().LastError();
    for (int32_t nId = 20; nId < 24; ++nId) {
        ASSERT_TRUE(Peer().Host("pipe flood " + Key(nId) + " 500 300"));
        ASSERT_TRUE(Peer().Host("pipe end " + Key(nId)));
    }
    ASSERT_TRUE(Peer().Host("call wait"));
    ASSERT_TRUE(Peer().WaitLine("call wait done", 30000, CUiPeer::EFrom::Start)) << Peer().LastError();

    std::atomic<bool> bStop{false};
    std::atomic<uint64_t> nSent{0};
    std::thread sender([&] {
        const std::vector<std::vector<uint8_t>> frames = {
            MakeFrame(MakeMessage(kChannelHostManager, kCmdSetActiveAppName, CMsgBuilder().Text("x").Take())),
            MakeFrame(MakeMessage(kChannelHostManager, 8, WordBytes({1, 2}))),
            MakeFrame(MakeMessage(20, 5, std::vector<uint8_t>(100, 1))),
            MakeFrame(std::vector<uint8_t>(5, 0)),
            MakeFrame(MakeMessage(kChannelHostManager, 3, std::vector<uint8_t>(5000, 2))),
        };
        for (size_t i = 0; !bStop.load(); ++i) {
            if (!Peer().Link().SendBytes(frames[i % frames.size()], 2000)) {
                break;  // the host has closed its end
            }
            ++nSent;
        }
    });
    ASSERT_TRUE(Peer().Host("render fire value 9 threads 4 count 20000"));
    Sleep(300);
    ASSERT_TRUE(Peer().Host("call destroy"));
    const bool bDestroyed = Peer().WaitLine("call destroy done", 15000, CUiPeer::EFrom::Start).has_value();
    bStop.store(true);
    sender.join();
    EXPECT_TRUE(bDestroyed) << Peer().LastError();
    EXPECT_GT(nSent.load(), 0u);
    ASSERT_NO_FATAL_FAILURE(ExpectWatchdogExit());
    for (int32_t nId = 20; nId < 24; ++nId) {
        EXPECT_EQ(500u, m_floods.Received(nId)) << Key(nId);
    }
    EXPECT_EQ("", m_floods.Problems());
    ExpectNoErrorLines();
}

// ---------------------------------------------------------------------------------------------
// A guest pipe ends while the receive thread routes into it

// The UI sends numbered messages for id 30 without a pause while pipes of that id come and go,
// one at a time. A pipe never gets a message after its Close, and while it is registered it gets
// every message, in order: the numbers each pipe got form one unbroken run, later pipes' runs
// come after earlier ones, and only what was sent while no pipe was there is missing.
HM_TEST_RUNS(FaultTest, "AGuestPipeEndsWhileTheReceiveThreadRoutesIntoIt", "heapcheck");
TEST_F(FaultTest, AGuestPipeEndsWhileTheReceiveThreadRoutesIntoIt)
{
    ASSERT_NO_FATAL_FAILURE(StartWithPipes({}));
    std::atomic<bool> bStop{false};
    std::atomic<uint32_t> nSent{0};
    std::thread sender([&] {
        for (uint32_t nSeq = 0; !bStop.load(); ++nSeq) {
            CMsgBuilder builder;
            builder.Words({30, 7, nSeq}).Zeros(52);
            if (!Peer().Link().SendMsg(builder.Take(), 5000)) {
                break;
            }
            nSent.store(nSeq + 1);
        }
    });
    const int nPipes = 20;
    for (int i = 0; i < nPipes; ++i) {
        const std::string strKey = "r" + std::to_string(i);
        Peer().Host("pipe open " + strKey + " 30 normal");
        // Let it take some messages, then end it while more arrive.
        if (!Peer().WaitLine("pipe " + strKey + " send ", kDefaultWaitMs, CUiPeer::EFrom::Start)) {
            ADD_FAILURE() << Peer().LastError();
            break;
        }
        Sleep(10 * (i % 5));
        Peer().Host("pipe end " + strKey);
        if (!Peer().WaitLine("pipe " + strKey + " close", kDefaultWaitMs, CUiPeer::EFrom::Start)) {
            ADD_FAILURE() << Peer().LastError();
            break;
        }
    }
    bStop.store(true);
    sender.join();
    ASSERT_TRUE(Peer().Barrier()) << Peer().LastError();

    int64_t nLastSeq = -1;
    for (int i = 0; i < nPipes; ++i) {
        const std::string strPrefix = "pipe r" + std::to_string(i) + " send 64 ";
        std::vector<uint32_t> seqs;
        for (const CHostLine& line : Peer().LinesWithPrefix(strPrefix)) {
            const std::string strHex = line.strText.substr(strPrefix.size(), 24);
            uint8_t words[12];
            for (size_t j = 0; j < 12; ++j) {
                words[j] = static_cast<uint8_t>(std::stoul(strHex.substr(2 * j, 2), nullptr, 16));
            }
            seqs.push_back(GetWordLe(words + 8));
        }
        ASSERT_FALSE(seqs.empty()) << strPrefix;
        EXPECT_GT(static_cast<int64_t>(seqs.front()), nLastSeq) << strPrefix << "got a message an earlier pipe had";
        for (size_t j = 1; j < seqs.size(); ++j) {
            ASSERT_EQ(seqs[j - 1] + 1, seqs[j]) << strPrefix << "missed or reordered a message";
        }
        nLastSeq = seqs.back();
    }
    EXPECT_GT(nSent.load(), 0u);
    ExpectNoErrorLines();
}

// ---------------------------------------------------------------------------------------------
// Callbacks from four threads while the manager is destroyed

// Four threads call a published callback without a pause; the destroy comes at a different moment
// of that in each case. The callbacks' frames arrive whole until the channel closes, and the
// process ends by the watchdog, never by a crash.
class CallbacksDuringDestruction : public FaultTest, public ::testing::WithParamInterface<DWORD> {};

HM_TEST_RUNS(CallbacksDuringDestruction, "*", "serial reliability");
HM_TEST_RUNS(CallbacksDuringDestruction, "*/DestroyAfter300ms", "heapcheck");
TEST_P(CallbacksDuringDestruction, FromFourThreadsEndByTheWatchdogNeverByACrash)
{
    const uint64_t nRepeats = Repeats();
    for (uint64_t nRun = 0; nRun < nRepeats; ++nRun) {
        SCOPED_TRACE("run " + std::to_string(nRun + 1) + " of " + std::to_string(nRepeats));
        ASSERT_NO_FATAL_FAILURE(StartWithPipes({}));
        ASSERT_TRUE(Peer().Link().SendMsg(InitPushMessage())) << Peer().LastError();
        ASSERT_TRUE(Peer().WaitLine(kTimingLogPrefix)) << Peer().LastError();
        auto gpuInfo = Peer().RecvFrame();
        ASSERT_TRUE(gpuInfo && gpuInfo->Cmd() == kCmdGpuInfo) << Peer().LastError();
        std::atomic<uint64_t> nValues{0};
        std::atomic<uint64_t> nOther{0};
        CFrameReader reader(Peer().Link(), [&](CUiFrame& frame) {
            const bool bValue = frame.message == WordBytes({kChannelHostManager, kCmdRenderValue, 77});
            ++(bValue ? nValues : nOther);
        });
        ASSERT_TRUE(Peer().Host("render fire value 77 threads 4 count 50000"));
        Sleep(GetParam());
        ASSERT_TRUE(Peer().Host("call destroy"));
        ASSERT_TRUE(Peer().WaitLine("call destroy done", 15000, CUiPeer::EFrom::Start)) << Peer().LastError();
        ASSERT_NO_FATAL_FAILURE(ExpectWatchdogExit());
        reader.Stop();
        EXPECT_EQ(0u, nOther.load());
        if (GetParam() > 0) {
            EXPECT_GT(nValues.load(), 0u) << "the callbacks were not sending yet";
        }
        ExpectNoErrorLines();
    }
}

INSTANTIATE_TEST_SUITE_P(Fault, CallbacksDuringDestruction, ::testing::Values(0, 300),
                         [](const ::testing::TestParamInfo<DWORD>& info) {
                             return "DestroyAfter" + std::to_string(info.param) + "ms";
                         });

// ---------------------------------------------------------------------------------------------
// eCmdInitPush after eCmdInitPush while the first GPU-description thread still runs

struct RepeatedPushCase {
    const char* szName;
    bool bDestroyWhileBlocked;  // otherwise the UI reads again and gets every description
};

void PrintTo(const RepeatedPushCase& c, std::ostream* pOut)
{
    *pOut << c.szName;
}

class RepeatedInitPush : public FaultTest, public ::testing::WithParamInterface<RepeatedPushCase> {};

// The UI stops reading and a callback fills its pipe, so no GPU-description thread can send:
// each eCmdInitPush starts another one while the earlier ones still wait. Every wrapper is freed
// once (the heap-checked run would see a double free), and either every description arrives once
// the UI reads again, or the destructor lets them all go.
HM_TEST_RUNS(RepeatedInitPush, "*", "serial reliability heapcheck");
TEST_P(RepeatedInitPush, EveryGpuDescriptionThreadEndsOnceAndNothingCrashes)
{
    constexpr int kPushes = 5;
    constexpr uint64_t kValues = 20000;
    ASSERT_NO_FATAL_FAILURE(StartWithPipes({}));
    ASSERT_TRUE(Peer().Link().SendMsg(InitPushMessage())) << Peer().LastError();
    ASSERT_TRUE(Peer().WaitLine(kTimingLogPrefix)) << Peer().LastError();
    auto first = Peer().RecvFrame();
    ASSERT_TRUE(first && first->Cmd() == kCmdGpuInfo) << Peer().LastError();

    // 20000 frames of 20 bytes do not fit the pipe: the callback stays blocked in its send.
    ASSERT_TRUE(Peer().Host("render fire value 55 threads 1 count " + std::to_string(kValues)));
    Sleep(500);
    for (int i = 0; i < kPushes; ++i) {
        ASSERT_TRUE(Peer().Link().SendMsg(InitPushMessage())) << Peer().LastError();
        ASSERT_TRUE(Peer().WaitLine(kTimingLogPrefix)) << Peer().LastError();
    }
    Sleep(300);
    ASSERT_TRUE(Peer().LinesWithPrefix("render fired").empty()) << "the pipe never filled";

    if (GetParam().bDestroyWhileBlocked) {
        ASSERT_TRUE(Peer().Host("call destroy"));
        ASSERT_TRUE(Peer().WaitLine("call destroy done", 15000, CUiPeer::EFrom::Start)) << Peer().LastError();
        ASSERT_NO_FATAL_FAILURE(ExpectWatchdogExit());
    } else {
        int nGpuInfos = 0;
        uint64_t nValues = 0;
        while (nValues < kValues || nGpuInfos < kPushes) {
            auto frame = Peer().RecvFrame();
            ASSERT_TRUE(frame) << Peer().LastError() << "\n" << nValues << " values, " << nGpuInfos << " descriptions";
            if (frame->message == WordBytes({kChannelHostManager, kCmdRenderValue, 55})) {
                ++nValues;
            } else {
                ASSERT_EQ(kCmdGpuInfo, frame->Cmd()) << frame->Describe();
                ASSERT_EQ(904u, frame->nLength);
                ++nGpuInfos;
            }
        }
        EXPECT_TRUE(Peer().ExpectNoFrame(500)) << Peer().LastError();
        ASSERT_TRUE(Peer().WaitLine("render fired value threads 1 count 20000")) << Peer().LastError();
        Peer().Host("exit 0");
        const std::optional<DWORD> nCode = Peer().WaitExit();
        ASSERT_TRUE(nCode) << Peer().LastError();
        EXPECT_EQ(0u, *nCode);
    }
    ExpectNoErrorLines();
}

INSTANTIATE_TEST_SUITE_P(Fault, RepeatedInitPush,
                         ::testing::Values(RepeatedPushCase{"ThenTheUiReadsAgain", false},
                                           RepeatedPushCase{"ThenTheManagerIsDestroyed", true}),
                         [](const ::testing::TestParamInfo<RepeatedPushCase>& info) {
                             return std::string(info.param.szName);
                         });

}  // namespace
