#include "plugin/PipeMgr.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "plugin/ExitWatchdog.h"
#include "plugin/ManagerGate.h"
#include "plugin/ProcessEnv.h"
#include "platform/QvUtils.h"

std::atomic<CPipeMgr*> s_pPipeMgr{nullptr};

namespace {

constexpr DWORD kEnvironmentBufferSize = 256;

}  // namespace

CPipeMgr::CPipeMgr(void* pHostBuffer, int32_t nHostBufferSize)
    : m_recvThread(this), m_pHostBuffer(pHostBuffer), m_nHostBufferSize(nHostBufferSize)
{
    ProcessEnv::ApplyGpuPreferenceMarker();
    ProcessEnv::OpenDebugConsole();

    if (s_pPipeMgr.load() != nullptr) {
        // Not refused: the new manager replaces the old one as the singleton.
        ::MessageBoxA(nullptr, "CPipeMgr::CPipeMgr s_pPipeMgr != NULL", "Error", MB_OK);
    }
    s_pPipeMgr.store(this);
    ManagerGate::Open(this);

    ProcessEnv::SetupDpiAwareness();
    ProcessEnv::SetupCrashReporter();
    ProcessEnv::ReadDisplayFrequency();
    StartExitWatchdog();
    // m_csGuestPipes is a member and already initialised.
    ConnectUiPipes();
    ReadThreadPrioritySetting();
    ProcessEnv::ProbeRegistryKeys();
    // Last, so that every member and every g_qvGlobal field written above is in place.
    m_recvThread.Start(&CPipeMgr::threadRecvProc);
}

CPipeMgr::~CPipeMgr()
{
    // No callback or GPU-description thread enters from now on; those inside leave once the
    // stop event below has ended any send they are blocked in.
    ManagerGate::Close(this);
    m_winPipe.Close();
    if (HANDLE hRecvThread = m_recvThread.GetHandle()) {
        // Lasts as long as the UI-loss sequence that the closed channel starts.
        ::WaitForSingleObject(hRecvThread, INFINITE);
    }
    ManagerGate::WaitUntilEmpty(this);
    ProcessEnv::ReleaseDebugConsole();
    // The renderer always goes before the library that made it.
    m_pRenderer.Reset();
    m_pRenderLib.Reset(nullptr);
    // The rest goes with the members, in reverse order: the guest lock and set, the receive
    // thread's handle, and last the channel with its events and send lock.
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
    m_bStopping.store(true);
    m_winPipe.Close();
    return WakeExitWatchdog(kExitCountdownAfterStop);
}

void CPipeMgr::ConnectUiPipes()
{
    char szSuffix[kEnvironmentBufferSize] = {};
    DWORD dwLength = ::GetEnvironmentVariableA("pipeName", szSuffix, kEnvironmentBufferSize);
    if (dwLength >= kEnvironmentBufferSize) {
        // The value did not fit and the buffer stayed empty: connecting with the empty suffix
        // would reach some other UI's pipes.
        std::printf("%s: pipeName is longer than %lu characters\n", "CPipeMgr::CPipeMgr",
                    static_cast<unsigned long>(kEnvironmentBufferSize - 1));
        std::fflush(stdout);
        LogWrite(true, kLogTag, "connect UI-Process WinPipe failed\n");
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
    if (nPriority != 0) {
        g_qvGlobal.nVmThreadPriority = static_cast<int32_t>(nPriority);
        LogWrite(false, kLogTag, "vm-tid level=%d", static_cast<int>(nPriority));
    }
}
