// CPipeMgr, the one manager object: what the VM host sees. It holds the UI channel, the gate that
// code outside its threads passes to reach the channel, the guest bridge that forwards into it,
// the render session and the command loop that reads the channel, in that order; the handler's
// slots delegate to them.
#pragma once

#include <atomic>
#include <cstdint>

#include "channel/ChannelGate.h"
#include "channel/WinPipe.h"
#include "commands/CommandLoop.h"
#include "commands/GpuDescriptions.h"
#include "commands/RenderSession.h"
#include "guest/GuestBridge.h"
#include "platform/FastPipe.h"

class CPipeMgr : public IFastPipeHandler {
public:
    CPipeMgr(void* pHostBuffer, int32_t nHostBufferSize);
    // Not virtual: the host reaches it through DeletingDestructor (slot 3).
    ~CPipeMgr();
    CPipeMgr(const CPipeMgr&) = delete;
    CPipeMgr& operator=(const CPipeMgr&) = delete;

    // IFastPipeHandler, in slot order.
    bool __thiscall OnPipeConnected(IFastPipe* pPipe) override { return m_bridge.Accept(pPipe); }
    int __thiscall Stop() override;
    void __thiscall WaitPipesClosed() override { m_bridge.WaitPipesClosed(); }
    void* __thiscall DeletingDestructor(unsigned int nFlags) override;

    CWinPipe& GetWinPipe() { return m_winPipe; }
    CGpuDescriptions& GetGpuDescriptions() { return m_gpuDescriptions; }

private:
    // Construction steps.
    void ConnectUiPipes();
    void ReadThreadPrioritySetting();

    // Construction runs in this order, destruction in reverse.
    CWinPipe m_winPipe;          // the channel to the UI process
    ChannelGate::CGate m_gate;   // what the callbacks and GPU-description threads pass to m_winPipe
    CWinPipeUiSender m_uiSender; // m_winPipe as the bridge's UI side
    CGuestBridge m_bridge;       // the guest pipes; forwards into m_winPipe
    CRenderSession m_renderSession;  // the render library and renderer; the receive thread's
    CGpuDescriptions m_gpuDescriptions;  // what eCmdInitPush owes the UI; its threads pass m_gate
    CCommandLoop m_commandLoop;  // the receive thread: reads m_winPipe, routes into m_bridge
};

// The singleton; set during construction and never cleared.
extern std::atomic<CPipeMgr*> s_pPipeMgr;
