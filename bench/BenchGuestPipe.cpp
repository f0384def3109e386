/*
 * Simulates a guest's end of a pipe with one reusable message buffer, and measures how long the
 * code that calls it takes. Queue, QueueOne and End change the queue state under m_lock and wake
 * the thread parked in Recv, which hands out m_buffer and must get it back through ReleaseBuffer
 * before the next Recv. Send takes one of two paths: with a log set through Echo it stamps, checks
 * and answers the message by QueueOne, otherwise it passes the bytes to the CDeliveryCounter.
 * Wrong use by a caller is added to m_nMisuse for the host to report.
 */
#include "BenchGuestPipe.h"

#include "BenchWire.h"

std::atomic<bool> CBenchGuestPipe::s_bCountGetId{false};
std::atomic<uint32_t> CBenchGuestPipe::s_nCountedSends{0};
std::atomic<CBenchGuestPipe*> CBenchGuestPipe::s_pWalkFirst{nullptr};
std::atomic<CLatencyLog*> CBenchGuestPipe::s_pEcho{nullptr};
std::atomic<DWORD> CBenchGuestPipe::s_dwEchoThread{0};
uint64_t CBenchGuestPipe::s_nWalkStart = 0;
uint64_t CBenchGuestPipe::s_nWalkTicks = 0;
uint32_t CBenchGuestPipe::s_nWalksTimed = 0;

namespace {

inline uint64_t ReadTsc()
{
    uint32_t nLow, nHigh;
    asm volatile("rdtsc" : "=a"(nLow), "=d"(nHigh));
    return static_cast<uint64_t>(nHigh) << 32 | nLow;
}

}  // namespace

void CBenchGuestPipe::TimeWalks(CBenchGuestPipe* pFirst)
{
    // Stopping with null keeps the totals, so they can still be read after the run; starting with
    // a pipe clears them first.
    if (pFirst != nullptr) {
        s_nWalkTicks = 0;
        s_nWalksTimed = 0;
    }
    s_pWalkFirst.store(pFirst);
}

CBenchGuestPipe::CBenchGuestPipe(int32_t nId, uint32_t nCapacity, CDeliveryCounter* pSink)
    : m_nId(nId), m_pSink(pSink), m_data(nCapacity)
{
    FillPattern(m_data.data(), m_data.size(), static_cast<uint32_t>(nId));
    // The pointer stays good for the pipe's life because m_data never changes its size after
    // construction.
    m_buffer.pData = m_data.data();
}

CBenchGuestPipe::~CBenchGuestPipe() = default;

int32_t __thiscall CBenchGuestPipe::GetId()
{
    // A later walk overwrites the start, so Send measures from the latest time the first pipe was
    // asked.
    if (this == s_pWalkFirst.load(std::memory_order_relaxed)) {
        s_nWalkStart = ReadTsc();
    }
    if (s_bCountGetId.load(std::memory_order_relaxed)) {
        // Only the receive thread calls GetId while counting (no guest traffic then), so a plain
        // increment suffices and costs the walk nothing extra.
        m_nGetIdCalls.store(m_nGetIdCalls.load(std::memory_order_relaxed) + 1,
                            std::memory_order_relaxed);
    }
    return m_nId;
}

bool __thiscall CBenchGuestPipe::Recv(FastPipeBuffer** ppBuffer)
{
    if (ppBuffer == nullptr || m_bOutstanding) {
        m_nMisuse.fetch_add(1);
    }
    ::AcquireSRWLockExclusive(&m_lock);
    // A condition variable can wake without cause, so the state is tested again after each wake.
    // Messages still queued when End is called are handed out before Recv fails.
    while (m_nQueued == 0 && !m_bEnded) {
        ::SleepConditionVariableSRW(&m_queued, &m_lock, INFINITE, 0);
    }
    if (m_nQueued == 0 || ppBuffer == nullptr) {
        if (m_bRecvFailed) {
            m_nMisuse.fetch_add(1);  // Recv after a failed Recv
        }
        m_bRecvFailed = true;
        ::ReleaseSRWLockExclusive(&m_lock);
        return false;
    }
    --m_nQueued;
    ++m_nHandedOut;
    const uint32_t nSeq = m_nNextSeq++;
    const uint32_t nSize = m_nSize;
    ::ReleaseSRWLockExclusive(&m_lock);

    // Written outside the lock: only the thread in Recv touches the buffer's bytes, and Queue
    // changes nothing but the counters.
    StampMessage(m_data.data(), nSize, kGarbageChannel, nSeq);
    m_buffer.nLength = nSize;
    m_bOutstanding = true;
    *ppBuffer = &m_buffer;
    if (CLatencyLog* pLog = s_pEcho.load(std::memory_order_relaxed)) {
        pLog->At(nSeq).tHandoff.store(NowTicks(), std::memory_order_relaxed);
    }
    return true;
}

void __thiscall CBenchGuestPipe::Unused2()
{
    m_nMisuse.fetch_add(1);
}

void __thiscall CBenchGuestPipe::ReleaseBuffer(FastPipeBuffer* pBuffer)
{
    // A foreign pointer or a second release is counted but leaves m_nReleased alone, so IsDrained
    // cannot be satisfied by it.
    if (pBuffer != &m_buffer || !m_bOutstanding) {
        m_nMisuse.fetch_add(1);
        return;
    }
    m_bOutstanding = false;
    m_nReleased.fetch_add(1, std::memory_order_release);
}

bool __thiscall CBenchGuestPipe::Send(const void* pMsg, uint32_t nLength)
{
    if (m_nClosed.load() != 0 || pMsg == nullptr) {
        m_nMisuse.fetch_add(1);
        return false;
    }
    if (CLatencyLog* pLog = s_pEcho.load(std::memory_order_relaxed)) {
        // Both clocks are read before the check, so the time spent checking falls into the
        // hand-off part and not into the way in.
        const int64_t tNow = NowTicks();
        const uint64_t nTsc = ReadTsc();
        s_dwEchoThread.store(::GetCurrentThreadId(), std::memory_order_relaxed);
        uint32_t nSeq = 0;
        pLog->Check(static_cast<const uint8_t*>(pMsg), nLength, nSeq);
        CLatencyStamp& stamp = pLog->At(nSeq);
        stamp.tStart.store(tNow, std::memory_order_relaxed);
        stamp.nStartTsc.store(nTsc, std::memory_order_relaxed);
        // Answered even when the check failed, so that the UI sees the fault in the answer.
        if (!QueueOne(nLength, nSeq)) {
            m_nMisuse.fetch_add(1);
        }
        return true;
    }
    if (s_bCountGetId.load(std::memory_order_relaxed)) {
        s_nCountedSends.fetch_add(1);
    }
    if (s_pWalkFirst.load(std::memory_order_relaxed) != nullptr) {
        s_nWalkTicks += ReadTsc() - s_nWalkStart;
        ++s_nWalksTimed;
    }
    m_pSink->Deliver(static_cast<const uint8_t*>(pMsg), nLength);
    return true;
}

void __thiscall CBenchGuestPipe::Close()
{
    if (m_nClosed.fetch_add(1) != 0) {
        m_nMisuse.fetch_add(1);
    }
}

bool CBenchGuestPipe::Queue(uint32_t nSize, uint32_t nCount)
{
    // A pipe made with capacity 0 refuses every size here.
    if (nSize < 8 || nSize > m_data.size()) {
        return false;
    }
    ::AcquireSRWLockExclusive(&m_lock);
    // One size and one running number serve the whole queue, so a new run is refused, not
    // appended, while messages wait or after End.
    const bool bIdle = m_nQueued == 0 && !m_bEnded;
    if (bIdle) {
        m_nSize = nSize;
        m_nQueued = nCount;
        m_nNextSeq = 0;
        m_nHandedOut = 0;
        m_nRunCount = nCount;
        m_nReleased.store(0);
        ::WakeAllConditionVariable(&m_queued);
    }
    ::ReleaseSRWLockExclusive(&m_lock);
    return bIdle;
}

bool CBenchGuestPipe::QueueOne(uint32_t nSize, uint32_t nSeq)
{
    if (nSize < 8 || nSize > m_data.size()) {
        return false;
    }
    ::AcquireSRWLockExclusive(&m_lock);
    const bool bIdle = m_nQueued == 0 && !m_bEnded;
    if (bIdle) {
        m_nSize = nSize;
        m_nQueued = 1;
        m_nNextSeq = nSeq;
        ::WakeAllConditionVariable(&m_queued);
    }
    ::ReleaseSRWLockExclusive(&m_lock);
    return bIdle;
}

void CBenchGuestPipe::End()
{
    ::AcquireSRWLockExclusive(&m_lock);
    m_bEnded = true;
    ::WakeAllConditionVariable(&m_queued);
    ::ReleaseSRWLockExclusive(&m_lock);
}

bool CBenchGuestPipe::IsDrained()
{
    ::AcquireSRWLockExclusive(&m_lock);
    // An empty queue is not enough: with 3 messages queued, the third Recv brings m_nQueued to 0
    // while m_nReleased is still 2.
    const bool bDrained = m_nQueued == 0 && m_nReleased.load(std::memory_order_acquire) == m_nRunCount;
    ::ReleaseSRWLockExclusive(&m_lock);
    return bDrained;
}
