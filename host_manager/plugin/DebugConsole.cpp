// The debug console that the shared configuration can ask for.
#include "plugin/ProcessEnv.h"

#include <cstdio>

#include "platform/QvUtils.h"

namespace ProcessEnv {

void OpenDebugConsole()
{
    const QvConfig* pConfig = qvGetConfig();
    if (pConfig == nullptr || pConfig->bDebugConsole == 0) {
        return;
    }
    ::FreeConsole();
    ::AllocConsole();
    // The results are not examined: on failure the streams stay wherever they then point.
    (void)std::freopen("CONOUT$", "w+t", stdout);
    (void)std::freopen("CONOUT$", "w+t", stderr);
}

void ReleaseDebugConsole()
{
    ::FreeConsole();
}

}  // namespace ProcessEnv
