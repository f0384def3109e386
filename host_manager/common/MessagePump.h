// Dispatches every message waiting in the calling thread's queue. The receive thread calls it
// while it waits, so windows that the render library created on that thread keep being served.
#pragma once

#include <windows.h>

inline void PumpThreadMessages()
{
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
}
