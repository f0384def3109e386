#include "guest/GuestBridge.h"

#include <windows.h>

#include <cstring>

#include "channel/Diagnostics.h"
#include "channel/PipeMsg.h"
#include "guest/GuestPipe.h"

namespace {

// Ids up to this one are not guest pipes and are refused.
constexpr int32_t kHighestRefusedId = 10;
constexpr DWORD kWaitPollMs = 10;

}  // namespace

bool CGuestBridge::Accept(IFastPipe* pPipe)
{
    if (pPipe == nullptr) {
        Diagnostics::kLog.Info("OnPipeConnected: no pipe offered.\n");
        return false;
    }
    const int32_t nId = pPipe->GetId();
    if (nId <= kHighestRefusedId) {
        return false;
    }
    if (m_bStopping.load()) {
        return false;
    }

    CGuestPipe* pRecord = CGuestPipe::Create(pPipe, *this);
    if (pRecord == nullptr) {
        Diagnostics::kLog.Info("guest pipe %d refused: no record or forwarding thread.\n", nId);
        return false;
    }
    bool bInserted;
    {
        CLockGuard lock(m_cs);
        bInserted = m_set.Insert(pRecord);
    }
    if (!bInserted) {
        pRecord->Abandon();
        Diagnostics::kLog.Info("guest pipe %d refused: the registry cannot grow.\n", nId);
        return false;
    }

    // Outside m_cs: the UI side is never sent to while it is held.
    m_ui.SendGuestPipeConnected(pPipe->GetId());

    pRecord->StartForwarding();
    return true;
}

void CGuestBridge::OnGuestPipeEnded(CGuestPipe& record)
{
    CLockGuard lock(m_cs);
    m_set.Erase(&record);
    // Under the lock, so that no routing walk can be sending into the pipe while it closes.
    record.ClosePipe();
}

size_t CGuestBridge::Count() const
{
    CLockGuard lock(m_cs);
    return m_set.Size();
}

void CGuestBridge::WaitPipesClosed() const
{
    while (Count() != 0) {
        ::Sleep(kWaitPollMs);
    }
}

void CGuestBridge::OnGuestMessage(int32_t nId, uint8_t* pData, uint32_t nLength)
{
    // The guest does not choose its channel: the pipe's id replaces whatever it wrote.
    const uint32_t nChannel = static_cast<uint32_t>(nId);
    std::memcpy(pData + offsetof(PipeMsg, channel), &nChannel, sizeof(nChannel));
    uint32_t nCmd;
    std::memcpy(&nCmd, pData + offsetof(PipeMsg, cmd), sizeof(nCmd));
    m_androidShutdown.WatchGuestMessage(nChannel, nCmd);
    // Straight from the guest's buffer; a lost UI channel only loses the message.
    m_ui.SendGuestMessage(pData, nLength);
}

bool CGuestBridge::Route(const void* pMsg, uint32_t nLength) const
{
    uint32_t nChannel;
    if (pMsg == nullptr || nLength < sizeof(nChannel)) {
        return false;
    }
    std::memcpy(&nChannel, pMsg, sizeof(nChannel));
    // One unsigned comparison covers both ends of 11..9999, before any lock is taken.
    if (nChannel - kFirstGuestChannel > kLastGuestChannel - kFirstGuestChannel) {
        return false;
    }
    // Held across GetId and Send, so that no pipe can be closed while a message goes into it.
    CLockGuard lock(m_cs);
    for (CGuestPipe* pRecord : m_set) {
        IFastPipe* pPipe = pRecord->GetPipe();
        if (static_cast<uint32_t>(pPipe->GetId()) == nChannel) {
            return pPipe->Send(pMsg, nLength);
        }
    }
    return false;
}
