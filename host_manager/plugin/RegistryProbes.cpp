// The registry presence probes: whether the UI application is installed (the keys are in
// ProcessEnvSettings.h).
#include "plugin/ProcessEnv.h"

#include <cstdint>

#include "common/ScopedHandle.h"
#include "platform/QvUtils.h"
#include "plugin/ProcessEnvSettings.h"

namespace ProcessEnv {
namespace {

// Sets the registry probe's byte when the key opens; a key that does not open leaves it as the
// shared record holds it.
void ProbeKey(HKEY hRoot, const wchar_t* szPath, REGSAM access, uint8_t& bFound)
{
    HKEY hKey = nullptr;
    if (::RegOpenKeyExW(hRoot, szPath, 0, access, &hKey) == ERROR_SUCCESS) {
        CScopedRegKey key(hKey);  // closed at once: only the key's presence matters
        bFound = 1;
    }
}

}  // namespace

void ProbeRegistryKeys()
{
    ProbeKey(HKEY_CLASSES_ROOT, kUiProtocolKeyPath, kUiProtocolKeyAccess,
             g_qvGlobal.bClassesRootKeyFound);
    ProbeKey(HKEY_LOCAL_MACHINE, kUiInstallKeyPath, kUiInstallKeyAccess,
             g_qvGlobal.bLocalMachineKeyFound);
}

}  // namespace ProcessEnv
