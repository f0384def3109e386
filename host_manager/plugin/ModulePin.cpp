#include "plugin/ModulePin.h"

#include <windows.h>

#include "channel/Diagnostics.h"

namespace {

// Any address inside this module names it to GetModuleHandleExW.
const char s_cModuleAnchor = 0;

}  // namespace

void PinOwnModule()
{
    // The exit watchdog is never joined and sleeps in this library's code, and a GPU-description
    // or forwarding thread may still be on its way out after the handler is gone; a host that
    // destroys the handler and then calls FreeLibrary would unmap the code under them.
    HMODULE hSelf = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                              reinterpret_cast<LPCWSTR>(&s_cModuleAnchor), &hSelf)) {
        Diagnostics::kLog.Alert("host_manager.dll could not be pinned, error %lu\n",
                                static_cast<unsigned long>(::GetLastError()));
    }
}
