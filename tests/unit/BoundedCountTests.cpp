// The count that bounds the GPU-description threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "EnumNames.h"
#include "commands/GpuInfoSenders.h"

namespace {

TEST(BoundedCount, TakesUpToItsMaximumAndAPlaceGivenBackCanBeTakenAgain)
{
    CBoundedCount count(3);
    EXPECT_TRUE(count.TryTake());
    EXPECT_TRUE(count.TryTake());
    EXPECT_TRUE(count.TryTake());
    EXPECT_FALSE(count.TryTake());
    EXPECT_EQ(3, count.Taken()) << "a refused take changed the count";
    count.Give();
    EXPECT_TRUE(count.TryTake());
    EXPECT_FALSE(count.TryTake());
}

// Many threads taking at once never get more places than there are.
TEST(BoundedCount, ConcurrentTakesNeverExceedTheMaximum)
{
    CBoundedCount count(kMaxGpuInfoSenders);
    std::atomic<int> nGranted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 1000; ++j) {
                if (count.TryTake()) {
                    ++nGranted;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(kMaxGpuInfoSenders, nGranted.load());
    EXPECT_EQ(kMaxGpuInfoSenders, count.Taken());
}

}  // namespace

namespace {

// Pushes from one thread race with serving threads deciding to end: each push is served exactly
// once, by a new thread or from the backlog, and no push is left in the backlog with nobody to
// serve it. Two places make the race frequent.
TEST(GpuInfoBacklog, EveryPushIsServedOnceWhileThreadsDecideToEnd)
{
    constexpr int kPushes = 20000;
    CBoundedCount places(2);
    CGpuInfoBacklog backlog(places);
    std::atomic<int> nServed{0};
    std::atomic<int> nNoThread{0};
    std::vector<std::thread> servers;
    for (int i = 0; i < kPushes; ++i) {
        switch (backlog.Push()) {
        case CGpuInfoBacklog::EPush::eStartThread:
            servers.emplace_back([&] {
                int32_t nDropped = 0;
                do {
                    ++nServed;
                } while (backlog.TakeNext(true, nDropped));
                EXPECT_EQ(0, nDropped);
            });
            break;
        case CGpuInfoBacklog::EPush::eQueued:
            break;
        case CGpuInfoBacklog::EPush::eNoThread:
            ++nNoThread;
            break;
        }
    }
    for (std::thread& t : servers) {
        t.join();
    }
    EXPECT_EQ(0, nNoThread.load()) << "the places were held by this loop's threads only";
    EXPECT_EQ(kPushes, nServed.load()) << servers.size() << " threads";
    EXPECT_EQ(0, backlog.Backlog());
    EXPECT_EQ(0, places.Taken());
}

// The backlog step by step: a thread serves what was queued before it ends, a thread that has
// ended leaves nothing for a push to wait on, a failed send drops the rest at once, and a thread
// that could not be started gives its pushes up when nobody else would serve them.
TEST(GpuInfoBacklog, StepByStep)
{
    using EPush = CGpuInfoBacklog::EPush;
    CBoundedCount places(1);
    CGpuInfoBacklog backlog(places);
    int32_t nDropped = 0;
    ASSERT_EQ(EPush::eStartThread, backlog.Push());
    ASSERT_EQ(EPush::eQueued, backlog.Push());
    EXPECT_TRUE(backlog.TakeNext(true, nDropped)) << "the queued push";
    EXPECT_FALSE(backlog.TakeNext(true, nDropped));
    EXPECT_EQ(0, places.Taken());
    EXPECT_EQ(EPush::eStartThread, backlog.Push()) << "a push waited for a thread that had ended";

    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(EPush::eQueued, backlog.Push());
    }
    ASSERT_TRUE(backlog.TakeNext(true, nDropped));
    EXPECT_FALSE(backlog.TakeNext(false, nDropped));
    EXPECT_EQ(5, nDropped) << "the description whose send failed, and the four still queued";
    EXPECT_EQ(0, backlog.Backlog());
    EXPECT_EQ(0, places.Taken());

    // With every place held by another loop's thread, a push has nobody to send it.
    CGpuInfoBacklog other(places);
    ASSERT_EQ(EPush::eStartThread, other.Push());
    EXPECT_EQ(EPush::eNoThread, backlog.Push());
    EXPECT_EQ(0, backlog.Backlog());
    EXPECT_EQ(1, other.EndUnserved()) << "the unserved thread's own push";
    EXPECT_EQ(0, places.Taken());

    // Two places: the second thread fails to start while the first serves on, so the queued
    // pushes stay; once the first's start fails too, nobody would serve them. What went unsent
    // is reported once, by the last thread to end.
    CBoundedCount two(2);
    CGpuInfoBacklog pair(two);
    ASSERT_EQ(EPush::eStartThread, pair.Push());
    ASSERT_EQ(EPush::eStartThread, pair.Push());
    ASSERT_EQ(EPush::eQueued, pair.Push());
    EXPECT_EQ(0, pair.EndUnserved());
    EXPECT_EQ(3, pair.EndUnserved());
    EXPECT_EQ(0, two.Taken());

    // A failed send of one thread is reported by the last of its loop's threads.
    ASSERT_EQ(EPush::eStartThread, pair.Push());
    ASSERT_EQ(EPush::eStartThread, pair.Push());
    nDropped = -1;
    EXPECT_FALSE(pair.TakeNext(false, nDropped));
    EXPECT_EQ(0, nDropped);
    EXPECT_FALSE(pair.TakeNext(true, nDropped));
    EXPECT_EQ(1, nDropped);
    EXPECT_EQ(0, two.Taken());
}

}  // namespace
