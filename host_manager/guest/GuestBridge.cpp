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
    // Counted before the host's GetId, which may take any time: from here until DecideOffer,
    // WaitPipesClosed and the destructor wait for this offer.
    m_nOffers.fetch_add(1);
    const int32_t nId = pPipe->GetId();
    CGuestPipe* pRecord = nullptr;
    // Only a first look: the flag is tested again where the offer is decided.
    if (nId > kHighestRefusedId && !m_bStopping.load()) {
        pRecord = CGuestPipe::Create(pPipe, *this);
        if (pRecord == nullptr) {
            Diagnostics::kLog.Info("guest pipe %d refused: no record or forwarding thread.\n", nId);
        }
    }
    // On a refusal this bridge is not touched from here on: the host may destroy it as soon as
    // WaitPipesClosed, which waited for this offer, returns.
    switch (DecideOffer(pRecord)) {
    case EOffer::eRefused:
        return false;
    case EOffer::eStopping:
        pRecord->Abandon();
        return false;
    case EOffer::eNoRoom:
        pRecord->Abandon();
        Diagnostics::kLog.Info("guest pipe %d refused: the registry cannot grow.\n", nId);
        return false;
    case EOffer::eRegistered:
        break;
    }

    // Outside m_cs: the UI side is never sent to while it is held. The pipe is registered and
    // its thread waits, so WaitPipesClosed cannot return before the thread has been let go.
    m_ui.SendGuestPipeConnected(pPipe->GetId());

    pRecord->StartForwarding();
    return true;
}

void CGuestBridge::RefuseNewPipes()
{
    // No lock: Stop must not wait behind a routing walk in a slow host Send. WaitPipesClosed and
    // the destructor look at the registry under its lock after this store, and an offer tests
    // the flag under that lock where it inserts: an offer decided before their look is one they
    // see, and one decided after it sees the flag.
    m_bStopping.store(true);
}

CGuestBridge::EOffer CGuestBridge::DecideOffer(CGuestPipe* pRecord)
{
    CLockGuard lock(m_cs);
    // In the same step as the insertion, so that a look at the registry sees the offer either
    // under way or registered.
    m_nOffers.fetch_sub(1);
    if (pRecord == nullptr) {
        return EOffer::eRefused;
    }
    if (m_bStopping.load()) {
        return EOffer::eStopping;
    }
    return m_set.Insert(pRecord) ? EOffer::eRegistered : EOffer::eNoRoom;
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

bool CGuestBridge::IsSettled() const
{
    CLockGuard lock(m_cs);
    return m_set.Size() == 0 && m_nOffers.load() == 0;
}

void CGuestBridge::WaitPipesClosed() const
{
    while (!IsSettled()) {
        ::Sleep(kWaitPollMs);
    }
}

void CGuestBridge::WaitOffersDecided() const
{
    for (;;) {
        {
            CLockGuard lock(m_cs);
            if (m_nOffers.load() == 0) {
                return;
            }
        }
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
