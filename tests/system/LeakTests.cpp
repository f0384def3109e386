// Leaks: the host process's heap (busy blocks and bytes of every heap, by HeapWalk inside the
// host) and its open handles stay flat over a thousand guest pipe connect-and-end cycles, and over
// thousands of UI frames of every kind that the receive thread handles without the render library
// (whose simulation keeps its objects).
//
//   HM_LEAK_CYCLES   connect-and-end cycles of the long run (default 1000)
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "HostTest.h"
#include "ReliabilityKit.h"
#include "TestRuns.h"
#include "UiMessages.h"
#include "channel/WinPipeBuf.h"

namespace {

constexpr int32_t kCycleId = 20;
// What "flat" allows: far below one block, or one handle, per cycle or frame. A warm-up round
// before the first measurement lets lazily made things (per-thread data, caches) exist already.
constexpr int64_t kBlockSlack = 20;
constexpr int64_t kByteSlack = 4096;
constexpr int64_t kHandleSlack = 5;

class LeakTest : public HostTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_NO_FATAL_FAILURE(LoadAndAccept());
        m_pReader = std::make_unique<CFrameReader>(Peer().Link(), [this](CUiFrame& frame) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (frame.Channel() == kChannelHostManager && frame.Cmd() == 5 && frame.Word(2) == kCycleId) {
                ++m_nAnnounced;
            } else if (frame.Channel() == static_cast<uint32_t>(kCycleId) && frame.Cmd() == kFloodCmd &&
                       frame.nLength == kFloodHeaderSize) {
                ++m_nForwarded;
            } else {
                ++m_nOther;
            }
        });
    }

    void TearDown() override
    {
        m_pReader.reset();
        HostTest::TearDown();
    }

    // Cycles with one guest message each; waits until the UI has both frames of every cycle.
    ::testing::AssertionResult Cycle(uint64_t nCount)
    {
        uint64_t nAnnouncedBefore;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            nAnnouncedBefore = m_nAnnounced;
        }
        Peer().Host("pipe cycle c " + std::to_string(nCount) + " " + std::to_string(kCycleId) + " 1");
        const std::string strDone = "pipe c cycle done count=" + std::to_string(nCount) +
                                    " accepted=" + std::to_string(nCount) + " unbalanced=0";
        auto done = Peer().WaitLine("pipe c cycle done ", 120000);
        if (!done) {
            return ::testing::AssertionFailure() << Peer().LastError();
        }
        if (done->strText != strDone) {
            return ::testing::AssertionFailure() << done->strText << ", expected " << strDone;
        }
        const uint64_t nDue = nAnnouncedBefore + nCount;
        const bool bArrived = WaitUntil(
            [&] {
                std::lock_guard<std::mutex> lock(m_mutex);
                return m_nAnnounced >= nDue && m_nForwarded >= nDue;
            },
            30000);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!bArrived || m_nAnnounced != nDue || m_nForwarded != nDue || m_nOther != 0) {
            return ::testing::AssertionFailure() << "UI got " << m_nAnnounced << " announcements and " << m_nForwarded
                                                 << " messages of " << nDue << " each, and " << m_nOther << " others";
        }
        return ::testing::AssertionSuccess();
    }

    // The figures once the host is quiet: the forwarding threads of the last cycles may still be
    // ending, so two readings in a row must agree first.
    std::optional<CHeapFigures> QuietFigures()
    {
        std::optional<CHeapFigures> previous;
        for (int i = 0; i < 20; ++i) {
            Sleep(100);
            std::optional<CHeapFigures> figures = ReadHeapFigures(Peer(), 1u << 30);
            if (!figures) {
                ADD_FAILURE() << Peer().LastError();
                return std::nullopt;
            }
            if (previous && previous->nBlocks == figures->nBlocks && previous->nBytes == figures->nBytes &&
                previous->nHandles == figures->nHandles) {
                return figures;
            }
            previous = figures;
        }
        return previous;
    }

    static ::testing::AssertionResult Flat(const CHeapFigures& before, const CHeapFigures& after)
    {
        const int64_t nBlocks = static_cast<int64_t>(after.nBlocks) - static_cast<int64_t>(before.nBlocks);
        const int64_t nBytes = static_cast<int64_t>(after.nBytes) - static_cast<int64_t>(before.nBytes);
        const int64_t nHandles = static_cast<int64_t>(after.nHandles) - static_cast<int64_t>(before.nHandles);
        std::printf("leak: %+lld blocks, %+lld bytes, %+lld handles\n", static_cast<long long>(nBlocks),
                    static_cast<long long>(nBytes), static_cast<long long>(nHandles));
        if (nBlocks > kBlockSlack || nBytes > kByteSlack || nHandles > kHandleSlack) {
            return ::testing::AssertionFailure() << "grew by " << nBlocks << " blocks, " << nBytes << " bytes, "
                                                 << nHandles << " handles:\n  before " << before.strLine
                                                 << "\n  after  " << after.strLine;
        }
        return ::testing::AssertionSuccess();
    }

    std::unique_ptr<CFrameReader> m_pReader;
    std::mutex m_mutex;  // guards the counts below, which the reader thread writes
    uint64_t m_nAnnounced = 0;
    uint64_t m_nForwarded = 0;
    uint64_t m_nOther = 0;
};

// Each cycle: a fresh pipe object offered, accepted and announced, one guest message forwarded,
// the pipe ended, closed by the library and freed by the host.
HM_TEST_RUNS(LeakTest, "*", "serial reliability");
TEST_F(LeakTest, AThousandGuestPipeCyclesLeaveHeapAndHandlesFlat)
{
    const uint64_t nCycles = EnvSetting("HM_LEAK_CYCLES", 1000);
    ASSERT_TRUE(Cycle(100));
    const std::optional<CHeapFigures> before = QuietFigures();
    ASSERT_TRUE(before);
    ASSERT_TRUE(Cycle(nCycles));
    const std::optional<CHeapFigures> after = QuietFigures();
    ASSERT_TRUE(after);
    EXPECT_TRUE(Flat(*before, *after)) << nCycles << " cycles";
}

// The receive thread's paths that need no render library: every manager command but
// eCmdInitPush, malformed and short ones, frames for channels without a pipe, large frames that
// grow the receive array and small ones that bring it back.
TEST_F(LeakTest, ThousandsOfUiFramesLeaveHeapAndHandlesFlat)
{
    std::vector<std::vector<uint8_t>> frames;
    for (uint32_t nCmd : {2u, 3u, 6u, 7u, 8u, 10u, 11u, 12u, 14u, 15u, 18u, 0u, 19u}) {
        frames.push_back(MakeFrame(MakeMessage(kChannelHostManager, nCmd, std::vector<uint8_t>(40, 'x'))));
        frames.push_back(MakeFrame(MakeMessage(kChannelHostManager, nCmd)));  // too short for most
    }
    for (size_t nLength : {0u, 3u, 7u}) {
        frames.push_back(MakeFrame(std::vector<uint8_t>(nLength, 1)));
    }
    for (uint32_t nChannel : {0u, 11u, 30u, 10001u}) {
        frames.push_back(MakeFrame(MakeMessage(nChannel, 1, std::vector<uint8_t>(100, 2))));
    }
    frames.push_back(MakeFrame(MakeMessage(kChannelHostManager, 3, std::vector<uint8_t>(kRecvKeepSize, 3))));
    frames.push_back(MakeFrame(MakeMessage(kChannelHostManager, 19, std::vector<uint8_t>(0x200000, 4))));
    auto sendRound = [&](int nRounds) {
        for (int i = 0; i < nRounds; ++i) {
            for (const std::vector<uint8_t>& frame : frames) {
                if (!Peer().SendBytes(frame, 30000)) {
                    return false;
                }
            }
        }
        // The frames are handled in order: this one's line comes after all of them.
        return Peer().SendFrame(kChannelHostManager, 0x4C45414Bu) &&
               Peer().WaitLine("log 0 host_manager CPipeMgr::threadRecvProc unknown cmd 1279607115", 60000);
    };
    ASSERT_TRUE(sendRound(5)) << Peer().LastError();
    const std::optional<CHeapFigures> before = QuietFigures();
    ASSERT_TRUE(before);
    const int nRounds = 100;
    ASSERT_TRUE(sendRound(nRounds)) << Peer().LastError();
    const std::optional<CHeapFigures> after = QuietFigures();
    ASSERT_TRUE(after);
    EXPECT_TRUE(Flat(*before, *after)) << nRounds * frames.size() << " frames";
}

}  // namespace
