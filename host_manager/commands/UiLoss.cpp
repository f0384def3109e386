// The end of the receive thread once the UI is gone: ask the Android guest to shut down, keep
// the thread's windows served for a grace period, then hand the process to the exit watchdog.
#include "commands/CommandLoop.h"

#include "channel/Diagnostics.h"
#include "common/MessagePump.h"
#include "common/ScopedHandle.h"
#include "guest/GuestBridge.h"

namespace {

constexpr DWORD kGracePeriodMs = 7000;
constexpr DWORD kGraceWaitSliceMs = 100;

}  // namespace

void CCommandLoop::RunUiLossSequence()
{
    m_bridge.AndroidShutdown().AskAfterUiLoss();

    const DWORD dwStart = ::GetTickCount();
    // Nobody signals this event; it is only something for the wait to wait on while the
    // thread's queue is served.
    CScopedKernelHandle hNever(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    HANDLE hWait = hNever.Get();
    for (;;) {
        DWORD dwResult = ::MsgWaitForMultipleObjects(1, &hWait, FALSE, kGraceWaitSliceMs, QS_ALLINPUT);
        if (dwResult == WAIT_OBJECT_0 + 1) {
            PumpThreadMessages();
            continue;
        }
        if (dwResult == WAIT_TIMEOUT) {
            if (::GetTickCount() - dwStart > kGracePeriodMs) {
                Diagnostics::kLog.Alert("detect exit timeout!!!, force kill process\n");
                break;
            }
            continue;
        }
        Diagnostics::kLog.Alert("MsgWaitForMultipleObjects failed! dwWaitRes=%d\n", static_cast<int>(dwResult));
        break;
    }

    Diagnostics::kLog.Alert("force process exit!!! pid=%d\n", static_cast<int>(::GetCurrentProcessId()));
    m_hooks.pfnForceExit();
}
