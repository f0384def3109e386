// The GPU-description threads: each sends eCmdGpuInfo for its own push and then for any push in
// the backlog, and frees its own wrapper.
#include "commands/GpuDescriptions.h"

#include <new>

#include "channel/ChannelGate.h"
#include "channel/Diagnostics.h"
#include "channel/Notifications.h"
#include "platform/QvUtils.h"

GpuQuery g_gpuQuery = {&qvGetRawVendor, &qvGetRawRenderer, &qvGetRawVersion};

// The wrapper of one GPU-description thread. It carries a pass of the manager's gate, taken before
// the thread is started and given back when the wrapper is freed, the thread's last step: so
// teardown waits for the thread even before it first runs, the descriptions and the channel live
// as long as the thread may touch them, and no gate built later (at whatever address) is ever
// passed.
class CGpuDescriptions::CSenderThread final : public TThread<CGpuDescriptions> {
public:
    CSenderThread(CGpuDescriptions* pOwner, ChannelGate::CGate& gate) : TThread(pOwner), m_pass(gate) {}

    const ChannelGate::CPass m_pass;
};

void CGpuDescriptions::Push()
{
    switch (m_backlog.Push()) {
    case CGpuInfoBacklog::EPush::eQueued:
        return;
    case CGpuInfoBacklog::EPush::eNoThread:
        Diagnostics::kInitPushLog.Alert(
            "GPU description skipped, all %d GPU-description threads serve another manager\n",
            static_cast<int>(GpuInfoSenders().Max()));
        return;
    case CGpuInfoBacklog::EPush::eStartThread:
        break;
    }
    const char* szWhy = "no GPU-description thread could be started";
    auto* pThread = new (std::nothrow) CSenderThread(this, m_gate);
    if (pThread == nullptr) {
        Diagnostics::kManagerLog.Alert("GPU description thread not started: out of memory\n");
    } else if (pThread->m_pass.Get() == nullptr) {
        // Teardown has closed the gate: nothing more goes to this UI.
        delete pThread;
        szWhy = "the UI channel is closed";
    } else if (!pThread->Start(&CGpuDescriptions::threadGpuInfoProc)) {
        delete pThread;
    } else {
        return;
    }
    LogDropped(m_backlog.EndUnserved(), szWhy);
}

DWORD CGpuDescriptions::threadGpuInfoProc()
{
    // Only the wrappers made by Push run this procedure.
    auto* pSelf = static_cast<CSenderThread*>(TThread<CGpuDescriptions>::Current());
    if (pSelf->m_pass.GateClosed()) {
        // Teardown began before this thread ran and is waiting for it: not even the query.
        LogDropped(m_backlog.EndUnserved(), "the UI channel is closed");
    } else {
        SendGpuInfoAndBacklog(*pSelf->m_pass.Get());
    }
    // Gives the pass back: from here on the manager may be destroyed at any moment.
    delete pSelf;
    return 0;
}

void CGpuDescriptions::SendGpuInfoAndBacklog(CWinPipe& channel)
{
    int32_t nDropped = 0;
    bool bSent = false;
    do {
        // Fetched one by one: the order of a call's arguments is unspecified, and the UI
        // expects vendor, renderer, version.
        const char* szVendor = g_gpuQuery.pfnVendor();
        const char* szRenderer = g_gpuQuery.pfnRenderer();
        const char* szVersion = g_gpuQuery.pfnVersion();
        GpuInfoMsg msg;
        Notifications::BuildGpuInfo(msg, szVendor, szRenderer, szVersion);
        bSent = Notifications::SendGpuInfo(channel, msg);
    } while (m_backlog.TakeNext(bSent, nDropped));
    LogDropped(nDropped, "the UI channel is closed");
}

void CGpuDescriptions::LogDropped(int32_t nDropped, const char* szWhy)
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
