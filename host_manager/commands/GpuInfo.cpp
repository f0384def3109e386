// The GPU-description thread: sends eCmdGpuInfo once, then frees its own wrapper.
#include "channel/Notifications.h"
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
            GpuInfoMsg msg;
            Notifications::BuildGpuInfo(msg, qvGetRawVendor(), qvGetRawRenderer(), qvGetRawVersion());
            Notifications::SendGpuInfo(m_winPipe, msg);
            // A later eCmdInitPush may have put a newer wrapper there; that one is not ours.
            TThread<CPipeMgr>* pExpected = pSelf;
            m_pGpuInfoThread.compare_exchange_strong(pExpected, nullptr);
        }
    }
    delete pSelf;
    return 0;
}
