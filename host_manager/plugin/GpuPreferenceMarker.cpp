// The GPU-preference marker: a file that asks the hybrid-graphics drivers to leave the choice of
// GPU to the system.
#include "plugin/ProcessEnv.h"

#include <shlobj.h>

#include <cstdint>
#include <cwchar>
#include <initializer_list>
#include <io.h>

#include "channel/Diagnostics.h"
#include "common/WritableMemory.h"

namespace ProcessEnv {

void ApplyGpuPreferenceMarker()
{
    // An unresolved folder leaves this empty, and the marker is then looked for at the root of
    // the current drive.
    wchar_t szAppData[kPathChars] = {};
    ::SHGetSpecialFolderPathW(nullptr, szAppData, CSIDL_APPDATA, FALSE);

    wchar_t szMarker[kPathChars + 64];
    if (!ConcatPath(szMarker, sizeof(szMarker) / sizeof(szMarker[0]), szAppData,
                    std::wcslen(szAppData), L"\\quovira\\disable_auto_select_gpu")) {
        return;
    }
    // Mode 0 tests existence only, so a directory of that name counts as well.
    if (::_waccess(szMarker, 0) != 0) {
        return;
    }

    // The hybrid-graphics drivers read these exported variables of the executable; 0 leaves
    // the choice of GPU to the system instead of forcing the high-performance one.
    HMODULE hExe = ::GetModuleHandleW(nullptr);
    for (const char* szName : {"NvOptimusEnablement", "AmdPowerXpressRequestHighPerformance"}) {
        FARPROC pVariable = ::GetProcAddress(hExe, szName);
        if (pVariable == nullptr) {
            continue;
        }
        auto* pValue = reinterpret_cast<volatile uint32_t*>(reinterpret_cast<uintptr_t>(pVariable));
        // An executable that declares the variable const has it in a read-only section, where
        // the store would fault.
        if (!IsWritableMemory(const_cast<const uint32_t*>(pValue), sizeof(*pValue))) {
            Diagnostics::kLog.Alert("%s is read-only, left as it is\n", szName);
            continue;
        }
        *pValue = 0;
    }
}

}  // namespace ProcessEnv
