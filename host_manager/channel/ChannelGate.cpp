/*
 * Counts who is inside each gate under one process-wide lock, so that an owner can shut its gate
 * and wait for the last user to go. Entering tests the open gate and raises its count in a single
 * hold of the lock, so once Close has returned the count can only fall until the gate is opened
 * again. Teardown therefore calls Close first, then WaitUntilEmpty.
 */
#include "channel/ChannelGate.h"

namespace {

// Guards s_pOpen and every gate's count.
SRWLOCK s_gateLock = SRWLOCK_INIT;
// Signalled when a gate's count drops to zero.
CONDITION_VARIABLE s_gateEmpty = CONDITION_VARIABLE_INIT;
ChannelGate::CGate* s_pOpen = nullptr;

}  // namespace

namespace ChannelGate {

void CGate::Open()
{
    ::AcquireSRWLockExclusive(&s_gateLock);
    s_pOpen = this;
    ::ReleaseSRWLockExclusive(&s_gateLock);
}

void CGate::Close()
{
    ::AcquireSRWLockExclusive(&s_gateLock);
    if (s_pOpen == this) {
        s_pOpen = nullptr;
    }
    ::ReleaseSRWLockExclusive(&s_gateLock);
}

void CGate::WaitUntilEmpty()
{
    ::AcquireSRWLockExclusive(&s_gateLock);
    // The sleep releases the lock, so Leave can get in. The count is tested again after each wake,
    // which may be spurious or meant for another gate.
    while (m_nUsers > 0) {
        ::SleepConditionVariableSRW(&s_gateEmpty, &s_gateLock, INFINITE, 0);
    }
    ::ReleaseSRWLockExclusive(&s_gateLock);
}

CGate* CGate::EnterOpen()
{
    return Enter(nullptr, true);
}

CGate* CGate::EnterIfOpenFor(const CWinPipe* pChannel)
{
    return pChannel != nullptr ? Enter(pChannel, false) : nullptr;
}

CGate* CGate::Enter(const CWinPipe* pChannel, bool bAnyChannel)
{
    ::AcquireSRWLockExclusive(&s_gateLock);
    CGate* pGate = s_pOpen;
    if (pGate != nullptr && (bAnyChannel || &pGate->m_channel == pChannel)) {
        ++pGate->m_nUsers;
    } else {
        pGate = nullptr;
    }
    ::ReleaseSRWLockExclusive(&s_gateLock);
    return pGate;
}

void CGate::Leave(CGate* pGate)
{
    ::AcquireSRWLockExclusive(&s_gateLock);
    // From 2 to 1 nobody is woken; from 1 to 0 all are, since waiters on different gates share the
    // condition variable.
    if (--pGate->m_nUsers == 0) {
        ::WakeAllConditionVariable(&s_gateEmpty);
    }
    ::ReleaseSRWLockExclusive(&s_gateLock);
}

}  // namespace ChannelGate
