// The VM's thread priority for the threads of the library that move traffic.
#pragma once

#include <cstdint>

// Whether nPriority is one of the levels that SetThreadPriority takes for a thread of a process
// in any priority class: idle (-15), lowest (-2) to highest (2), and time-critical (15). The
// levels -7 to -3 and 3 to 6 exist only in the real-time class, where the VM host does not run
// (the call refuses them elsewhere, and the class can change after start-up); the mode values
// (background begin and end, 0x10000 and 0x20000) are not levels at all.
bool IsThreadPriorityLevel(int32_t nPriority);

// Applies nPriority to the calling thread; 0 means "not configured" and leaves it as it is, and
// so does a value that is not a level.
void ApplyThreadPriority(int32_t nPriority);
