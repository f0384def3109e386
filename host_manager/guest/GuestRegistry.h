// The operations of the guest pipe registry. The manager owns the set and its lock as members;
// this view over the two holds the logic, so that the logic also runs on a set of its own
// without a connected manager.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/CriticalSection.h"
#include "guest/GuestPipeSet.h"
#include "platform/FastPipe.h"

class CGuestPipe;
class CPipeMgr;
class CWinPipe;

class CGuestRegistry {
public:
    CGuestRegistry(CGuestPipeSet& set, CCriticalSection& cs) : m_set(set), m_cs(cs) {}

    // Takes pPipe over, or refuses it with GetId as the only call made on it. An accepted pipe
    // is registered before the UI is told of it on winPipe, and the UI is told before the
    // pipe's first message can be forwarded.
    bool Accept(IFastPipe* pPipe, CPipeMgr* pMgr, const std::atomic<bool>& bStopping,
                CWinPipe& winPipe);
    // Unregisters and closes the record's pipe, then destroys the record.
    void Remove(CGuestPipe* pRecord);
    size_t Count() const;
    // Returns once no record is registered, polling every 10 ms.
    void WaitEmpty() const;
    // Sends pMsg into the lowest-addressed registered pipe whose id is the message's channel;
    // true only when that pipe's Send returned true.
    bool Route(const void* pMsg, uint32_t nLength) const;

private:
    CGuestPipeSet& m_set;    // guarded by m_cs
    CCriticalSection& m_cs;  // guards every insertion into, erasure from, count of and walk over m_set
};
