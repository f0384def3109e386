/*
 * Passes the bridge's sends on to the UI channel, returning results that CGuestBridge ignores.
 */
#include "guest/UiSender.h"

#include "channel/Notifications.h"
#include "channel/WinPipe.h"

bool CWinPipeUiSender::SendGuestPipeConnected(int32_t nPipeId)
{
    return Notifications::SendGuestPipeConnected(m_winPipe, nPipeId);
}

bool CWinPipeUiSender::SendGuestMessage(const void* pMsg, uint32_t nLength)
{
    // The bridge passes the host's own buffer, released soon after this returns.
    return m_winPipe.SendFrame(pMsg, nLength);
}
