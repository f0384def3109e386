// CGuestPipe: the record of one accepted guest pipe. It belongs to its forwarding thread, which
// destroys it when the pipe ends; the bridge's registry only references it.
#pragma once

#include <windows.h>

#include "common/TThread.h"
#include "platform/FastPipe.h"

class CGuestBridge;

class CGuestPipe {
public:
    // A record with no thread yet; the registry's tests build such records directly.
    CGuestPipe(IFastPipe* pPipe, CGuestBridge& bridge) : m_pPipe(pPipe), m_bridge(bridge), m_thread(this) {}
    CGuestPipe(const CGuestPipe&) = delete;
    CGuestPipe& operator=(const CGuestPipe&) = delete;

    // A record for pPipe whose forwarding thread exists but waits for StartForwarding. Null when
    // either the record or the thread cannot be had; then nothing is left behind.
    static CGuestPipe* Create(IFastPipe* pPipe, CGuestBridge& bridge);

    // Lets the forwarding thread run. From then on the record belongs to that thread.
    void StartForwarding() const { m_thread.Resume(); }
    // For a record that could not be registered: lets its thread run without the pipe, so it
    // frees the record and ends without a single call on the pipe. The caller must not touch
    // the record afterwards.
    void Abandon();

    IFastPipe* GetPipe() const { return m_pPipe; }

    // The forwarding thread: the pipe's messages to the UI until the pipe ends, then the
    // record's own removal. Always returns 0.
    DWORD threadForwardProc();

private:
    friend class CGuestBridge;  // closes the pipe under the registry's lock

    IFastPipe* m_pPipe;            // null after Close, or for an abandoned record
    CGuestBridge& m_bridge;        // the bridge that accepted the pipe
    TThread<CGuestPipe> m_thread;  // runs threadForwardProc with this record as its owner
};
