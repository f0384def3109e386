// The gate through which code running outside the manager's own threads (the render callbacks,
// which find the manager through s_pPipeMgr, and the GPU-description thread) reaches it. The
// destructor closes the gate first and waits for those inside to leave, so nothing touches a
// destroyed manager, whatever s_pPipeMgr still says. Process-wide, because it must outlive any
// one manager.
#pragma once

class CPipeMgr;

namespace ManagerGate {

// The manager that the callbacks now reach; from construction until its destructor closes it.
void Open(CPipeMgr* pMgr);
// Enters the gate; returns the open manager, or null when none is open.
CPipeMgr* Enter();
// Enters only if pMgr is the open manager.
bool EnterFor(CPipeMgr* pMgr);
void Leave(CPipeMgr* pMgr);
// Closes the gate for pMgr, if it is the open one: nobody enters for it any more.
void Close(CPipeMgr* pMgr);
// Waits until nobody is inside for pMgr. Those inside may be blocked in a send to the UI, so the
// channel must have been stopped first.
void WaitUntilEmpty(CPipeMgr* pMgr);

// Holds the gate for one scope.
class CPass {
public:
    CPass() : m_pMgr(Enter()) {}
    explicit CPass(CPipeMgr* pFor) : m_pMgr(EnterFor(pFor) ? pFor : nullptr) {}
    ~CPass()
    {
        if (m_pMgr != nullptr) {
            Leave(m_pMgr);
        }
    }
    CPass(const CPass&) = delete;
    CPass& operator=(const CPass&) = delete;
    CPipeMgr* Get() const { return m_pMgr; }

private:
    CPipeMgr* m_pMgr;
};

}  // namespace ManagerGate
