#include "guest/GuestPipe.h"

#include <new>

#include "channel/Diagnostics.h"
#include "channel/PipeMsg.h"
#include "common/ThreadPriority.h"
#include "platform/QvUtils.h"

CGuestPipe* CGuestPipe::Create(IFastPipe* pPipe, IGuestPipeOwner& owner)
{
    CGuestPipe* pRecord = new (std::nothrow) CGuestPipe(pPipe, owner);
    if (pRecord == nullptr) {
        return nullptr;
    }
    // The thread exists before the record is registered, so that a pipe which could never be
    // read is refused before anything can route into it or wait for it. It keeps the
    // executable's default stack: it runs the VM host's pipe calls and the utilities library's
    // LogWrite, whose stack use is not ours to know.
    if (!pRecord->m_thread.StartSuspended(&CGuestPipe::threadForwardProc)) {
        delete pRecord;
        return nullptr;
    }
    return pRecord;
}

void CGuestPipe::Abandon()
{
    m_pPipe = nullptr;
    m_thread.Resume();
}

void CGuestPipe::ClosePipe()
{
    if (m_pPipe != nullptr) {
        m_pPipe->Close();
        m_pPipe = nullptr;
    }
}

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
    FastPipeBuffer* pBuffer = nullptr;
    while (pPipe->Recv(&pBuffer)) {
        if (pBuffer == nullptr) {
            Diagnostics::kLog.Info("guest pipe %d: Recv reported a message but gave no buffer.\n",
                                   pPipe->GetId());
            continue;
        }
        auto* pData = static_cast<uint8_t*>(pBuffer->pData);
        const uint32_t nLength = pBuffer->nLength;
        const int32_t nId = pPipe->GetId();
        if (pData == nullptr && nLength != 0) {
            Diagnostics::kLog.Info("guest pipe %d: message of %u bytes without data dropped.\n", nId, nLength);
        }
        // Shorter than a channel and a command: not forwarded, only released.
        if (nLength < kPipeMsgMinLength && pData != nullptr) {
            Diagnostics::kLog.Info("guest pipe %d: message of %u bytes dropped.\n", nId, nLength);
        }
        if (nLength >= kPipeMsgMinLength && pData != nullptr) {
            m_owner.OnGuestMessage(nId, pData, nLength);
        }
        pPipe->ReleaseBuffer(pBuffer);
        pBuffer = nullptr;
    }
    // The owner forgets the record and closes the pipe; the record is this thread's to destroy.
    m_owner.OnGuestPipeEnded(*this);
    // Closes the handle of this thread without waiting for it.
    delete this;
    return 0;
}
