// The replacement of the nothrow operator new and its partner operator delete, and the probe.
#include "AllocProbe.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iterator>
#include <new>

namespace {

constexpr int kProbeSlots = 16;

struct AllocProbe {
    std::atomic<DWORD> dwThread{0};  // the probed thread; 0 when no probe is active
    std::atomic<int> nCalls{0};
    std::atomic<int> nFailAt{0};     // 1-based call that returns null; 0 for none
    std::atomic<void*> live[kProbeSlots] = {};
};
AllocProbe g_probe;

void ForgetLive(void* p)
{
    for (auto& slot : g_probe.live) {
        // A failed exchange overwrites pExpected with the slot's value, so it is set anew for each
        // slot.
        void* pExpected = p;
        if (slot.compare_exchange_strong(pExpected, nullptr)) {
            return;
        }
    }
}

}  // namespace

void* operator new(std::size_t nSize, const std::nothrow_t&) noexcept
{
    const bool bProbed = g_probe.dwThread.load() == ::GetCurrentThreadId();
    // Only the probed thread advances the count. With nFailAt 2, the first call counts 1 and
    // succeeds, the second returns null, the third succeeds again; 0 never matches, as counting
    // starts at 1.
    if (bProbed && ++g_probe.nCalls == g_probe.nFailAt.load()) {
        return nullptr;
    }
    // malloc(0) may return null, which callers would take for a failed allocation.
    void* p = std::malloc(nSize == 0 ? 1 : nSize);
    if (bProbed && p != nullptr) {
        for (auto& slot : g_probe.live) {
            void* pExpected = nullptr;
            if (slot.compare_exchange_strong(pExpected, p)) {
                break;
            }
        }
    }
    return p;
}

void operator delete(void* p) noexcept
{
    if (p != nullptr) {
        // Must precede the free: afterwards malloc could reissue this address to the probed
        // thread, and its new entry would be erased.
        ForgetLive(p);
    }
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    ::operator delete(p);
}


CAllocProbeScope::CAllocProbeScope(int nFailAt)
{
    for (auto& slot : g_probe.live) {
        slot.store(nullptr);
    }
    g_probe.nCalls.store(0);
    g_probe.nFailAt.store(nFailAt);
    // Stored last, as this switches the probe on.
    g_probe.dwThread.store(::GetCurrentThreadId());
}

CAllocProbeScope::~CAllocProbeScope()
{
    // The slots stay, so Live() still works after the scope ends.
    g_probe.dwThread.store(0);
}

int CAllocProbeScope::Calls() const
{
    return g_probe.nCalls.load();
}

int CAllocProbeScope::Live()
{
    return static_cast<int>(std::count_if(std::begin(g_probe.live), std::end(g_probe.live),
                                          [](const std::atomic<void*>& s) { return s.load() != nullptr; }));
}

bool CAllocProbeScope::WaitAllFreed(DWORD nMs)
{
    // With nMs 25 this sleeps at most three times; with 0 it only checks.
    for (DWORD nWaited = 0; Live() != 0 && nWaited < nMs; nWaited += 10) {
        ::Sleep(10);
    }
    return Live() == 0;
}
