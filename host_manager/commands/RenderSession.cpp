// The renderer's side of the render session: the commands that reach it and its release. The
// start of the render library is eCmdInitPush's, in InitPush.cpp.
#include "commands/RenderSession.h"

#include "channel/Diagnostics.h"
#include "commands/ManagerCommand.h"
#include "commands/ManagerEffects.h"
#include "guest/AndroidShutdown.h"

void CRenderSession::ApplyRendererCommand(const ManagerCommand& command)
{
    const uint32_t nCmd = command.nCmd;
    const uint32_t* w = command.words;
    if (!m_pRenderer) {
        Diagnostics::kRecvLog.Info("cmd %d ignored: no renderer\n", static_cast<int>(nCmd));
    } else if (nCmd == eCmdRenderWindow) {
        // w8 .. w24 of the message; the renderer takes w16 and w20 twice.
        m_pRenderer->setRenderWindow(m_hRenderWindow, w[0], w[1], w[2], w[3], w[2], w[3], 1.0f,
            RenderWindowScale(w[4]), 0);
    } else if (nCmd == eCmdRenderSixWords) {
        m_pRenderer->applySixWords(w[0], w[1], w[2], w[3], w[4], w[5]);
    } else {
        m_pRenderer->applyTwoWords(w[0], w[1]);
    }
}

void CRenderSession::TapUiFrame(uint32_t nChannel, uint32_t nCmd)
{
    if (m_pRenderer && CAndroidShutdown::IsShutdownRequest(nChannel, nCmd)) {
        m_pRenderer->onShutdownRequest(0);
    }
}

void CRenderSession::Release()
{
    m_pRenderer.Reset();
    m_pRenderLib.Reset(nullptr);
}
