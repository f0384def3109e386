// CCommandLoop: the receive thread, the only reader of the UI channel. It executes the UI's
// commands on channel 10000 (among them eCmdInitPush, which starts the render library and the
// GPU description), hands every other frame to the guest bridge, and once the UI is gone runs the
// UI-loss sequence that ends in the exit watchdog.
#pragma once

#include <windows.h>

#include <cstdint>

#include "commands/GpuInfoSenders.h"
#include "common/TThread.h"
#include "platform/QvUtils.h"
#include "platform/RenderLib.h"

class CGuestBridge;
class CWinPipe;
namespace ChannelGate {
class CGate;
}
struct ManagerCommand;

// What the command loop takes from the plug-in above it, as free functions.
struct CommandLoopHooks {
    // Published in QvConfig by eCmdInitPush, for the render library to call.
    PFN_RENDER_VALUE pfnRenderValue;
    PFN_RENDER_VALUE64 pfnRenderValue64;
    PFN_ACTIVE_APP_WORDS pfnActiveAppWords;
    PFN_RENDER_FLOATS pfnRenderFloats;
    // The last step of the UI-loss sequence: hands the process to the exit watchdog.
    void (*pfnForceExit)();
};

class CCommandLoop {
public:
    // gate: what the GPU-description threads pass to reach winPipe. pHostBuffer and
    // nHostBufferSize: the VM host's buffer that command 3 fills.
    CCommandLoop(CWinPipe& winPipe, ChannelGate::CGate& gate, CGuestBridge& bridge, void* pHostBuffer,
                 int32_t nHostBufferSize, const CommandLoopHooks& hooks);
    CCommandLoop(const CCommandLoop&) = delete;
    CCommandLoop& operator=(const CCommandLoop&) = delete;

    // Starts the receive thread.
    void Start() { m_recvThread.Start(&CCommandLoop::threadRecvProc); }
    // Returns once the receive thread, if one was started, has ended: after the UI-loss sequence
    // that a closed channel starts.
    void WaitReceiveThread() const;
    // The renderer, then the render library that made it; once the receive thread has ended.
    void ReleaseRenderLibrary();

    // Asks for one GPU description, as eCmdInitPush does last: starts a GPU-description thread,
    // or, when all of them are busy, adds the push to the backlog that they serve before they
    // end. Each thread sends eCmdGpuInfo once for its push and once for each push it takes from
    // the backlog, then frees its own wrapper.
    void StartGpuInfoThread();

    // Thread procedures.
    DWORD threadRecvProc();
    DWORD threadGpuInfoProc();

private:
    class CGpuInfoThread;

    // A message of channel 10000: decoded, then executed or refused with a log line.
    void ExecuteManagerMessage(const uint8_t* pMsg, uint32_t nLength, uint32_t& hRenderWindow);
    void DispatchManagerCommand(const ManagerCommand& command, uint32_t& hRenderWindow);
    void HandleInitPush(const ManagerCommand& command, uint32_t& hRenderWindow);
    void RunUiLossSequence();
    // The GPU-description thread's work inside the gate: its own description, then the backlog's.
    void SendGpuInfoAndBacklog(CWinPipe& channel);
    static void LogDroppedGpuInfo(int32_t nDropped, const char* szWhy);

    CWinPipe& m_winPipe;
    ChannelGate::CGate& m_gate;  // m_winPipe's; its owner empties it before destroying this loop
    CGuestBridge& m_bridge;
    void* const m_pHostBuffer;  // owned by the VM host
    const int32_t m_nHostBufferSize;
    const CommandLoopHooks m_hooks;
    CRenderLibPtr m_pRenderLib;            // receive thread only, until ReleaseRenderLibrary
    TMsvcSharedRef<Renderer> m_pRenderer;  // receive thread only, until ReleaseRenderLibrary
    TThread<CCommandLoop> m_recvThread;    // runs threadRecvProc
    CGpuInfoBacklog m_gpuInfoBacklog{GpuInfoSenders()};  // the receive thread pushes, the GPU-description threads serve
};
