// The GPU-description threads: each sends eCmdGpuInfo for its own push and then for any push in
// the loop's backlog, and frees its own wrapper.
#include <new>

#include "channel/ChannelGate.h"
#include "channel/Diagnostics.h"
#include "channel/Notifications.h"
#include "commands/CommandLoop.h"
#include "commands/GpuInfoSenders.h"
#include "platform/QvUtils.h"

// The wrapper of one GPU-description thread. It keeps the address of the loop's channel, since
// the loop that started it may be gone before the thread first runs: the address is only compared
// with the channel behind the open gate, never followed before the gate is passed.
class CCommandLoop::CGpuInfoThread final : public TThread<CCommandLoop> {
public:
    CGpuInfoThread(CCommandLoop* pLoop, const CWinPipe* pChannel) : TThread(pLoop), m_pChannel(pChannel) {}

    const CWinPipe* const m_pChannel;
};

void CCommandLoop::StartGpuInfoThread()
{
    switch (m_gpuInfoBacklog.Push()) {
    case CGpuInfoBacklog::EPush::eQueued:
        return;
    case CGpuInfoBacklog::EPush::eNoThread:
        Diagnostics::kInitPushLog.Alert("GPU description skipped, all %d GPU-description threads serve another manager\n",
                 static_cast<int>(GpuInfoSenders().Max()));
        return;
    case CGpuInfoBacklog::EPush::eStartThread:
        break;
    }
    auto* pThread = new (std::nothrow) CGpuInfoThread(this, &m_winPipe);
    if (pThread == nullptr) {
        Diagnostics::kManagerLog.Alert("GPU description thread not started: out of memory\n");
    } else if (!pThread->Start(&CCommandLoop::threadGpuInfoProc)) {
        delete pThread;
    } else {
        return;
    }
    LogDroppedGpuInfo(m_gpuInfoBacklog.StartFailed(), "no GPU-description thread could be started");
}

DWORD CCommandLoop::threadGpuInfoProc()
{
    // Only GPU-description wrappers run this procedure.
    auto* pSelf = static_cast<CGpuInfoThread*>(TThread<CCommandLoop>::Current());
    // Teardown waits for this pass; once the gate is closed neither the loop nor its channel is
    // touched. (The loop's owner destroys it only after the gate is empty.)
    if (ChannelGate::CPass pass(pSelf->m_pChannel); CWinPipe* pChannel = pass.Get()) {
        SendGpuInfoAndBacklog(*pChannel);
    } else {
        // The loop may be gone: only the process-wide place is given back.
        GpuInfoSenders().Give();
    }
    delete pSelf;
    return 0;
}

void CCommandLoop::SendGpuInfoAndBacklog(CWinPipe& channel)
{
    int32_t nDropped = 0;
    bool bSent = false;
    do {
        // Fetched one by one: the order of a call's arguments is unspecified, and the UI
        // expects vendor, renderer, version.
        const char* szVendor = qvGetRawVendor();
        const char* szRenderer = qvGetRawRenderer();
        const char* szVersion = qvGetRawVersion();
        GpuInfoMsg msg;
        Notifications::BuildGpuInfo(msg, szVendor, szRenderer, szVersion);
        bSent = Notifications::SendGpuInfo(channel, msg);
        // The thread's place goes back in the same step as the look at the backlog that finds it
        // empty (the remaining steps only leave the gate and free the wrapper).
    } while (m_gpuInfoBacklog.TakeNext(bSent, nDropped));
    LogDroppedGpuInfo(nDropped, "the UI channel is closed");
}

void CCommandLoop::LogDroppedGpuInfo(int32_t nDropped, const char* szWhy)
{
    if (nDropped > 0) {
        Diagnostics::kInitPushLog.Alert("%d GPU descriptions dropped, %s\n", static_cast<int>(nDropped), szWhy);
    }
}

CBoundedCount& GpuInfoSenders()
{
    static CBoundedCount s_senders(kMaxGpuInfoSenders);
    return s_senders;
}
