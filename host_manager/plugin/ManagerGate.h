// The gate through which code running outside the manager's own threads (the render callbacks,
// which find the manager through the open gate, and the GPU-description thread) reaches it. The
// destructor closes the gate first and waits for those inside to leave, so nothing touches a
// destroyed manager, whatever s_pPipeMgr still says. Each manager has a gate of its own, which
// keeps the count of those inside; the lock over every gate and the record of which one is open
// are process-wide, because they must outlive any one manager.
#pragma once

#include <windows.h>

class CPipeMgr;

namespace ManagerGate {

class CGate {
public:
    explicit CGate(CPipeMgr& mgr) : m_mgr(mgr) {}
    CGate(const CGate&) = delete;
    CGate& operator=(const CGate&) = delete;

    // Makes this the gate that the callbacks pass; from construction until the destructor
    // closes it.
    void Open();
    // Nobody enters through this gate any more.
    void Close();
    // Waits until nobody is inside. Those inside may be blocked in a send to the UI, so the
    // channel must have been stopped first.
    void WaitUntilEmpty();

    CPipeMgr& Manager() const { return m_mgr; }

    // Enters the open gate; returns it, or null when none is open.
    static CGate* EnterOpen();
    // Enters only if pGate is the open gate. Until then pGate is only compared, so it may name a
    // gate that has already been destroyed.
    static bool EnterIfOpen(const CGate* pGate);
    static void Leave(CGate* pGate);

private:
    CPipeMgr& m_mgr;
    LONG m_nUsers = 0;  // those inside; guarded by the process-wide gate lock
};

// Holds the open gate for one scope.
class CPass {
public:
    CPass() : m_pGate(CGate::EnterOpen()) {}
    ~CPass()
    {
        if (m_pGate != nullptr) {
            CGate::Leave(m_pGate);
        }
    }
    CPass(const CPass&) = delete;
    CPass& operator=(const CPass&) = delete;
    // The manager behind the gate passed, or null when none was open.
    CPipeMgr* Get() const { return m_pGate != nullptr ? &m_pGate->Manager() : nullptr; }

private:
    CGate* m_pGate;
};

}  // namespace ManagerGate
