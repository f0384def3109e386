// Allocation probe for the unit tests. The library allocates only through the nothrow operator
// new, which AllocProbe.cpp replaces for the whole test program: a probe makes the n-th
// allocation of one thread fail, and tells whether everything that thread allocated is freed
// again (on whatever thread). Outside a probe it is plain malloc.
#pragma once

#include <windows.h>

class CAllocProbeScope {
public:
    // nFailAt: the 1-based allocation of the calling thread that returns null; 0 for none.
    explicit CAllocProbeScope(int nFailAt = 0);
    ~CAllocProbeScope();
    CAllocProbeScope(const CAllocProbeScope&) = delete;
    CAllocProbeScope& operator=(const CAllocProbeScope&) = delete;

    // Allocations the probed thread asked for so far.
    int Calls() const;
    // Allocations of the probed thread that are not freed yet.
    static int Live();
    // Allocations freed on other threads arrive later; waits up to nMs for all of them.
    static bool WaitAllFreed(DWORD nMs);
};
