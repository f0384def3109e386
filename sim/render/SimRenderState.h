// Inside the simulated render library: the state that the render objects and the test controls
// share.
#pragma once

#include <windows.h>

#include <cstdint>

#include "common/CriticalSection.h"

struct CSimRenderState {
    CCriticalSection csState;  // guards every field below
    uint32_t nLastLibId = 0;       // ids count up from 1, libraries and renderers apart
    uint32_t nLastRendererId = 0;
    bool bFailNextLib = false;       // the next initLibrary returns null
    bool bFailNextRenderer = false;  // the next initRenderer returns an empty reference
    uint32_t nSlowInitMs = 0;        // every initRenderer takes at least this long
    bool bWindowPending = false;     // the next initRenderer creates a window on its thread
    HWND hWindow = nullptr;          // the last window made so; it belongs to that thread
};

CSimRenderState& RenderState();

// Creates the hidden test window on the calling thread and records it; false after an event
// saying why not.
bool CreateTestWindow();
