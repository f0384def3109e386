#include "plugin/ExitWatchdog.h"

#include "common/ScopedHandle.h"
#include "common/ThreadApi.h"

std::atomic<HANDLE> s_hExitEvent{nullptr};
std::atomic<int32_t> s_nExitCountdown{kExitCountdownInitial};

void LowerExitCountdown(std::atomic<int32_t>& nCountdown, int32_t nLimit)
{
    int32_t nCurrent = nCountdown.load();
    // A plain test-then-store could undo a decrement of the watchdog's that came in between.
    while (nCurrent > nLimit && !nCountdown.compare_exchange_weak(nCurrent, nLimit)) {
    }
}

BOOL WakeExitWatchdog(int32_t nLimit)
{
    LowerExitCountdown(s_nExitCountdown, nLimit);
    // Once the watchdog has taken the event the global is null and there is nobody to wake;
    // the event itself is never closed, so a handle read just before that is still good.
    HANDLE hEvent = s_hExitEvent.load();
    return hEvent != nullptr ? ::SetEvent(hEvent) : FALSE;
}

void RunExitCountdown(std::atomic<int32_t>& nCountdown, const ExitWatchdogHooks& hooks)
{
    while (nCountdown.load() > 0) {
        hooks.pfnTick(hooks.pContext);
        nCountdown.fetch_sub(1);
    }
    hooks.pfnTerminate(hooks.pContext);
}

namespace {

void SleepOneTick(void*)
{
    ::Sleep(kExitWatchdogTickMs);
}

void TerminateThisProcess(void*)
{
    ::TerminateProcess(::GetCurrentProcess(), kWatchdogExitCode);
}

}  // namespace

DWORD WINAPI threadExitWatchdogProc(LPVOID pParam)
{
    // The event comes as the argument: a second manager's construction may already have put a
    // newer one into the global.
    HANDLE hEvent = static_cast<HANDLE>(pParam);
    // Without an event nothing could ever wake it; counting down anyway would end a healthy VM.
    if (hEvent == nullptr) {
        return 0;
    }
    ::WaitForSingleObject(hEvent, INFINITE);
    // Taken over and left open for the process's life: see WakeExitWatchdog.
    s_hExitEvent.compare_exchange_strong(hEvent, nullptr);
    const ExitWatchdogHooks hooks = {&SleepOneTick, &TerminateThisProcess, nullptr};
    RunExitCountdown(s_nExitCountdown, hooks);
    return 0;
}

void StartExitWatchdog()
{
    HANDLE hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (hEvent == nullptr) {
        return;
    }
    s_hExitEvent.store(hEvent);
    // Never joined: it ends the process, so its handle goes at once.
    CScopedKernelHandle hThread(g_pfnCreateThread(nullptr, 0, &threadExitWatchdogProc, hEvent, 0, nullptr));
}
