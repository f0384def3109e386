#include "common/ThreadPriority.h"

#include <windows.h>

bool IsThreadPriorityLevel(int32_t nPriority)
{
    switch (nPriority) {
    case THREAD_PRIORITY_IDLE:
    case THREAD_PRIORITY_LOWEST:
    case THREAD_PRIORITY_BELOW_NORMAL:
    case THREAD_PRIORITY_NORMAL:
    case THREAD_PRIORITY_ABOVE_NORMAL:
    case THREAD_PRIORITY_HIGHEST:
    case THREAD_PRIORITY_TIME_CRITICAL:
        return true;
    default:
        return false;
    }
}

void ApplyThreadPriority(int32_t nPriority)
{
    // The shared record is plain memory that other modules may write too: a value that is not
    // a level (a mode switch such as background mode) is never passed on.
    if (nPriority != 0 && IsThreadPriorityLevel(nPriority)) {
        ::SetThreadPriority(::GetCurrentThread(), nPriority);
    }
}
