// The two registry keys whose presence the manager reports in the shared global record at
// start-up. Only their presence is tested: no value is read and nothing is written. Other modules
// of the VM host read the two bytes to learn whether the UI application is installed on this
// machine. Changing a path here changes what those bytes mean; the README lists both.
#pragma once

#include <windows.h>

namespace ProcessEnv {

// The UI application's URL protocol, registered by its installer. Read in the 32-bit view of
// HKEY_CLASSES_ROOT; its presence sets g_qvGlobal.bClassesRootKeyFound.
constexpr const wchar_t* kUiProtocolKeyPath = L"quovira";
constexpr REGSAM kUiProtocolKeyAccess = KEY_QUERY_VALUE | KEY_WOW64_32KEY;  // 0x0201

// The UI application's install key. Read in the 64-bit view of HKEY_LOCAL_MACHINE, where a
// 64-bit installer writes it; its presence sets g_qvGlobal.bLocalMachineKeyFound.
constexpr const wchar_t* kUiInstallKeyPath = L"SOFTWARE\\Quovira\\Player";
constexpr REGSAM kUiInstallKeyAccess = KEY_QUERY_VALUE | KEY_WOW64_64KEY;  // 0x0101

static_assert(kUiProtocolKeyAccess == 0x0201, "32-bit view, query only");
static_assert(kUiInstallKeyAccess == 0x0101, "64-bit view, query only");

}  // namespace ProcessEnv
