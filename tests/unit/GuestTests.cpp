// The guest bridge's registry in-process: the address order of the set, the routing walk, and
// the ways an offered pipe is refused, including the failures that cannot be caused from outside
// (no thread, no memory). Forwarding by accepted pipes is in GuestBridgeForwardingTests.cpp.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <thread>
#include <vector>

#include "guest/GuestBridge.h"
#include "guest/GuestPipe.h"
#include "guest/GuestPipeSet.h"
#include "AllocProbe.h"
#include "FakeUiSender.h"
#include "GuestBridgeProbe.h"
#include "ManagerCommands.h"
#include "TestPipes.h"
#include "ThreadShims.h"

using namespace ThreadShims;

namespace {

// ---------------------------------------------------------------------------------------------
// A guest pipe that counts every call and keeps what it was sent.
class CFakePipe : public IFastPipe {
public:
    explicit CFakePipe(int32_t nId, bool bSendResult = true) : m_nId(nId), m_bSendResult(bSendResult) {}

    int32_t __thiscall GetId() override { ++m_nGetId; return m_nId; }
    bool __thiscall Recv(FastPipeBuffer**) override { ++m_nOther; return false; }
    void __thiscall Unused2() override { ++m_nOther; }
    void __thiscall ReleaseBuffer(FastPipeBuffer*) override { ++m_nOther; }
    bool __thiscall Send(const void* pMsg, uint32_t nLength) override
    {
        ++m_nSend;
        const auto* p = static_cast<const uint8_t*>(pMsg);
        m_sent.assign(p, p + nLength);
        return m_bSendResult;
    }
    void __thiscall Close() override { ++m_nClose; }

    int GetIdCalls() const { return m_nGetId; }
    // Every call but GetId.
    int OtherCalls() const { return m_nOther + m_nSend + m_nClose; }
    int SendCalls() const { return m_nSend; }
    int CloseCalls() const { return m_nClose; }
    const std::vector<uint8_t>& Sent() const { return m_sent; }

private:
    const int32_t m_nId;
    const bool m_bSendResult;
    std::atomic<int> m_nGetId{0};
    std::atomic<int> m_nOther{0};
    std::atomic<int> m_nSend{0};
    std::atomic<int> m_nClose{0};
    std::vector<uint8_t> m_sent;
};

// Whether another thread can take cs within a few seconds, i.e. nobody left it held.
bool IsLockFree(CCriticalSection& cs)
{
    const CScopedKernelHandle hDone(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::thread taker([&] {
        cs.Enter();
        cs.Leave();
        ::SetEvent(hDone.Get());
    });
    bool bFree = ::WaitForSingleObject(hDone.Get(), 5000) == WAIT_OBJECT_0;
    if (!bFree) {
        // Let the taker finish so the test can end; the failure is already recorded.
        cs.Leave();
    }
    taker.join();
    return bFree;
}

// Holds a lock on a thread of its own until Release, as a routing walk or a removal would.
class CLockHolder {
public:
    explicit CLockHolder(CCriticalSection& cs) : m_cs(cs)
    {
        m_thread = std::thread([this] {
            m_cs.Enter();
            ::SetEvent(m_hHeld);
            ::WaitForSingleObject(m_hRelease, INFINITE);
            m_cs.Leave();
        });
        ::WaitForSingleObject(m_hHeld, INFINITE);
    }
    ~CLockHolder() { Release(); }
    void Release()
    {
        ::SetEvent(m_hRelease);
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

private:
    CCriticalSection& m_cs;
    HANDLE m_hHeld = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE m_hRelease = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread m_thread;
};

// What thread creation saw of the registry, and what the thread found when it first ran. The
// thread runs a probe in place of the forwarding procedure, so that no pipe is ever read.
struct OrderProbe {
    CGuestPipeSet* pSet = nullptr;
    CCriticalSection* pCs = nullptr;
    HANDLE hRan = nullptr;
    DWORD dwFlags = 0;
    size_t nRegisteredAtCreation = SIZE_MAX;
    size_t nRegisteredWhenRun = SIZE_MAX;
};
OrderProbe g_order;

DWORD WINAPI NoteOrderInsteadOfForwarding(LPVOID)
{
    {
        CLockGuard lock(*g_order.pCs);
        g_order.nRegisteredWhenRun = g_order.pSet->Size();
    }
    ::SetEvent(g_order.hRan);
    return 0;
}

HANDLE WINAPI CreateThreadNotingOrder(LPSECURITY_ATTRIBUTES pSa, SIZE_T nStack, LPTHREAD_START_ROUTINE, LPVOID,
                                      DWORD dwFlags, LPDWORD pdwId)
{
    {
        CLockGuard lock(*g_order.pCs);
        g_order.nRegisteredAtCreation = g_order.pSet->Size();
    }
    g_order.dwFlags = dwFlags;
    return ::CreateThread(pSa, nStack, &NoteOrderInsteadOfForwarding, nullptr, dwFlags, pdwId);
}

// A bridge of its own, with its registry's set and lock at hand.
struct RegistryFixture : ::testing::Test {
    CFakeUiSender ui;  // keeps what the bridge sends to the UI
    CGuestBridge bridge{ui};
    CGuestPipeSet& set = CGuestBridgeProbe::Set(bridge);
    CCriticalSection& cs = CGuestBridgeProbe::Lock(bridge);
    std::vector<CGuestPipe*> records;

    // A registered record without a thread, as routing sees one.
    CGuestPipe* AddRecord(IFastPipe* pPipe)
    {
        auto* pRecord = new CGuestPipe(pPipe, bridge);
        records.push_back(pRecord);
        EXPECT_TRUE(set.Insert(pRecord));
        return pRecord;
    }
    void TearDown() override
    {
        for (CGuestPipe* p : records) {
            set.Erase(p);
            delete p;
        }
    }
};

// ---------------------------------------------------------------------------------------------
// CGuestPipeSet

TEST(GuestPipeSetTest, WalksInAscendingAddressOrderWhateverTheInsertionOrder)
{
    // Addresses taken from one array, so their order is known; inserted shuffled, and enough of
    // them to make the array grow twice.
    static char block[40];
    std::vector<CGuestPipe*> items;
    for (char& c : block) {
        items.push_back(reinterpret_cast<CGuestPipe*>(&c));
    }
    std::vector<CGuestPipe*> shuffled = items;
    for (size_t i = 0; i < shuffled.size(); ++i) {
        std::swap(shuffled[i], shuffled[(i * 17 + 5) % shuffled.size()]);
    }
    CGuestPipeSet set;
    for (CGuestPipe* p : shuffled) {
        ASSERT_TRUE(set.Insert(p));
    }
    ASSERT_EQ(set.Size(), items.size());
    EXPECT_TRUE(std::equal(set.begin(), set.end(), items.begin()));

    set.Erase(items[7]);
    set.Erase(reinterpret_cast<CGuestPipe*>(&block[7]));  // no longer there: nothing happens
    set.Erase(nullptr);
    items.erase(items.begin() + 7);
    ASSERT_EQ(set.Size(), items.size());
    EXPECT_TRUE(std::equal(set.begin(), set.end(), items.begin()));
}

TEST(GuestPipeSetTest, FailedGrowthLeavesTheSetAsItWas)
{
    static char block[17];
    CGuestPipeSet set;
    for (int i = 0; i < 16; ++i) {
        ASSERT_TRUE(set.Insert(reinterpret_cast<CGuestPipe*>(&block[i + 1])));
    }
    {
        CAllocProbeScope probe(1);
        EXPECT_FALSE(set.Insert(reinterpret_cast<CGuestPipe*>(&block[0])));
        EXPECT_EQ(probe.Calls(), 1);
    }
    ASSERT_EQ(set.Size(), 16u);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(set.begin()[i], reinterpret_cast<CGuestPipe*>(&block[i + 1])) << "at " << i;
    }
    // The next growth succeeds and keeps the order.
    ASSERT_TRUE(set.Insert(reinterpret_cast<CGuestPipe*>(&block[0])));
    EXPECT_EQ(set.begin()[0], reinterpret_cast<CGuestPipe*>(&block[0]));
    EXPECT_EQ(set.Size(), 17u);
}

// ---------------------------------------------------------------------------------------------
// Routing

TEST_F(RegistryFixture, RouteRefusesChannelsOutsideTheGuestRangeWithoutTakingTheLock)
{
    CFakePipe pipe10(10), pipe10000(10000);
    AddRecord(&pipe10);
    AddRecord(&pipe10000);
    CLockHolder holder(cs);
    for (uint32_t nChannel : {0u, 1u, 10u, 10000u, 10001u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        std::vector<uint8_t> msg = UiWire::MakeMessage(nChannel, 1);
        std::atomic<bool> bDone{false};
        bool bResult = true;
        std::thread caller([&] {
            bResult = bridge.Route(msg.data(), static_cast<uint32_t>(msg.size()));
            bDone = true;
        });
        for (int i = 0; i < 500 && !bDone; ++i) {
            ::Sleep(10);
        }
        bool bReturnedWhileLocked = bDone;
        if (!bReturnedWhileLocked) {
            holder.Release();
        }
        caller.join();
        EXPECT_TRUE(bReturnedWhileLocked) << "channel " << nChannel << " waited for the lock";
        EXPECT_FALSE(bResult) << "channel " << nChannel;
    }
    EXPECT_EQ(pipe10.GetIdCalls() + pipe10.OtherCalls(), 0);
    EXPECT_EQ(pipe10000.GetIdCalls() + pipe10000.OtherCalls(), 0);
}

TEST_F(RegistryFixture, RouteDeliversByteForByteAndPassesSendsResultBack)
{
    CFakePipe pipe11(11, false), pipe9999(9999, true), pipe500(500, true);
    AddRecord(&pipe11);
    AddRecord(&pipe9999);
    AddRecord(&pipe500);

    std::vector<uint8_t> msg = UiWire::MakeMessage(9999, 0xDEADBEEF, {1, 2, 3, 4, 5});
    EXPECT_TRUE(bridge.Route(msg.data(), static_cast<uint32_t>(msg.size())));
    EXPECT_EQ(pipe9999.Sent(), msg);
    EXPECT_EQ(pipe9999.SendCalls(), 1);

    std::vector<uint8_t> shutdown = UiWire::MakeMessage(11, 3, {1, 0, 0, 0});
    EXPECT_FALSE(bridge.Route(shutdown.data(), 12));
    EXPECT_EQ(pipe11.Sent(), shutdown);

    // A guest channel no pipe has, and a message too short to hold a channel.
    std::vector<uint8_t> nobody = UiWire::MakeMessage(12, 1);
    EXPECT_FALSE(bridge.Route(nobody.data(), 8));
    EXPECT_FALSE(bridge.Route(msg.data(), 3));
    EXPECT_EQ(pipe11.SendCalls() + pipe9999.SendCalls() + pipe500.SendCalls(), 2);
    EXPECT_EQ(pipe500.SendCalls(), 0);
}

TEST_F(RegistryFixture, RouteWithNoPipeRegisteredReturnsFalse)
{
    std::vector<uint8_t> msg = UiWire::MakeMessage(11, 3, {1, 0, 0, 0});
    EXPECT_FALSE(bridge.Route(msg.data(), 12));
}

TEST_F(RegistryFixture, RouteGoesToTheLowerAddressedOfTwoPipesWithOneId)
{
    // Both insertion orders: the rule is the record's address, not which came first.
    for (bool bLowFirst : {true, false}) {
        CFakePipe pipeA(42), pipeB(42), pipeOther(43);
        auto* pRecA = new CGuestPipe(&pipeA, bridge);
        auto* pRecB = new CGuestPipe(&pipeB, bridge);
        bool bALow = std::less<CGuestPipe*>()(pRecA, pRecB);
        CGuestPipe* pLow = bALow ? pRecA : pRecB;
        CGuestPipe* pHigh = bALow ? pRecB : pRecA;
        CFakePipe& lowPipe = bALow ? pipeA : pipeB;
        CFakePipe& highPipe = bALow ? pipeB : pipeA;
        ASSERT_TRUE(set.Insert(bLowFirst ? pLow : pHigh));
        ASSERT_TRUE(set.Insert(bLowFirst ? pHigh : pLow));
        auto* pRecOther = AddRecord(&pipeOther);

        std::vector<uint8_t> msg = UiWire::MakeMessage(42, 7);
        for (int i = 0; i < 5; ++i) {
            EXPECT_TRUE(bridge.Route(msg.data(), 8));
        }
        EXPECT_EQ(lowPipe.SendCalls(), 5) << (bLowFirst ? "low first" : "high first");
        EXPECT_EQ(highPipe.SendCalls(), 0) << (bLowFirst ? "low first" : "high first");
        EXPECT_EQ(pipeOther.SendCalls(), 0);
        // The walk stops at the match: the higher twin is never even asked for its id.
        EXPECT_EQ(highPipe.GetIdCalls(), 0);

        set.Erase(pLow);
        set.Erase(pHigh);
        set.Erase(pRecOther);
        delete pLow;
        delete pHigh;
        delete pRecOther;
        records.clear();
    }
}

// ---------------------------------------------------------------------------------------------
// Refusals: GetId is the only call, nothing is registered, allocated or sent.

TEST_F(RegistryFixture, PipesWithIdsUpToTenAreRefusedWithGetIdTheOnlyCall)
{
    for (int32_t nId : {10, 0, 1, -1, -11, INT_MIN}) {
        CFakePipe pipe(nId);
        CAllocProbeScope probe;
        EXPECT_FALSE(bridge.Accept(&pipe)) << "id " << nId;
        EXPECT_EQ(pipe.GetIdCalls(), 1) << "id " << nId;
        EXPECT_EQ(pipe.OtherCalls(), 0) << "id " << nId;
        EXPECT_EQ(probe.Calls(), 0) << "id " << nId;
        EXPECT_EQ(set.Size(), 0u);
    }
}

TEST_F(RegistryFixture, AStoppingManagerRefusesEveryPipe)
{
    bridge.RefuseNewPipes();
    for (int32_t nId : {11, 9999, 10000}) {
        CFakePipe pipe(nId);
        CAllocProbeScope probe;
        EXPECT_FALSE(bridge.Accept(&pipe)) << "id " << nId;
        EXPECT_EQ(pipe.GetIdCalls(), 1);
        EXPECT_EQ(pipe.OtherCalls(), 0);
        EXPECT_EQ(probe.Calls(), 0);
        EXPECT_EQ(set.Size(), 0u);
    }
}

TEST_F(RegistryFixture, NoForwardingThreadMeansThePipeIsRefusedAndNothingIsLeft)
{
    CFakePipe pipe(11);
    CCreateThreadScope noThreads(&CreateNoThread);
    CAllocProbeScope probe;
    EXPECT_FALSE(bridge.Accept(&pipe));
    EXPECT_EQ(pipe.GetIdCalls(), 1);
    EXPECT_EQ(pipe.OtherCalls(), 0);
    EXPECT_EQ(set.Size(), 0u);
    EXPECT_EQ(probe.Calls(), 1);  // the record, freed again
    EXPECT_EQ(CAllocProbeScope::Live(), 0);
    EXPECT_TRUE(IsLockFree(cs));
}

TEST_F(RegistryFixture, NoMemoryForTheRecordMeansThePipeIsRefused)
{
    CFakePipe pipe(11);
    CAllocProbeScope probe(1);
    EXPECT_FALSE(bridge.Accept(&pipe));
    EXPECT_EQ(probe.Calls(), 1);
    EXPECT_EQ(pipe.GetIdCalls(), 1);
    EXPECT_EQ(pipe.OtherCalls(), 0);
    EXPECT_EQ(set.Size(), 0u);
    EXPECT_TRUE(IsLockFree(cs));
}

TEST_F(RegistryFixture, NoMemoryToRegisterLetsTheThreadGoWithoutThePipe)
{
    // The record and its suspended thread exist; the set's first growth then fails.
    CFakePipe pipe(11);
    CCreateThreadScope keepThreads(&CreateThreadAndKeep);
    g_hLastThread.Reset();
    {
        CAllocProbeScope probe(2);
        EXPECT_FALSE(bridge.Accept(&pipe));
        EXPECT_EQ(probe.Calls(), 2);
    }
    ASSERT_NE(g_hLastThread.Get(), nullptr) << "no forwarding thread was created";
    EXPECT_EQ(::WaitForSingleObject(g_hLastThread.Get(), 5000), WAIT_OBJECT_0) << "the thread did not end";
    DWORD dwExit = STILL_ACTIVE;
    ::GetExitCodeThread(g_hLastThread.Get(), &dwExit);
    EXPECT_EQ(dwExit, 0u);
    g_hLastThread.Reset();

    EXPECT_TRUE(CAllocProbeScope::WaitAllFreed(5000)) << "the record was not freed";
    EXPECT_EQ(pipe.GetIdCalls(), 1);
    EXPECT_EQ(pipe.OtherCalls(), 0);
    EXPECT_EQ(set.Size(), 0u);
    EXPECT_TRUE(IsLockFree(cs));
}

// The forwarding thread exists before the record is registered (so a pipe that could never be
// read is refused before anything routes into it), and runs only once the record is registered
// and the UI has the announcement (so the UI hears of the pipe before any message from it). The
// UI side holds the announcement back in its send.
TEST_F(RegistryFixture, TheThreadExistsBeforeRegistrationAndRunsOnlyAfterTheAnnouncement)
{
    g_order = OrderProbe();
    g_order.pSet = &set;
    g_order.pCs = &cs;
    const CScopedKernelHandle hRan(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    g_order.hRan = hRan.Get();
    ui.HoldAnnouncements();

    CFakePipe pipe(11);
    CCreateThreadScope probeThreads(&CreateThreadNotingOrder);
    std::atomic<bool> bAccepted{false};
    TestPipes::CTestThread offerer([&] { bAccepted = bridge.Accept(&pipe); });
    // On an early return, lets the offerer finish.
    struct CRelease {
        CFakeUiSender& ui;
        ~CRelease() { ui.ReleaseAnnouncements(); }
    } release{ui};
    ASSERT_TRUE(ui.WaitAnnouncementHeld(5000)) << "the announcement is not being sent";
    // The announcement now waits in its send, with the record registered and the thread created
    // but not running.
    EXPECT_NE(::WaitForSingleObject(g_order.hRan, 500), static_cast<DWORD>(WAIT_OBJECT_0))
        << "the forwarding thread ran before the announcement was written";
    EXPECT_EQ(bridge.Count(), 1u);
    EXPECT_EQ(g_order.nRegisteredAtCreation, 0u);
    EXPECT_NE(g_order.dwFlags & CREATE_SUSPENDED, 0u);

    ui.ReleaseAnnouncements();
    std::vector<uint8_t> announcement;
    ASSERT_TRUE(ui.NextMessage(announcement));
    const uint32_t expected[3] = {10000, kCmdGuestPipeConnected, 11};
    EXPECT_EQ(announcement, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(expected),
                                                 reinterpret_cast<const uint8_t*>(expected) + sizeof(expected)));
    ASSERT_TRUE(offerer.WaitDone(5000));
    EXPECT_TRUE(bAccepted);
    ASSERT_EQ(::WaitForSingleObject(g_order.hRan, 5000), static_cast<DWORD>(WAIT_OBJECT_0)) << "the thread never ran";
    EXPECT_EQ(g_order.nRegisteredWhenRun, 1u);
    EXPECT_EQ(pipe.GetIdCalls(), 2);  // the test, then the announcement
    EXPECT_EQ(pipe.OtherCalls(), 0);

    // The probe never removes the record; the test takes it back.
    ASSERT_EQ(set.Size(), 1u);
    CGuestPipe* pRecord = *set.begin();
    set.Erase(pRecord);
    delete pRecord;
}

// ---------------------------------------------------------------------------------------------
// Removal and waiting

TEST_F(RegistryFixture, RemoveClosesThePipeOnceAndUnregistersIt)
{
    CFakePipe pipe(11), other(12);
    auto* pRecord = new CGuestPipe(&pipe, bridge);
    ASSERT_TRUE(set.Insert(pRecord));
    AddRecord(&other);
    CGuestBridgeProbe::Remove(bridge, pRecord);  // also frees the record
    EXPECT_EQ(pipe.CloseCalls(), 1);
    EXPECT_EQ(pipe.OtherCalls(), 1);
    EXPECT_EQ(bridge.Count(), 1u);
    EXPECT_EQ(*set.begin(), records[0]);
    EXPECT_EQ(other.OtherCalls(), 0);
}

TEST_F(RegistryFixture, WaitEmptyReturnsOnlyAfterTheLastPipeIsClosed)
{
    bridge.WaitPipesClosed();  // nothing registered: returns at once

    CFakePipe pipe(11);
    auto* pRecord = new CGuestPipe(&pipe, bridge);
    ASSERT_TRUE(set.Insert(pRecord));
    std::thread remover([&] {
        ::Sleep(200);
        CGuestBridgeProbe::Remove(bridge, pRecord);
    });
    bridge.WaitPipesClosed();
    EXPECT_EQ(pipe.CloseCalls(), 1);
    remover.join();
}

}  // namespace
