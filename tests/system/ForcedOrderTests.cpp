// The overlaps at the host's boundary that the library must survive, each order forced by a hold
// (ForcedOrder.h) and its outcome asserted: which call came after which, what reached the UI, that
// no peer saw a call it must not get. One table per boundary, one row per order. A manager that
// is used after its destruction shows as a crash of the host (the final barrier fails), as an
// error of a peer, and in the heap-checked run as a heap error.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "ForcedOrder.h"

namespace {

// A guest message of pipe 21 and one the UI routes to a pipe (after its channel word).
constexpr const char* kGuestMessage = "15000000070000002a000000";
constexpr const char* kRouted = "050000002a000000";

// An order is asserted only between lines that one thread writes one after the other, or where a
// step waits for the first line before it makes the call that writes the second: the host's
// WaitPipesClosed may rightly return between an offer's decision and the line that reports the
// offer's result.

// ---------------------------------------------------------------------------------------------
// A pipe offered while the host stops: OnPipeConnected held at each GetId and at the start of the
// forwarding thread (inside CreateThread, and on the new thread before it runs), against Stop,
// WaitPipesClosed and destruction. The host may destroy the manager once WaitPipesClosed has
// returned and no call of its own is under way.

class GuestOfferOrder : public ForcedOrderTest, public ::testing::WithParamInterface<COrderRow> {};

TEST_P(GuestOfferOrder, Holds)
{
    ASSERT_NO_FATAL_FAILURE(StartRigged());
    RunRow(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    ForcedOrders, GuestOfferOrder,
    ::testing::Values(
        // Stop comes while the offer asks the id: the offer is refused, nothing ever runs.
        COrderRow{"IdAskedWhileStopRuns",
                  {"arm pipe:a:getid", "host pipe offer a 21 all", "held pipe:a:getid", "host call stop",
                   "see call stop result=", "release pipe:a:getid", "see pipe a connected", "host call wait",
                   "see call wait done",
                   std::string("host pipe feed a ") + kGuestMessage, "host pipe end a"},
                  {"call stop result=", "pipe a connected result=0", "call wait done"},
                  {"pipe a recv", "pipe a close", "pipe a connected result=1"}},
        // The forwarding thread is being made when Stop and WaitPipesClosed run: the offer must
        // be refused, and the wait must not return before the offer has, or the host destroys a
        // manager whose pipe still forwards.
        COrderRow{"ThreadMadeWhileStopAndWaitPipesClosedRun",
                  {"arm thread:create", "host pipe offer a 21 all", "held thread:create", "host call stop",
                   "see call stop result=", "host call wait", "quiet call wait done", "release thread:create",
                   "see pipe a connected", "see call wait done", std::string("host pipe feed a ") + kGuestMessage,
                   "host pipe end a"},
                  {"call stop result=", "hold passed thread:create", "call wait done"},
                  {"pipe a recv", "pipe a close", "pipe a connected result=1"}},
        // The host destroys the manager while the offer makes its thread: the destructor refuses
        // the pipe and waits for the offer, and the pipe never forwards into the freed manager.
        // The destructor makes no call of a peer before it waits, so the window of "quiet" is
        // what lets it get there.
        COrderRow{"ThreadMadeWhileTheManagerIsDestroyed",
                  {"arm thread:create", "host pipe offer a 21 all", "held thread:create", "host call destroy",
                   "quiet call destroy done", "release thread:create", "see pipe a connected",
                   "see call destroy done", std::string("host pipe feed a ") + kGuestMessage, "host pipe end a"},
                  {"hold passed thread:create", "call destroy done"},
                  {"pipe a recv", "pipe a close", "pipe a connected result=1"}},
        // The offer goes in before Stop: WaitPipesClosed waits for the pipe's end.
        COrderRow{"ThreadMadeThenStop",
                  {"arm thread:create", "host pipe offer a 21 normal", "held thread:create", "release thread:create",
                   "see pipe a connected result=1", "host call stop", "see call stop result=", "host call wait",
                   "quiet call wait done", "host pipe end a", "see call wait done"},
                  {"pipe a connected result=1", "call stop result=", "pipe a close", "call wait done"},
                  {}},
        // The pipe is registered and not yet announced or started (its second GetId) when Stop
        // and WaitPipesClosed run: the wait holds until the pipe ends.
        COrderRow{"AnnouncementAskedWhileStopAndWaitPipesClosedRun",
                  {"arm pipe:a:getid 1 1", "host pipe offer a 21 normal", "held pipe:a:getid", "host call stop",
                   "see call stop result=", "host call wait", "quiet call wait done", "release pipe:a:getid",
                   "see pipe a connected result=1", "host pipe end a", "see call wait done"},
                  {"call stop result=", "pipe a connected result=1", "pipe a close", "call wait done"},
                  {}},
        // The forwarding thread has not run yet when the pipe ends and the host waits for it.
        COrderRow{"ForwardingThreadNotYetRunWhileWaitPipesClosed",
                  {"arm thread:run", "host pipe offer a 21 normal", "held thread:run", "see pipe a connected result=1",
                   "host call stop", "see call stop result=", "host pipe end a", "host call wait",
                   "quiet call wait done", "release thread:run", "see call wait done"},
                  {"pipe a connected result=1", "hold passed thread:run", "pipe a close", "call wait done"},
                  {}}),
    RowName);

// ---------------------------------------------------------------------------------------------
// A forwarding thread's end (Recv false, then Close) against a routing walk held inside GetId and
// inside Send, of another pipe and of the same one; and Close held against WaitPipesClosed. The
// walk holds the registry across the host's calls, so a pipe's removal waits for it, and the
// count falls only once Close has returned.

class PipeEndOrder : public ForcedOrderTest, public ::testing::WithParamInterface<COrderRow> {};

TEST_P(PipeEndOrder, Holds)
{
    ASSERT_NO_FATAL_FAILURE(StartRigged());
    for (const char* szStep : {"host pipe open a 21 normal", "see pipe a connected result=1",
                               "host pipe open b 22 normal", "see pipe b connected result=1",
                               "frame 1 10000 5", "frame 1 10000 5"}) {
        ASSERT_NO_FATAL_FAILURE(RunStep(szStep)) << szStep;
    }
    RunRow(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    ForcedOrders, PipeEndOrder,
    ::testing::Values(
        COrderRow{"WalkInGetIdOfAnotherPipe",
                  {"arm pipe:b:getid", std::string("route 22 ") + kRouted, "held pipe:b:getid", "host pipe recvfail a",
                   "quiet pipe a close", "release pipe:b:getid", "see pipe a close"},
                  {"hold passed pipe:b:getid", "pipe b send 12", "pipe a close"},
                  {}},
        COrderRow{"WalkInGetIdOfTheEndingPipe",
                  {"arm pipe:a:getid", std::string("route 21 ") + kRouted, "held pipe:a:getid", "host pipe recvfail a",
                   "quiet pipe a close", "release pipe:a:getid", "see pipe a close"},
                  {"hold passed pipe:a:getid", "pipe a send 12", "pipe a close"},
                  {}},
        COrderRow{"WalkInSendOfAnotherPipe",
                  {"arm pipe:b:send", std::string("route 22 ") + kRouted, "held pipe:b:send", "host pipe recvfail a",
                   "quiet pipe a close", "release pipe:b:send", "see pipe a close"},
                  {"hold passed pipe:b:send", "pipe b send 12", "pipe a close"},
                  {}},
        // Stop never waits behind the host's Send: it returns while the walk is held inside one.
        COrderRow{"StopWhileTheWalkIsInSend",
                  {"arm pipe:a:send", std::string("route 21 ") + kRouted, "held pipe:a:send", "host call stop",
                   "see call stop result=", "release pipe:a:send", "see pipe a send 12"},
                  {"call stop result=", "hold passed pipe:a:send", "pipe a send 12"},
                  {}},
        COrderRow{"WalkInSendOfTheEndingPipe",
                  {"arm pipe:a:send", std::string("route 21 ") + kRouted, "held pipe:a:send", "host pipe recvfail a",
                   "quiet pipe a close", "release pipe:a:send", "see pipe a close"},
                  {"hold passed pipe:a:send", "pipe a send 12", "pipe a close"},
                  {}},
        // WaitPipesClosed may return only once the last pipe's Close has returned: the host may
        // free its pipe objects then.
        COrderRow{"CloseHeldWhileWaitPipesClosed",
                  {"host pipe end b", "see pipe b close", "arm pipe:a:close", "host pipe end a", "held pipe:a:close",
                   "host call stop async", "host call wait", "quiet call wait done", "release pipe:a:close",
                   "see call stop result=", "see call wait done"},
                  {"pipe b close", "hold passed pipe:a:close", "pipe a close", "call wait done"},
                  {}}),
    RowName);

// ---------------------------------------------------------------------------------------------
// A GPU-description thread held before it first runs and inside its query or its send, against
// Stop, destruction and a second manager in the same process.

class GpuThreadOrder : public ForcedOrderTest, public ::testing::WithParamInterface<COrderRow> {};

TEST_P(GpuThreadOrder, Holds)
{
    ASSERT_NO_FATAL_FAILURE(StartRigged());
    RunRow(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    ForcedOrders, GpuThreadOrder,
    ::testing::Values(
        COrderRow{"NotYetRunAcrossStop",
                  {"arm thread:run", "push 1", "held thread:run", "host call stop", "see call stop result=",
                   "release thread:run", "see hold passed thread:run", "noframe 1"},
                  {"call stop result=", "hold passed thread:run"},
                  {}},
        COrderRow{"NotYetRunAcrossDestruction",
                  {"arm thread:run", "push 1", "held thread:run", "host call destroy", std::string("see ") + kForceExitPrefix,
                   "release thread:run", "see call destroy done", "noframe 1"},
                  {kForceExitPrefix, "call destroy done"},
                  {}},
        COrderRow{"InItsQueryAcrossDestruction",
                  {"arm qv:gpu", "push 1", "held qv:gpu", "host call destroy", std::string("see ") + kForceExitPrefix,
                   "release qv:gpu", "see call destroy done", "noframe 1"},
                  {kForceExitPrefix, "call destroy done"},
                  {}},
        // The description is on its way into the pipe when the manager is destroyed: the
        // destruction waits for the send.
        COrderRow{"InItsSendAcrossDestruction",
                  {"arm import:WriteFile", "push 1", "held import:WriteFile", "host call destroy",
                   std::string("see ") + kForceExitPrefix, "quiet call destroy done", "release import:WriteFile",
                   "see call destroy done"},
                  {kForceExitPrefix, "hold passed import:WriteFile", "call destroy done"},
                  {}},
        // The first manager's thread runs once a second manager exists: it still answers its
        // own UI.
        COrderRow{"NotYetRunWhileASecondManagerStarts",
                  {"arm thread:run", "push 1", "held thread:run", "second", "release thread:run", "frame 1 10000 16",
                   "noframe 2"},
                  {"vmhost loaded2", "hold passed thread:run"},
                  {}}),
    RowName);

// GPU-description threads that first run after their manager was destroyed, while a new manager
// lives (possibly at the same address): none may reach the new manager's UI, nor keep a place
// that the new manager's own pushes need. Whether the destruction waits for the thread that has
// not run, or the thread finds its manager gone when it runs, is the library's choice; the test
// follows either. The process ends through the watchdog 3 s after the destroyed manager's
// UI-loss path, so the new manager does its work within that time.
TEST_F(ForcedOrderTest, GpuThreadsOfADestroyedManagerNeverReachTheNextOne)
{
    // As many as the process may run at once: each must give its place back.
    constexpr int kThreads = 8;
    ASSERT_NO_FATAL_FAILURE(StartRigged());
    ASSERT_NO_FATAL_FAILURE(RunStep("arm thread:run " + std::to_string(kThreads)));
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_NO_FATAL_FAILURE(RunStep("push 1"));
        ASSERT_NO_FATAL_FAILURE(RunStep("held thread:run")) << i;
    }
    for (const std::string& strStep : {std::string("host call destroy"), std::string("see ") + kForceExitPrefix}) {
        ASSERT_NO_FATAL_FAILURE(RunStep(strStep)) << strStep;
    }
    const bool bDestroyedFirst = Peer().WaitLine("call destroy done", 500, CUiPeer::EFrom::Start).has_value();
    if (bDestroyedFirst) {
        ASSERT_NO_FATAL_FAILURE(LoadSecond());
        ASSERT_NO_FATAL_FAILURE(RunStep("release thread:run"));
        ASSERT_NO_FATAL_FAILURE(RunStep("see hold passed thread:run"));
    } else {
        ASSERT_NO_FATAL_FAILURE(RunStep("release thread:run"));
        ASSERT_NO_FATAL_FAILURE(RunStep("see call destroy done"));
        ASSERT_NO_FATAL_FAILURE(LoadSecond());
    }
    ASSERT_NO_FATAL_FAILURE(RunStep("noframe 2"));
    ASSERT_NO_FATAL_FAILURE(RunStep("push 2"));
    ASSERT_NO_FATAL_FAILURE(RunStep("frame 2 10000 16"));
    EXPECT_TRUE(Peer().LinesWithPrefix("log 1 host_manager eCmdInitPush: GPU description skipped").empty())
        << Transcript();
    EXPECT_EQ(std::vector<std::string>(), ErrorLines()) << Transcript();
}

// ---------------------------------------------------------------------------------------------
// A render callback held at its entry and inside its send, against destruction.

class CallbackOrder : public ForcedOrderTest, public ::testing::WithParamInterface<COrderRow> {};

TEST_P(CallbackOrder, Holds)
{
    ASSERT_NO_FATAL_FAILURE(StartRigged());
    ASSERT_TRUE(Push());
    RunRow(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    ForcedOrders, CallbackOrder,
    ::testing::Values(
        // The callback enters the library only after the manager is gone.
        COrderRow{"AtEntryAcrossDestruction",
                  {"arm render:fire", "host render fire value 7", "held render:fire", "host call destroy",
                   "see call destroy done", "release render:fire", "see render fired value", "noframe 1"},
                  {"call destroy done", "hold passed render:fire", "render fired value"},
                  {}},
        // The callback is inside its send: the destruction waits for it.
        COrderRow{"InItsSendAcrossDestruction",
                  {"arm import:WriteFile", "host render fire value 7", "held import:WriteFile", "host call destroy",
                   std::string("see ") + kForceExitPrefix, "quiet call destroy done", "release import:WriteFile",
                   "see call destroy done", "see render fired value"},
                  {kForceExitPrefix, "hold passed import:WriteFile", "call destroy done"},
                  {}},
        // The newest manager's callback is inside its send while that manager is destroyed, and
        // the first manager's GPU-description thread passes its own gate and leaves while the
        // destruction waits: that must not let the destruction go on.
        COrderRow{"InItsSendWhileAnotherManagersGateIsPassed",
                  {"second", "push 2", "frame 2 10000 16", "arm import:WriteFile", "host render fire value 7",
                   "held import:WriteFile", "arm qv:gpu", "push 1", "held qv:gpu", "host handler 2",
                   "host call destroy", std::string("see ") + kForceExitPrefix, "quiet call destroy done",
                   "release qv:gpu", "frame 1 10000 16", "quiet call destroy done", "release import:WriteFile",
                   "see call destroy done", "see render fired value"},
                  {kForceExitPrefix, "hold passed qv:gpu", "hold passed import:WriteFile", "call destroy done"},
                  {}}),
    RowName);

// ---------------------------------------------------------------------------------------------
// The channel's Close (by Stop) against a receive held inside ReadFile or GetOverlappedResult and
// a send held inside WriteFile: the held call goes on into a closed channel, fails, and the
// process ends through the watchdog as after any Stop.

class ChannelCloseOrder : public ForcedOrderTest, public ::testing::WithParamInterface<COrderRow> {};

TEST_P(ChannelCloseOrder, Holds)
{
    ASSERT_NO_FATAL_FAILURE(StartRigged());
    RunRow(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    ForcedOrders, ChannelCloseOrder,
    ::testing::Values(
        // A frame for a channel without a pipe makes the receive thread read again.
        COrderRow{"ReceiveInReadFileAcrossStop",
                  {"arm import:ReadFile", std::string("route 21 ") + kRouted, "held import:ReadFile", "host call stop",
                   "see call stop result=", "release import:ReadFile", std::string("see ") + kRecvFailed, "exit 1"},
                  {"call stop result=", "hold passed import:ReadFile", kRecvFailed},
                  {}},
        COrderRow{"ReceiveInGetOverlappedResultAcrossStop",
                  {"arm import:GetOverlappedResult", std::string("route 21 ") + kRouted,
                   "held import:GetOverlappedResult", "host call stop", "see call stop result=",
                   "release import:GetOverlappedResult", std::string("see ") + kRecvFailed, "exit 1"},
                  {"call stop result=", "hold passed import:GetOverlappedResult", kRecvFailed},
                  {}},
        // The announcement of an offered pipe is on its way into the UI pipe.
        COrderRow{"SendInWriteFileAcrossStop",
                  {"arm import:WriteFile", "host pipe offer a 21 normal", "held import:WriteFile", "host call stop",
                   "see call stop result=", "release import:WriteFile", "see pipe a connected result=1",
                   "host pipe end a", "see pipe a close", "exit 1"},
                  {"call stop result=", "hold passed import:WriteFile", "pipe a connected result=1"},
                  {}}),
    RowName);

// ---------------------------------------------------------------------------------------------
// Two managers alive in one process: each push is answered on its own manager's channel, the
// render callbacks reach the newest.

class TwoManagersOrder : public ForcedOrderTest, public ::testing::WithParamInterface<COrderRow> {};

TEST_P(TwoManagersOrder, Holds)
{
    ASSERT_NO_FATAL_FAILURE(StartRigged());
    RunRow(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    ForcedOrders, TwoManagersOrder,
    ::testing::Values(
        COrderRow{"PushesOnBothThenCallback",
                  {"push 1", "frame 1 10000 16", "second", "push 1", "frame 1 10000 16", "push 2", "frame 2 10000 16",
                   "host render fire value 7", "see render fired value", "frame 2 10000 4", "noframe 1"},
                  {"vmhost loaded2", "render fired value"},
                  {}},
        // The first manager's query is held while the second manager's push is answered.
        COrderRow{"FirstsQueryHeldWhileTheSecondAnswers",
                  {"second", "arm qv:gpu", "push 1", "held qv:gpu", "push 2", "frame 2 10000 16", "noframe 1",
                   "release qv:gpu", "frame 1 10000 16", "noframe 2"},
                  {"vmhost loaded2", "hold passed qv:gpu"},
                  {}}),
    RowName);

}  // namespace
