#include "guest/GuestPipe.h"

#include <new>

CGuestPipe* CGuestPipe::Create(IFastPipe* pPipe, CPipeMgr* pMgr)
{
    CGuestPipe* pRecord = new (std::nothrow) CGuestPipe(pPipe, pMgr);
    if (pRecord == nullptr) {
        return nullptr;
    }
    // The thread exists before the record is registered, so that a pipe which could never be
    // read is refused before anything can route into it or wait for it.
    if (!pRecord->m_thread.StartSuspended(&CGuestPipe::threadForwardProc, kSmallStackReserve)) {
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
