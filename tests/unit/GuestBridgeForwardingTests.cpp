// Forwarding and routing through a guest bridge with accepted pipes and their real forwarding
// threads, into a UI side of the test's own: the orders that the host process can only show by
// timing. The guest pipes are stand-ins whose Recv hands out what the test queued and blocks until
// then; the UI side keeps what it is sent and can hold an announcement back in its send.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include "common/CriticalSection.h"
#include "guest/GuestBridge.h"
#include "guest/GuestPipe.h"
#include "FakeUiSender.h"
#include "GuestBridgeProbe.h"
#include "ManagerCommands.h"
#include "TestPipes.h"

using namespace TestPipes;

namespace {

constexpr uint32_t kChannelHostManager = 10000;

// A guest pipe of the VM host: Recv blocks until the test queues a message or ends the pipe.
class CQueuedGuestPipe : public IFastPipe {
public:
    explicit CQueuedGuestPipe(int32_t nId) : m_nId(nId) {}
    CQueuedGuestPipe(const CQueuedGuestPipe&) = delete;
    CQueuedGuestPipe& operator=(const CQueuedGuestPipe&) = delete;

    void Queue(const std::vector<uint8_t>& message)
    {
        CLockGuard lock(m_cs);
        m_queue.push_back(message);
        ::SetEvent(m_hChanged.Get());
    }
    // Every Recv from now on fails once the queue is empty, as when the guest closes the pipe.
    void End()
    {
        CLockGuard lock(m_cs);
        m_bEnded = true;
        ::SetEvent(m_hChanged.Get());
    }

    int32_t __thiscall GetId() override { return m_nId; }
    bool __thiscall Recv(FastPipeBuffer** ppBuffer) override
    {
        ++m_nRecv;
        for (;;) {
            {
                CLockGuard lock(m_cs);
                if (!m_queue.empty()) {
                    m_current = m_queue.front();
                    m_queue.pop_front();
                    m_buffer = {m_current.data(), static_cast<uint32_t>(m_current.size())};
                    *ppBuffer = &m_buffer;
                    return true;
                }
                if (m_bEnded) {
                    return false;
                }
                ::ResetEvent(m_hChanged.Get());
            }
            ::WaitForSingleObject(m_hChanged.Get(), INFINITE);
        }
    }
    void __thiscall Unused2() override {}
    void __thiscall ReleaseBuffer(FastPipeBuffer*) override { ++m_nReleased; }
    bool __thiscall Send(const void* pMsg, uint32_t nLength) override
    {
        const auto* p = static_cast<const uint8_t*>(pMsg);
        CLockGuard lock(m_cs);
        m_sent.emplace_back(p, p + nLength);
        return true;
    }
    void __thiscall Close() override { ++m_nClose; }

    int RecvCalls() const { return m_nRecv; }
    int ReleaseCalls() const { return m_nReleased; }
    int CloseCalls() const { return m_nClose; }
    std::vector<std::vector<uint8_t>> Sent()
    {
        CLockGuard lock(m_cs);
        return m_sent;
    }

private:
    const int32_t m_nId;
    CCriticalSection m_cs;  // guards the queue, m_bEnded, the current message and m_sent
    CScopedKernelHandle m_hChanged{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::deque<std::vector<uint8_t>> m_queue;
    bool m_bEnded = false;
    std::vector<uint8_t> m_current;  // what the last Recv handed out; the bridge may write into it
    FastPipeBuffer m_buffer = {};
    std::vector<std::vector<uint8_t>> m_sent;
    std::atomic<int> m_nRecv{0};
    std::atomic<int> m_nReleased{0};
    std::atomic<int> m_nClose{0};
};

// A bridge whose UI side is the test's.
class GuestBridgeForwarding : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Ends any announcement a failed test left held; the forwarding threads end with their
        // pipes.
        m_ui.ReleaseAnnouncements();
    }

    // The next message the UI receives, or nothing within the bound.
    ::testing::AssertionResult NextMessage(std::vector<uint8_t>& message)
    {
        if (!m_ui.NextMessage(message, 5000)) {
            return ::testing::AssertionFailure() << "no message";
        }
        return ::testing::AssertionSuccess();
    }

    CFakeUiSender m_ui;
    CGuestBridge m_bridge{m_ui};
};

// The announcement is held in its send, as behind a UI that does not read; the guest's message
// is queued from the start. Its forwarding thread must not even ask for it until the
// announcement is sent, and the UI receives the announcement first.
TEST_F(GuestBridgeForwarding, TheAnnouncementComesBeforeThePipesFirstForwardedFrame)
{
    m_ui.HoldAnnouncements();
    // The guest's answer to the shutdown request, with a channel of its own choosing.
    CQueuedGuestPipe pipe(11);
    const std::vector<uint8_t> guestMessage = UiWire::WordBytes({0x1234, 4, 0xCAFE});
    pipe.Queue(guestMessage);
    std::atomic<bool> bAccepted{false};
    CTestThread offerer([&] { bAccepted = m_bridge.Accept(&pipe); });
    // On an early return, lets the offerer finish.
    struct CRelease {
        CFakeUiSender& ui;
        ~CRelease() { ui.ReleaseAnnouncements(); }
    } release{m_ui};
    ASSERT_TRUE(m_ui.WaitAnnouncementHeld(5000)) << "the announcement is not being sent";

    ::Sleep(500);
    EXPECT_EQ(0, pipe.RecvCalls()) << "the pipe was read before the UI was told of it";
    EXPECT_FALSE(m_bridge.HasShutdownResponse());
    EXPECT_EQ(0u, m_ui.Pending()) << "something reached the UI before the announcement";
    m_ui.ReleaseAnnouncements();

    std::vector<uint8_t> message;
    ASSERT_TRUE(NextMessage(message));
    EXPECT_EQ(Hex(UiWire::WordBytes({kChannelHostManager, kCmdGuestPipeConnected, 11}).data(), 12),
              Hex(message.data(), message.size()))
        << "the announcement";
    ASSERT_TRUE(NextMessage(message));
    EXPECT_EQ(Hex(UiWire::WordBytes({11, 4, 0xCAFE}).data(), 12), Hex(message.data(), message.size()))
        << "the guest's message, stamped with the pipe's id";
    ASSERT_TRUE(offerer.WaitDone(5000));
    EXPECT_TRUE(bAccepted);
    EXPECT_TRUE(m_bridge.HasShutdownResponse());

    pipe.End();
    CTestThread waiter([&] { m_bridge.WaitPipesClosed(); });
    ASSERT_TRUE(waiter.WaitDone(5000)) << "the record was not removed when its pipe ended";
    EXPECT_EQ(1, pipe.ReleaseCalls());
    EXPECT_EQ(1, pipe.CloseCalls());
}

// Two accepted pipes with one id: UI messages for it go into the one whose record has the lower
// address (which one that is, the allocator decides; the registry's own tests cover both
// insertion orders), and both still forward their own messages under that id.
TEST_F(GuestBridgeForwarding, RoutingPicksTheLowerAddressedOfTwoAcceptedPipesWithOneId)
{
    CQueuedGuestPipe first(42), second(42);
    ASSERT_TRUE(m_bridge.Accept(&first));
    ASSERT_TRUE(m_bridge.Accept(&second));
    std::vector<uint8_t> message;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(NextMessage(message));
        EXPECT_EQ(Hex(UiWire::WordBytes({kChannelHostManager, kCmdGuestPipeConnected, 42}).data(), 12),
                  Hex(message.data(), message.size()));
    }
    CQueuedGuestPipe* pLow = nullptr;
    {
        CLockGuard lock(CGuestBridgeProbe::Lock(m_bridge));
        const CGuestPipeSet& set = CGuestBridgeProbe::Set(m_bridge);
        ASSERT_EQ(2u, set.Size());
        CGuestPipe* pLowRecord = std::min(set.begin()[0], set.begin()[1], std::less<CGuestPipe*>());
        pLow = static_cast<CQueuedGuestPipe*>(pLowRecord->GetPipe());
    }
    CQueuedGuestPipe* pHigh = pLow == &first ? &second : &first;

    const std::vector<uint8_t> toGuest = UiWire::WordBytes({42, 7, 0x55});
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(m_bridge.Route(toGuest.data(), static_cast<uint32_t>(toGuest.size())));
    }
    const std::vector<std::vector<uint8_t>> sentLow = pLow->Sent();
    EXPECT_EQ(std::vector<std::vector<uint8_t>>(3, toGuest), sentLow);
    EXPECT_TRUE(pHigh->Sent().empty()) << "the higher-addressed twin was sent into";

    pHigh->Queue(UiWire::WordBytes({0, 9, 1}));
    ASSERT_TRUE(NextMessage(message));
    EXPECT_EQ(Hex(UiWire::WordBytes({42, 9, 1}).data(), 12), Hex(message.data(), message.size()));

    first.End();
    second.End();
    CTestThread waiter([&] { m_bridge.WaitPipesClosed(); });
    ASSERT_TRUE(waiter.WaitDone(5000)) << "the records were not removed when their pipes ended";
    EXPECT_EQ(1, first.CloseCalls());
    EXPECT_EQ(1, second.CloseCalls());
    EXPECT_EQ(0u, m_bridge.Count());
}

}  // namespace
