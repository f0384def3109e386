#include "plugin/PipeMgr.h"

#include <cstdlib>
#include <new>

#include "channel/Diagnostics.h"
#include "common/ThreadPriority.h"
#include "platform/QvUtils.h"
#include "plugin/ExitWatchdog.h"
#include "plugin/ProcessEnv.h"

std::atomic<CPipeMgr*> s_pPipeMgr{nullptr};

namespace {

constexpr DWORD kEnvironmentBufferSize = 256;

void ForceExitAfterUiLoss()
{
    WakeExitWatchdog(kExitCountdownAfterUiLoss);
}

constexpr CommandLoopHooks kCommandLoopHooks = {&ForceExitAfterUiLoss};

}  // namespace

CPipeMgr::CPipeMgr(void* pHostBuffer, int32_t nHostBufferSize)
    : m_gate(m_winPipe),
      m_uiSender(m_winPipe),
      m_bridge(m_uiSender),
      m_gpuDescriptions(m_gate),
      m_commandLoop(m_winPipe, m_bridge, m_renderSession, m_gpuDescriptions, pHostBuffer, nHostBufferSize,
                    kCommandLoopHooks)
{
    ProcessEnv::ApplyGpuPreferenceMarker();
    ProcessEnv::OpenDebugConsole();

    if (s_pPipeMgr.load() != nullptr) {
        // Not refused: the new manager replaces the old one as the singleton.
        ::MessageBoxA(nullptr, "CPipeMgr::CPipeMgr s_pPipeMgr != NULL", "Error", MB_OK);
    }
    s_pPipeMgr.store(this);
    m_gate.Open();

    ProcessEnv::SetupDpiAwareness();
    ProcessEnv::SetupCrashReporter();
    ProcessEnv::ReadDisplayFrequency();
    StartExitWatchdog();
    ConnectUiPipes();
    ReadThreadPrioritySetting();
    ProcessEnv::ProbeRegistryKeys();
    // Last, so that every member and every g_qvGlobal field written above is in place.
    m_commandLoop.Start();
}

CPipeMgr::~CPipeMgr()
{
    // A host that offers a pipe while it disposes of the manager gets a refusal, and an offer
    // already under way is decided before anything it uses goes.
    m_bridge.RefuseNewPipes();
    m_bridge.WaitOffersDecided();
    // No callback or GPU-description thread enters from now on; those inside (a GPU-description
    // thread counts from before it first runs) leave once the stop event below has ended any
    // send they are blocked in.
    m_gate.Close();
    m_winPipe.Close();
    // Lasts as long as the UI-loss sequence that the closed channel starts.
    m_commandLoop.WaitReceiveThread();
    m_gate.WaitUntilEmpty();
    ProcessEnv::ReleaseDebugConsole();
    // The renderer and its library go once nothing that the receive thread started can use them.
    m_renderSession.Release();
    // The rest goes with the members, in reverse order: the receive thread's handle, the GPU
    // descriptions (no thread of theirs is left once the gate is empty), the render session
    // (released above), the guest lock and set, the bridge's sender, the gate (closed and
    // empty by now), and last the channel with its events and send lock.
}

void* __thiscall CPipeMgr::DeletingDestructor(unsigned int nFlags)
{
    this->~CPipeMgr();
    if ((nFlags & 1) != 0) {
        ::operator delete(this);
    }
    return this;
}

int __thiscall CPipeMgr::Stop()
{
    m_bridge.RefuseNewPipes();
    m_winPipe.Close();
    return WakeExitWatchdog(kExitCountdownAfterStop);
}

void CPipeMgr::ConnectUiPipes()
{
    // Wide, so that a name outside the ANSI code page reaches the pipes as the UI made them
    // rather than with '?' in it.
    wchar_t szSuffix[kEnvironmentBufferSize] = {};
    DWORD dwLength = ::GetEnvironmentVariableW(L"pipeName", szSuffix, kEnvironmentBufferSize);
    if (dwLength >= kEnvironmentBufferSize) {
        // The value did not fit and the buffer stayed empty: connecting with the empty suffix
        // would reach some other UI's pipes.
        Diagnostics::kManagerPrinter.Print("pipeName is longer than %lu characters\n",
                                           static_cast<unsigned long>(kEnvironmentBufferSize - 1));
        Diagnostics::LogUiConnectFailed();
        return;
    }
    m_winPipe.Connect(szSuffix);
}

void CPipeMgr::ReadThreadPrioritySetting()
{
    char szValue[kEnvironmentBufferSize] = {};
    ::GetEnvironmentVariableA("qv_vm_thread_priority", szValue, kEnvironmentBufferSize);
    szValue[kEnvironmentBufferSize - 1] = '\0';
    long nPriority = std::strtol(szValue, nullptr, 10);
    if (nPriority == 0) {
        return;
    }
    // Only a level that SetThreadPriority takes in every priority class: a mode value (65536
    // begins background mode, which also lowers the threads' I/O and memory priority) or a level
    // of the real-time class alone is none, and neither is a value out of range, which strtol
    // saturates.
    if (!IsThreadPriorityLevel(static_cast<int32_t>(nPriority))) {
        Diagnostics::kLog.Alert("vm-tid level \"%s\" is not a thread priority level, ignored\n", szValue);
        return;
    }
    g_qvGlobal.nVmThreadPriority = static_cast<int32_t>(nPriority);
    Diagnostics::kLog.Info("vm-tid level=%d", static_cast<int>(nPriority));
}
