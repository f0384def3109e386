// Whether memory that someone else owns may be written, asked of the system rather than found
// out by a fault.
#pragma once

#include <windows.h>

#include <cstddef>

// True when every byte of [pAddress, pAddress + nSize) lies in committed pages that this process
// may write (copy-on-write included) and none of them is a guard page.
bool IsWritableMemory(const void* pAddress, size_t nSize);
