/*
 * Counts the callers inside each manager, so that its teardown can wait for them. One lock covers
 * the open pointer and the counts, so an entry is either counted before Close or finds that
 * manager no longer open. Each successful Enter or EnterFor needs one Leave. Close has to precede
 * WaitUntilEmpty, or new callers could still enter after the wait.
 */
#include "plugin/ManagerGate.h"

#include <windows.h>

#include "plugin/PipeMgr.h"

// Reaches the count that the gate keeps in each manager.
class CManagerGateAccess {
public:
    static LONG& Users(CPipeMgr* pMgr) { return pMgr->m_nGateUsers; }
};

namespace {

// Guards s_pOpen and every manager's gate count.
SRWLOCK s_gateLock = SRWLOCK_INIT;
// Signalled when a manager's count drops to zero.
CONDITION_VARIABLE s_gateEmpty = CONDITION_VARIABLE_INIT;
CPipeMgr* s_pOpen = nullptr;

}  // namespace

namespace ManagerGate {

void Open(CPipeMgr* pMgr)
{
    ::AcquireSRWLockExclusive(&s_gateLock);
    s_pOpen = pMgr;
    ::ReleaseSRWLockExclusive(&s_gateLock);
}

CPipeMgr* Enter()
{
    ::AcquireSRWLockExclusive(&s_gateLock);
    CPipeMgr* pMgr = s_pOpen;
    if (pMgr != nullptr) {
        ++CManagerGateAccess::Users(pMgr);
    }
    ::ReleaseSRWLockExclusive(&s_gateLock);
    return pMgr;
}

bool EnterFor(CPipeMgr* pMgr)
{
    ::AcquireSRWLockExclusive(&s_gateLock);
    bool bOpen = pMgr != nullptr && s_pOpen == pMgr;
    if (bOpen) {
        ++CManagerGateAccess::Users(pMgr);
    }
    ::ReleaseSRWLockExclusive(&s_gateLock);
    return bOpen;
}

void Leave(CPipeMgr* pMgr)
{
    ::AcquireSRWLockExclusive(&s_gateLock);
    if (--CManagerGateAccess::Users(pMgr) == 0) {
        ::WakeAllConditionVariable(&s_gateEmpty);
    }
    ::ReleaseSRWLockExclusive(&s_gateLock);
}

void Close(CPipeMgr* pMgr)
{
    ::AcquireSRWLockExclusive(&s_gateLock);
    // A newer manager may have replaced this one in s_pOpen, and it must stay open.
    if (s_pOpen == pMgr) {
        s_pOpen = nullptr;
    }
    ::ReleaseSRWLockExclusive(&s_gateLock);
}

void WaitUntilEmpty(CPipeMgr* pMgr)
{
    ::AcquireSRWLockExclusive(&s_gateLock);
    // Checked again after each wake, because wakes can be spurious or concern another manager's
    // count; the sleep releases the lock so that Leave can get in.
    while (CManagerGateAccess::Users(pMgr) > 0) {
        ::SleepConditionVariableSRW(&s_gateEmpty, &s_gateLock, INFINITE, 0);
    }
    ::ReleaseSRWLockExclusive(&s_gateLock);
}

}  // namespace ManagerGate
