// GPU descriptions under a slow query and under a UI that stops reading. At most 8 GPU-description
// threads exist; a push that finds them all busy waits in a backlog that they serve before they
// end. So a UI that reads gets one whole description for every push, however slow the query; a UI
// that stops reading costs the host a counter, not threads, and gets every description once it
// reads again; a closed channel drops the backlog and says how many went.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>

#include "ManagerChannel.h"

namespace {

constexpr int kThreadsAtMost = 8;
// What else may come and go in the host meanwhile (a thread of the runtime or of Wine).
constexpr int kOtherThreads = 4;
constexpr const char* kSkipped = "log 1 host_manager eCmdInitPush: GPU description skipped";
constexpr const char* kDropped = "log 1 host_manager eCmdInitPush: ";
constexpr const char* kDroppedEnd = " GPU descriptions dropped, the UI channel is closed";

class GpuDescriptionBound : public ManagerChannelTest {
protected:
    int Threads()
    {
        const std::string strLine = Control("threads", "vmhost threads ");
        return std::stoi(EventField(strLine, "count").value_or("-1"));
    }
    // The most GPU queries under way at once since the delay was set.
    int QueryPeak()
    {
        const std::string strLine = Control("qv gpu peak", "qv gpu peak=");
        return std::stoi(EventField(strLine, "peak").value_or("-1"));
    }
    // Starts the host and its first description; m_nBefore: the host's threads once that
    // description's thread has ended.
    void StartAndCountThreads()
    {
        ASSERT_NO_FATAL_FAILURE(StartConnected());
        ASSERT_TRUE(Push());
        Sleep(300);
        m_nBefore = Threads();
        ASSERT_GT(m_nBefore, 0);
    }
    // The host's threads are back to what they were: every GPU-description thread has ended.
    void ExpectThreadsEnded()
    {
        Sleep(300);
        EXPECT_LE(Threads(), m_nBefore + kOtherThreads) << "the GPU-description threads did not end";
    }
    void ExpectThreadsBounded(int nThreads)
    {
        EXPECT_LE(nThreads, m_nBefore + kThreadsAtMost + kOtherThreads) << "threads before the pushes: " << m_nBefore;
    }
    void SetQueryDelay(int nMs) { EXPECT_EQ("qv ok", Control("qv gpu delay " + std::to_string(nMs), "qv ok")); }

    // Sends nPushes eCmdInitPush in a row and waits until the receive thread has handled them.
    void PushInARow(int nPushes)
    {
        const std::vector<uint8_t> push = CInitPush().Message();
        for (int i = 0; i < nPushes; ++i) {
            ASSERT_TRUE(Peer().Link().SendMsg(push, 30000)) << i << ": " << Peer().LastError();
        }
        ASSERT_TRUE(Sync());
    }

    // Reads frames until none comes for nQuietMs; every one must be a whole GPU description.
    size_t ReadDescriptions(DWORD nQuietMs)
    {
        size_t nDescriptions = 0;
        while (const std::optional<CUiFrame> frame = Peer().RecvFrame(nQuietMs)) {
            EXPECT_EQ(kCmdGpuInfo, frame->Cmd()) << frame->Describe();
            EXPECT_EQ(904u, frame->nLength) << frame->Describe();
            ++nDescriptions;
        }
        return nDescriptions;
    }

    int m_nBefore = 0;
};

// A first GPU enumeration can take this long.
TEST_F(GpuDescriptionBound, ASlowQueryStillGivesAReadingUiOneDescriptionPerPush)
{
    constexpr int kPushes = 20;
    ASSERT_NO_FATAL_FAILURE(StartAndCountThreads());

    SetQueryDelay(150);
    ASSERT_NO_FATAL_FAILURE(PushInARow(kPushes));
    const int nWhileQuerying = Threads();
    const size_t nDescriptions = ReadDescriptions(2000);
    EXPECT_EQ(static_cast<size_t>(kPushes), nDescriptions);
    EXPECT_TRUE(Peer().LinesWithPrefix(kSkipped).empty()) << Transcript();
    const int nPeak = QueryPeak();
    EXPECT_LE(nPeak, kThreadsAtMost) << "GPU queries under way at once";
    EXPECT_GT(nPeak, 1) << "the pushes were served one after the other";
    ExpectThreadsBounded(nWhileQuerying);
    ExpectThreadsEnded();
}

TEST_F(GpuDescriptionBound, AUiThatStopsReadingCostsACounterAndGetsEveryDescriptionLater)
{
    constexpr int kPushes = 300;
    ASSERT_NO_FATAL_FAILURE(StartAndCountThreads());

    // From here on the UI reads nothing; the pipe holds fewer than a hundred descriptions.
    ASSERT_NO_FATAL_FAILURE(PushInARow(kPushes));
    Sleep(500);  // the threads reach their blocked send
    ExpectThreadsBounded(Threads());

    // The UI reads again: every description arrives, each whole.
    EXPECT_EQ(static_cast<size_t>(kPushes), ReadDescriptions(2000));
    EXPECT_TRUE(Peer().LinesWithPrefix(kSkipped).empty());
    ExpectThreadsEnded();
    ASSERT_TRUE(Push());
}

// Stop while the backlog is long: the threads blocked in their send are freed, the backlog is
// dropped in one log line with its count, and every push is either sent or counted there.
TEST_F(GpuDescriptionBound, StopDropsTheBacklogAndSaysHowMany)
{
    constexpr int kPushes = 300;
    ASSERT_NO_FATAL_FAILURE(StartAndCountThreads());
    ASSERT_NO_FATAL_FAILURE(PushInARow(kPushes));
    Sleep(500);

    ASSERT_NE("?", Control("call stop", "call stop result="));
    ASSERT_HOST_LINE(dropped, Peer(), kDropped, 10000, CUiPeer::EFrom::Start);
    ASSERT_NE(std::string::npos, dropped->strText.find(kDroppedEnd)) << dropped->strText;
    const int nDropped = std::stoi(dropped->strText.substr(std::string(kDropped).size()));
    ExpectThreadsEnded();
    EXPECT_EQ(1u, Peer().LinesWithPrefix(kDropped).size()) << Transcript();

    // What the pipe held still arrives; the threads' own sends at the stop fail.
    const size_t nDescriptions = ReadDescriptions(1000);
    EXPECT_LE(nDescriptions + nDropped, static_cast<size_t>(kPushes));
    EXPECT_GE(nDescriptions + nDropped, static_cast<size_t>(kPushes - kThreadsAtMost))
        << nDescriptions << " descriptions, " << nDropped << " dropped";
}

}  // namespace
