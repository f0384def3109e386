// Named holds of the simulated peers: a point where a thread stops until the test lets it go, so
// that a test forces the order in which two threads meet at the library's boundary instead of
// hoping for it. The peers call SimHoldPoint at the start of every call that the library makes of
// them (a guest pipe's GetId, Recv, Send, ReleaseBuffer and Close; the GPU query; the render
// library's calls) and before each callback they fire; the VM host also at the library's thread
// starts and its channel's system calls (ImportRig.h).
//
// Points are words such as "pipe:a:send", "qv:gpu", "render:fire", "thread:create". Controls
// (SimHoldControl, the rest of a "hold ..." line of the VM host):
//   arm <point> [<count> [<skip>]]   the next <count> threads (default 1) that reach the point,
//                                    after <skip> more have passed it freely (default 0), wait
//                                    there                       -> "hold armed <point>"
//   release <point>                  lets every thread waiting there go on and disarms the rest
//                                    -> "hold released <point> waiting=<n>"
//   limit <ms>                       how long a hold waits for its release (default 30000)
//                                    -> "hold limit <ms>"
// Events of a held thread:
//   hold reached <point> tid=<thread>      it waits from here on
//   hold passed <point>                    released, it goes on
//   error hold <point> never released within <ms> ms
//                                          the bound ran out: it goes on all the same, so that a
//                                          forgotten release fails its test by name, never hangs it
// A point nobody armed costs one atomic load.

#define QVUTILS_API __declspec(dllexport)
#define SIMQV_API __declspec(dllexport)

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "ControlLine.h"
#include "SimQv.h"

namespace {

constexpr uint32_t kDefaultLimitMs = 30000;
constexpr uint32_t kMaxLimitMs = 600000;

struct CHoldPoint {
    uint32_t nSkip = 0;      // arrivals still to pass freely before the armed ones
    uint32_t nArmed = 0;     // arrivals still to hold
    uint32_t nWaiting = 0;   // threads waiting here now
    uint64_t nReleases = 0;  // grows at every release; a waiter goes on when it moved
};

class CHolds {
public:
    void Reach(const char* szPoint)
    {
        if (m_nArmedPoints.load() == 0) {
            return;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        auto it = m_points.find(szPoint);
        if (it == m_points.end() || it->second.nArmed == 0) {
            return;
        }
        CHoldPoint& point = it->second;
        if (point.nSkip != 0) {
            --point.nSkip;
            return;
        }
        if (--point.nArmed == 0) {
            m_nArmedPoints.fetch_sub(1);
        }
        ++point.nWaiting;
        const uint64_t nRelease = point.nReleases;
        const uint32_t nLimitMs = m_nLimitMs;
        SimEmit("hold reached %s tid=%lu", szPoint, ::GetCurrentThreadId());
        const bool bReleased = m_released.wait_for(lock, std::chrono::milliseconds(nLimitMs),
                                                   [&] { return point.nReleases != nRelease; });
        --point.nWaiting;
        if (bReleased) {
            SimEmit("hold passed %s", szPoint);
        } else {
            SimEmit("error hold %s never released within %u ms", szPoint, nLimitMs);
        }
    }

    bool Control(const char* szArgs)
    {
        CArgReader args(szArgs);
        const std::string strOp = args.Word();
        const std::string strPoint = args.Word();
        if (strOp == "arm" && !strPoint.empty()) {
            const std::string strCount = args.Word();
            const std::string strSkip = args.Word();
            uint32_t nCount = 1;
            uint32_t nSkip = 0;
            if ((!strCount.empty() && (!CArgReader::ParseU32(strCount, nCount) || nCount == 0)) ||
                (!strSkip.empty() && !CArgReader::ParseU32(strSkip, nSkip)) || !args.AtEnd()) {
                return Fail("arm: expected arm <point> [<count> (1 or more) [<skip>]]");
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            CHoldPoint& point = m_points[strPoint];
            if (point.nArmed == 0) {
                m_nArmedPoints.fetch_add(1);
            }
            point.nArmed = nCount;
            point.nSkip = nSkip;
            SimEmit("hold armed %s", strPoint.c_str());
            return true;
        }
        if (strOp == "release" && !strPoint.empty() && args.AtEnd()) {
            std::lock_guard<std::mutex> lock(m_mutex);
            CHoldPoint& point = m_points[strPoint];
            if (point.nArmed != 0) {
                m_nArmedPoints.fetch_sub(1);
            }
            point.nArmed = 0;
            point.nSkip = 0;
            ++point.nReleases;
            SimEmit("hold released %s waiting=%u", strPoint.c_str(), point.nWaiting);
            m_released.notify_all();
            return true;
        }
        uint32_t nLimitMs = 0;
        if (strOp == "limit" && CArgReader::ParseU32(strPoint, nLimitMs) && nLimitMs != 0 &&
            nLimitMs <= kMaxLimitMs && args.AtEnd()) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_nLimitMs = nLimitMs;
            SimEmit("hold limit %u", nLimitMs);
            return true;
        }
        return Fail("expected arm <point> [<count> [<skip>]] | release <point> | limit <ms> (1.." +
                    std::to_string(kMaxLimitMs) + ")");
    }

private:
    static bool Fail(const std::string& strWhy)
    {
        SimEmit("error hold: %s", strWhy.c_str());
        return false;
    }

    std::atomic<int> m_nArmedPoints{0};  // points with nArmed != 0: the fast path's test
    std::mutex m_mutex;                  // guards every member below
    std::condition_variable m_released;
    std::map<std::string, CHoldPoint, std::less<>> m_points;  // node-based: waiters keep references
    uint32_t m_nLimitMs = kDefaultLimitMs;
};

CHolds& Holds()
{
    static CHolds s_holds;
    return s_holds;
}

}  // namespace

extern "C" {

void __cdecl SimHoldPoint(const char* szPoint)
{
    try {
        Holds().Reach(szPoint != nullptr ? szPoint : "");
    } catch (const std::exception&) {
        SimEmit("error hold: %s could not be held", szPoint != nullptr ? szPoint : "(null)");
    }
}

bool __cdecl SimHoldControl(const char* szArgs)
{
    try {
        return Holds().Control(szArgs);
    } catch (const std::exception&) {
        SimEmit("error hold: out of memory");
        return false;
    }
}

}  // extern "C"
