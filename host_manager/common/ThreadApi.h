// The one way the library creates threads. Tests replace the function to show what happens
// when a thread cannot be created, which cannot be caused from outside.
#pragma once

#include <windows.h>

using PFN_CREATE_THREAD = HANDLE(WINAPI*)(
    LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD);

extern PFN_CREATE_THREAD g_pfnCreateThread;
