#include "plugin/ExitWatchdog.h"

#include "channel/Diagnostics.h"
#include "common/ScopedHandle.h"
#include "common/ThreadApi.h"

std::atomic<HANDLE> s_hExitEvent{nullptr};
std::atomic<int32_t> s_nExitCountdown{kExitCountdownInitial};
std::atomic<EExitWatchdog> s_eExitWatchdog{EExitWatchdog::Absent};

namespace {

void SleepOneTick(void*)
{
    ::Sleep(kExitWatchdogTickMs);
}

void TerminateThisProcess(void*)
{
    ::TerminateProcess(::GetCurrentProcess(), kWatchdogExitCode);
}

constexpr ExitWatchdogHooks kSystemHooks = {&SleepOneTick, &TerminateThisProcess, nullptr};

}  // namespace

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
    EExitWatchdog eAbsent = EExitWatchdog::Absent;
    if (s_eExitWatchdog.compare_exchange_strong(eAbsent, EExitWatchdog::Counting)) {
        // Nobody would end the process: this thread keeps the watchdog's promise itself.
        Diagnostics::kLog.Alert("no exit watchdog: this thread ends the process after %d ticks\n",
                                static_cast<int>(s_nExitCountdown.load()));
        RunExitCountdown(s_nExitCountdown, kSystemHooks);
        return FALSE;
    }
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
    // From here on a wake only lowers the countdown.
    s_eExitWatchdog.store(EExitWatchdog::Counting);
    // Taken over and left open for the process's life: see WakeExitWatchdog.
    s_hExitEvent.compare_exchange_strong(hEvent, nullptr);
    RunExitCountdown(s_nExitCountdown, kSystemHooks);
    return 0;
}

void StartExitWatchdog()
{
    CScopedKernelHandle hEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!hEvent.IsValid()) {
        Diagnostics::kLog.Alert("exit watchdog not started: CreateEvent failed: %lu\n",
                                static_cast<unsigned long>(::GetLastError()));
        return;
    }
    // Never joined: it ends the process, so its handle goes at once.
    CScopedKernelHandle hThread(g_pfnCreateThread(nullptr, 0, &threadExitWatchdogProc, hEvent.Get(), 0, nullptr));
    if (!hThread.IsValid()) {
        // The global keeps whatever a first manager's watchdog waits on.
        Diagnostics::kLog.Alert("exit watchdog not started: CreateThread failed: %lu\n",
                                static_cast<unsigned long>(::GetLastError()));
        return;
    }
    // The watchdog owns the event from here on and never closes it.
    s_hExitEvent.store(hEvent.Take());
    EExitWatchdog eAbsent = EExitWatchdog::Absent;
    s_eExitWatchdog.compare_exchange_strong(eAbsent, EExitWatchdog::Waiting);
}
