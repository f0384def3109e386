// CPipeMgr, the one manager object: the host's IFastPipeHandler and the hub whose members the
// subsystems implement (plugin/: construction, teardown; commands/: the receive thread;
// guest/: the guest pipe registry and forwarding).
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "channel/WinPipe.h"
#include "common/CriticalSection.h"
#include "common/TThread.h"
#include "guest/GuestPipeSet.h"
#include "platform/FastPipe.h"
#include "platform/RenderLib.h"

class CGuestPipe;

class CPipeMgr : public IFastPipeHandler {
public:
    CPipeMgr(void* pHostBuffer, int32_t nHostBufferSize);
    // Not virtual: the host reaches it through DeletingDestructor (slot 3).
    ~CPipeMgr();
    CPipeMgr(const CPipeMgr&) = delete;
    CPipeMgr& operator=(const CPipeMgr&) = delete;

    // IFastPipeHandler, in slot order.
    bool __thiscall OnPipeConnected(IFastPipe* pPipe) override;      // guest/
    int __thiscall Stop() override;                                  // plugin/
    void __thiscall WaitPipesClosed() override;                      // guest/
    void* __thiscall DeletingDestructor(unsigned int nFlags) override;  // plugin/

    // Guest bridge (guest/).
    void RemoveGuestPipe(CGuestPipe* pRecord);
    bool RouteToGuestPipe(const void* pMsg, uint32_t nLength);
    void SetShutdownResponse() { m_bShutdownResponse.store(true); }

    // Thread procedures (commands/).
    DWORD threadRecvProc();
    DWORD threadGpuInfoProc();

    CWinPipe& GetWinPipe() { return m_winPipe; }

private:
    friend class CManagerGateAccess;

    // Receive thread (commands/).
    void DispatchManagerCommand(uint8_t* pMsg, uint32_t nLength, uint32_t& hRenderWindow);
    void HandleInitPush(const uint8_t* pMsg, uint32_t nLength, uint32_t& hRenderWindow);
    void RunUiLossSequence();
    void StartGpuInfoThread();

    // Construction steps (plugin/).
    void ConnectUiPipes();
    void ReadThreadPrioritySetting();

    // Members in their fixed order; construction runs in this order, destruction in reverse.
    CWinPipe m_winPipe;                       // the channel to the UI process
    CRenderLibPtr m_pRenderLib;               // receive thread only, until the destructor
    TMsvcSharedRef<Renderer> m_pRenderer;     // receive thread only, until the destructor
    TThread<CPipeMgr> m_recvThread;           // runs threadRecvProc
    // The newest GPU-description wrapper; each such thread frees its own wrapper and clears
    // this only if it still names that wrapper.
    std::atomic<TThread<CPipeMgr>*> m_pGpuInfoThread{nullptr};
    void* const m_pHostBuffer;                // owned by the VM host
    const int32_t m_nHostBufferSize;
    CGuestPipeSet m_guestPipes;               // guarded by m_csGuestPipes
    CCriticalSection m_csGuestPipes;          // guards m_guestPipes; never held with m_csSend
    std::atomic<bool> m_bStopping{false};     // set once by Stop; read by OnPipeConnected
    std::atomic<bool> m_bShutdownResponse{false};  // set by a forwarding thread; read on UI loss

    // Users of the manager gate inside for this manager; guarded by the gate's own lock.
    LONG m_nGateUsers = 0;
};

// The singleton; set during construction and never cleared.
extern std::atomic<CPipeMgr*> s_pPipeMgr;
