// The GPU-description threads against the manager's other ends, each order forced by holding the
// thread before it first runs: a thread serves the manager whose push started it for as long as
// that manager lives, answers on that manager's channel (while the render callbacks reach the
// newest manager), reaches no manager built later at the same address, and gives its place back
// whatever ended it.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "commands/GpuInfoSenders.h"
#include "commands/RenderCallbacks.h"
#include "Holds.h"
#include "ManagerCommands.h"
#include "TestManager.h"
#include "TestPipes.h"

using TestManager::CManager;

namespace {

constexpr const char* kSkipped = "GPU description skipped";
constexpr const char* kDroppedOne = "log 1 host_manager eCmdInitPush: 1 GPU descriptions dropped, the UI channel is closed";

// Replaces the utilities library's GPU query for its lifetime: the vendor's text, the first of
// the three, passes the hold and is written to the journal ("query", "query returned").
class CGpuQueryHold {
public:
    explicit CGpuQueryHold(Holds::CJournal& journal) : m_saved(g_gpuQuery)
    {
        s_pCurrent = this;
        m_pJournal = &journal;
        g_gpuQuery.pfnVendor = &Vendor;
    }
    ~CGpuQueryHold()
    {
        hold.Release();
        g_gpuQuery = m_saved;
        s_pCurrent = nullptr;
    }
    CGpuQueryHold(const CGpuQueryHold&) = delete;
    CGpuQueryHold& operator=(const CGpuQueryHold&) = delete;

    Holds::CHold hold{"the GPU query", 0};

private:
    static const char* __cdecl Vendor()
    {
        CGpuQueryHold& self = *s_pCurrent;
        self.m_pJournal->Note("query");
        self.hold.Pass();
        const char* szVendor = self.m_saved.pfnVendor();
        self.m_pJournal->Note("query returned");
        return szVendor;
    }

    const GpuQuery m_saved;
    Holds::CJournal* m_pJournal = nullptr;
    static inline CGpuQueryHold* s_pCurrent = nullptr;
};

class GpuInfoOrder : public TestManager::ManagerTest {
protected:
    static ::testing::AssertionResult ExpectCommand(CManager& manager, uint32_t nExpectedCmd, uint32_t nExpectedLength)
    {
        uint32_t nCmd = 0;
        uint32_t nLength = 0;
        if (::testing::AssertionResult r = manager.NextMessage(nCmd, nLength); !r) {
            return r;
        }
        if (nCmd != nExpectedCmd || nLength != nExpectedLength) {
            return ::testing::AssertionFailure() << "got command " << nCmd << " of " << nLength << " bytes";
        }
        return ::testing::AssertionSuccess();
    }
    static ::testing::AssertionResult ExpectGpuInfo(CManager& manager) { return ExpectCommand(manager, kCmdGpuInfo, 904); }

    const int32_t m_nPlacesBefore = GpuInfoSenders().Taken();
};

enum class EGpuHeld { eBeforeFirstRun, eInQuery };
enum class EGpuAgainst {
    eStop,            // the host's Stop
    eDestruction,     // the host disposes of the manager
    eUiStopsReading,  // the UI reads nothing and its pipe is full; then destruction
};

struct GpuCase {
    const char* szOrder;
    EGpuHeld eHeld;
    EGpuAgainst eAgainst;
};

const GpuCase kGpuCases[] = {
    {"thread held before it first runs; Stop; released", EGpuHeld::eBeforeFirstRun, EGpuAgainst::eStop},
    {"thread held before it first runs; destruction; released", EGpuHeld::eBeforeFirstRun, EGpuAgainst::eDestruction},
    {"thread held before it first runs; the UI stops reading; released; destruction", EGpuHeld::eBeforeFirstRun,
     EGpuAgainst::eUiStopsReading},
    {"thread held inside its query; Stop; released", EGpuHeld::eInQuery, EGpuAgainst::eStop},
    {"thread held inside its query; destruction; released", EGpuHeld::eInQuery, EGpuAgainst::eDestruction},
    {"thread held inside its query; the UI stops reading; released; destruction", EGpuHeld::eInQuery,
     EGpuAgainst::eUiStopsReading},
};

constexpr const char* kDestroyed = "destruction returned";

// Whether what waits in the UI's pipe stops growing, at some size, within the holds' bound: the
// writer is then blocked in its send.
::testing::AssertionResult WaitUntilFull(TestPipes::CUiPipe& pipe)
{
    long nLast = -1;
    int nSteady = 0;
    for (DWORD dwWaited = 0; dwWaited < Holds::kHoldBoundMs; dwWaited += 50) {
        const long nNow = pipe.Available();
        nSteady = nNow > 0 && nNow == nLast ? nSteady + 1 : 0;
        if (nSteady == 4) {
            return ::testing::AssertionSuccess();
        }
        nLast = nNow;
        ::Sleep(50);
    }
    return ::testing::AssertionFailure() << "the UI's pipe never filled (" << nLast << " bytes waiting)";
}

// Whatever ends a description's thread, its place comes back, the description it could not send
// is logged, and a manager's destruction returns only once the thread has left its channel.
TEST_F(GpuInfoOrder, AThreadEndedByStopDestructionOrAUiThatStopsReadingGivesItsPlaceBackAndSaysSo)
{
    for (const GpuCase& c : kGpuCases) {
        SCOPED_TRACE(c.szOrder);
        const int32_t nPlacesBefore = GpuInfoSenders().Taken();
        TestPipes::CLogCapture log;
        Holds::CJournal journal;
        CManager manager("gpu-order", 4096);
        ASSERT_NE(nullptr, manager.Build());
        // A UI that stops reading: a callback thread sends until its send blocks on the full pipe
        // (which holds the channel's send lock), whatever the system made of the pipe's quota.
        std::atomic<bool> bFilling{c.eAgainst == EGpuAgainst::eUiStopsReading};
        TestPipes::CTestThread filler([&] {
            while (bFilling.load()) {
                OnRenderValue(1);
            }
        });
        if (bFilling.load() && !WaitUntilFull(manager.Ui().uiRead)) {
            bFilling.store(false);
            manager.Destroy();
            FAIL() << "the UI's pipe never filled";
        }
        Holds::CThreadStartHolds threads;
        CGpuQueryHold query(journal);
        Holds::CHold& hold = c.eHeld == EGpuHeld::eInQuery ? query.hold : threads.atEntry;
        // On every way out, first: nothing stays held or blocked in a send.
        struct CLetGo {
            Holds::CHold& hold;
            std::atomic<bool>& bFilling;
            CManager& manager;
            ~CLetGo()
            {
                hold.Release();
                bFilling.store(false);
                manager.Destroy();
            }
        } letGo{hold, bFilling, manager};
        hold.Arm(1);
        manager.Get()->GetGpuDescriptions().Push();
        ASSERT_TRUE(hold.WaitReached());

        CPipeMgr* pMgr = manager.Get();
        switch (c.eAgainst) {
        case EGpuAgainst::eStop:
            pMgr->Stop();
            hold.Release();
            ASSERT_TRUE(threads.WaitThreadsEnded());
            break;
        case EGpuAgainst::eDestruction: {
            manager.Take();
            TestPipes::CTestThread destroyer([&] {
                pMgr->DeletingDestructor(1);
                journal.Note(kDestroyed);
            });
            EXPECT_FALSE(destroyer.WaitDone(300)) << "the destructor did not wait for the held thread";
            journal.Note("released");
            hold.Release();
            ASSERT_TRUE(destroyer.WaitDone(5000));
            ASSERT_TRUE(threads.WaitThreadsEnded());
            EXPECT_LT(journal.IndexOf("released"), journal.IndexOf(kDestroyed)) << journal.Text();
            // Teardown that began before the thread ran spares the query.
            EXPECT_EQ(c.eHeld == EGpuHeld::eInQuery ? 0 : -1, journal.IndexOf("query")) << journal.Text();
            break;
        }
        case EGpuAgainst::eUiStopsReading:
            hold.Release();
            // The description is blocked in its send, or about to be: only teardown's stop frees it.
            EXPECT_FALSE(threads.WaitThreadsEnded(300)) << "the description went into a pipe that could not take it";
            manager.Destroy();
            ASSERT_TRUE(threads.WaitThreadsEnded());
            break;
        }
        EXPECT_EQ(nPlacesBefore, GpuInfoSenders().Taken()) << "the thread kept its place";
        EXPECT_NE(std::string::npos, log.Text().find(kDroppedOne)) << log.Text();
        if (manager.Get() != nullptr) {
            EXPECT_TRUE(manager.NothingArrives()) << "a description after Stop";
        }
        manager.Destroy();
    }
}

// Two managers alive in one process, as when the host builds a second handler before it disposes
// of the first: each push is answered on the channel of the manager that received it, the
// callbacks reach the newest, and a push of the first is not lost because the second exists.
TEST_F(GpuInfoOrder, WithTwoManagersEachPushIsAnsweredOnItsOwnChannelAndTheCallbacksOnTheNewest)
{
    struct Case {
        const char* szOrder;
        bool bHeldWhileSecondIsBuilt;
        EGpuHeld eHeld;
    };
    const Case cases[] = {
        {"the first manager's push after the second manager was built", false, EGpuHeld::eBeforeFirstRun},
        {"the first manager's thread held before it first runs while the second manager is built; released", true,
         EGpuHeld::eBeforeFirstRun},
        {"the first manager's thread held inside its query while the second manager is built; released", true,
         EGpuHeld::eInQuery},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szOrder);
        const int32_t nPlacesBefore = GpuInfoSenders().Taken();
        TestPipes::CLogCapture log;
        Holds::CJournal journal;
        CManager first("gpu-first");
        CManager second("gpu-second");
        ASSERT_NE(nullptr, first.Build());
        Holds::CThreadStartHolds threads;
        CGpuQueryHold query(journal);
        if (c.bHeldWhileSecondIsBuilt) {
            Holds::CHold& hold = c.eHeld == EGpuHeld::eInQuery ? query.hold : threads.atEntry;
            hold.Arm(1);
            first.Get()->GetGpuDescriptions().Push();
            ASSERT_TRUE(hold.WaitReached());
            ASSERT_NE(nullptr, second.Build());
            hold.Release();
        } else {
            ASSERT_NE(nullptr, second.Build());
            first.Get()->GetGpuDescriptions().Push();
        }
        EXPECT_TRUE(ExpectGpuInfo(first)) << "the first manager's push went unanswered\n" << log.Text();
        second.Get()->GetGpuDescriptions().Push();
        EXPECT_TRUE(ExpectGpuInfo(second));

        OnRenderValue(7);
        EXPECT_TRUE(ExpectCommand(second, kCmdRenderValue, 12)) << "a callback missed the newest manager";
        EXPECT_TRUE(first.NothingArrives());
        EXPECT_TRUE(second.NothingArrives());
        ASSERT_TRUE(threads.WaitThreadsEnded());
        EXPECT_EQ(nPlacesBefore, GpuInfoSenders().Taken());
        EXPECT_EQ(std::string::npos, log.Text().find(kSkipped)) << log.Text();
        second.Destroy();
        first.Destroy();
    }
}

// A thread of a destroyed manager must not pass the gate of a manager built later into the same
// memory: that one never asked it for anything, and the thread's end would be counted against
// that manager's own threads.
TEST_F(GpuInfoOrder, AThreadThatFirstRunsAfterItsManagerReachesNoManagerBuiltAtTheSameAddress)
{
    TestPipes::CLogCapture log;
    TestManager::CStorage storage;
    CManager first("gpu-gone");
    CManager second("gpu-reuse");
    ASSERT_NE(nullptr, first.Build(&storage));
    Holds::CThreadStartHolds threads;
    threads.atEntry.Arm(1);
    first.Get()->GetGpuDescriptions().Push();
    ASSERT_TRUE(threads.atEntry.WaitReached());

    CPipeMgr* pFirst = first.Take();
    TestPipes::CTestThread destroyer([&] { pFirst->DeletingDestructor(0); });
    // The destructor must wait for the thread it started, even one that has not run yet.
    const bool bDestroyedWhileHeld = destroyer.WaitDone(500);
    EXPECT_FALSE(bDestroyedWhileHeld) << "the destructor did not wait for its manager's GPU-description thread";
    if (!bDestroyedWhileHeld) {
        threads.atEntry.Release();
        ASSERT_TRUE(destroyer.WaitDone(5000));
    }
    ASSERT_EQ(static_cast<void*>(storage.bytes), static_cast<void*>(second.Build(&storage)));
    threads.atEntry.Release();
    ASSERT_TRUE(threads.WaitThreadsEnded());

    EXPECT_TRUE(second.NothingArrives()) << "the new manager's UI received what it never asked for";
    EXPECT_EQ(m_nPlacesBefore, GpuInfoSenders().Taken());
    second.Get()->GetGpuDescriptions().Push();
    EXPECT_TRUE(ExpectGpuInfo(second)) << log.Text();
    ASSERT_TRUE(threads.WaitThreadsEnded());
    EXPECT_EQ(m_nPlacesBefore, GpuInfoSenders().Taken());
    EXPECT_EQ(std::string::npos, log.Text().find(kSkipped)) << log.Text();
    second.Destroy();
}

}  // namespace
