// The exit watchdog: once woken, it counts s_nExitCountdown down in ticks of 100 ms and then
// terminates the process with exit code 1. Two paths wake it, Stop and the forced exit after
// the UI is lost; each lowers the countdown to its own limit first. Nothing ever raises it.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

// Created during construction. The watchdog takes it out of the global when it wakes and leaves
// it open, so a late SetEvent can never hit a closed or reused handle.
extern std::atomic<HANDLE> s_hExitEvent;
// Ticks of 100 ms still to wait once woken; starts at 100.
extern std::atomic<int32_t> s_nExitCountdown;

// Who counts the countdown down. Exactly one thread ever does: the watchdog once it is woken,
// or, where no watchdog could be started, the first thread that would have woken it.
enum class EExitWatchdog : int32_t {
    Absent,    // not started, or it could not be
    Waiting,   // started, waiting on s_hExitEvent
    Counting,  // a thread counts down and then ends the process
};
extern std::atomic<EExitWatchdog> s_eExitWatchdog;

constexpr int32_t kExitCountdownInitial = 100;
constexpr int32_t kExitCountdownAfterStop = 50;
constexpr int32_t kExitCountdownAfterUiLoss = 30;
constexpr DWORD kExitWatchdogTickMs = 100;
constexpr UINT kWatchdogExitCode = 1;

// Lowers the countdown to nLimit if it is above; a compare-and-exchange loop, so that no
// interleaving with the watchdog's decrement ever raises it.
void LowerExitCountdown(std::atomic<int32_t>& nCountdown, int32_t nLimit);

// Lowers the countdown to nLimit, then signals s_hExitEvent; returns SetEvent's result (false
// once the watchdog is already counting). With no watchdog the calling thread counts down
// itself and ends the process as the watchdog would have: it does not return.
BOOL WakeExitWatchdog(int32_t nLimit);

// Creates s_hExitEvent and the watchdog thread, whose handle is closed at once; logs when it
// cannot, and the watchdog stays Absent.
void StartExitWatchdog();

// The counting, with its sleep and termination injectable for tests: while the countdown is
// above 0, one tick, then one decrement; then terminate.
struct ExitWatchdogHooks {
    void (*pfnTick)(void* pContext);
    void (*pfnTerminate)(void* pContext);
    void* pContext;
};
void RunExitCountdown(std::atomic<int32_t>& nCountdown, const ExitWatchdogHooks& hooks);

DWORD WINAPI threadExitWatchdogProc(LPVOID pParam);
