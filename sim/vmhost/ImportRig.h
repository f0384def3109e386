// A test rig of the simulated VM host: it points some of the loaded library's imports at
// stand-ins that reach a named hold (SimHoldPoint) and then make the real call, so that a test
// can stop one of the library's threads at its start or inside its channel's system calls while
// it makes the host's other calls. A host process may do this to a module it loads; the library
// carries no switch for it.
//
// Hold points:
//   thread:create        inside the library's CreateThread, on the creating thread, before the
//                        thread exists
//   thread:run           on the new thread, before the library's thread procedure runs
//   import:ReadFile  import:WriteFile  import:GetOverlappedResult
//                        on the calling thread, before the system call
// Every other import is left as it is.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace ImportRig {

// Patches the import address table of hModule; false with the reason when it cannot. Before the
// module makes any of these calls (before OnLoad), and once per module.
bool Install(HMODULE hModule, std::string& strError);

// The library's threads created so far, and those that have reached their start (thread:run,
// held or not): a test arms thread:run only once the two agree, or it could catch a thread that
// an earlier step started.
uint32_t ThreadsCreated();
uint32_t ThreadsStarted();

}  // namespace ImportRig
