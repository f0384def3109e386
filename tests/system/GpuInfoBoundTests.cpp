// A UI that stops reading while it keeps sending eCmdInitPush: each push starts a GPU-description
// thread, and each of those blocks in its send once the UI's pipe is full. Only a few may wait;
// beyond them a push goes without its description and says so, so that the host's threads stay
// bounded. Once the UI reads again, the waiting descriptions arrive and the channel works on.
#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>

#include "ManagerChannel.h"

namespace {

constexpr int kPushes = 300;
// GPU-description threads that may wait at once, and what else may come and go meanwhile (a
// thread of the runtime or of Wine).
constexpr int kWaitingAtMost = 8;
constexpr int kOtherThreads = 4;
constexpr const char* kSkipped = "log 1 host_manager eCmdInitPush: GPU description skipped, ";

class GpuDescriptionBound : public ManagerChannelTest {
protected:
    int Threads()
    {
        const std::string strLine = Control("threads", "vmhost threads ");
        return std::stoi(EventField(strLine, "count").value_or("-1"));
    }
};

TEST_F(GpuDescriptionBound, AUiThatStopsReadingKeepsTheHostsThreadsBounded)
{
    ASSERT_NO_FATAL_FAILURE(StartConnected());
    const std::vector<uint8_t> push = CInitPush().Message();
    ASSERT_TRUE(Push(push));
    Sleep(300);  // the first description's thread ends
    const int nBefore = Threads();
    ASSERT_GT(nBefore, 0);

    // From here on the UI reads nothing.
    for (int i = 0; i < kPushes; ++i) {
        ASSERT_TRUE(Peer().Link().SendMsg(push, 30000)) << i << ": " << Peer().LastError();
    }
    ASSERT_TRUE(Sync());
    Sleep(500);  // the last threads reach their send
    const int nWhileBlocked = Threads();
    EXPECT_LE(nWhileBlocked, nBefore + kWaitingAtMost + kOtherThreads)
        << "threads before the pushes: " << nBefore;
    const size_t nSkipped = Peer().LinesWithPrefix(kSkipped).size();
    // The pipe holds fewer than a hundred descriptions; all other pushes beyond the waiting ones
    // went without.
    EXPECT_GE(nSkipped, static_cast<size_t>(kPushes - 100 - kWaitingAtMost));

    // The UI reads again: every description that was not skipped arrives, each whole.
    size_t nDescriptions = 0;
    while (const std::optional<CUiFrame> frame = Peer().RecvFrame(2000)) {
        ASSERT_EQ(kCmdGpuInfo, frame->Cmd()) << frame->Describe();
        ASSERT_EQ(904u, frame->nLength) << frame->Describe();
        ++nDescriptions;
    }
    EXPECT_EQ(static_cast<size_t>(kPushes), nDescriptions + nSkipped)
        << nDescriptions << " descriptions, " << nSkipped << " skipped";

    // The waiting threads are gone, and a push gets its description again.
    Sleep(300);
    EXPECT_LE(Threads(), nBefore + kOtherThreads);
    const size_t nSkippedBefore = Peer().LinesWithPrefix(kSkipped).size();
    ASSERT_TRUE(Push(push));
    EXPECT_EQ(nSkippedBefore, Peer().LinesWithPrefix(kSkipped).size());
}

}  // namespace
