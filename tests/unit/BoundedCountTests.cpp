// The count that bounds the GPU-description threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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
