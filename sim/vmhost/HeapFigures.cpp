/*
 * Counts the busy blocks and bytes of one process heap after another, each locked only for its own
 * walk, so the totals are no single snapshot across heaps. Text is built and emitted only after
 * the last unlock.
 */
#include "HeapFigures.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "HandleCount.h"
#include "SimQv.h"

namespace {

constexpr DWORD kMaxHeaps = 64;
constexpr size_t kMaxBigBlocks = 32;

}  // namespace

void EmitHeapFigures(size_t nBigMin)
{
    HANDLE aHeaps[kMaxHeaps];
    const DWORD nHeaps = GetProcessHeaps(kMaxHeaps, aHeaps);
    // GetProcessHeaps returns the number needed when the array is too small, so a count above 64
    // means unusable handles.
    if (nHeaps == 0 || nHeaps > kMaxHeaps) {
        SimEmit("error heap: GetProcessHeaps gave %lu heaps", static_cast<unsigned long>(nHeaps));
        return;
    }
    uint64_t nBlocks = 0;
    uint64_t nBytes = 0;
    // Fixed storage: nothing may be allocated while a heap is locked and walked.
    size_t aBig[kMaxBigBlocks];
    size_t nBig = 0;
    bool bMoreBig = false;
    for (DWORD i = 0; i < nHeaps; ++i) {
        if (!HeapLock(aHeaps[i])) {
            continue;
        }
        // A zeroed entry (null lpData) makes HeapWalk start at the heap's first element.
        PROCESS_HEAP_ENTRY entry = {};
        while (HeapWalk(aHeaps[i], &entry)) {
            if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) == 0) {
                continue;
            }
            ++nBlocks;
            nBytes += entry.cbData;
            if (entry.cbData >= nBigMin) {
                if (nBig < kMaxBigBlocks) {
                    aBig[nBig++] = entry.cbData;
                } else {
                    // The kept sizes are the first 32 met, not the largest.
                    bMoreBig = true;
                }
            }
        }
        HeapUnlock(aHeaps[i]);
    }
    const long nHandles = CountOpenHandles();

    // With nBigMin 1000, blocks of 4096, 200 and 1500 bytes give "1500,4096".
    std::sort(aBig, aBig + nBig);
    std::string strBig;
    for (size_t i = 0; i < nBig; ++i) {
        strBig += (i == 0 ? "" : ",") + std::to_string(aBig[i]);
    }
    if (bMoreBig) {
        strBig += ",+";
    }
    SimEmit("vmhost heap blocks=%s bytes=%s handles=%ld big=%s", std::to_string(nBlocks).c_str(),
            std::to_string(nBytes).c_str(), nHandles,
            strBig.empty() ? "-" : strBig.c_str());
}
