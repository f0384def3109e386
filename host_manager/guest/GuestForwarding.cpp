// Messages between the guest pipes and the UI: each pipe's forwarding thread towards the UI, and
// the routing of UI messages into the pipes.
#include <cstring>

#include "channel/PipeMsg.h"
#include "channel/WinPipe.h"
#include "guest/GuestPipe.h"
#include "guest/GuestRegistry.h"
#include "common/ThreadPriority.h"
#include "platform/QvUtils.h"
#include "plugin/PipeMgr.h"

DWORD CGuestPipe::threadForwardProc()
{
    if (m_pPipe == nullptr) {
        // Abandoned before registration: the pipe was refused and is not ours to touch.
        delete this;
        return 0;
    }
    // "qv_vm_thread_priority", read during construction; every thread that moves traffic
    // takes it when it starts.
    ApplyThreadPriority(g_qvGlobal.nVmThreadPriority);

    IFastPipe* const pPipe = m_pPipe;
    CPipeMgr* const pMgr = m_pMgr;
    FastPipeBuffer* pBuffer = nullptr;
    while (pPipe->Recv(&pBuffer)) {
        if (pBuffer == nullptr) {
            LogWrite(false, kLogTag, "guest pipe %d: Recv reported a message but gave no buffer.\n",
                     pPipe->GetId());
            continue;
        }
        auto* pData = static_cast<uint8_t*>(pBuffer->pData);
        const uint32_t nLength = pBuffer->nLength;
        const int32_t nId = pPipe->GetId();
        if (pData == nullptr && nLength != 0) {
            LogWrite(false, kLogTag, "guest pipe %d: message of %u bytes without data dropped.\n", nId, nLength);
        }
        // Shorter than a channel and a command: not forwarded, only released.
        if (nLength < kPipeMsgMinLength && pData != nullptr) {
            LogWrite(false, kLogTag, "guest pipe %d: message of %u bytes dropped.\n", nId, nLength);
        }
        if (nLength >= kPipeMsgMinLength && pData != nullptr) {
            // The guest does not choose its channel: the pipe's id replaces whatever it wrote.
            const uint32_t nChannel = static_cast<uint32_t>(nId);
            std::memcpy(pData + offsetof(PipeMsg, channel), &nChannel, sizeof(nChannel));
            uint32_t nCmd;
            std::memcpy(&nCmd, pData + offsetof(PipeMsg, cmd), sizeof(nCmd));
            if (nChannel == eChannelAndroid && nCmd == eCmdAndroidShutdownReponse) {
                LogWrite(true, kLogTag, "received eCmdAndroidShutdownReponse.\n");
                pMgr->SetShutdownResponse();
            }
            // Straight from the guest's buffer; a lost UI channel only loses the message.
            pMgr->GetWinPipe().SendFrame(pData, nLength);
        }
        pPipe->ReleaseBuffer(pBuffer);
        pBuffer = nullptr;
    }
    // Closes the pipe and destroys this record; nothing of it may be used afterwards.
    pMgr->RemoveGuestPipe(this);
    return 0;
}

bool CGuestRegistry::Route(const void* pMsg, uint32_t nLength) const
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

bool CPipeMgr::RouteToGuestPipe(const void* pMsg, uint32_t nLength)
{
    return CGuestRegistry(m_guestPipes, m_csGuestPipes).Route(pMsg, nLength);
}
