// CGuestPipe: the record of one accepted guest pipe. It belongs to its forwarding thread, which
// destroys it when the pipe ends; the owner's registry only references it.
#pragma once

#include <windows.h>

#include "common/TThread.h"
#include "guest/GuestPipeOwner.h"
#include "platform/FastPipe.h"

class CGuestPipe {
public:
    // A record with no thread yet; the registry's tests build such records directly.
    CGuestPipe(IFastPipe* pPipe, IGuestPipeOwner& owner) : m_pPipe(pPipe), m_owner(owner), m_thread(this) {}
    CGuestPipe(const CGuestPipe&) = delete;
    CGuestPipe& operator=(const CGuestPipe&) = delete;

    // A record for pPipe whose forwarding thread exists but waits for StartForwarding. Null when
    // either the record or the thread cannot be had; then nothing is left behind.
    static CGuestPipe* Create(IFastPipe* pPipe, IGuestPipeOwner& owner);

    // Lets the forwarding thread run. From then on the record belongs to that thread.
    void StartForwarding() const { m_thread.Resume(); }
    // For a record that could not be registered: lets its thread run without the pipe, so it
    // frees the record and ends without a single call on the pipe. The caller must not touch
    // the record afterwards.
    void Abandon();

    // The host's pipe, or null once closed (or for an abandoned record).
    IFastPipe* GetPipe() const { return m_pPipe; }
    // Closes the host's pipe once; later calls do nothing. The owner calls it under the lock that
    // keeps its routing from sending into the pipe meanwhile.
    void ClosePipe();

    // The forwarding thread: the pipe's messages to the owner until the pipe ends, then the
    // owner is told and the record destroyed. Always returns 0.
    DWORD threadForwardProc();

private:
    IFastPipe* m_pPipe;            // null after ClosePipe, or for an abandoned record
    IGuestPipeOwner& m_owner;      // the one that accepted the pipe
    TThread<CGuestPipe> m_thread;  // runs threadForwardProc with this record as its owner
};
