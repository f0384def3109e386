// The end of the VM process seen from outside: Stop, the loss of the UI, a channel that never
// connected, and the destruction of the manager, each in a host process of its own that the exit
// watchdog ends with exit code 1. Times are taken from outside (when each event line arrived and
// when the process was seen to end), so bounds are generous; what they tell apart is which
// countdown ran (10, 5 or 3 s) and whether the 5 s wait and the 7 s grace period were kept.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "HexText.h"
#include "HostTest.h"
#include "ManagerChannel.h"
#include "TestRuns.h"
#include "UiMessages.h"
#include "UiPeer.h"

namespace {

// More of the library's log lines as the host shows them: a line feed is the two characters \n.
constexpr const char* kConnectFailed = "log 1 host_manager connect UI-Process WinPipe failed\\n";
constexpr const char* kResponseArrived = "log 1 host_manager received eCmdAndroidShutdownReponse.\\n";
constexpr const char* kReceived = "log 1 host_manager UI-Process Crash, received Android Shutdown Reponse!\\n";
constexpr const char* kLibraryLogPrefix = "log ";
constexpr const char* kLibraryTag = " host_manager ";

// The shutdown request {11, 3, 1} as it reaches the guest, and the guest's answer {11, 4}.
constexpr const char* kRequestSent = "pipe android send 12 0b0000000300000001000000";
constexpr const char* kResponseHex = "0b00000004000000";

// Waits for the end of a scenario: the grace period, the forced exit, a few more seconds.
constexpr DWORD kLongWaitMs = 20000;

std::string ForceExitLine(DWORD nPid)
{
    return kForceExitPrefix + std::to_string(nPid) + "\\n";
}

std::vector<std::string> Texts(const std::vector<CHostLine>& lines)
{
    std::vector<std::string> texts;
    for (const CHostLine& line : lines) {
        texts.push_back(line.strText);
    }
    return texts;
}

// Every line the library logged, in order, from the first one equal to strFrom on.
std::vector<std::string> LibraryLogFrom(const CUiPeer& peer, const std::string& strFrom)
{
    std::vector<std::string> texts;
    bool bFound = false;
    for (const CHostLine& line : peer.LinesWithPrefix(kLibraryLogPrefix)) {
        if (line.strText.find(kLibraryTag) == std::string::npos) {
            continue;
        }
        bFound = bFound || line.strText == strFrom;
        if (bFound) {
            texts.push_back(line.strText);
        }
    }
    return texts;
}

std::string Joined(const std::vector<std::string>& texts)
{
    std::string strOut;
    for (const std::string& s : texts) {
        strOut += "  " + s + "\n";
    }
    return strOut;
}

// A 64-byte eCmdInitPush: the render window 0, a 640 x 480 renderer, everything else 0.
std::vector<uint8_t> InitPushMessage()
{
    return CMsgBuilder().Words({kChannelHostManager, kCmdInitPush, 0, 0, 0, 640, 480}).Zeros(36).Take();
}

class LifecycleTest : public HostTest {
protected:
    // Offers a guest pipe and checks the host's report; an accepted one is announced to the UI.
    void OpenPipe(const std::string& strKey, int32_t nId, bool bAccepted, const char* szTrace = "normal")
    {
        ASSERT_TRUE(Peer().Host("pipe open " + strKey + " " + std::to_string(nId) + " " + szTrace));
        ASSERT_HOST_LINE(connected, Peer(), "pipe " + strKey + " connected ", kDefaultWaitMs, CUiPeer::EFrom::Start);
        ASSERT_EQ("pipe " + strKey + " connected result=" + (bAccepted ? "1" : "0"), connected->strText);
        if (bAccepted) {
            const std::optional<CUiFrame> frame = Peer().RecvFrame();
            ASSERT_TRUE(frame) << Peer().LastError();
            EXPECT_EQ(WordBytes({kChannelHostManager, kCmdGuestPipeConnected, static_cast<uint32_t>(nId)}),
                      frame->message)
                << frame->Describe();
        }
    }

    // Starts the render library, which publishes the callbacks, and takes the GPU description
    // that follows.
    void PushInit(const std::string& strRenderer)
    {
        ASSERT_TRUE(Peer().Link().SendMsg(InitPushMessage())) << Peer().LastError();
        ASSERT_HOST_LINE(started, Peer(), "render initRenderer done ", kDefaultWaitMs, CUiPeer::EFrom::Start);
        EXPECT_EQ("render initRenderer done renderer=" + strRenderer, started->strText);
        const std::optional<CUiFrame> frame = Peer().RecvFrame();
        ASSERT_TRUE(frame) << Peer().LastError();
        EXPECT_EQ(kChannelHostManager, frame->Channel()) << frame->Describe();
        EXPECT_EQ(kCmdGpuInfo, frame->Cmd()) << frame->Describe();
    }

    // The end of every UI-loss path, from the moment the grace period began: more than 7 s of
    // grace, the forced-exit line with this host's process id, and exit code 1 about 3 s later.
    void ExpectGraceThenForcedExit(double tGraceStart)
    {
        ASSERT_HOST_LINE(graceOver, Peer(), kGraceOver, kLongWaitMs);
        // The library measures more than 7000 ms; two arrival times can only shrink that by the
        // delivery of one line.
        EXPECT_GE(graceOver->tSeconds - tGraceStart, 6.9);
        EXPECT_LE(graceOver->tSeconds - tGraceStart, 10.0);
        ASSERT_HOST_LINE(forced, Peer(), kForceExitPrefix, kDefaultWaitMs);
        EXPECT_EQ(ForceExitLine(Peer().ProcessId()), forced->strText);
        ExpectWatchdogExit(forced->tSeconds, 2.5, 6.5);
    }

    // The process ends by the watchdog (exit code 1, not a crash's exception code) between
    // fMin and fMax seconds after tFrom.
    void ExpectWatchdogExit(double tFrom, double fMin, double fMax)
    {
        const std::optional<DWORD> nCode = Peer().WaitExit(kLongWaitMs);
        ASSERT_TRUE(nCode) << Peer().LastError();
        EXPECT_EQ(1u, *nCode) << "exit code 0x" << std::hex << *nCode << "\n" << Peer().Transcript();
        const double fAfter = Peer().ExitTime() - tFrom;
        EXPECT_GE(fAfter, fMin) << Peer().Transcript();
        EXPECT_LE(fAfter, fMax) << Peer().Transcript();
    }

    std::vector<std::string> ErrorLines() { return Texts(Peer().LinesWithPrefix("error")); }
};

// ---------------------------------------------------------------------------------------------
// Stop

class StopTest : public LifecycleTest {};

// Stop wakes the watchdog with 50 ticks. Afterwards the channel is closed: a new guest pipe is
// refused, a guest message is still taken and released but reaches nobody, and the callbacks
// return at once having sent nothing. A second Stop neither restarts nor lengthens the countdown.
// The receive thread meanwhile takes the UI-loss path, whose 7 s grace period the watchdog cuts
// short.
HM_TEST_RUNS(StopTest, "*", "heapcheck");
TEST_F(StopTest, EndsTheProcessFiveSecondsLaterAndEverySendFailsMeanwhile)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(LoadAndAccept());
    ASSERT_NO_FATAL_FAILURE(OpenPipe("g", 12, true));
    ASSERT_NO_FATAL_FAILURE(PushInit("1"));
    ASSERT_TRUE(Peer().Barrier()) << Peer().LastError();
    const uint64_t nBytesBefore = Peer().Link().BytesReceived();

    ASSERT_TRUE(Peer().Host("call stop"));
    ASSERT_HOST_LINE(stopped, Peer(), "call stop result=", kDefaultWaitMs, CUiPeer::EFrom::Start);
    EXPECT_EQ("call stop result=1", stopped->strText) << "SetEvent's result";

    ASSERT_NO_FATAL_FAILURE(OpenPipe("late", 12, false, "all"));
    ASSERT_TRUE(Peer().Host("pipe feed g 0c000000070000002a000000"));
    ASSERT_TRUE(Peer().Host("render fire value 7 threads 4 count 50"));
    ASSERT_HOST_LINE(released, Peer(), "pipe g release 1", 2000, CUiPeer::EFrom::Start);
    ASSERT_HOST_LINE(fired, Peer(), "render fired value threads 4 count 50", 2000, CUiPeer::EFrom::Start);
    EXPECT_TRUE(Peer().ExpectNoFrame(500)) << Peer().LastError();
    EXPECT_EQ(nBytesBefore, Peer().Link().BytesReceived());
    EXPECT_EQ(Texts(Peer().LinesWithPrefix("pipe late ")),
              (std::vector<std::string>{"pipe late getid", "pipe late connected result=0"}));
    EXPECT_TRUE(Peer().LinesWithPrefix("pipe g send").empty()) << Peer().Transcript();

    // Well inside the first countdown: had it started again, the end would come 5 s after this.
    const double tSecondAt = stopped->tSeconds + 2.5;
    while (Peer().Now() < tSecondAt) {
        Sleep(50);
    }
    ASSERT_TRUE(Peer().Host("call stop"));
    ASSERT_HOST_LINE(second, Peer(), "call stop result=", kDefaultWaitMs, CUiPeer::EFrom::Start);
    // The watchdog has taken the event over, so there is nothing left to signal.
    EXPECT_EQ("call stop result=0", second->strText);

    ASSERT_NO_FATAL_FAILURE(ExpectWatchdogExit(stopped->tSeconds, 4.0, 9.0));
    EXPECT_LT(Peer().ExitTime() - second->tSeconds, 4.5) << "the second Stop restarted the countdown";

    const std::vector<std::string> loss = LibraryLogFrom(Peer(), kRecvFailed);
    // No pipe 11, so no waiting; the grace period was still running when the process ended.
    EXPECT_EQ((std::vector<std::string>{kRecvFailed, kUiDied, kNotReceived}), loss) << Joined(loss);
    EXPECT_TRUE(ErrorLines().empty()) << Peer().Transcript();
}

// ---------------------------------------------------------------------------------------------
// The loss of the UI, and a channel that never connected

enum class EGuest {
    NoPipeEleven,         // only a guest on 12, which the request must not reach
    AnswersAfterTwoSeconds,
    NeverAnswers,
    AnsweredBeforeLoss,   // the response came while the UI was still there
    NeverConnected,       // the pipes' name has a backslash, so the channel never opens
};

struct UiLossCase {
    const char* szName;
    EGuest eGuest;
    // Every line the library logs from the receive loop's last line on, up to the grace
    // period's end (which every case shares).
    std::vector<std::string> loss;
    // Seconds from "UI process died" to the verdict on the response.
    double fVerdictMin;
    double fVerdictMax;
};

void PrintTo(const UiLossCase& c, std::ostream* pOut)
{
    *pOut << c.szName;
}

class UiLossTest : public LifecycleTest, public ::testing::WithParamInterface<UiLossCase> {};

TEST_P(UiLossTest, AsksTheGuestWaitsForItKeepsTheGracePeriodThenTheWatchdogEndsTheProcess)
{
    const UiLossCase& c = GetParam();
    CUiPeerOptions options;
    if (c.eGuest == EGuest::NeverConnected) {
        options.suffix = CUiPeer::MakeUniqueSuffix() + "\\x";
    }
    ASSERT_NO_FATAL_FAILURE(Start(options));

    if (c.eGuest == EGuest::NeverConnected) {
        ASSERT_TRUE(Peer().Host("load"));
        ASSERT_HOST_LINE(failed, Peer(), kConnectFailed);
        ASSERT_HOST_LINE(loaded, Peer(), "vmhost loaded ", kDefaultWaitMs, CUiPeer::EFrom::Start);
        ExpectHandlerDelivered(loaded->strText);
    } else {
        ASSERT_NO_FATAL_FAILURE(LoadAndAccept());
        switch (c.eGuest) {
        case EGuest::NoPipeEleven:
            ASSERT_NO_FATAL_FAILURE(OpenPipe("other", 12, true));
            break;
        case EGuest::AnswersAfterTwoSeconds:
            ASSERT_NO_FATAL_FAILURE(OpenPipe("android", 11, true));
            ASSERT_TRUE(Peer().Host(std::string("pipe autoreply android 3 ") + kResponseHex + " 2000"));
            break;
        case EGuest::NeverAnswers:
            ASSERT_NO_FATAL_FAILURE(OpenPipe("android", 11, true));
            break;
        case EGuest::AnsweredBeforeLoss: {
            ASSERT_NO_FATAL_FAILURE(OpenPipe("android", 11, true));
            ASSERT_TRUE(Peer().Host(std::string("pipe feed android ") + kResponseHex));
            const std::optional<CUiFrame> frame = Peer().RecvFrame();
            ASSERT_TRUE(frame) << Peer().LastError();
            EXPECT_EQ(WordBytes({11, 4}), frame->message) << frame->Describe();
            ASSERT_HOST_LINE(arrived, Peer(), kResponseArrived, kDefaultWaitMs, CUiPeer::EFrom::Start);
            break;
        }
        case EGuest::NeverConnected:
            break;
        }
        ASSERT_TRUE(Peer().Barrier()) << Peer().LastError();
        Peer().Disappear();
    }

    ASSERT_HOST_LINE(recvFailed, Peer(), kRecvFailed, kDefaultWaitMs, CUiPeer::EFrom::Start);
    double tGraceStart = recvFailed->tSeconds;
    if (c.eGuest != EGuest::AnsweredBeforeLoss) {
        ASSERT_HOST_LINE(died, Peer(), kUiDied, kDefaultWaitMs, CUiPeer::EFrom::Start);
        ASSERT_HOST_LINE(verdict, Peer(), "log 1 host_manager UI-Process Crash, ", kLongWaitMs, CUiPeer::EFrom::Start);
        EXPECT_GE(verdict->tSeconds - died->tSeconds, c.fVerdictMin);
        EXPECT_LE(verdict->tSeconds - died->tSeconds, c.fVerdictMax);
        tGraceStart = verdict->tSeconds;
        if (c.eGuest == EGuest::AnswersAfterTwoSeconds) {
            // The wait ends at the first pass after the answer.
            ASSERT_HOST_LINE(arrived, Peer(), kResponseArrived, kDefaultWaitMs, CUiPeer::EFrom::Start);
            EXPECT_LE(verdict->tSeconds - arrived->tSeconds, 1.0);
        }
    }
    ASSERT_NO_FATAL_FAILURE(ExpectGraceThenForcedExit(tGraceStart));

    std::vector<std::string> expected = c.loss;
    expected.push_back(kGraceOver);
    expected.push_back(ForceExitLine(Peer().ProcessId()));
    const std::vector<std::string> loss = LibraryLogFrom(Peer(), kRecvFailed);
    EXPECT_EQ(expected, loss) << Joined(loss);

    const bool bRequestReachesGuest =
        c.eGuest == EGuest::AnswersAfterTwoSeconds || c.eGuest == EGuest::NeverAnswers;
    EXPECT_EQ(bRequestReachesGuest ? std::vector<std::string>{kRequestSent} : std::vector<std::string>{},
              Texts(Peer().LinesWithPrefix("pipe android send")));
    EXPECT_TRUE(Peer().LinesWithPrefix("pipe other send").empty()) << Peer().Transcript();
    if (c.eGuest == EGuest::NeverConnected) {
        // Nothing of the receive thread comes before its loop's end: its first receive failed.
        const std::vector<std::string> all = LibraryLogFrom(Peer(), kConnectFailed);
        std::vector<std::string> fromConnect = {kConnectFailed};
        fromConnect.insert(fromConnect.end(), expected.begin(), expected.end());
        EXPECT_EQ(fromConnect, all) << Joined(all);
    }
    EXPECT_TRUE(ErrorLines().empty()) << Peer().Transcript();
}

INSTANTIATE_TEST_SUITE_P(
    Lifecycle, UiLossTest,
    ::testing::Values(
        UiLossCase{"NoPipeEleven", EGuest::NoPipeEleven, {kRecvFailed, kUiDied, kNotReceived}, 0.0, 1.0},
        UiLossCase{"GuestAnswersAfterTwoSeconds", EGuest::AnswersAfterTwoSeconds,
                   {kRecvFailed, kUiDied, kResponseArrived, kReceived}, 1.5, 4.0},
        UiLossCase{"GuestNeverAnswers", EGuest::NeverAnswers, {kRecvFailed, kUiDied, kNotReceived}, 4.5, 8.0},
        UiLossCase{"AnsweredBeforeTheLoss", EGuest::AnsweredBeforeLoss, {kRecvFailed}, 0.0, 0.0},
        UiLossCase{"ChannelNeverConnected", EGuest::NeverConnected, {kRecvFailed, kUiDied, kNotReceived}, 0.0,
                   1.0}),
    [](const ::testing::TestParamInfo<UiLossCase>& info) { return std::string(info.param.szName); });

// ---------------------------------------------------------------------------------------------
// What keeps the process alive: the receive thread's input, and the wrong-magic box

class KeptAliveTest : public LifecycleTest {
protected:
    // Waits until tUntil on the peer's clock.
    void WaitUntil(double tUntil)
    {
        while (Peer().Now() < tUntil) {
            Sleep(50);
        }
    }
};

// Input that reaches the receive thread's queue at least every 100 ms keeps the grace period
// after the loss of the UI going for as long as it comes: a render window with a timer on that
// thread keeps the VM process alive after the UI is gone. Once the input stops, the grace period
// ends at its next quiet wait and the watchdog ends the process.
TEST_F(KeptAliveTest, InputOnTheReceiveThreadKeepsTheGracePeriodGoingWhileItComes)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(LoadAndAccept());
    ASSERT_TRUE(Peer().Host("render window create"));
    ASSERT_HOST_LINE(armed, Peer(), "render ok");
    ASSERT_NO_FATAL_FAILURE(PushInit("1"));
    ASSERT_TRUE(Peer().Host("render window timer 20"));
    ASSERT_HOST_LINE(ticking, Peer(), "render window timer 20", kDefaultWaitMs, CUiPeer::EFrom::Start);

    Peer().Disappear();
    ASSERT_HOST_LINE(verdict, Peer(), kNotReceived, kDefaultWaitMs, CUiPeer::EFrom::Start);
    // Two seconds past the 7 s that a quiet queue would have been given.
    WaitUntil(verdict->tSeconds + 9.0);
    EXPECT_TRUE(Peer().LinesWithPrefix(kGraceOver).empty()) << Peer().Transcript();
    ASSERT_FALSE(Peer().HasExited()) << Peer().Transcript();

    // The grace period's own pump runs the window's procedure, which stops the timer.
    const double tStop = Peer().Now();
    ASSERT_TRUE(Peer().Host("render window timer 0"));
    ASSERT_HOST_LINE(stopped, Peer(), "render window timer 0", kDefaultWaitMs, CUiPeer::EFrom::Start);
    ASSERT_HOST_LINE(graceOver, Peer(), kGraceOver, kDefaultWaitMs, CUiPeer::EFrom::Start);
    EXPECT_LE(graceOver->tSeconds - tStop, 2.0);
    ASSERT_HOST_LINE(forced, Peer(), kForceExitPrefix, kDefaultWaitMs, CUiPeer::EFrom::Start);
    ASSERT_NO_FATAL_FAILURE(ExpectWatchdogExit(forced->tSeconds, 2.5, 6.5));
    EXPECT_TRUE(ErrorLines().empty()) << Peer().Transcript();
}

// The box for a frame with a wrong magic waits for a person on the receive thread, so the loss
// of the UI is never noticed and nothing wakes the watchdog while it is shown: only Stop ends
// the process then.
TEST_F(KeptAliveTest, TheWrongMagicBoxWaitsForAPersonAndOnlyStopEndsTheProcess)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(LoadAndAccept());
    ASSERT_TRUE(Peer().SendBytes(WordBytes({0x19810203, 8, kChannelHostManager, 42}))) << Peer().LastError();
    const HWND hBox = FindMessageBox(Peer().ProcessId(), "Win pipe read error!", kDefaultWaitMs);
    ASSERT_NE(nullptr, hBox) << Peer().Transcript();
    const double tShown = Peer().Now();
    Peer().Disappear();

    // Longer than the quickest end after a lost UI: 7 s of grace and 3 s of countdown.
    WaitUntil(tShown + 11.5);
    ASSERT_FALSE(Peer().HasExited()) << Peer().Transcript();
    EXPECT_EQ(1, CountMessageBoxes(Peer().ProcessId(), "Win pipe read error!"));
    EXPECT_TRUE(Peer().LinesWithPrefix(kRecvFailed).empty()) << Peer().Transcript();

    ASSERT_TRUE(Peer().Host("call stop"));
    ASSERT_HOST_LINE(stopped, Peer(), "call stop result=", kDefaultWaitMs, CUiPeer::EFrom::Start);
    EXPECT_EQ("call stop result=1", stopped->strText);
    ASSERT_NO_FATAL_FAILURE(ExpectWatchdogExit(stopped->tSeconds, 4.0, 9.0));
    EXPECT_TRUE(ErrorLines().empty()) << Peer().Transcript();
}

// ---------------------------------------------------------------------------------------------
// Destruction

class DestroyTest : public LifecycleTest {};

// Destruction without Stop closes the channel, so the receive thread takes the UI-loss path and
// the destructor waits for it; only then are the renderer and, after it, its library released.
// The destructor returns within the 3 s that the UI-loss path left the watchdog.
HM_TEST_RUNS(DestroyTest, "*", "heapcheck");
TEST_F(DestroyTest, WithoutStopJoinsTheUiLossPathThenReleasesRendererBeforeLibrary)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(Peer().Host("load"));
    ASSERT_TRUE(Peer().AcceptHost()) << Peer().LastError();
    ASSERT_HOST_LINE(loaded, Peer(), "vmhost loaded ");
    const std::string strHandler = EventField(loaded->strText, "handler").value_or("?");
    ASSERT_NO_FATAL_FAILURE(PushInit("1"));
    ASSERT_TRUE(Peer().Barrier()) << Peer().LastError();

    ASSERT_TRUE(Peer().Host("call destroy"));
    // In this order: the thread's whole UI-loss path, then what the destructor does after the
    // join, then its return.
    ASSERT_HOST_LINE(recvFailed, Peer(), kRecvFailed);
    ASSERT_HOST_LINE(died, Peer(), kUiDied);
    ASSERT_HOST_LINE(verdict, Peer(), kNotReceived);
    ASSERT_HOST_LINE(graceOver, Peer(), kGraceOver, kLongWaitMs);
    ASSERT_HOST_LINE(forced, Peer(), ForceExitLine(Peer().ProcessId()));
    ASSERT_HOST_LINE(rendererReleased, Peer(), "render releaseRenderer 1");
    ASSERT_HOST_LINE(libraryDestroyed, Peer(), "render destroyLib 1 ");
    ASSERT_HOST_LINE(done, Peer(), "call destroy done ");
    EXPECT_EQ("call destroy done result=" + strHandler, done->strText);
    EXPECT_GE(graceOver->tSeconds - verdict->tSeconds, 6.9);
    ASSERT_NO_FATAL_FAILURE(ExpectWatchdogExit(forced->tSeconds, 2.5, 6.5));
    EXPECT_LT(done->tSeconds, Peer().ExitTime());
    EXPECT_TRUE(ErrorLines().empty()) << Peer().Transcript();
}

// A host may unload the library once it has destroyed the handler, without Stop. The exit
// watchdog, woken by the UI-loss path that the destruction started, still sleeps in the library
// then: the library keeps itself loaded, so the process still ends by the watchdog, exit code 1,
// and no thread faults in code that is gone.
TEST_F(DestroyTest, WithoutStopThenFreeLibraryStillEndsThroughTheWatchdog)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(LoadAndAccept());
    ASSERT_NO_FATAL_FAILURE(PushInit("1"));
    ASSERT_TRUE(Peer().Host("call destroy"));
    ASSERT_HOST_LINE(forced, Peer(), ForceExitLine(Peer().ProcessId()), kLongWaitMs);
    ASSERT_HOST_LINE(done, Peer(), "call destroy done ");
    ASSERT_TRUE(Peer().Host("unload"));
    ASSERT_HOST_LINE(unloaded, Peer(), "vmhost unloaded ");
    EXPECT_EQ("vmhost unloaded result=1 mapped=1", unloaded->strText);
    ASSERT_NO_FATAL_FAILURE(ExpectWatchdogExit(forced->tSeconds, 2.5, 6.5));
    for (const CHostLine& line : Peer().Lines()) {
        EXPECT_EQ(std::string::npos, line.strText.find("fault")) << Peer().Transcript();
    }
    EXPECT_TRUE(ErrorLines().empty()) << Peer().Transcript();
}

// While the manager is destroyed, callbacks keep coming from several threads and a
// GPU-description thread is still blocked in its send, because the UI has stopped reading and
// the pipe is full. The destructor closes the gate, stops the channel, which frees every blocked
// sender, and waits for them. Callbacks after that, during the teardown and after it, send
// nothing and touch nothing: the process ends by the watchdog, never by a crash.
TEST_F(DestroyTest, CallbacksFromSeveralThreadsAndABlockedGpuThreadDuringTeardown)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(LoadAndAccept());
    ASSERT_NO_FATAL_FAILURE(PushInit("1"));

    // From here on the UI reads nothing: the callbacks fill the pipe and then block.
    ASSERT_TRUE(Peer().Host("render fire value 1 threads 4 count 20000"));
    Sleep(1500);
    ASSERT_TRUE(Peer().Link().SendMsg(InitPushMessage())) << Peer().LastError();
    ASSERT_HOST_LINE(restarted, Peer(), "render initRenderer done renderer=2", kDefaultWaitMs,
                     CUiPeer::EFrom::Start);
    ASSERT_TRUE(Peer().Barrier()) << Peer().LastError();
    EXPECT_TRUE(Peer().LinesWithPrefix("render fired").empty()) << "the pipe never filled";

    ASSERT_TRUE(Peer().Host("render fire value 2 threads 4 count 20000"));
    ASSERT_TRUE(Peer().Host("call destroy"));
    ASSERT_HOST_LINE(recvFailed, Peer(), kRecvFailed, kDefaultWaitMs, CUiPeer::EFrom::Start);
    // The gate is closed before the channel stops, so these reach a closed gate.
    ASSERT_TRUE(Peer().Host("render fire value 3 threads 4 count 2000"));
    for (const char* szFired : {"render fired value threads 4 count 20000", "render fired value threads 4 count 20000",
                                "render fired value threads 4 count 2000"}) {
        ASSERT_HOST_LINE(fired, Peer(), szFired, 5000, CUiPeer::EFrom::Start);
    }
    ASSERT_HOST_LINE(done, Peer(), "call destroy done ", kLongWaitMs, CUiPeer::EFrom::Start);
    // And after the manager is gone.
    ASSERT_TRUE(Peer().Host("render fire value 4 threads 4 count 200"));
    ASSERT_HOST_LINE(firedAfter, Peer(), "render fired value threads 4 count 200", 2000, CUiPeer::EFrom::Start);
    ASSERT_HOST_LINE(forced, Peer(), kForceExitPrefix, kDefaultWaitMs, CUiPeer::EFrom::Start);
    ASSERT_NO_FATAL_FAILURE(ExpectWatchdogExit(forced->tSeconds, 2.5, 6.5));

    // What the pipe held: whole value notifications from before the gate closed, nothing later.
    uint64_t nCounts[5] = {};
    while (const std::optional<CUiFrame> frame = Peer().RecvFrame(1000)) {
        if (frame->Channel() == kChannelHostManager && frame->Cmd() == kCmdRenderValue && frame->nLength == 12 &&
            frame->Word(2) >= 1 && frame->Word(2) <= 4) {
            ++nCounts[frame->Word(2)];
        } else {
            EXPECT_EQ(kCmdGpuInfo, frame->Cmd()) << "unexpected " << frame->Describe();
        }
    }
    EXPECT_GT(nCounts[1], 0u);
    EXPECT_EQ(0u, nCounts[3]) << "sent through a closed gate";
    EXPECT_EQ(0u, nCounts[4]) << "sent by a destroyed manager";
    EXPECT_TRUE(ErrorLines().empty()) << Peer().Transcript();
}

}  // namespace
