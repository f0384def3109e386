// The host process's own view of its memory and handles, for leak checks: every busy block of
// every heap of the process, found by HeapWalk, and the process's handle count.
#pragma once

#include <cstddef>

// Emits "vmhost heap blocks=<n> bytes=<n> handles=<n> big=<sizes>": the busy blocks and their
// bytes over all heaps, the open handles of the process (probed in its own handle table, as
// GetProcessHandleCount reports 0 under Wine), and the sizes of the busy blocks of at least
// nBigMin bytes in ascending order, comma-separated ("-" for none; at most 32, then "+").
void EmitHeapFigures(size_t nBigMin);
