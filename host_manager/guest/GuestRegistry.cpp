#include "guest/GuestRegistry.h"

#include <windows.h>

#include "channel/Notifications.h"
#include "channel/WinPipe.h"
#include "guest/GuestPipe.h"
#include "platform/QvUtils.h"
#include "plugin/PipeMgr.h"

namespace {

// Ids up to this one are not guest pipes and are refused.
constexpr int32_t kHighestRefusedId = 10;
constexpr DWORD kWaitPollMs = 10;

}  // namespace

bool CGuestRegistry::Accept(IFastPipe* pPipe, CPipeMgr* pMgr, const std::atomic<bool>& bStopping,
                            CWinPipe& winPipe)
{
    if (pPipe == nullptr) {
        LogWrite(false, kLogTag, "OnPipeConnected: no pipe offered.\n");
        return false;
    }
    const int32_t nId = pPipe->GetId();
    if (nId <= kHighestRefusedId) {
        return false;
    }
    if (bStopping.load()) {
        return false;
    }

    CGuestPipe* pRecord = CGuestPipe::Create(pPipe, pMgr);
    if (pRecord == nullptr) {
        LogWrite(false, kLogTag, "guest pipe %d refused: no record or forwarding thread.\n", nId);
        return false;
    }
    bool bInserted;
    {
        CLockGuard lock(m_cs);
        bInserted = m_set.Insert(pRecord);
    }
    if (!bInserted) {
        pRecord->Abandon();
        LogWrite(false, kLogTag, "guest pipe %d refused: the registry cannot grow.\n", nId);
        return false;
    }

    // Outside m_cs: the send lock of the channel is never taken while it is held.
    Notifications::SendGuestPipeConnected(winPipe, pPipe->GetId());

    pRecord->StartForwarding();
    return true;
}

void CGuestRegistry::Remove(CGuestPipe* pRecord)
{
    {
        CLockGuard lock(m_cs);
        m_set.Erase(pRecord);
        // Under the lock, so that no routing walk can be sending into the pipe while it closes.
        if (pRecord->m_pPipe != nullptr) {
            pRecord->m_pPipe->Close();
            pRecord->m_pPipe = nullptr;
        }
    }
    // Closes the handle of the calling thread without waiting for it.
    delete pRecord;
}

size_t CGuestRegistry::Count() const
{
    CLockGuard lock(m_cs);
    return m_set.Size();
}

void CGuestRegistry::WaitEmpty() const
{
    while (Count() != 0) {
        ::Sleep(kWaitPollMs);
    }
}

bool __thiscall CPipeMgr::OnPipeConnected(IFastPipe* pPipe)
{
    return CGuestRegistry(m_guestPipes, m_csGuestPipes).Accept(pPipe, this, m_bStopping, m_winPipe);
}

void __thiscall CPipeMgr::WaitPipesClosed()
{
    CGuestRegistry(m_guestPipes, m_csGuestPipes).WaitEmpty();
}

void CPipeMgr::RemoveGuestPipe(CGuestPipe* pRecord)
{
    CGuestRegistry(m_guestPipes, m_csGuestPipes).Remove(pRecord);
}
