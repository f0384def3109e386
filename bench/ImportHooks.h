// Counts the calls that one module makes to other modules, by pointing each function entry of
// its import address table at a small thunk that counts and then jumps on to the real function
// with the stack and every register as the caller left them. Under Wine nearly every system call
// is a round trip to the server, so the number of calls per frame is where the time of a frame
// goes; the allocation functions among them give the allocations per frame.
//
// The thunks can also trace: for one thread, the time stamp counter at every call, which shows
// how long each call took (until the thread's next call) during start-up. And they note the time
// of the first call to one chosen import from any thread.
//
// One module at a time; Install and Uninstall only while the module makes no calls that must not
// be missed (a call in flight finishes through whichever pointer it read).
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ImportHooks {

// Builds thunks for every function import of hModule (data imports are left alone) and
// patches its import address table. False when the table cannot be read or patched.
bool Install(HMODULE hModule, std::string& strError);
// Puts the original pointers back; the thunks stay (a call may still be running through one).
void Uninstall();
bool IsInstalled();

// Counts since the last Reset.
void Reset();
struct CCount {
    std::string strName;  // "KERNEL32.dll!WriteFile"
    uint64_t nCalls;
};
std::vector<CCount> Counts();  // only imports that were called, most called first

// Traces every call made on dwThreadId (0: none) into a fixed buffer.
void TraceThread(DWORD dwThreadId);
struct CTraceEntry {
    uint32_t nImport;
    uint64_t nTsc;
};
std::vector<CTraceEntry> Trace();
std::string ImportName(uint32_t nImport);

// Notes the time stamp counter of the first call to szFunction (any module's import of that
// name) from any thread; 0 until then.
bool WatchFirstCall(const char* szFunction);
uint64_t FirstCallTsc();

uint64_t ReadTsc();

}  // namespace ImportHooks
