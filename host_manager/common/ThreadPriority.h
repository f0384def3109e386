// The VM's thread priority for the threads of the library that move traffic.
#pragma once

#include <cstdint>

// Applies nPriority to the calling thread; 0 means "not configured" and leaves it as it is.
void ApplyThreadPriority(int32_t nPriority);
