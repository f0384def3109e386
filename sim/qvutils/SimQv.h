// What the simulated qvutils.dll offers the other simulated peers, beside the functions the
// library imports: the event channel every peer reports on, and its own test controls.
// The escaping of events is described in SimEvents.cpp; the events and controls of this library
// are listed at the top of SimQv.cpp.
#pragma once

#include <windows.h>

#ifndef SIMQV_API
#define SIMQV_API __declspec(dllimport)
#endif

extern "C" {
// The handle that events go to: the VM host saves its standard output before it loads the
// library (which may reopen stdout onto a console) and passes it here. Until then events go
// nowhere.
SIMQV_API void __cdecl SimSetEventSink(HANDLE hSink);
// Writes one event line: the formatted text, control characters escaped, then "\n". Each line is
// written whole and unbuffered, under a lock, so lines from several threads never mix and
// TerminateProcess loses nothing already emitted.
SIMQV_API void __cdecl SimEmit(const char* szFormat, ...);
// Test controls of the shared utilities library; szArgs is the rest of a "qv ..." control line.
// Returns false (after emitting an "error ..." event) for a line it does not understand.
SIMQV_API bool __cdecl SimQvControl(const char* szArgs);
// The named holds that every peer offers (SimHolds.cpp): a thread that reaches an armed point
// waits there until the test releases it, at most for the hold's limit.
SIMQV_API void __cdecl SimHoldPoint(const char* szPoint);
// Their controls; szArgs is the rest of a "hold ..." control line.
SIMQV_API bool __cdecl SimHoldControl(const char* szArgs);
}
