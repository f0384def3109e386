// The test controls of the platform-ABI render library, for the platform-ABI host; szArgs is the
// rest of a "render ..." control line. The controls and events are listed at the top of
// AbiRenderLib.cpp. Returns false (after an "error render: ..." event) for a line it does not
// understand.
#pragma once

extern "C" {
#ifdef ABI_RENDER_EXPORTS
__declspec(dllexport)
#else
__declspec(dllimport)
#endif
bool __cdecl AbiRenderControl(const char* szArgs);
}
