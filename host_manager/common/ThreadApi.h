// The one way the library creates threads. Tests replace the function to show what happens
// when a thread cannot be created, which cannot be caused from outside.
#pragma once

#include <windows.h>

using PFN_CREATE_THREAD = HANDLE(WINAPI*)(
    LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD);

extern PFN_CREATE_THREAD g_pfnCreateThread;

// The stack reservation of a thread that runs only the library's own code and the VM host's pipe
// calls (the guest forwarding threads): the deepest use measured on such a thread is about
// 5.3 KiB (the unit tests measure it on every run), so 64 KiB leaves a wide margin and keeps
// the address space for many of them.
constexpr SIZE_T kSmallStackReserve = 64 * 1024;
