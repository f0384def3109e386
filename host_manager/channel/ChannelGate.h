// The gate through which code running outside the manager's own threads (the render callbacks,
// which find the channel through the open gate, and the GPU-description threads) reaches the UI
// channel. Teardown closes the gate first and waits for those inside to leave, so nothing touches
// a destroyed channel. Each channel owner has a gate of its own, which keeps the count of those
// inside; the lock over every gate and the record of which one is open are process-wide, because
// they must outlive any one owner.
#pragma once

#include <windows.h>

class CWinPipe;

namespace ChannelGate {

class CGate {
public:
    // Only the address of channel is kept until the gate opens: the channel may be built after it.
    explicit CGate(CWinPipe& channel) : m_channel(channel) {}
    CGate(const CGate&) = delete;
    CGate& operator=(const CGate&) = delete;

    // Makes this the gate that the callbacks pass; from construction until teardown closes it.
    void Open();
    // Nobody enters through this gate any more.
    void Close();
    // Waits until nobody is inside. Those inside may be blocked in a send to the UI, so the
    // channel must have been stopped first.
    void WaitUntilEmpty();

    CWinPipe& Channel() const { return m_channel; }

    // Enters the open gate; returns it, or null when none is open.
    static CGate* EnterOpen();
    // Enters the open gate only if it guards pChannel; returns it, or null. Until then pChannel
    // is only compared, so it may name a channel that has already been destroyed.
    static CGate* EnterIfOpenFor(const CWinPipe* pChannel);
    static void Leave(CGate* pGate);

private:
    // Enters the open gate if bAnyChannel or if it guards pChannel.
    static CGate* Enter(const CWinPipe* pChannel, bool bAnyChannel);

    CWinPipe& m_channel;
    LONG m_nUsers = 0;  // those inside; guarded by the process-wide gate lock
};

// Holds a gate for one scope: the open one, or only the one that guards a given channel.
class CPass {
public:
    CPass() : m_pGate(CGate::EnterOpen()) {}
    explicit CPass(const CWinPipe* pChannel) : m_pGate(CGate::EnterIfOpenFor(pChannel)) {}
    ~CPass()
    {
        if (m_pGate != nullptr) {
            CGate::Leave(m_pGate);
        }
    }
    CPass(const CPass&) = delete;
    CPass& operator=(const CPass&) = delete;
    // The channel behind the gate passed, or null when the gate was not open.
    CWinPipe* Get() const { return m_pGate != nullptr ? &m_pGate->Channel() : nullptr; }

private:
    CGate* m_pGate;
};

}  // namespace ChannelGate
