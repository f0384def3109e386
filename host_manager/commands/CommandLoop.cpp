// The command loop's construction and its receive thread, the only reader of the UI channel.
// Every frame is handled completely, in the order the UI sent it, before the next one is read.
#include "commands/CommandLoop.h"

#include "channel/Diagnostics.h"
#include "channel/PipeMsg.h"
#include "channel/WinPipe.h"
#include "commands/MessageWords.h"
#include "commands/RenderSession.h"
#include "commands/UiFrameRoute.h"
#include "common/ThreadPriority.h"
#include "guest/GuestBridge.h"
#include "platform/QvUtils.h"

CCommandLoop::CCommandLoop(CWinPipe& winPipe, CGuestBridge& bridge, CRenderSession& renderSession,
                           CGpuDescriptions& gpuDescriptions, void* pHostBuffer, int32_t nHostBufferSize,
                           const CommandLoopHooks& hooks)
    : m_winPipe(winPipe),
      m_bridge(bridge),
      m_renderSession(renderSession),
      m_gpuDescriptions(gpuDescriptions),
      m_pHostBuffer(pHostBuffer),
      m_nHostBufferSize(nHostBufferSize),
      m_hooks(hooks),
      m_recvThread(this)
{
}

void CCommandLoop::WaitReceiveThread() const
{
    if (HANDLE hRecvThread = m_recvThread.GetHandle()) {
        ::WaitForSingleObject(hRecvThread, INFINITE);
    }
}

DWORD CCommandLoop::threadRecvProc()
{
    // "qv_vm_thread_priority", read during construction; every thread that moves traffic
    // takes it when it starts.
    ApplyThreadPriority(g_qvGlobal.nVmThreadPriority);
    CWinPipeBuf buffer(kRecvKeepSize);

    while (m_winPipe.RecvFrame(buffer) == ERecvResult::Frame) {
        uint8_t* pMsg = buffer.GetData();
        uint32_t nLength = buffer.GetLength();
        switch (RouteOfUiFrame(pMsg, nLength)) {
        case EUiFrameRoute::Drop:
            Diagnostics::kRecvLog.Info("message of %u bytes dropped\n", nLength);
            break;
        case EUiFrameRoute::Manager:
            ExecuteManagerMessage(pMsg, nLength);
            break;
        case EUiFrameRoute::Guest:
            m_renderSession.TapUiFrame(ReadWord(pMsg, nLength, 0), ReadWord(pMsg, nLength, 4));
            // A frame that no guest pipe takes is dropped.
            m_bridge.Route(pMsg, nLength);
            break;
        }
    }

    Diagnostics::kLog.Info("WinPipe Recv failed! connect closed.\n");
    RunUiLossSequence();
    buffer.Free();
    return 0;
}
