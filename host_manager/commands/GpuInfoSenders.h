// The places, the backlog and the query of the GPU-description threads (GpuDescriptions.h). Each
// eCmdInitPush asks for one description; the query behind it may be slow (a first GPU
// enumeration), and the send blocks while the UI does not read. At most kMaxGpuInfoSenders such
// threads exist, process-wide; a push that finds them all busy only adds to its manager's
// backlog, a count, and a thread that has sent its description takes the next one from that
// backlog before it ends. So a UI that reads gets every description, however slow the query, and
// a UI that stops reading costs a counter, not threads and stacks.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/CriticalSection.h"

// A number of places, taken and given back from any thread.
class CBoundedCount {
public:
    explicit CBoundedCount(int32_t nMax) : m_nMax(nMax) {}
    CBoundedCount(const CBoundedCount&) = delete;
    CBoundedCount& operator=(const CBoundedCount&) = delete;

    // Takes one place; false, taking nothing, when all are taken.
    bool TryTake()
    {
        int32_t nTaken = m_nTaken.load();
        while (nTaken < m_nMax) {
            if (m_nTaken.compare_exchange_weak(nTaken, nTaken + 1)) {
                return true;
            }
        }
        return false;
    }
    void Give() { m_nTaken.fetch_sub(1); }
    int32_t Taken() const { return m_nTaken.load(); }
    int32_t Max() const { return m_nMax; }

private:
    const int32_t m_nMax;
    std::atomic<int32_t> m_nTaken{0};
};

// GPU-description threads that may exist at once, process-wide: enough for a slow query to be
// asked for several pushes at once, and few enough that their stacks stay a small part of the
// address space.
constexpr int32_t kMaxGpuInfoSenders = 8;

// The places of the GPU-description threads: one is taken before such a thread is started.
CBoundedCount& GpuInfoSenders();

// The utilities library's GPU query, one text at a time. It may take any time (a first GPU
// enumeration), so it is reached through this table, which a test replaces to hold the query
// while it runs what overlaps it.
struct GpuQuery {
    const char*(__cdecl* pfnVendor)();
    const char*(__cdecl* pfnRenderer)();
    const char*(__cdecl* pfnVersion)();
};
extern GpuQuery g_gpuQuery;

// The descriptions one manager owes its UI: the threads of the manager that still serve them
// and the pushes waiting for one of those threads. A push and a thread's decision to end take the
// same lock, so a push never lands in the backlog after the last thread that would have served it
// has decided to end. Descriptions that could not be sent are counted until the manager's last
// serving thread ends, which reports them all at once.
class CGpuInfoBacklog {
public:
    enum class EPush {
        eStartThread,  // a place was taken: the caller starts a thread, or calls EndUnserved
        eQueued,       // a thread of this manager will send it
        eNoThread,     // every place is held by threads of other managers: nothing will send it
    };

    explicit CGpuInfoBacklog(CBoundedCount& places) : m_places(places) {}
    CGpuInfoBacklog(const CGpuInfoBacklog&) = delete;
    CGpuInfoBacklog& operator=(const CGpuInfoBacklog&) = delete;

    EPush Push()
    {
        CLockGuard guard(m_cs);
        if (m_places.TryTake()) {
            ++m_nServing;
            return EPush::eStartThread;
        }
        if (m_nServing > 0) {
            ++m_nBacklog;
            return EPush::eQueued;
        }
        return EPush::eNoThread;
    }

    // A thread that eStartThread asked for ends without sending its own description: it could
    // not be started, or its manager's teardown had begun. Its place is given back. Returns the
    // descriptions to report as dropped, its own among them, when it was the manager's last
    // serving thread; otherwise 0 (the last one reports them).
    int32_t EndUnserved()
    {
        CLockGuard guard(m_cs);
        ++m_nDropped;
        return EndServing();
    }

    // Called by a thread of this manager each time it has tried to send a description, bSent
    // whether the send went through. True: the thread sends one more, for a push from the
    // backlog. False: the thread's place is given back and it ends; nDropped is what it reports
    // as dropped (see EndUnserved). A failed send means a stopped or lost channel, where every
    // further send fails too: the description and the whole backlog are dropped.
    bool TakeNext(bool bSent, int32_t& nDropped)
    {
        CLockGuard guard(m_cs);
        if (!bSent) {
            m_nDropped += 1 + m_nBacklog;
            m_nBacklog = 0;
        }
        if (m_nBacklog > 0) {
            --m_nBacklog;
            return true;
        }
        nDropped = EndServing();
        return false;
    }

    int32_t Backlog()
    {
        CLockGuard guard(m_cs);
        return m_nBacklog;
    }

private:
    // Under m_cs.
    int32_t EndServing()
    {
        --m_nServing;
        m_places.Give();
        if (m_nServing > 0) {
            return 0;
        }
        // Nobody is left to serve the backlog.
        const int32_t nDropped = m_nDropped + m_nBacklog;
        m_nDropped = 0;
        m_nBacklog = 0;
        return nDropped;
    }

    CBoundedCount& m_places;
    CCriticalSection m_cs;  // guards the three counts below
    int32_t m_nServing = 0;  // threads of this manager that will still look at the backlog
    int32_t m_nBacklog = 0;  // pushes that wait for one of those threads
    int32_t m_nDropped = 0;  // descriptions not sent, not yet reported
};
