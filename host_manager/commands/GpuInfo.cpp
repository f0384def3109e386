// The GPU-description thread: sends eCmdGpuInfo once, then frees its own wrapper.
#include <new>

#include "channel/ChannelGate.h"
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
    if (!GpuInfoSenders().TryTake()) {
        LogWrite(true, kLogTag, "eCmdInitPush: GPU description skipped, %d still wait for the UI to read\n",
                 static_cast<int>(GpuInfoSenders().Max()));
        return;
    }
    auto* pThread = new (std::nothrow) CGpuInfoThread(this, &m_winPipe);
    if (pThread == nullptr) {
        GpuInfoSenders().Give();
        LogWrite(true, kLogTag, "CPipeMgr GPU description thread not started: out of memory\n");
        return;
    }
    if (!pThread->Start(&CCommandLoop::threadGpuInfoProc)) {
        delete pThread;
        GpuInfoSenders().Give();
    }
}

DWORD CCommandLoop::threadGpuInfoProc()
{
    // Only GPU-description wrappers run this procedure.
    auto* pSelf = static_cast<CGpuInfoThread*>(TThread<CCommandLoop>::Current());
    // Teardown waits for this pass; once the gate is closed neither the loop nor its channel is
    // touched.
    if (ChannelGate::CPass pass(pSelf->m_pChannel); CWinPipe* pChannel = pass.Get()) {
        // Fetched one by one: the order of a call's arguments is unspecified, and the UI
        // expects vendor, renderer, version.
        const char* szVendor = qvGetRawVendor();
        const char* szRenderer = qvGetRawRenderer();
        const char* szVersion = qvGetRawVersion();
        GpuInfoMsg msg;
        Notifications::BuildGpuInfo(msg, szVendor, szRenderer, szVersion);
        Notifications::SendGpuInfo(*pChannel, msg);
    }
    delete pSelf;
    GpuInfoSenders().Give();
    return 0;
}

CBoundedCount& GpuInfoSenders()
{
    static CBoundedCount s_senders(kMaxGpuInfoSenders);
    return s_senders;
}
