#include "plugin/RenderCallbacks.h"

#include "channel/Notifications.h"
#include "plugin/ManagerGate.h"
#include "plugin/PipeMgr.h"
#include "platform/QvUtils.h"

extern "C" void __cdecl OnRenderValue(uint32_t nValue)
{
    ManagerGate::CPass pass;
    if (CPipeMgr* pMgr = pass.Get()) {
        Notifications::SendRenderValue(pMgr->GetWinPipe(), nValue);
    }
}

extern "C" void __cdecl OnRenderValue64(uint64_t nValue)
{
    ManagerGate::CPass pass;
    if (CPipeMgr* pMgr = pass.Get()) {
        Notifications::SendRenderValue64(pMgr->GetWinPipe(), nValue);
    }
}

extern "C" void __cdecl OnActiveAppWords()
{
    ManagerGate::CPass pass;
    if (CPipeMgr* pMgr = pass.Get()) {
        // Filled outside the library; whoever fills them orders that with this call.
        Notifications::SendActiveAppWords(pMgr->GetWinPipe(), g_qvGlobal.nActiveAppWord1, g_qvGlobal.nActiveAppWord2);
    }
}

extern "C" void __cdecl OnRenderFloats(float fFirst, float fSecond)
{
    ManagerGate::CPass pass;
    if (CPipeMgr* pMgr = pass.Get()) {
        Notifications::SendRenderFloats(pMgr->GetWinPipe(), fFirst, fSecond);
    }
}
