// A guest pipe's end (its Recv fails, then the bridge closes it) against the receive thread's
// routing walk, each order forced by holding one side inside a host call: the walk inside GetId
// or Send of the ending pipe or of another one, or the end inside the pipe's Close. A walk and
// the removal of the pipe it reaches never overlap, and WaitPipesClosed returns only once the
// host's Close has returned.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "guest/GuestBridge.h"
#include "FakeUiSender.h"
#include "Holds.h"
#include "TestPipes.h"

using Holds::CHeldGuestPipe;

namespace {

constexpr int32_t kEnding = 12;  // the pipe whose end each case forces
constexpr int32_t kOther = 11;
constexpr uint32_t kAbsent = 13;  // no pipe has it: the walk asks every pipe for its id

std::vector<uint8_t> GuestMessage(uint32_t nChannel)
{
    const uint32_t words[3] = {nChannel, 5, 0x2a};
    const auto* p = reinterpret_cast<const uint8_t*>(words);
    return std::vector<uint8_t>(p, p + sizeof(words));
}

// Waits until the journal has sLine, within the holds' bound.
::testing::AssertionResult WaitForLine(const Holds::CJournal& journal, const std::string& sLine)
{
    for (DWORD dwWaited = 0; dwWaited < Holds::kHoldBoundMs; dwWaited += 10) {
        if (journal.IndexOf(sLine) != -1) {
            return ::testing::AssertionSuccess();
        }
        ::Sleep(10);
    }
    return ::testing::AssertionFailure() << "no \"" << sLine << "\" in\n" << journal.Text();
}

enum class EHeldSide { eWalk, eEnd };

struct EndCase {
    const char* szOrder;
    EHeldSide eHeld;
    int32_t nHeldPipe;                // whose call is held
    CHeldGuestPipe::ECall eHeldCall;  // which call
    uint32_t nRouteTo;                // the walk's channel; 0: the case runs WaitPipesClosed instead
    bool bRouted;                     // what the walk returns
};

const EndCase kEndCases[] = {
    {"walk held inside GetId of the ending pipe; the pipe ends; released", EHeldSide::eWalk, kEnding,
     CHeldGuestPipe::eGetId, kAbsent, false},
    {"walk held inside GetId of another pipe; the pipe ends; released", EHeldSide::eWalk, kOther,
     CHeldGuestPipe::eGetId, kAbsent, false},
    {"walk held inside Send of the ending pipe; the pipe ends; released", EHeldSide::eWalk, kEnding,
     CHeldGuestPipe::eSend, kEnding, true},
    {"walk held inside Send of another pipe; the pipe ends; released", EHeldSide::eWalk, kOther,
     CHeldGuestPipe::eSend, kOther, true},
    {"end held inside the pipe's Close; a walk to that pipe's id runs; released", EHeldSide::eEnd, kEnding,
     CHeldGuestPipe::eClose, kEnding, false},
    {"end held inside the pipe's Close; WaitPipesClosed runs; released", EHeldSide::eEnd, kEnding,
     CHeldGuestPipe::eClose, 0, false},
};

constexpr const char* kRouteTrue = "walk returned true";
constexpr const char* kRouteFalse = "walk returned false";
constexpr const char* kWaitDone = "WaitPipesClosed returned";
constexpr const char* kReleased = "test releases the hold";

TEST(ForwardingEndOrder, AWalkAndTheRemovalOfThePipeItReachesNeverOverlap)
{
    for (const EndCase& c : kEndCases) {
        SCOPED_TRACE(c.szOrder);
        Holds::CJournal journal;
        CFakeUiSender ui;
        CGuestBridge bridge(ui);
        CHeldGuestPipe other(kOther, journal);
        CHeldGuestPipe ending(kEnding, journal);
        ASSERT_TRUE(bridge.Accept(&other));
        ASSERT_TRUE(bridge.Accept(&ending));
        ASSERT_TRUE(WaitForLine(journal, ending.Line(CHeldGuestPipe::eRecv)));

        CHeldGuestPipe& held = c.nHeldPipe == kEnding ? ending : other;
        Holds::CHold hold(held.Line(c.eHeldCall));
        held.HoldAt(c.eHeldCall, hold);
        const std::vector<uint8_t> message = GuestMessage(c.nRouteTo);
        auto walk = [&] {
            const bool bRouted = bridge.Route(message.data(), static_cast<uint32_t>(message.size()));
            journal.Note(bRouted ? kRouteTrue : kRouteFalse);
        };
        if (c.eHeld == EHeldSide::eWalk) {
            TestPipes::CTestThread walker(walk);
            ASSERT_TRUE(hold.WaitReached());
            ending.End();
            // The ending pipe's thread is on its way to the registry lock that the walk holds;
            // a moment lets it get there, so that a removal which did not wait shows.
            ASSERT_TRUE(WaitForLine(journal, ending.Line(CHeldGuestPipe::eRecv, true)));
            ::Sleep(100);
            journal.Note(kReleased);
            hold.Release();
            ASSERT_TRUE(walker.WaitDone(5000));
        } else {
            if (c.nRouteTo == 0) {
                // Only the ending pipe is left for WaitPipesClosed to wait for.
                other.End();
                ASSERT_TRUE(WaitForLine(journal, other.Line(CHeldGuestPipe::eClose, true)));
            }
            ending.End();
            ASSERT_TRUE(hold.WaitReached());
            TestPipes::CTestThread other_side(c.nRouteTo != 0 ? std::function<void()>(walk) : [&] {
                bridge.WaitPipesClosed();
                journal.Note(kWaitDone);
            });
            // Whatever can run while Close is held does so first.
            other_side.WaitDone(300);
            journal.Note(kReleased);
            hold.Release();
            ASSERT_TRUE(other_side.WaitDone(5000)) << journal.Text();
        }
        ASSERT_TRUE(WaitForLine(journal, ending.Line(CHeldGuestPipe::eClose, true)));

        const int nClosed = journal.IndexOf(ending.Line(CHeldGuestPipe::eClose));
        const int nCloseReturned = journal.IndexOf(ending.Line(CHeldGuestPipe::eClose, true));
        if (c.nRouteTo != 0) {
            EXPECT_NE(-1, journal.IndexOf(c.bRouted ? kRouteTrue : kRouteFalse)) << journal.Text();
        }
        if (c.eHeld == EHeldSide::eWalk) {
            const int nHeldReturned = journal.IndexOf(held.Line(c.eHeldCall, true), journal.IndexOf(kReleased));
            EXPECT_NE(-1, nHeldReturned) << journal.Text();
            EXPECT_LT(nHeldReturned, nClosed) << "the pipe closed during the walk\n" << journal.Text();
        } else if (c.nRouteTo != 0) {
            // The walk waited for the removal, and then found no such pipe.
            EXPECT_LT(nCloseReturned, journal.IndexOf(kRouteFalse)) << journal.Text();
        } else {
            EXPECT_LT(nCloseReturned, journal.IndexOf(kWaitDone)) << "WaitPipesClosed returned during Close\n"
                                                                  << journal.Text();
        }
        // Once closed, the pipe is never touched again.
        for (const std::string& sLine : journal.After(ending.Line(CHeldGuestPipe::eClose, true))) {
            EXPECT_EQ(std::string::npos, sLine.find("pipe 12")) << sLine << "\n" << journal.Text();
        }
        EXPECT_FALSE(bridge.Route(GuestMessage(kEnding).data(), 12)) << "routed into the ended pipe";

        other.End();
        bridge.WaitPipesClosed();
    }
}

}  // namespace

namespace {

// Stop refuses new pipes while the receive thread may be inside a host Send that takes any time
// (the walk holds the registry lock across it): the refusal must not wait for that Send, or Stop
// would not end the process on time behind a slow host.
TEST(ForwardingEndOrder, RefusingNewPipesDoesNotWaitForAWalkHeldInsideSend)
{
    Holds::CJournal journal;
    CFakeUiSender ui;
    CGuestBridge bridge(ui);
    CHeldGuestPipe pipe(kOther, journal);
    ASSERT_TRUE(bridge.Accept(&pipe));
    Holds::CHold send(pipe.Line(CHeldGuestPipe::eSend));
    pipe.HoldAt(CHeldGuestPipe::eSend, send);
    const std::vector<uint8_t> message = GuestMessage(kOther);
    TestPipes::CTestThread walker([&] { bridge.Route(message.data(), static_cast<uint32_t>(message.size())); });
    ASSERT_TRUE(send.WaitReached());

    TestPipes::CTestThread stopper([&] {
        bridge.RefuseNewPipes();
        journal.Note("refused new pipes");
    });
    EXPECT_TRUE(stopper.WaitDone(5000)) << "the refusal waited for the walk";
    journal.Note("test releases the hold");
    send.Release();
    ASSERT_TRUE(walker.WaitDone(5000));
    EXPECT_LT(journal.IndexOf("refused new pipes"), journal.IndexOf("test releases the hold")) << journal.Text();
    CHeldGuestPipe late(kEnding, journal);
    EXPECT_FALSE(bridge.Accept(&late));

    pipe.End();
    bridge.WaitPipesClosed();
}

}  // namespace
