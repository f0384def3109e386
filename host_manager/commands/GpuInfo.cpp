// The GPU-description thread: sends eCmdGpuInfo once, then frees its own wrapper.
#include "channel/Notifications.h"
#include "commands/GpuInfoSenders.h"
#include "plugin/ManagerGate.h"
#include "plugin/PipeMgr.h"
#include "platform/QvUtils.h"

DWORD CPipeMgr::threadGpuInfoProc()
{
    TThread<CPipeMgr>* pSelf = TThread<CPipeMgr>::Current();
    {
        // Teardown waits for this pass; once the gate is closed the manager is not touched.
        ManagerGate::CPass pass(this);
        if (pass.Get() != nullptr) {
            // Fetched one by one: the order of a call's arguments is unspecified, and the UI
            // expects vendor, renderer, version.
            const char* szVendor = qvGetRawVendor();
            const char* szRenderer = qvGetRawRenderer();
            const char* szVersion = qvGetRawVersion();
            GpuInfoMsg msg;
            Notifications::BuildGpuInfo(msg, szVendor, szRenderer, szVersion);
            Notifications::SendGpuInfo(m_winPipe, msg);
            // A later eCmdInitPush may have put a newer wrapper there; that one is not ours.
            TThread<CPipeMgr>* pExpected = pSelf;
            m_pGpuInfoThread.compare_exchange_strong(pExpected, nullptr);
        }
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
