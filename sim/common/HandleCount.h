// The number of open handles of the calling process, for leak checks: GetProcessHandleCount
// reports 0 under Wine, and asking for the system's handle list while other processes start and
// end brings Wine's server down; so the process's own table is probed, one value at a time.
#pragma once

#include <windows.h>

#include <cstdint>

// Handle values are multiples of 4, and the lowest free one is handed out first, so the open
// handles lie below a high-water mark with only small holes. The probe stops 1,024 values past
// the last open handle it found.
inline long CountOpenHandles()
{
    constexpr uintptr_t kHandleStep = 4;
    constexpr uintptr_t kProbeBeyondLast = 1024 * kHandleStep;
    constexpr uintptr_t kMaxHandleValue = 0x100000;
    long nOpen = 0;
    uintptr_t nLastOpen = 0;
    for (uintptr_t nValue = kHandleStep; nValue < kMaxHandleValue && nValue <= nLastOpen + kProbeBeyondLast;
         nValue += kHandleStep) {
        DWORD dwFlags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(nValue), &dwFlags)) {
            ++nOpen;
            nLastOpen = nValue;
        }
    }
    return nOpen;
}
