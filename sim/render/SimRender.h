// The simulated render library's test controls; szArgs is the rest of a "render ..." control
// line of the VM host. Returns false (after emitting an "error ..." event) for a line it does not
// understand. The events are listed at the top of SimRenderLib.cpp, the controls at the top of
// SimRenderControl.cpp.
#pragma once

#ifndef SIMRENDER_API
#define SIMRENDER_API __declspec(dllimport)
#endif

extern "C" {
SIMRENDER_API bool __cdecl SimRenderControl(const char* szArgs);
}
