// The simulated render library's test controls (SimRenderControl, the rest of a "render ..."
// line), and the test window.
//
//   fail lib              the next initLibrary returns null                  -> "render ok"
//   fail renderer         the next initRenderer gives an empty reference     -> "render ok"
//   fail off              both back to normal                                -> "render ok"
//   slow init <ms>        every initRenderer takes <ms> longer (0: no delay)  -> "render ok"
//   window create         the next initRenderer creates a hidden window on the thread that
//                         calls it ("render window created tid=<thread>")    -> "render ok"
//   window post <n> [<wparam>]   posts WM_USER+<n> to that window; its procedure, run by whatever
//                         dispatches that thread's messages, emits
//                         "render wndproc WM_USER+<n> <wparam>". No answer of its own.
//   window timer <ms>     has that window's thread start a timer of <ms> on it (0: stop it),
//                         whose ticks reach its queue as input while its messages are served;
//                         the procedure emits "render window timer <ms>". No answer of its own.
//   fire value <u32> | fire value64 <u64> | fire appwords | fire floats <f1> <f2>
//       [threads <k> count <n>]
//                         calls the callback published in the current QvConfig from threads of
//                         this module (one thread, one call unless given: <k> threads started
//                         together, <n> calls each), then emits "render fired <name>" (with
//                         " threads <k> count <n>" when given) once every call has returned. The
//                         control returns at once; the event is its answer. A null address in
//                         the configuration gives "error no callback" and no call. Each call
//                         reaches the hold render:fire (SimHolds.cpp) just before it is made;
//                         every call of the library's reaches render:<call> (render:initLibrary,
//                         render:initRenderer, render:setRenderWindow, ...) on entry.
// Anything else gives "error render: ...".

#define SIMRENDER_API __declspec(dllexport)

#include <windows.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "ControlLine.h"
#include "QvRecords.h"
#include "SimQv.h"
#include "SimRender.h"
#include "SimRenderState.h"
#include "common/ScopedHandle.h"

CSimRenderState& RenderState()
{
    static CSimRenderState s_state;
    return s_state;
}

namespace {

constexpr wchar_t kWindowClass[] = L"SimRenderTestWindow";
constexpr uint32_t kMaxUserMessage = 0x7FFF - WM_USER;  // WM_USER..0x7FFF belong to the window
constexpr uint32_t kMaxFireThreads = MAXIMUM_WAIT_OBJECTS;
constexpr uint32_t kMaxFireCount = 10000000;
constexpr uint32_t kMaxSlowInitMs = 120000;

bool Fail(const std::string& strWhy)
{
    SimEmit("error render: %s", strWhy.c_str());
    return false;
}

// Asks the window's own thread to start or stop the timer, which only that thread may own.
constexpr UINT kTimerMessage = WM_APP;
constexpr UINT_PTR kTimerId = 1;
constexpr uint32_t kMaxTimerMs = 60000;

LRESULT CALLBACK TestWindowProc(HWND hWnd, UINT nMsg, WPARAM wParam, LPARAM lParam)
{
    if (nMsg == kTimerMessage) {
        if (wParam != 0) {
            ::SetTimer(hWnd, kTimerId, static_cast<UINT>(wParam), nullptr);
        } else {
            ::KillTimer(hWnd, kTimerId);
        }
        SimEmit("render window timer %u", static_cast<unsigned>(wParam));
        return 0;
    }
    if (nMsg == WM_TIMER) {
        return 0;
    }
    if (nMsg >= WM_USER && nMsg <= WM_USER + kMaxUserMessage) {
        SimEmit("render wndproc WM_USER+%u %u", nMsg - WM_USER, static_cast<unsigned>(wParam));
        return 0;
    }
    if (nMsg == WM_NCDESTROY) {
        CSimRenderState& state = RenderState();
        CLockGuard guard(state.csState);
        if (state.hWindow == hWnd) {
            state.hWindow = nullptr;
        }
    }
    return ::DefWindowProcW(hWnd, nMsg, wParam, lParam);
}

HINSTANCE ThisModule()
{
    HMODULE hModule = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&TestWindowProc), &hModule);
    return hModule;
}

enum class ECallback { Value, Value64, AppWords, Floats };

// One "fire" control: what to call, with what, how often. Owned by its coordinating thread.
struct CFireJob {
    ECallback eKind = ECallback::Value;
    std::string strName;
    bool bCounted = false;  // "threads <k> count <n>" was given
    uint32_t nThreads = 1;
    uint32_t nCount = 1;
    uint32_t nValue = 0;
    uint64_t nValue64 = 0;
    float fFirst = 0;
    float fSecond = 0;
    PFN_RENDER_VALUE pfnValue = nullptr;
    PFN_RENDER_VALUE64 pfnValue64 = nullptr;
    PFN_ACTIVE_APP_WORDS pfnAppWords = nullptr;
    PFN_RENDER_FLOATS pfnFloats = nullptr;
    CScopedKernelHandle hStart;  // manual-reset; releases all callers at once

    void CallOnce() const
    {
        switch (eKind) {
        case ECallback::Value:
            pfnValue(nValue);
            break;
        case ECallback::Value64:
            pfnValue64(nValue64);
            break;
        case ECallback::AppWords:
            pfnAppWords();
            break;
        case ECallback::Floats:
            pfnFloats(fFirst, fSecond);
            break;
        }
    }
};

DWORD WINAPI FireCallerProc(void* pParam)
{
    const CFireJob* pJob = static_cast<const CFireJob*>(pParam);
    ::WaitForSingleObject(pJob->hStart.Get(), INFINITE);
    for (uint32_t i = 0; i < pJob->nCount; ++i) {
        // Each call may be held just before it enters the library.
        SimHoldPoint("render:fire");
        pJob->CallOnce();
    }
    return 0;
}

DWORD WINAPI FireJobProc(void* pParam)
{
    std::unique_ptr<CFireJob> pJob(static_cast<CFireJob*>(pParam));
    std::vector<CScopedKernelHandle> callers;
    std::vector<HANDLE> handles;
    bool bAllStarted = true;
    try {
        for (uint32_t i = 0; i < pJob->nThreads; ++i) {
            HANDLE hThread = ::CreateThread(nullptr, 0, FireCallerProc, pJob.get(), 0, nullptr);
            if (hThread == nullptr) {
                bAllStarted = false;
                break;
            }
            callers.emplace_back(hThread);
            handles.push_back(hThread);
        }
    } catch (const std::bad_alloc&) {
        bAllStarted = false;
    }
    ::SetEvent(pJob->hStart.Get());
    if (!handles.empty()) {
        ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), TRUE, INFINITE);
    }
    if (!bAllStarted) {
        SimEmit("error render: fire %s: only %u of %u threads started", pJob->strName.c_str(),
            static_cast<unsigned>(handles.size()), pJob->nThreads);
    } else if (pJob->bCounted) {
        SimEmit("render fired %s threads %u count %u", pJob->strName.c_str(), pJob->nThreads, pJob->nCount);
    } else {
        SimEmit("render fired %s", pJob->strName.c_str());
    }
    return 0;
}

bool FireControl(CArgReader& args)
{
    std::unique_ptr<CFireJob> pJob(new CFireJob);
    pJob->strName = args.Word();
    const QvConfig* pConfig = qvGetConfig();
    bool bNoCallback = false;
    if (pJob->strName == "value") {
        std::string strValue = args.Word();
        if (!CArgReader::ParseU32(strValue, pJob->nValue)) {
            return Fail("fire value: bad value '" + strValue + "'");
        }
        pJob->eKind = ECallback::Value;
        pJob->pfnValue = pConfig->pfnRenderValue;
        bNoCallback = pJob->pfnValue == nullptr;
    } else if (pJob->strName == "value64") {
        std::string strValue = args.Word();
        if (!CArgReader::ParseU64(strValue, pJob->nValue64)) {
            return Fail("fire value64: bad value '" + strValue + "'");
        }
        pJob->eKind = ECallback::Value64;
        pJob->pfnValue64 = pConfig->pfnRenderValue64;
        bNoCallback = pJob->pfnValue64 == nullptr;
    } else if (pJob->strName == "appwords") {
        pJob->eKind = ECallback::AppWords;
        pJob->pfnAppWords = pConfig->pfnActiveAppWords;
        bNoCallback = pJob->pfnAppWords == nullptr;
    } else if (pJob->strName == "floats") {
        std::string strFirst = args.Word();
        std::string strSecond = args.Word();
        if (!CArgReader::ParseFloat(strFirst, pJob->fFirst) || !CArgReader::ParseFloat(strSecond, pJob->fSecond)) {
            return Fail("fire floats: bad values '" + strFirst + "' '" + strSecond + "'");
        }
        pJob->eKind = ECallback::Floats;
        pJob->pfnFloats = pConfig->pfnRenderFloats;
        bNoCallback = pJob->pfnFloats == nullptr;
    } else {
        return Fail("fire: unknown callback '" + pJob->strName + "' (value, value64, appwords, floats)");
    }
    if (!args.AtEnd()) {
        std::string strThreads = args.Word();
        std::string strThreadCount = args.Word();
        std::string strCount = args.Word();
        std::string strCallCount = args.Word();
        if (strThreads != "threads" || strCount != "count" || !args.AtEnd() ||
            !CArgReader::ParseU32(strThreadCount, pJob->nThreads) || !CArgReader::ParseU32(strCallCount, pJob->nCount)) {
            return Fail("fire " + pJob->strName + ": expected 'threads <k> count <n>' after the values");
        }
        if (pJob->nThreads < 1 || pJob->nThreads > kMaxFireThreads || pJob->nCount > kMaxFireCount) {
            return Fail("fire " + pJob->strName + ": threads 1.." + std::to_string(kMaxFireThreads) + ", count 0.." +
                        std::to_string(kMaxFireCount));
        }
        pJob->bCounted = true;
    }
    if (bNoCallback) {
        SimEmit("error no callback");
        return false;
    }
    pJob->hStart.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!pJob->hStart.IsValid()) {
        return Fail("fire: CreateEvent failed " + std::to_string(::GetLastError()));
    }
    CScopedKernelHandle hJob(::CreateThread(nullptr, 0, FireJobProc, pJob.get(), 0, nullptr));
    if (!hJob.IsValid()) {
        return Fail("fire: CreateThread failed " + std::to_string(::GetLastError()));
    }
    pJob.release();  // the job's thread owns it now
    return true;
}

bool WindowControl(CArgReader& args)
{
    std::string strOp = args.Word();
    CSimRenderState& state = RenderState();
    if (strOp == "create" && args.AtEnd()) {
        CLockGuard guard(state.csState);
        state.bWindowPending = true;
    } else if (strOp == "post") {
        std::string strMsg = args.Word();
        std::string strParam = args.Word();
        uint32_t nMsg = 0;
        uint32_t nParam = 0;
        if (!CArgReader::ParseU32(strMsg, nMsg) || nMsg > kMaxUserMessage ||
            (!strParam.empty() && !CArgReader::ParseU32(strParam, nParam)) || !args.AtEnd()) {
            return Fail("window post: expected <n> (0.." + std::to_string(kMaxUserMessage) + ") [<wparam>]");
        }
        HWND hWnd = nullptr;
        {
            CLockGuard guard(state.csState);
            hWnd = state.hWindow;
        }
        if (hWnd == nullptr) {
            return Fail("window post: no window (window create, then initRenderer)");
        }
        if (!::PostMessageW(hWnd, WM_USER + nMsg, nParam, 0)) {
            return Fail("window post: PostMessage failed " + std::to_string(::GetLastError()));
        }
        return true;
    } else if (strOp == "timer") {
        std::string strMs = args.Word();
        uint32_t nMs = 0;
        if (!CArgReader::ParseU32(strMs, nMs) || nMs > kMaxTimerMs || !args.AtEnd()) {
            return Fail("window timer: expected <ms> (0.." + std::to_string(kMaxTimerMs) + ")");
        }
        HWND hWnd = nullptr;
        {
            CLockGuard guard(state.csState);
            hWnd = state.hWindow;
        }
        if (hWnd == nullptr || !::PostMessageW(hWnd, kTimerMessage, nMs, 0)) {
            return Fail("window timer: no window, or PostMessage failed " + std::to_string(::GetLastError()));
        }
        return true;
    } else {
        return Fail("window: expected 'create', 'post <n> [<wparam>]' or 'timer <ms>'");
    }
    SimEmit("render ok");
    return true;
}

bool Control(const char* szArgs)
{
    CArgReader args(szArgs);
    std::string strWhat = args.Word();
    CSimRenderState& state = RenderState();
    if (strWhat == "fail") {
        std::string strWhich = args.Word();
        if (!args.AtEnd() || (strWhich != "lib" && strWhich != "renderer" && strWhich != "off")) {
            return Fail("fail: expected lib, renderer or off");
        }
        CLockGuard guard(state.csState);
        if (strWhich == "lib") {
            state.bFailNextLib = true;
        } else if (strWhich == "renderer") {
            state.bFailNextRenderer = true;
        } else {
            state.bFailNextLib = false;
            state.bFailNextRenderer = false;
        }
    } else if (strWhat == "slow") {
        std::string strInit = args.Word();
        std::string strMs = args.Word();
        uint32_t nMs = 0;
        if (strInit != "init" || !CArgReader::ParseU32(strMs, nMs) || nMs > kMaxSlowInitMs || !args.AtEnd()) {
            return Fail("slow: expected 'init <ms>' (0.." + std::to_string(kMaxSlowInitMs) + ")");
        }
        CLockGuard guard(state.csState);
        state.nSlowInitMs = nMs;
    } else if (strWhat == "window") {
        return WindowControl(args);
    } else if (strWhat == "fire") {
        return FireControl(args);
    } else {
        return Fail("unknown control '" + std::string(szArgs != nullptr ? szArgs : "") +
                    "' (fail, slow, window, fire)");
    }
    SimEmit("render ok");
    return true;
}

}  // namespace

bool CreateTestWindow()
{
    HINSTANCE hInstance = ThisModule();
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = TestWindowProc;
    wc.hInstance = hInstance;
    wc.lpszClassName = kWindowClass;
    if (::RegisterClassExW(&wc) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        SimEmit("error render: RegisterClassEx failed %lu", ::GetLastError());
        return false;
    }
    // No WS_VISIBLE: the window is never shown; it only gives the thread a queue to serve.
    HWND hWnd = ::CreateWindowExW(
        0, kWindowClass, L"sim render", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, hInstance, nullptr);
    if (hWnd == nullptr) {
        SimEmit("error render: CreateWindowEx failed %lu", ::GetLastError());
        return false;
    }
    {
        CSimRenderState& state = RenderState();
        CLockGuard guard(state.csState);
        state.hWindow = hWnd;
    }
    SimEmit("render window created tid=%lu", ::GetCurrentThreadId());
    return true;
}

extern "C" bool __cdecl SimRenderControl(const char* szArgs)
{
    try {
        return Control(szArgs);
    } catch (const std::bad_alloc&) {
        SimEmit("error render: out of memory");
        return false;
    }
}
