/*
 * Sets the calling thread's priority; a refusal by the system is ignored.
 */
#include "common/ThreadPriority.h"

#include <windows.h>

void ApplyThreadPriority(int32_t nPriority)
{
    if (nPriority != 0) {
        ::SetThreadPriority(::GetCurrentThread(), nPriority);
    }
}
