// A guest pipe for the benchmark, in the slot layout the library expects. Unlike the test host's
// pipe, it costs next to nothing and allocates nothing per message: one buffer, made when the pipe
// is made, is handed out by every Recv and stamped with the message's sequence number, the work
// the raw client also does for each message it writes. Its messages go to the UI; what the bridge
// routes into it goes to a CDeliveryCounter.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "DeliveryCounter.h"
#include "LatencyLog.h"
#include "../sim/common/GuestPipeSlots.h"

class CBenchGuestPipe final : public IFastPipe {
public:
    // nCapacity: the largest message this pipe will produce (0: it only receives).
    CBenchGuestPipe(int32_t nId, uint32_t nCapacity, CDeliveryCounter* pSink);
    CBenchGuestPipe(const CBenchGuestPipe&) = delete;
    CBenchGuestPipe& operator=(const CBenchGuestPipe&) = delete;
    ~CBenchGuestPipe();

    int32_t __thiscall GetId() override;
    bool __thiscall Recv(FastPipeBuffer** ppBuffer) override;
    void __thiscall Unused2() override;
    void __thiscall ReleaseBuffer(FastPipeBuffer* pBuffer) override;
    bool __thiscall Send(const void* pMsg, uint32_t nLength) override;
    void __thiscall Close() override;

    // The guest writes nCount messages of nSize bytes, numbered from 0. Only once the previous
    // run has been released completely (see IsDrained).
    bool Queue(uint32_t nSize, uint32_t nCount);
    // Recv fails once the queue is empty.
    void End();
    // Every queued message was handed out and released.
    bool IsDrained();
    bool IsClosed() const { return m_nClosed.load() != 0; }

    // The latency runs. While a log is set, Send answers every message at once: it checks the
    // message, notes its time and queues one message of the same length and sequence number,
    // which Recv hands to the forwarding thread with the time noted again. Null ends it; set
    // only while no message is on its way.
    static void Echo(CLatencyLog* pLog) { s_pEcho.store(pLog); }
    // The thread of the last Send while echoing: the one that routes into the guests.
    static DWORD EchoThread() { return s_dwEchoThread.load(); }
    // One message of nSize bytes numbered nSeq, for the forwarding thread's Recv; false while
    // one is still queued or when it does not fit.
    bool QueueOne(uint32_t nSize, uint32_t nSeq);
    uint32_t Misuse() const { return m_nMisuse.load(); }

    // GetId calls are counted only while this is set, so that counting costs nothing in the
    // timed runs.
    static std::atomic<bool> s_bCountGetId;
    // Send calls into any bench pipe while s_bCountGetId is set.
    static std::atomic<uint32_t> s_nCountedSends;
    uint32_t GetIdCalls() const { return m_nGetIdCalls.load(std::memory_order_relaxed); }
    void ResetGetIdCalls() { m_nGetIdCalls.store(0, std::memory_order_relaxed); }

    // Times the routing walk: from the GetId call on pFirst (the pipe the walk reaches first)
    // to the Send that ends the walk, in time stamp counter ticks; null stops it. Costs the walk
    // one comparison per pipe.
    static void TimeWalks(CBenchGuestPipe* pFirst);
    static uint64_t WalkTicks() { return s_nWalkTicks; }
    static uint32_t WalksTimed() { return s_nWalksTimed; }

private:
    static std::atomic<CLatencyLog*> s_pEcho;
    static std::atomic<DWORD> s_dwEchoThread;
    // Written by the receive thread only, read by the control thread after the run.
    static std::atomic<CBenchGuestPipe*> s_pWalkFirst;
    static uint64_t s_nWalkStart;
    static uint64_t s_nWalkTicks;
    static uint32_t s_nWalksTimed;

    const int32_t m_nId;
    CDeliveryCounter* const m_pSink;
    std::vector<uint8_t> m_data;  // the one message buffer; m_buffer points into it
    FastPipeBuffer m_buffer = {};

    SRWLOCK m_lock = SRWLOCK_INIT;  // guards the queue state below
    CONDITION_VARIABLE m_queued = CONDITION_VARIABLE_INIT;
    uint32_t m_nQueued = 0;      // messages not yet handed out
    uint32_t m_nSize = 0;        // size of the queued messages
    uint32_t m_nNextSeq = 0;     // sequence number of the next message handed out
    uint32_t m_nHandedOut = 0;   // in this run
    uint32_t m_nRunCount = 0;    // messages queued in this run
    bool m_bEnded = false;
    bool m_bRecvFailed = false;

    // Forwarding thread only, except where atomic.
    bool m_bOutstanding = false;           // a buffer is handed out and not yet released
    std::atomic<uint32_t> m_nReleased{0};  // in this run
    std::atomic<uint32_t> m_nGetIdCalls{0};
    std::atomic<uint32_t> m_nClosed{0};
    std::atomic<uint32_t> m_nMisuse{0};
};
