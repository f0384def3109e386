// The channel gate during teardown, in-process: the destructor closes the gate before it stops
// the channel, then waits for everyone still inside, and stopping the channel first is what
// frees those blocked in a send. A destroyed manager cannot be told from a live one from outside
// the process, so this is where the waiting shows.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "channel/ChannelGate.h"
#include "plugin/PipeMgr.h"
#include "commands/RenderCallbacks.h"
#include "ManagerCommands.h"
#include "TestPipes.h"
#include "ThreadShims.h"

using namespace TestPipes;

namespace {

// Starts a GPU-description thread of pMgr as eCmdInitPush does; returns a handle of it to wait
// on, or none.
CScopedKernelHandle StartGpuInfoThread(CPipeMgr* pMgr)
{
    ThreadShims::CCreateThreadScope keep(&ThreadShims::CreateThreadAndKeep);
    ThreadShims::g_hLastThread.Reset();
    pMgr->GetGpuDescriptions().Push();
    return CScopedKernelHandle(ThreadShims::g_hLastThread.Take());
}

// A manager connected to pipes of the test's own, built without its exit watchdog and receive
// thread (either would end or drive this process), as the only manager of the process.
class TeardownGate : public ::testing::Test {
protected:
    void SetUp() override { s_pPipeMgr.store(nullptr); }
    void TearDown() override
    {
        s_pPipeMgr.store(nullptr);
        ::SetEnvironmentVariableA("pipeName", nullptr);
    }

    // nReadInBuffer: how much the manager can write before the UI reads.
    CPipeMgr* Construct(CUiPipes& ui, DWORD nReadInBuffer = 65536)
    {
        if (!ui.CreateBoth(nReadInBuffer) || !::SetEnvironmentVariableA("pipeName", ui.sSuffix.c_str())) {
            return nullptr;
        }
        ThreadShims::CCreateThreadScope noThreads(&ThreadShims::CreateNoThread);
        return new (std::nothrow) CPipeMgr(nullptr, 0);
    }

    // The next frame on the UI's read pipe must be the value notification {10000, 4, nValue}.
    static ::testing::AssertionResult ExpectValueFrame(CUiPipes& ui, uint32_t nValue)
    {
        uint32_t words[5] = {};
        if (!ui.uiRead.ReadExact(words, sizeof(words), 5000)) {
            return ::testing::AssertionFailure() << "no value frame";
        }
        const uint32_t expected[5] = {0x19810202, 12, 10000, kCmdRenderValue, nValue};
        if (std::memcmp(words, expected, sizeof(words)) != 0) {
            return ::testing::AssertionFailure() << "got " << Hex(reinterpret_cast<uint8_t*>(words), sizeof(words));
        }
        return ::testing::AssertionSuccess();
    }
};

}  // namespace

TEST_F(TeardownGate, TheDestructorClosesTheGateFirstAndWaitsForThoseInside)
{
    CUiPipes ui("gate");
    CPipeMgr* pMgr = Construct(ui);
    ASSERT_NE(nullptr, pMgr);
    ASSERT_TRUE(ui.uiRead.WaitClient(0));
    OnRenderValue(0x11);
    ASSERT_TRUE(ExpectValueFrame(ui, 0x11)) << "a callback reaches the open manager";

    // One user inside the gate, as a callback or the GPU-description thread between its entry
    // and its send.
    const CScopedKernelHandle hInside(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const CScopedKernelHandle hLeave(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<CWinPipe*> pSeenInside{nullptr};
    CTestThread user([&] {
        ChannelGate::CPass pass;
        pSeenInside.store(pass.Get());
        ::SetEvent(hInside.Get());
        ::WaitForSingleObject(hLeave.Get(), 20000);
    });
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(hInside.Get(), 5000));
    EXPECT_EQ(&pMgr->GetWinPipe(), pSeenInside.load());

    void* pResult = nullptr;
    CTestThread destroyer([&] { pResult = pMgr->DeletingDestructor(1); });
    // The channel stops only after the gate has closed.
    ASSERT_TRUE(ui.uiRead.WaitClientGone(5000)) << "the destructor did not stop the channel";
    {
        ChannelGate::CPass late;
        EXPECT_EQ(nullptr, late.Get()) << "the gate was still open once the channel had stopped";
    }
    OnRenderValue(0x22);
    EXPECT_FALSE(destroyer.WaitDone(500)) << "the destructor went on while a user was inside";

    ::SetEvent(hLeave.Get());
    ASSERT_TRUE(destroyer.WaitDone(5000)) << "the destructor did not see the last user leave";
    EXPECT_EQ(static_cast<void*>(pMgr), pResult);
    // Nobody reaches the destroyed manager, whatever s_pPipeMgr still says.
    EXPECT_EQ(pMgr, s_pPipeMgr.load());
    OnRenderValue(0x33);
    OnRenderValue64(0x44);
    OnActiveAppWords();
    OnRenderFloats(0x3F800000u, 0x40000000u);  // 1.0f, 2.0f
    ChannelGate::CPass after;
    EXPECT_EQ(nullptr, after.Get());
}

// The UI reads nothing and its pipe is full: callbacks from several threads and the
// GPU-description procedure are all blocked inside the gate, in a send or waiting for the send
// lock. The destructor's stop ends the send, each of them leaves, and the destructor returns.
TEST_F(TeardownGate, SendersBlockedOnAFullPipeAreFreedAndWaitedFor)
{
    CUiPipes ui("full");
    CPipeMgr* pMgr = Construct(ui, 1024);
    ASSERT_NE(nullptr, pMgr);
    ASSERT_TRUE(ui.uiRead.WaitClient(0));

    constexpr int kCallers = 4;
    constexpr int kCallsEach = 5000;  // 20 bytes each: far more than the pipe holds
    std::atomic<int> nCallersDone{0};
    std::vector<std::unique_ptr<CTestThread>> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.push_back(std::make_unique<CTestThread>([&] {
            for (int n = 0; n < kCallsEach; ++n) {
                OnRenderValue(1);
            }
            ++nCallersDone;
        }));
    }
    ::Sleep(500);
    const CScopedKernelHandle hGpuInfo(StartGpuInfoThread(pMgr));
    ASSERT_NE(nullptr, hGpuInfo.Get()) << "no GPU-description thread";
    ::Sleep(500);
    ASSERT_EQ(0, nCallersDone.load()) << "the pipe never filled";
    ASSERT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), ::WaitForSingleObject(hGpuInfo.Get(), 0))
        << "the GPU description was sent into a full pipe";

    CTestThread destroyer([&] { pMgr->DeletingDestructor(1); });
    EXPECT_TRUE(destroyer.WaitDone(10000)) << "the destructor waited for senders that only its stop frees";
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(hGpuInfo.Get(), 5000));
    for (auto& pCaller : callers) {
        EXPECT_TRUE(pCaller->WaitDone(5000)) << "a callback stayed blocked";
    }
    EXPECT_EQ(kCallers, nCallersDone.load());
}
