// CCommandLoop: the receive thread, the only reader of the UI channel. It receives each frame,
// decodes the UI's commands on channel 10000 and dispatches them: the render library's to the
// render session (eCmdInitPush, after which it asks the GPU descriptions for one, and the renderer
// commands), the rest to their effects here; it routes every other frame to the guest bridge, and
// once the UI is gone runs the UI-loss sequence that ends in the exit watchdog.
#pragma once

#include <windows.h>

#include <cstdint>

#include "common/TThread.h"

class CGpuDescriptions;
class CGuestBridge;
class CRenderSession;
class CWinPipe;
struct ManagerCommand;

// What the command loop takes from the plug-in above it.
struct CommandLoopHooks {
    // The last step of the UI-loss sequence: hands the process to the exit watchdog.
    void (*pfnForceExit)();
};

class CCommandLoop {
public:
    // pHostBuffer and nHostBufferSize: the VM host's buffer that command 3 fills.
    CCommandLoop(CWinPipe& winPipe, CGuestBridge& bridge, CRenderSession& renderSession,
                 CGpuDescriptions& gpuDescriptions, void* pHostBuffer, int32_t nHostBufferSize,
                 const CommandLoopHooks& hooks);
    CCommandLoop(const CCommandLoop&) = delete;
    CCommandLoop& operator=(const CCommandLoop&) = delete;

    // Starts the receive thread.
    void Start() { m_recvThread.Start(&CCommandLoop::threadRecvProc); }
    // Returns once the receive thread, if one was started, has ended: after the UI-loss sequence
    // that a closed channel starts.
    void WaitReceiveThread() const;

private:
    DWORD threadRecvProc();

    // A message of channel 10000: decoded, then dispatched or refused with a log line.
    void ExecuteManagerMessage(const uint8_t* pMsg, uint32_t nLength);
    void DispatchManagerCommand(const ManagerCommand& command);
    void RunUiLossSequence();

    CWinPipe& m_winPipe;
    CGuestBridge& m_bridge;
    CRenderSession& m_renderSession;      // receive thread only
    CGpuDescriptions& m_gpuDescriptions;  // pushed to by the receive thread
    void* const m_pHostBuffer;            // owned by the VM host
    const int32_t m_nHostBufferSize;
    const CommandLoopHooks m_hooks;
    TThread<CCommandLoop> m_recvThread;  // runs threadRecvProc
};
