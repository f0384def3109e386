// The bound on GPU-description threads. Each eCmdInitPush starts one, and each blocks in its send
// while the UI does not read, holding a thread and its stack reservation until the UI reads again
// or the channel stops; a UI that has stopped reading could otherwise use up the process's address
// space with them, push by push.
#pragma once

#include <atomic>
#include <cstdint>

// A number of places, taken and given back from any thread.
class CBoundedCount {
public:
    explicit CBoundedCount(int32_t nMax) : m_nMax(nMax) {}
    CBoundedCount(const CBoundedCount&) = delete;
    CBoundedCount& operator=(const CBoundedCount&) = delete;

    // Takes one place; false, taking nothing, when all are taken.
    bool TryTake()
    {
        int32_t nTaken = m_nTaken.load();
        while (nTaken < m_nMax) {
            if (m_nTaken.compare_exchange_weak(nTaken, nTaken + 1)) {
                return true;
            }
        }
        return false;
    }
    void Give() { m_nTaken.fetch_sub(1); }
    int32_t Taken() const { return m_nTaken.load(); }
    int32_t Max() const { return m_nMax; }

private:
    const int32_t m_nMax;
    std::atomic<int32_t> m_nTaken{0};
};

// GPU-description threads that may exist at once, process-wide: enough that a UI that reads as
// usual gets one description for every push, even a quick run of pushes, and few enough that
// their stacks stay a small part of the address space.
constexpr int32_t kMaxGpuInfoSenders = 8;

// The places of the GPU-description threads: taken before such a thread is started, given back
// by the thread as its last act, after it has let go of the manager.
CBoundedCount& GpuInfoSenders();
