// The command loop's construction and its receive thread, the only reader of the UI channel.
// Every frame is handled completely, in the order the UI sent it, before the next one is read.
#include "commands/CommandLoop.h"

#include "channel/PipeMsg.h"
#include "channel/WinPipe.h"
#include "commands/MessageWords.h"
#include "commands/UiFrameRoute.h"
#include "common/ThreadPriority.h"
#include "guest/AndroidShutdown.h"
#include "guest/GuestBridge.h"
#include "platform/QvUtils.h"

namespace {

// Messages of up to this size all land in one array of this size.
constexpr int32_t kRecvKeepSize = 0x90000;

}  // namespace

CCommandLoop::CCommandLoop(CWinPipe& winPipe, ChannelGate::CGate& gate, CGuestBridge& bridge, void* pHostBuffer,
                           int32_t nHostBufferSize, const CommandLoopHooks& hooks)
    : m_winPipe(winPipe),
      m_gate(gate),
      m_bridge(bridge),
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

void CCommandLoop::ReleaseRenderLibrary()
{
    // The renderer always goes before the library that made it.
    m_pRenderer.Reset();
    m_pRenderLib.Reset(nullptr);
}

DWORD CCommandLoop::threadRecvProc()
{
    // "qv_vm_thread_priority", read during construction; every thread that moves traffic
    // takes it when it starts.
    ApplyThreadPriority(g_qvGlobal.nVmThreadPriority);
    CWinPipeBuf buffer(kRecvKeepSize);
    uint32_t hRenderWindow = 0;

    while (m_winPipe.RecvFrame(buffer) == ERecvResult::Frame) {
        uint8_t* pMsg = buffer.GetData();
        uint32_t nLength = buffer.GetLength();
        switch (RouteOfUiFrame(pMsg, nLength)) {
        case EUiFrameRoute::Drop:
            LogWrite(false, kLogTag, "CPipeMgr::threadRecvProc message of %u bytes dropped\n", nLength);
            break;
        case EUiFrameRoute::Manager:
            ExecuteManagerMessage(pMsg, nLength, hRenderWindow);
            break;
        case EUiFrameRoute::Guest:
            CAndroidShutdown::TapUiFrame(ReadWord(pMsg, nLength, 0), ReadWord(pMsg, nLength, 4), m_pRenderer.Get());
            // A frame that no guest pipe takes is dropped.
            m_bridge.Route(pMsg, nLength);
            break;
        }
    }

    LogWrite(false, kLogTag, "WinPipe Recv failed! connect closed.\n");
    RunUiLossSequence();
    buffer.Free();
    return 0;
}
