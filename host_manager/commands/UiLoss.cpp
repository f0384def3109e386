// The end of the receive thread once the UI is gone: ask the Android guest to shut down, keep
// the thread's windows served for a grace period, then hand the process to the exit watchdog.
#include "commands/CommandLoop.h"

#include "channel/PipeMsg.h"
#include "common/MessagePump.h"
#include "common/ScopedHandle.h"
#include "guest/GuestBridge.h"
#include "platform/QvUtils.h"

namespace {

constexpr int kShutdownResponsePasses = 50;
constexpr DWORD kShutdownResponsePauseMs = 100;
constexpr DWORD kGracePeriodMs = 7000;
constexpr DWORD kGraceWaitSliceMs = 100;

}  // namespace

void CCommandLoop::RunUiLossSequence()
{
    if (!m_bridge.HasShutdownResponse()) {
        LogWrite(true, kLogTag, "UI process died!!!\n");
        const AndroidShutdownRequestMsg request = {eChannelAndroid, eCmdAndroidShutdownRequest, 1};
        if (m_bridge.Route(&request, sizeof(request))) {
            for (int i = 0; i < kShutdownResponsePasses && !m_bridge.HasShutdownResponse(); ++i) {
                PumpThreadMessages();
                ::Sleep(kShutdownResponsePauseMs);
            }
        }
        LogWrite(true, kLogTag,
                 m_bridge.HasShutdownResponse() ? "UI-Process Crash, received Android Shutdown Reponse!\n"
                                            : "UI-Process Crash, Not received Android Shutdown Reponse!\n");
    }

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
                LogWrite(true, kLogTag, "detect exit timeout!!!, force kill process\n");
                break;
            }
            continue;
        }
        LogWrite(true, kLogTag, "MsgWaitForMultipleObjects failed! dwWaitRes=%d\n", static_cast<int>(dwResult));
        break;
    }

    LogWrite(true, kLogTag, "force process exit!!! pid=%d\n", static_cast<int>(::GetCurrentProcessId()));
    m_hooks.pfnForceExit();
}
