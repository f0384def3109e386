// The GPU-description threads against the manager's other ends, each order forced by holding the
// thread before it first runs: a thread serves the manager whose push started it for as long as
// that manager lives, answers on that manager's channel (while the render callbacks reach the
// newest manager), reaches no manager built later at the same address, and gives its place back
// whatever ended it.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "commands/GpuInfoSenders.h"
#include "plugin/RenderCallbacks.h"
#include "Holds.h"
#include "ManagerCommands.h"
#include "TestManager.h"
#include "TestPipes.h"

using TestManager::CManager;

namespace {

constexpr const char* kSkipped = "GPU description skipped";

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

// Two managers alive in one process, as when the host builds a second handler before it disposes
// of the first: each push is answered on the channel of the manager that received it, the
// callbacks reach the newest, and a push of the first is not lost because the second exists.
TEST_F(GpuInfoOrder, WithTwoManagersEachPushIsAnsweredOnItsOwnChannelAndTheCallbacksOnTheNewest)
{
    struct Case {
        const char* szOrder;
        bool bHeldWhileSecondIsBuilt;
    };
    const Case cases[] = {
        {"the first manager's push after the second manager was built", false},
        {"the first manager's thread held before it first runs while the second manager is built; released", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szOrder);
        TestPipes::CLogCapture log;
        CManager first("gpu-first");
        CManager second("gpu-second");
        ASSERT_NE(nullptr, first.Build());
        Holds::CThreadStartHolds threads;
        if (c.bHeldWhileSecondIsBuilt) {
            threads.atEntry.Arm(1);
            first.Get()->GetCommandLoop().StartGpuInfoThread();
            ASSERT_TRUE(threads.atEntry.WaitReached());
            ASSERT_NE(nullptr, second.Build());
            threads.atEntry.Release();
        } else {
            ASSERT_NE(nullptr, second.Build());
            first.Get()->GetCommandLoop().StartGpuInfoThread();
        }
        EXPECT_TRUE(ExpectGpuInfo(first)) << "the first manager's push went unanswered\n" << log.Text();
        second.Get()->GetCommandLoop().StartGpuInfoThread();
        EXPECT_TRUE(ExpectGpuInfo(second));

        OnRenderValue(7);
        EXPECT_TRUE(ExpectCommand(second, kCmdRenderValue, 12)) << "a callback missed the newest manager";
        EXPECT_TRUE(first.NothingArrives());
        EXPECT_TRUE(second.NothingArrives());
        ASSERT_TRUE(threads.WaitThreadsEnded());
        EXPECT_EQ(m_nPlacesBefore, GpuInfoSenders().Taken());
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
    first.Get()->GetCommandLoop().StartGpuInfoThread();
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
    second.Get()->GetCommandLoop().StartGpuInfoThread();
    EXPECT_TRUE(ExpectGpuInfo(second)) << log.Text();
    ASSERT_TRUE(threads.WaitThreadsEnded());
    EXPECT_EQ(m_nPlacesBefore, GpuInfoSenders().Taken());
    EXPECT_EQ(std::string::npos, log.Text().find(kSkipped)) << log.Text();
    second.Destroy();
}

}  // namespace
