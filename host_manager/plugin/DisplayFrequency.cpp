// The display's refresh rate, for the shared global record.
#include "plugin/ProcessEnv.h"

#include "platform/QvUtils.h"

namespace ProcessEnv {

void ReadDisplayFrequency()
{
    DEVMODEW mode = {};
    static_assert(sizeof(mode) == 220, "DEVMODEW as the display driver interface defines it");
    mode.dmSize = sizeof(mode);
    if (::EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &mode) &&
        mode.dmDisplayFrequency != 0) {
        g_qvGlobal.nDisplayFrequency = mode.dmDisplayFrequency;
    }
}

}  // namespace ProcessEnv
