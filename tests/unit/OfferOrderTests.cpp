// A guest pipe offered while the host stops or disposes of the manager, each order forced: the
// offer is held at one point (the host's own GetId, or the creation or start of the pipe's
// forwarding thread) while the host's other calls run. Whatever the order, once WaitPipesClosed
// or the destructor has returned nothing of the manager's touches the pipe again, and an offer
// the manager took over is one that WaitPipesClosed waited for.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Holds.h"
#include "TestManager.h"
#include "TestPipes.h"

using Holds::CHeldGuestPipe;

namespace {

enum class EHeld {
    eFirstGetId,      // the offer's first call, before anything is decided
    eThreadCreation,  // the forwarding thread's creation, before the pipe is registered
    eSecondGetId,     // the announcement's GetId, once the pipe is registered
    eThreadEntry,     // the forwarding thread's start, after the offer has returned
};

enum class EHost {
    eStopAndWait,  // Stop, then WaitPipesClosed; the manager is destroyed afterwards
    eDestroy,      // the destructor alone
};

struct OfferCase {
    const char* szOrder;
    EHeld eHeld;
    EHost eHost;
    bool bAccepted;
};

const OfferCase kOfferCases[] = {
    {"offer held inside its first GetId; Stop and WaitPipesClosed run; released", EHeld::eFirstGetId,
     EHost::eStopAndWait, false},
    {"offer held inside its thread's creation; Stop and WaitPipesClosed run; released", EHeld::eThreadCreation,
     EHost::eStopAndWait, false},
    {"offer held inside its second GetId, registered; Stop and WaitPipesClosed run; released", EHeld::eSecondGetId,
     EHost::eStopAndWait, true},
    {"offer returned, its thread held at entry; Stop and WaitPipesClosed run; released", EHeld::eThreadEntry,
     EHost::eStopAndWait, true},
    {"offer held inside its first GetId; the manager is destroyed; released", EHeld::eFirstGetId, EHost::eDestroy,
     false},
    {"offer held inside its thread's creation; the manager is destroyed; released", EHeld::eThreadCreation,
     EHost::eDestroy, false},
};

constexpr const char* kOfferTrue = "offer returned true";
constexpr const char* kOfferFalse = "offer returned false";
constexpr const char* kHostDone = "host's calls returned";

class OfferOrder : public TestManager::ManagerTest {};

TEST_F(OfferOrder, NothingTouchesThePipeOnceTheHostsWaitOrTheDestructorHasReturned)
{
    for (const OfferCase& c : kOfferCases) {
        SCOPED_TRACE(c.szOrder);
        TestManager::CManager manager("offer");
        CPipeMgr* pMgr = manager.Build();
        ASSERT_NE(nullptr, pMgr);

        Holds::CJournal journal;
        CHeldGuestPipe pipe(11, journal);
        Holds::CThreadStartHolds threads;
        Holds::CHold getId("guest pipe 11, GetId", c.eHeld == EHeld::eSecondGetId ? 2 : 1);
        Holds::CHold* pHold = &getId;
        switch (c.eHeld) {
        case EHeld::eFirstGetId:
        case EHeld::eSecondGetId:
            pipe.HoldAt(CHeldGuestPipe::eGetId, getId);
            break;
        case EHeld::eThreadCreation:
            threads.inCreate.Arm(1);
            pHold = &threads.inCreate;
            break;
        case EHeld::eThreadEntry:
            threads.atEntry.Arm(1);
            pHold = &threads.atEntry;
            break;
        }

        TestPipes::CTestThread offerer([&] {
            const bool bAccepted = pMgr->OnPipeConnected(&pipe);
            journal.Note(bAccepted ? kOfferTrue : kOfferFalse);
        });
        ASSERT_TRUE(pHold->WaitReached());

        // The host's calls on a thread of their own: they may rightly wait for the held offer.
        TestPipes::CTestThread host([&] {
            if (c.eHost == EHost::eStopAndWait) {
                pMgr->Stop();
                pMgr->WaitPipesClosed();
            } else {
                manager.Take()->DeletingDestructor(1);
            }
            journal.Note(kHostDone);
        });
        // Whatever of the host's calls can return while the offer is held does so first, so that
        // an offer decided too late shows as a call after the host's return.
        const bool bHostReturnedWhileHeld = host.WaitDone(300);
        pHold->Release();
        ASSERT_TRUE(offerer.WaitDone(5000));
        // The host ends its pipes when it stops; an accepted one is then closed by the manager.
        pipe.End();
        ASSERT_TRUE(host.WaitDone(5000)) << journal.Text();
        ASSERT_TRUE(threads.WaitThreadsEnded()) << journal.Text();

        const std::string sExpected = c.bAccepted ? kOfferTrue : kOfferFalse;
        EXPECT_NE(-1, journal.IndexOf(sExpected)) << journal.Text();
        for (const std::string& sLine : journal.After(kHostDone)) {
            EXPECT_EQ(std::string::npos, sLine.find("pipe ")) << "after the host's calls returned: " << sLine << "\n"
                                                              << journal.Text();
        }
        if (c.bAccepted) {
            // Taken over: read until its end, closed once, and waited for.
            EXPECT_LT(journal.IndexOf(pipe.Line(CHeldGuestPipe::eClose, true)), journal.IndexOf(kHostDone))
                << journal.Text();
        } else {
            // Refused: the host keeps full charge of a pipe the manager only asked for its id.
            for (const std::string& sLine : journal.Lines()) {
                if (sLine.find("pipe ") == 0) {
                    EXPECT_NE(std::string::npos, sLine.find(" GetId")) << sLine << "\n" << journal.Text();
                }
            }
        }
        // An offer under way is waited for: neither the host's wait nor the destructor returns
        // while it is held. (The offer's own result is noted only after OnPipeConnected returns,
        // which may rightly come after the host's calls, so the two lines are not compared.)
        EXPECT_FALSE(bHostReturnedWhileHeld) << journal.Text();
        manager.Destroy();
    }
}

}  // namespace
