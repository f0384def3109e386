// CGpuDescriptions: the GPU descriptions that one manager owes its UI, one for each eCmdInitPush,
// and the threads that send them (the places, the backlog and the query are in GpuInfoSenders.h).
// Each thread holds a pass of the manager's gate from before it starts until its last step, and
// sends eCmdGpuInfo for its own push and then for every push its descriptions' backlog holds.
#pragma once

#include <windows.h>

#include <cstdint>

#include "commands/GpuInfoSenders.h"
#include "common/TThread.h"

class CWinPipe;
namespace ChannelGate {
class CGate;
}

class CGpuDescriptions {
public:
    // gate: the one the threads pass to reach the UI channel. At teardown its owner closes it,
    // stops the channel (which ends any send a thread is blocked in) and waits until the gate is
    // empty: every thread holds its pass until its last step, so from then on no thread touches
    // this object, which may go.
    explicit CGpuDescriptions(ChannelGate::CGate& gate) : m_gate(gate) {}
    CGpuDescriptions(const CGpuDescriptions&) = delete;
    CGpuDescriptions& operator=(const CGpuDescriptions&) = delete;

    // One description, for one eCmdInitPush: starts a thread, or, when every place is taken,
    // leaves the push to a thread of this manager that still serves; a push that nobody can
    // serve is logged.
    void Push();

private:
    class CSenderThread;

    DWORD threadGpuInfoProc();
    // A thread's work inside the gate: its own description, then the backlog's.
    void SendGpuInfoAndBacklog(CWinPipe& channel);
    static void LogDropped(int32_t nDropped, const char* szWhy);

    ChannelGate::CGate& m_gate;  // the manager's; outlives this object
    CGpuInfoBacklog m_backlog{GpuInfoSenders()};  // Push adds to it, the threads serve it
};
