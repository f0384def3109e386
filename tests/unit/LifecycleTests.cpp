// The pieces of the plug-in's life that can be shown in-process: the exit countdown with its
// tick and termination injected, the release of a reference made in the platform compiler's
// layout and of the render library, TThread, and the teardown of a manager whose threads could
// not be created (which cannot be caused from outside).
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "common/TThread.h"
#include "common/ThreadApi.h"
#include "platform/MsvcSharedRef.h"
#include "platform/RenderLib.h"
#include "plugin/ExitWatchdog.h"
#include "plugin/PipeMgr.h"
#include "TestPipes.h"

using namespace TestPipes;

// ---------------------------------------------------------------------------------------------
// The exit countdown

TEST(ExitCountdown, LimitsOnlyEverLower)
{
    struct Case {
        int32_t nBefore;
        int32_t nLimit;
        int32_t nAfter;
    };
    const Case cases[] = {
        {100, kExitCountdownAfterStop, 50},    // Stop from the start value
        {51, kExitCountdownAfterStop, 50},
        {50, kExitCountdownAfterStop, 50},
        {30, kExitCountdownAfterStop, 30},     // already lower: left alone
        {100, kExitCountdownAfterUiLoss, 30},  // UI loss from the start value
        {50, kExitCountdownAfterUiLoss, 30},   // UI loss after Stop
        {30, kExitCountdownAfterUiLoss, 30},
        {20, kExitCountdownAfterUiLoss, 20},
        {0, kExitCountdownAfterStop, 0},
        {-7, kExitCountdownAfterUiLoss, -7},
    };
    EXPECT_EQ(100, kExitCountdownInitial);
    for (const Case& c : cases) {
        std::atomic<int32_t> nCountdown{c.nBefore};
        LowerExitCountdown(nCountdown, c.nLimit);
        EXPECT_EQ(c.nAfter, nCountdown.load()) << "from " << c.nBefore << " with limit " << c.nLimit;
    }
}

namespace {

// Records the ticks and the termination of one countdown; may lower the countdown from inside
// given ticks, as Stop or the UI-loss path would while the watchdog counts.
struct CountdownProbe {
    std::atomic<int32_t>* pCountdown = nullptr;
    std::vector<int32_t> valuesAtTick;  // the countdown when each tick began
    int nTerminations = 0;
    int nTicksAtTermination = -1;
    int32_t nValueAtTermination = 0;
    struct Lowering {
        int nAtTick;  // 1-based
        int32_t nLimit;
    };
    std::vector<Lowering> lowerings;

    static void Tick(void* pContext)
    {
        auto* p = static_cast<CountdownProbe*>(pContext);
        p->valuesAtTick.push_back(p->pCountdown->load());
        for (const Lowering& l : p->lowerings) {
            if (l.nAtTick == static_cast<int>(p->valuesAtTick.size())) {
                LowerExitCountdown(*p->pCountdown, l.nLimit);
            }
        }
    }
    static void Terminate(void* pContext)
    {
        auto* p = static_cast<CountdownProbe*>(pContext);
        ++p->nTerminations;
        p->nTicksAtTermination = static_cast<int>(p->valuesAtTick.size());
        p->nValueAtTermination = p->pCountdown->load();
    }
    ExitWatchdogHooks Hooks() { return ExitWatchdogHooks{&Tick, &Terminate, this}; }
};

}  // namespace

TEST(ExitCountdown, TicksAsOftenAsTheCountdownThenTerminatesOnce)
{
    const int32_t starts[] = {100, 50, 30, 2, 1, 0, -1, INT_MIN};
    for (int32_t nStart : starts) {
        std::atomic<int32_t> nCountdown{nStart};
        CountdownProbe probe;
        probe.pCountdown = &nCountdown;
        RunExitCountdown(nCountdown, probe.Hooks());
        const int nExpectedTicks = nStart > 0 ? nStart : 0;
        EXPECT_EQ(1, probe.nTerminations) << "from " << nStart;
        EXPECT_EQ(nExpectedTicks, probe.nTicksAtTermination) << "from " << nStart;
        EXPECT_EQ(nStart > 0 ? 0 : nStart, probe.nValueAtTermination) << "from " << nStart;
        // Each tick comes before its decrement: the countdown goes nStart, nStart - 1, ... 1.
        for (size_t i = 0; i < probe.valuesAtTick.size(); ++i) {
            EXPECT_EQ(nStart - static_cast<int32_t>(i), probe.valuesAtTick[i]) << "from " << nStart << ", tick " << i + 1;
        }
    }
}

TEST(ExitCountdown, LoweringWhileCountingTakesEffectAtOnce)
{
    struct Case {
        const char* szWhat;
        int32_t nStart;
        std::vector<CountdownProbe::Lowering> lowerings;
        int nTicks;
    };
    const Case cases[] = {
        // Lowered during tick k: that tick ends, then limit - 1 more follow.
        {"Stop during the first tick", 100, {{1, 50}}, 50},
        {"UI loss during tick 10", 100, {{10, 30}}, 10 + 29},
        {"UI loss when already below 30", 100, {{80, 30}}, 100},
        {"Stop at tick 3, then UI loss at tick 20", 100, {{3, 50}, {20, 30}}, 20 + 29},
        {"UI loss at tick 3, then Stop at tick 20", 100, {{3, 30}, {20, 50}}, 3 + 29},
        {"Stop from 50 changes nothing", 50, {{1, 50}}, 50},
    };
    for (const Case& c : cases) {
        std::atomic<int32_t> nCountdown{c.nStart};
        CountdownProbe probe;
        probe.pCountdown = &nCountdown;
        probe.lowerings = c.lowerings;
        RunExitCountdown(nCountdown, probe.Hooks());
        EXPECT_EQ(1, probe.nTerminations) << c.szWhat;
        EXPECT_EQ(c.nTicks, probe.nTicksAtTermination) << c.szWhat;
        // Never raised: every tick sees at most what the tick before left.
        for (size_t i = 1; i < probe.valuesAtTick.size(); ++i) {
            EXPECT_LT(probe.valuesAtTick[i], probe.valuesAtTick[i - 1]) << c.szWhat << ", tick " << i + 1;
        }
    }
}

namespace {

// Shared by the counting thread and the lowering threads of the concurrency test.
struct RaceState {
    std::atomic<int32_t> nCountdown{0};
    std::atomic<int32_t> nLowestApplied{INT_MAX};  // published after LowerExitCountdown returned
    std::atomic<int> nRaised{0};
    std::atomic<int32_t> nRaisedValue{0};
    std::atomic<int32_t> nRaisedLimit{0};
    std::atomic<bool> bTerminated{false};
    std::atomic<long> nTicks{0};
};

void RaceTick(void* pContext)
{
    auto* p = static_cast<RaceState*>(pContext);
    ++p->nTicks;
    // Read the limit first: whatever was applied before must already hold for the value.
    int32_t nLimit = p->nLowestApplied.load();
    int32_t nValue = p->nCountdown.load();
    if (nValue > nLimit) {
        ++p->nRaised;
        p->nRaisedValue.store(nValue);
        p->nRaisedLimit.store(nLimit);
    }
}

void RaceTerminate(void* pContext)
{
    static_cast<RaceState*>(pContext)->bTerminated.store(true);
}

}  // namespace

TEST(ExitCountdown, ConcurrentLoweringNeverRaisesTheCountdown)
{
    constexpr int32_t kStart = 400000;
    constexpr int kLowerers = 8;
    // A lost race shows only now and then, so the race is run many times.
    constexpr int kRounds = 30;
    for (int nRound = 0; nRound < kRounds; ++nRound) {
        RaceState state;
        state.nCountdown.store(kStart);
        std::atomic<int> nAboveOwnLimit{0};
        std::atomic<int32_t> nAboveValue{0};
        std::atomic<int32_t> nAboveLimit{0};
        {
            std::vector<CTestThread*> lowerers;
            for (int t = 0; t < kLowerers; ++t) {
                lowerers.push_back(new CTestThread([&, t] {
                    // Limits close to the moving value, so that lowering and decrementing collide.
                    for (int32_t nLimit = kStart - 1 - t; nLimit > 0 && !state.bTerminated.load(); nLimit -= 37 + t) {
                        LowerExitCountdown(state.nCountdown, nLimit);
                        int32_t nValue = state.nCountdown.load();
                        if (nValue > nLimit) {
                            ++nAboveOwnLimit;
                            nAboveValue.store(nValue);
                            nAboveLimit.store(nLimit);
                        }
                        int32_t nLowest = state.nLowestApplied.load();
                        while (nLimit < nLowest && !state.nLowestApplied.compare_exchange_weak(nLowest, nLimit)) {
                        }
                    }
                }));
            }
            const ExitWatchdogHooks hooks = {&RaceTick, &RaceTerminate, &state};
            CTestThread counter([&] { RunExitCountdown(state.nCountdown, hooks); });
            EXPECT_TRUE(counter.WaitDone(60000)) << "the countdown did not end, round " << nRound;
            for (CTestThread* p : lowerers) {
                delete p;
            }
        }
        ASSERT_TRUE(state.bTerminated.load()) << "round " << nRound;
        ASSERT_EQ(0, state.nCountdown.load()) << "round " << nRound;
        ASSERT_LE(state.nTicks.load(), static_cast<long>(kStart)) << "round " << nRound;
        ASSERT_EQ(0, nAboveOwnLimit.load()) << "round " << nRound << ": after lowering to " << nAboveLimit.load()
                                            << " the countdown was " << nAboveValue.load();
        ASSERT_EQ(0, state.nRaised.load()) << "round " << nRound << ": a tick saw " << state.nRaisedValue.load()
                                           << " after the limit " << state.nRaisedLimit.load() << " had been applied";
    }
}

TEST(ExitCountdown, WakeLowersFirstAndSignalsTheEventWhileItIsThere)
{
    HANDLE hSavedEvent = s_hExitEvent.load();
    int32_t nSavedCountdown = s_nExitCountdown.load();
    const EExitWatchdog eSavedWatchdog = s_eExitWatchdog.load();
    const CScopedKernelHandle hEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    s_hExitEvent.store(hEvent.Get());
    s_eExitWatchdog.store(EExitWatchdog::Waiting);
    s_nExitCountdown.store(100);

    EXPECT_TRUE(WakeExitWatchdog(kExitCountdownAfterStop));
    EXPECT_EQ(50, s_nExitCountdown.load());
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(hEvent.Get(), 0));
    EXPECT_TRUE(WakeExitWatchdog(kExitCountdownAfterUiLoss));
    EXPECT_EQ(30, s_nExitCountdown.load());
    EXPECT_TRUE(WakeExitWatchdog(kExitCountdownAfterStop));
    EXPECT_EQ(30, s_nExitCountdown.load());

    // Once the watchdog has taken the event there is nobody to wake, but the limit still holds.
    s_eExitWatchdog.store(EExitWatchdog::Counting);
    s_hExitEvent.store(nullptr);
    s_nExitCountdown.store(100);
    EXPECT_FALSE(WakeExitWatchdog(kExitCountdownAfterUiLoss));
    EXPECT_EQ(30, s_nExitCountdown.load());

    s_hExitEvent.store(hSavedEvent);
    s_eExitWatchdog.store(eSavedWatchdog);
    s_nExitCountdown.store(nSavedCountdown);
}

// The real watchdog procedure ends the process, so each case runs in a child process of its own.
namespace {

// Arms a watchdog as construction does, wakes it, and checks that it took the event over while
// it counts. Exit codes of our own: 2 woke too early, 3 the event was not taken over as it
// should be, 0 the process outlived its countdown.
[[noreturn]] void RunWokenWatchdog(int32_t nCountdown)
{
    HANDLE hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    s_hExitEvent.store(hEvent);
    s_nExitCountdown.store(nCountdown);
    HANDLE hThread = ::CreateThread(nullptr, 0, &threadExitWatchdogProc, hEvent, 0, nullptr);
    ::Sleep(200);
    if (::WaitForSingleObject(hThread, 0) == WAIT_OBJECT_0 || s_hExitEvent.load() != hEvent) {
        ::_exit(2);
    }
    ::SetEvent(hEvent);
    if (nCountdown >= 20) {
        ::Sleep(300);
        DWORD dwFlags = 0;
        // Taken out of the global, and left open for a late SetEvent.
        if (s_hExitEvent.load() != nullptr || !::GetHandleInformation(hEvent, &dwFlags) || !::SetEvent(hEvent)) {
            ::_exit(3);
        }
    }
    ::Sleep(20000);
    ::_exit(0);
}

// Runs the watchdog procedure with no event to wait on, as after a failed CreateEventW.
// Exit codes: 0 it returned without counting down, 4 it is still running.
[[noreturn]] void RunWatchdogWithoutEvent()
{
    s_hExitEvent.store(nullptr);
    s_nExitCountdown.store(1);
    HANDLE hThread = ::CreateThread(nullptr, 0, &threadExitWatchdogProc, nullptr, 0, nullptr);
    ::_exit(::WaitForSingleObject(hThread, 3000) == WAIT_OBJECT_0 && s_nExitCountdown.load() == 1 ? 0 : 4);
}

}  // namespace

TEST(ExitWatchdogDeathTest, AWokenWatchdogTakesTheEventOverAndEndsTheProcessWithCode1)
{
    EXPECT_EXIT(RunWokenWatchdog(20), ::testing::ExitedWithCode(1), "") << "after 20 ticks";
    EXPECT_EXIT(RunWokenWatchdog(0), ::testing::ExitedWithCode(1), "") << "at once from 0";
    EXPECT_EXIT(RunWokenWatchdog(-3), ::testing::ExitedWithCode(1), "") << "at once from -3";
}

TEST(ExitWatchdogDeathTest, AWatchdogWithoutAnEventNeverEndsTheProcess)
{
    // Nobody can ever wake it, so it must not count down on its own: a VM would otherwise die
    // about 10 s after start whenever the event could not be created.
    EXPECT_EXIT(RunWatchdogWithoutEvent(), ::testing::ExitedWithCode(0), "");
}

// Where the watchdog thread could not be started, whoever would have woken it ends the process
// itself, with the watchdog's exit code, and a second waker returns at once as it would with a
// watchdog already counting. Exit codes of our own: 2 a wake returned (so nothing would ever
// end the process), 7 the second wake returned false at once, 8 it returned true or late.
namespace {

HANDLE WINAPI CreateNoWatchdog(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD)
{
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

DWORD WINAPI WakeAfterStop(LPVOID)
{
    return WakeExitWatchdog(kExitCountdownAfterStop);
}

void StartWithoutWatchdogThread(int32_t nCountdown)
{
    g_pfnCreateThread = &CreateNoWatchdog;
    StartExitWatchdog();
    g_pfnCreateThread = &::CreateThread;
    s_nExitCountdown.store(nCountdown);
}

enum class EWaker { StopOnly, SecondWakerWhileCounting, StopOfAManager };

[[noreturn]] void RunWithoutWatchdog(EWaker eWaker)
{
    switch (eWaker) {
    case EWaker::StopOnly:
        StartWithoutWatchdogThread(3);
        WakeExitWatchdog(kExitCountdownAfterStop);
        ::_exit(2);
    case EWaker::SecondWakerWhileCounting: {
        StartWithoutWatchdogThread(20);
        HANDLE hFirst = ::CreateThread(nullptr, 0, &WakeAfterStop, nullptr, 0, nullptr);
        ::Sleep(300);
        const DWORD dwStart = ::GetTickCount();
        const BOOL bWoken = WakeExitWatchdog(kExitCountdownAfterUiLoss);
        const bool bAtOnce = ::GetTickCount() - dwStart < 500;
        ::_exit(!bWoken && bAtOnce && ::WaitForSingleObject(hFirst, 0) == WAIT_TIMEOUT ? 7 : 8);
    }
    case EWaker::StopOfAManager: {
        CUiPipes ui("nowatchdog");
        if (!ui.CreateBoth() || !::SetEnvironmentVariableA("pipeName", ui.sSuffix.c_str())) {
            ::_exit(9);
        }
        // Neither the watchdog nor the receive thread.
        g_pfnCreateThread = &CreateNoWatchdog;
        CPipeMgr* pMgr = new (std::nothrow) CPipeMgr(nullptr, 0);
        s_nExitCountdown.store(3);
        pMgr->Stop();
        ::_exit(2);
    }
    }
    ::_exit(10);
}

}  // namespace

TEST(ExitWatchdogDeathTest, WithoutAWatchdogThreadTheWakerEndsTheProcessItself)
{
    EXPECT_EXIT(RunWithoutWatchdog(EWaker::StopOnly), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(RunWithoutWatchdog(EWaker::SecondWakerWhileCounting), ::testing::ExitedWithCode(7), "");
    EXPECT_EXIT(RunWithoutWatchdog(EWaker::StopOfAManager), ::testing::ExitedWithCode(1), "")
        << "Stop reported a watchdog that does not exist";
}

// ---------------------------------------------------------------------------------------------
// The shared reference in the platform compiler's layout, and the render library's owner

namespace {

struct FakeRenderer {
    int nId;
};

// A control block built by hand as the platform compiler lays it out.
class CFakeControl : public MsvcRefCountBase {
public:
    CFakeControl(LONG nInitialUses, LONG nInitialWeaks, std::string* pLog, const char* szName)
        : m_pLog(pLog), m_szName(szName)
    {
        nUses = nInitialUses;
        nWeaks = nInitialWeaks;
    }
    void __thiscall DestroyObject() override
    {
        ++nDestroyCalls;
        *m_pLog += std::string(m_szName) + ".destroy(uses " + std::to_string(nUses) + ", weaks " +
                   std::to_string(nWeaks) + ") ";
        if (pWatched != nullptr) {
            pHeldDuringDestroy = pWatched->Get();
        }
    }
    void __thiscall DeleteThis() override
    {
        ++nDeleteCalls;
        *m_pLog += std::string(m_szName) + ".delete(weaks " + std::to_string(nWeaks) + ") ";
    }

    int nDestroyCalls = 0;
    int nDeleteCalls = 0;
    TMsvcSharedRef<FakeRenderer>* pWatched = nullptr;
    FakeRenderer* pHeldDuringDestroy = nullptr;

private:
    std::string* m_pLog;
    const char* m_szName;
};

}  // namespace

TEST(MsvcSharedRef, ReleaseDecrementsUsesAndFreesOnlyAtZero)
{
    struct Case {
        LONG nUses;
        LONG nWeaks;
        const char* szLog;
        LONG nUsesAfter;
        LONG nWeaksAfter;
    };
    const Case cases[] = {
        // The object goes before the weak count is touched; the block after it reaches zero.
        {1, 1, "r.destroy(uses 0, weaks 1) r.delete(weaks 0) ", 0, 0},
        {2, 1, "", 1, 1},                             // another owner keeps it
        {1, 2, "r.destroy(uses 0, weaks 2) ", 0, 1},  // a weak reference keeps the block
    };
    for (const Case& c : cases) {
        std::string sLog;
        FakeRenderer renderer = {1};
        CFakeControl control(c.nUses, c.nWeaks, &sLog, "r");
        {
            TMsvcSharedRef<FakeRenderer> ref;
            MsvcSharedRefRaw raw = {&renderer, &control};
            ref.Adopt(raw);
            EXPECT_EQ(nullptr, raw.pObject);
            EXPECT_EQ(nullptr, raw.pControl);
            EXPECT_EQ(&renderer, ref.Get());
            EXPECT_EQ("", sLog) << "adopting released something";
            ref.Reset();
            EXPECT_EQ(nullptr, ref.Get());
            EXPECT_FALSE(ref);
            EXPECT_EQ(c.szLog, sLog) << "uses " << c.nUses << ", weaks " << c.nWeaks;
            ref.Reset();  // an empty reference releases nothing
        }
        EXPECT_EQ(c.szLog, sLog) << "uses " << c.nUses << ", weaks " << c.nWeaks;
        EXPECT_EQ(c.nUsesAfter, control.nUses);
        EXPECT_EQ(c.nWeaksAfter, control.nWeaks);
    }
}

TEST(MsvcSharedRef, AdoptStoresTheNewReferenceBeforeReleasingTheOld)
{
    std::string sLog;
    FakeRenderer first = {1};
    FakeRenderer second = {2};
    CFakeControl firstControl(1, 1, &sLog, "first");
    CFakeControl secondControl(1, 1, &sLog, "second");
    {
        TMsvcSharedRef<FakeRenderer> ref;
        firstControl.pWatched = &ref;
        secondControl.pWatched = &ref;
        MsvcSharedRefRaw raw = {&first, &firstControl};
        ref.Adopt(raw);
        raw = MsvcSharedRefRaw{&second, &secondControl};
        ref.Adopt(raw);
        EXPECT_EQ(&second, ref.Get());
        EXPECT_EQ(&second, firstControl.pHeldDuringDestroy) << "the old reference was released before the new was stored";
        EXPECT_EQ("first.destroy(uses 0, weaks 1) first.delete(weaks 0) ", sLog);
    }
    // The destructor releases what is held.
    EXPECT_EQ("first.destroy(uses 0, weaks 1) first.delete(weaks 0) second.destroy(uses 0, weaks 1) "
              "second.delete(weaks 0) ",
              sLog);
    EXPECT_EQ(nullptr, secondControl.pHeldDuringDestroy);
    EXPECT_EQ(1, firstControl.nDestroyCalls);
    EXPECT_EQ(1, firstControl.nDeleteCalls);
    EXPECT_EQ(1, secondControl.nDestroyCalls);
    EXPECT_EQ(1, secondControl.nDeleteCalls);
}

namespace {

class CFakeRenderLib : public emugl::RenderLib {
public:
    CFakeRenderLib(std::string* pLog, const char* szName, CRenderLibPtr* pWatched)
        : m_pLog(pLog), m_szName(szName), m_pWatched(pWatched)
    {
    }
    void* __thiscall DeletingDestructor(unsigned int nFlags) override
    {
        *m_pLog += std::string(m_szName) + ".~(" + std::to_string(nFlags) + ") ";
        pHeldDuringDestroy = m_pWatched->Get();
        return this;
    }
    void __thiscall configure(uint32_t) override {}
    void __thiscall Slot2() override {}
    void __thiscall Slot3() override {}
    void __thiscall Slot4() override {}
    void __thiscall Slot5() override {}
    void __thiscall Slot6() override {}
    void __thiscall Slot7() override {}
    void __thiscall Slot8() override {}
    MsvcSharedRefRaw* __thiscall initRenderer(MsvcSharedRefRaw* pResult, uint32_t, uint32_t, uint32_t, uint32_t) override
    {
        return pResult;
    }

    emugl::RenderLib* pHeldDuringDestroy = nullptr;

private:
    std::string* m_pLog;
    const char* m_szName;
    CRenderLibPtr* m_pWatched;
};

}  // namespace

TEST(RenderLibPtr, ResetStoresTheNewObjectBeforeDestroyingTheOld)
{
    std::string sLog;
    CRenderLibPtr* pPtr = new CRenderLibPtr;
    CFakeRenderLib first(&sLog, "first", pPtr);
    CFakeRenderLib second(&sLog, "second", pPtr);
    pPtr->Reset(&first);
    EXPECT_EQ("", sLog);
    EXPECT_EQ(&first, pPtr->Get());
    pPtr->Reset(&second);
    EXPECT_EQ("first.~(1) ", sLog) << "the deleting destructor with flags 1, once";
    EXPECT_EQ(&second, first.pHeldDuringDestroy) << "the old object was destroyed before the new one was stored";
    pPtr->Reset(nullptr);
    EXPECT_EQ("first.~(1) second.~(1) ", sLog);
    EXPECT_EQ(nullptr, second.pHeldDuringDestroy);
    EXPECT_FALSE(*pPtr);
    pPtr->Reset(&first);
    delete pPtr;  // the destructor destroys what is held
    EXPECT_EQ("first.~(1) second.~(1) first.~(1) ", sLog);
}

// ---------------------------------------------------------------------------------------------
// TThread

namespace {

// Stands in for CreateThread: records each call, then creates the thread or fails.
struct CreateThreadShim {
    static std::atomic<int> s_nCalls;
    static std::atomic<bool> s_bFail;
    static LPSECURITY_ATTRIBUTES s_pLastSecurity;
    static SIZE_T s_nLastStack;
    static CScopedKernelHandle s_hLastDuplicate;  // a handle of our own on the last thread created

    static HANDLE WINAPI Create(LPSECURITY_ATTRIBUTES pSecurity, SIZE_T nStack, LPTHREAD_START_ROUTINE pfnStart,
                                LPVOID pParam, DWORD dwFlags, LPDWORD pdwId)
    {
        ++s_nCalls;
        s_pLastSecurity = pSecurity;
        s_nLastStack = nStack;
        if (s_bFail.load()) {
            ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        HANDLE h = ::CreateThread(pSecurity, nStack, pfnStart, pParam, dwFlags | CREATE_SUSPENDED, pdwId);
        if (h != nullptr) {
            HANDLE hDuplicate = nullptr;
            ::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &hDuplicate, 0, FALSE,
                              DUPLICATE_SAME_ACCESS);
            s_hLastDuplicate.Reset(hDuplicate);
            if ((dwFlags & CREATE_SUSPENDED) == 0) {
                ::ResumeThread(h);
            }
        }
        return h;
    }
};
std::atomic<int> CreateThreadShim::s_nCalls{0};
std::atomic<bool> CreateThreadShim::s_bFail{false};
LPSECURITY_ATTRIBUTES CreateThreadShim::s_pLastSecurity = nullptr;
SIZE_T CreateThreadShim::s_nLastStack = 0;
CScopedKernelHandle CreateThreadShim::s_hLastDuplicate;

// Puts the shim in place for a scope.
class CCreateThreadShimScope {
public:
    explicit CCreateThreadShimScope(bool bFail)
    {
        CreateThreadShim::s_nCalls.store(0);
        CreateThreadShim::s_bFail.store(bFail);
        CreateThreadShim::s_pLastSecurity = reinterpret_cast<LPSECURITY_ATTRIBUTES>(1);
        CreateThreadShim::s_nLastStack = 1;
        CreateThreadShim::s_hLastDuplicate.Reset();
        m_pfnSaved = g_pfnCreateThread;
        g_pfnCreateThread = &CreateThreadShim::Create;
    }
    ~CCreateThreadShimScope()
    {
        g_pfnCreateThread = m_pfnSaved;
        CreateThreadShim::s_hLastDuplicate.Reset();
    }
    CCreateThreadShimScope(const CCreateThreadShimScope&) = delete;
    CCreateThreadShimScope& operator=(const CCreateThreadShimScope&) = delete;

private:
    PFN_CREATE_THREAD m_pfnSaved;
};

class CThreadOwner {
public:
    CThreadOwner()
        : m_hRelease(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          m_hStarted(::CreateEventW(nullptr, TRUE, FALSE, nullptr))
    {
    }

    DWORD BlockingProc()
    {
        pSeenOwner = this;
        dwRanOn.store(::GetCurrentThreadId());
        ++nBlockingRuns;
        ::SetEvent(m_hStarted.Get());
        ::WaitForSingleObject(m_hRelease.Get(), 10000);
        return 0x1234;
    }
    DWORD OtherProc()
    {
        ++nOtherRuns;
        return 7;
    }
    DWORD SelfDeletingProc()
    {
        TThread<CThreadOwner>* pSelf = TThread<CThreadOwner>::Current();
        pSeenCurrent.store(pSelf);
        delete pSelf;
        return 5;
    }

    bool WaitStarted(DWORD dwMs) { return ::WaitForSingleObject(m_hStarted.Get(), dwMs) == WAIT_OBJECT_0; }
    void Release() { ::SetEvent(m_hRelease.Get()); }

    CThreadOwner* pSeenOwner = nullptr;
    std::atomic<DWORD> dwRanOn{0};
    std::atomic<int> nBlockingRuns{0};
    std::atomic<int> nOtherRuns{0};
    std::atomic<TThread<CThreadOwner>*> pSeenCurrent{nullptr};

private:
    CScopedKernelHandle m_hRelease;
    CScopedKernelHandle m_hStarted;
};

std::atomic<int> g_nWrappersDestroyed{0};

class CCountedThread : public TThread<CThreadOwner> {
public:
    using TThread<CThreadOwner>::TThread;
    ~CCountedThread() override { ++g_nWrappersDestroyed; }
};

DWORD ExitCodeOf(HANDLE hThread)
{
    DWORD dwCode = 0xDEAD;
    ::GetExitCodeThread(hThread, &dwCode);
    return dwCode;
}

}  // namespace

TEST(TThreadTest, StartRunsTheProcedureOnTheOwnerAndASecondStartStartsNothing)
{
    CCreateThreadShimScope shim(false);
    CThreadOwner owner;
    TThread<CThreadOwner> thread(&owner);
    EXPECT_EQ(nullptr, thread.GetHandle());
    EXPECT_EQ(0u, thread.GetThreadId());
    EXPECT_EQ(nullptr, TThread<CThreadOwner>::Current()) << "the test thread runs no wrapper's procedure";

    ASSERT_TRUE(thread.Start(&CThreadOwner::BlockingProc));
    ASSERT_NE(nullptr, thread.GetHandle());
    EXPECT_NE(0u, thread.GetThreadId());
    EXPECT_EQ(::GetThreadId(thread.GetHandle()), thread.GetThreadId());
    EXPECT_EQ(1, CreateThreadShim::s_nCalls.load());
    EXPECT_EQ(nullptr, CreateThreadShim::s_pLastSecurity) << "default security";
    EXPECT_EQ(0u, CreateThreadShim::s_nLastStack) << "default stack size";
    ASSERT_TRUE(owner.WaitStarted(5000)) << "the procedure did not run";
    EXPECT_EQ(&owner, owner.pSeenOwner);
    EXPECT_EQ(thread.GetThreadId(), owner.dwRanOn.load());

    // A thread is held: nothing is started, the handle and id stay.
    HANDLE hFirst = thread.GetHandle();
    DWORD dwFirst = thread.GetThreadId();
    EXPECT_TRUE(thread.Start(&CThreadOwner::OtherProc));
    EXPECT_EQ(1, CreateThreadShim::s_nCalls.load());
    EXPECT_EQ(hFirst, thread.GetHandle());
    EXPECT_EQ(dwFirst, thread.GetThreadId());

    owner.Release();
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(thread.GetHandle(), 5000));
    EXPECT_EQ(0x1234u, ExitCodeOf(thread.GetHandle())) << "the thread exits with the procedure's result";
    EXPECT_EQ(1, owner.nBlockingRuns.load());
    EXPECT_EQ(0, owner.nOtherRuns.load());
}

TEST(TThreadTest, NoThreadMeansFalseAndNoHandle)
{
    CCreateThreadShimScope shim(true);
    CThreadOwner owner;
    TThread<CThreadOwner> thread(&owner);
    EXPECT_FALSE(thread.Start(&CThreadOwner::OtherProc));
    EXPECT_EQ(1, CreateThreadShim::s_nCalls.load());
    EXPECT_EQ(nullptr, thread.GetHandle());
    EXPECT_EQ(0u, thread.GetThreadId());
    EXPECT_FALSE(thread.StartSuspended(&CThreadOwner::OtherProc));
    EXPECT_EQ(nullptr, thread.GetHandle());
    ::Sleep(50);
    EXPECT_EQ(0, owner.nOtherRuns.load());
}

TEST(TThreadTest, AProcedureMayDeleteItsOwnWrapper)
{
    CCreateThreadShimScope shim(false);
    CThreadOwner owner;
    g_nWrappersDestroyed.store(0);
    auto* pThread = new CCountedThread(&owner);
    ASSERT_TRUE(pThread->Start(&CThreadOwner::SelfDeletingProc));
    HANDLE hOurs = CreateThreadShim::s_hLastDuplicate.Get();
    ASSERT_NE(nullptr, hOurs);
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(hOurs, 5000));
    EXPECT_EQ(5u, ExitCodeOf(hOurs));
    EXPECT_EQ(static_cast<TThread<CThreadOwner>*>(pThread), owner.pSeenCurrent.load()) << "Current() on the thread";
    EXPECT_EQ(1, g_nWrappersDestroyed.load());
}

TEST(TThreadTest, DestroyingTheWrapperNeverWaitsForTheThread)
{
    CCreateThreadShimScope shim(false);
    CThreadOwner owner;
    auto* pThread = new TThread<CThreadOwner>(&owner);
    ASSERT_TRUE(pThread->Start(&CThreadOwner::BlockingProc));
    HANDLE hOurs = CreateThreadShim::s_hLastDuplicate.Get();
    ASSERT_TRUE(owner.WaitStarted(5000));
    {
        CTestThread destroyer([&] { delete pThread; });
        EXPECT_TRUE(destroyer.WaitDone(2000)) << "the destructor waited for the running thread";
        owner.Release();
    }
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(hOurs, 5000));
    EXPECT_EQ(0x1234u, ExitCodeOf(hOurs));
}

// ---------------------------------------------------------------------------------------------
// Teardown of a manager without threads

TEST(ManagerTeardown, AManagerWhoseReceiveThreadNeverStartedIsDestroyedWithoutWaiting)
{
    CUiPipes ui("mgr");
    ASSERT_TRUE(ui.CreateBoth());
    ASSERT_TRUE(::SetEnvironmentVariableA("pipeName", ui.sSuffix.c_str()));
    CLogCapture log;
    // Neither the exit watchdog nor the receive thread can be created.
    CCreateThreadShimScope shim(true);
    CPipeMgr* pMgr = nullptr;
    {
        CTestThread constructor([&] { pMgr = new (std::nothrow) CPipeMgr(nullptr, 0); });
        ASSERT_TRUE(constructor.WaitDone(20000)) << "construction did not finish";
    }
    ASSERT_NE(nullptr, pMgr);
    EXPECT_EQ(2, CreateThreadShim::s_nCalls.load()) << "the watchdog and the receive thread";
    EXPECT_EQ(pMgr, s_pPipeMgr.load());
    EXPECT_TRUE(pMgr->GetWinPipe().IsWriteOpen());
    EXPECT_TRUE(pMgr->GetWinPipe().IsReadOpen());
    EXPECT_TRUE(ui.uiRead.WaitClient(0));
    EXPECT_TRUE(ui.uiWrite.WaitClient(0));
    EXPECT_EQ(0u, CountOccurrences(log.Text(), kConnectFailedEvent)) << log.Text();

    void* pResult = nullptr;
    {
        CTestThread destroyer([&] { pResult = pMgr->DeletingDestructor(1); });
        EXPECT_TRUE(destroyer.WaitDone(5000)) << "the destructor waited for a thread that never existed";
    }
    EXPECT_EQ(static_cast<void*>(pMgr), pResult);
    // The channel went with the manager.
    EXPECT_TRUE(ui.uiRead.WaitClientGone(5000));
    EXPECT_TRUE(ui.uiWrite.WaitClientGone(5000));
    ::SetEnvironmentVariableA("pipeName", nullptr);
}

// Destroying the handler frees the process's console whether the library opened it (the shared
// configuration asked for one) or the host already had one. Each case runs in a child process of
// its own, since it takes the console of the process away. Exit codes: 0 the console is gone,
// 3 no console to begin with, 4 still attached after the destruction, 9 no UI pipes.
namespace {

bool HasConsole()
{
    CScopedFileHandle hOut(::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, OPEN_EXISTING, 0, nullptr));
    DWORD dwMode = 0;
    return hOut.IsValid() && ::GetConsoleMode(hOut.Get(), &dwMode);
}

[[noreturn]] void DestroyManagerWithConsole(bool bLibraryOpensIt)
{
    CUiPipes ui("console");
    if (!ui.CreateBoth() || !::SetEnvironmentVariableA("pipeName", ui.sSuffix.c_str())) {
        ::_exit(9);
    }
    using PFN_CONTROL = bool(__cdecl*)(const char*);
    auto pfnControl = reinterpret_cast<PFN_CONTROL>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("qvutils.dll"), "SimQvControl")));
    if (pfnControl == nullptr || !pfnControl(bLibraryOpensIt ? "config write 16 01" : "config write 16 00")) {
        ::_exit(9);
    }
    if (!bLibraryOpensIt) {
        // The host's own. A process started without a console of its own can still be
        // attached to its parent's, where AllocConsole fails; a host that wants one does this.
        ::FreeConsole();
        ::AllocConsole();
    }
    g_pfnCreateThread = &CreateNoWatchdog;
    CPipeMgr* pMgr = new (std::nothrow) CPipeMgr(nullptr, 0);
    if (pMgr == nullptr || !HasConsole()) {
        ::_exit(3);
    }
    pMgr->DeletingDestructor(1);
    ::_exit(HasConsole() ? 4 : 0);
}

}  // namespace

TEST(ManagerTeardownDeathTest, FreesTheConsoleWhetherOrNotTheLibraryOpenedIt)
{
    EXPECT_EXIT(DestroyManagerWithConsole(true), ::testing::ExitedWithCode(0), "") << "opened by the library";
    EXPECT_EXIT(DestroyManagerWithConsole(false), ::testing::ExitedWithCode(0), "") << "the host's own";
}
