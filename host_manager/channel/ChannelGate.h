// The gate through which code running outside the manager's own threads (the render callbacks and
// the GPU-description threads) reaches the UI channel. Teardown closes the gate first and waits for
// those inside to leave, so nothing touches a destroyed channel. Each channel owner has a gate of
// its own, which keeps the count of those inside; the lock over every gate and the record of which
// one the callbacks reach are process-wide, because they must outlive any one owner.
#pragma once

#include <windows.h>

class CWinPipe;

namespace ChannelGate {

class CGate {
public:
    // Only the address of channel is kept: the channel may be built after the gate.
    explicit CGate(CWinPipe& channel) : m_channel(channel) {}
    CGate(const CGate&) = delete;
    CGate& operator=(const CGate&) = delete;

    // Makes this the gate that the callbacks pass, in place of any other; until it closes.
    void Open();
    // Nobody enters through this gate any more, the callbacks included.
    void Close();
    // Waits until nobody is inside. Those inside may be blocked in a send to the UI, so the
    // channel must have been stopped first.
    void WaitUntilEmpty();

    CWinPipe& Channel() const { return m_channel; }

    // Enters the gate that the callbacks pass; returns it, or null when none is open.
    static CGate* EnterOpen();
    // Enters this gate unless it has been closed, whether or not the callbacks pass it.
    bool Enter();
    // Whether teardown has closed this gate; for one who is inside.
    bool IsClosed() const;
    static void Leave(CGate* pGate);

private:
    CWinPipe& m_channel;
    LONG m_nUsers = 0;      // those inside; guarded by the process-wide gate lock
    bool m_bClosed = false;  // set once by Close; guarded by the process-wide gate lock
};

// Holds a gate for as long as it lives: the one the callbacks pass, or a given one.
class CPass {
public:
    CPass() : m_pGate(CGate::EnterOpen()) {}
    explicit CPass(CGate& gate) : m_pGate(gate.Enter() ? &gate : nullptr) {}
    ~CPass()
    {
        if (m_pGate != nullptr) {
            CGate::Leave(m_pGate);
        }
    }
    CPass(const CPass&) = delete;
    CPass& operator=(const CPass&) = delete;
    // The channel behind the gate passed, or null when it could not be entered.
    CWinPipe* Get() const { return m_pGate != nullptr ? &m_pGate->Channel() : nullptr; }
    // Whether the gate passed has been closed since; false when none was passed.
    bool GateClosed() const { return m_pGate != nullptr && m_pGate->IsClosed(); }

private:
    CGate* m_pGate;
};

}  // namespace ChannelGate
