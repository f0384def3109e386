#include "channel/ChannelGate.h"

namespace {

// Guards s_pOpen and every gate's count and closed flag.
SRWLOCK s_gateLock = SRWLOCK_INIT;
// Signalled when any gate's count drops to zero; every waiter tests its own gate again.
CONDITION_VARIABLE s_gateEmpty = CONDITION_VARIABLE_INIT;
// The gate the callbacks pass: the newest manager's, until it closes.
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
    m_bClosed = true;
    if (s_pOpen == this) {
        s_pOpen = nullptr;
    }
    ::ReleaseSRWLockExclusive(&s_gateLock);
}

void CGate::WaitUntilEmpty()
{
    ::AcquireSRWLockExclusive(&s_gateLock);
    // All gates share the condition, and a wait may also end spuriously.
    while (m_nUsers > 0) {
        ::SleepConditionVariableSRW(&s_gateEmpty, &s_gateLock, INFINITE, 0);
    }
    ::ReleaseSRWLockExclusive(&s_gateLock);
}

CGate* CGate::EnterOpen()
{
    ::AcquireSRWLockExclusive(&s_gateLock);
    CGate* pGate = s_pOpen;
    if (pGate != nullptr) {
        ++pGate->m_nUsers;
    }
    ::ReleaseSRWLockExclusive(&s_gateLock);
    return pGate;
}

bool CGate::Enter()
{
    ::AcquireSRWLockExclusive(&s_gateLock);
    const bool bEntered = !m_bClosed;
    if (bEntered) {
        ++m_nUsers;
    }
    ::ReleaseSRWLockExclusive(&s_gateLock);
    return bEntered;
}

bool CGate::IsClosed() const
{
    ::AcquireSRWLockShared(&s_gateLock);
    const bool bClosed = m_bClosed;
    ::ReleaseSRWLockShared(&s_gateLock);
    return bClosed;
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
