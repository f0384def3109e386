// The simulated render library's objects: initLibrary, the library object, the renderer and the
// control block of its shared reference, all in the slot layouts of RenderSlots.h.
//
// Events (each one line; ids count up from 1, libraries and renderers apart):
//   render initLibrary <lib|null> tid=<thread> config_pfn=0x<08X>,0x<08X>,0x<08X>,0x<08X>
//       config_gles_cm="<path>" config_gles_v2="<path>" config_egl="<path>"
//                              (what the current QvConfig holds when initLibrary runs)
//   render configure <value> lib=<lib>
//   render initRenderer <a1> <a2> <a3> <a4> lib=<lib> tid=<thread>    (on entry)
//   render initRenderer done renderer=<renderer|null>                  (just before it returns)
//   render destroyLib <lib> flags=<flags>
//   render releaseRenderer <renderer>     the control block destroys the renderer (uses hit 0)
//   render deleteControl <renderer>       the control block frees itself (weaks hit 0)
//   render setRenderWindow <w> <w> <w> <w> <w> <w> <w> <float> <float> <w> renderer=<renderer>
//   render onShutdownRequest <w> renderer=<renderer>
//   render applySixWords <w> x6 renderer=<renderer>
//   render applyTwoWords <w> <w> renderer=<renderer>
// Words are unsigned decimal, floats %g (1, -90, 0.5). Misuse is reported as "error render: ..."
// instead of being executed: a slot the library never calls, a call on a destroyed library or a
// released renderer, a second destruction, a release while uses remain.
//
// The objects stay allocated until the module unloads, also after the library destroyed or
// released them, so that a late call is reported rather than run on freed memory.

#define RENDERLIB_API __declspec(dllexport)
#define SIMRENDER_API __declspec(dllexport)

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "QvRecords.h"
#include "RenderSlots.h"
#include "SimQv.h"
#include "SimRender.h"
#include "SimRenderState.h"
#include "TextFormat.h"

namespace {

// The hold point of a call ("render:initRenderer", "render:setRenderWindow", ...), reached
// before the call does anything else.
void HoldAt(const char* szOp)
{
    char szPoint[64];
    std::snprintf(szPoint, sizeof(szPoint), "render:%s", szOp);
    SimHoldPoint(szPoint);
}

class CSimRenderer final : public Renderer {
public:
    explicit CSimRenderer(uint32_t nId) : m_nId(nId) {}

    void __thiscall Slot0() override { Unexpected(0); }
    void __thiscall Slot1() override { Unexpected(1); }
    void __thiscall Slot2() override { Unexpected(2); }
    void __thiscall Slot3() override { Unexpected(3); }
    void __thiscall setRenderWindow(uint32_t hRenderWindow, uint32_t nW8, uint32_t nW12, uint32_t nW16,
        uint32_t nW20, uint32_t nW16Again, uint32_t nW20Again, float fOne, float fW24, uint32_t nZero) override
    {
        if (IsUsable("setRenderWindow")) {
            SimEmit("render setRenderWindow %u %u %u %u %u %u %u %g %g %u renderer=%u", hRenderWindow, nW8, nW12,
                nW16, nW20, nW16Again, nW20Again, static_cast<double>(fOne), static_cast<double>(fW24), nZero, m_nId);
        }
    }
    void __thiscall Slot5() override { Unexpected(5); }
    void __thiscall Slot6() override { Unexpected(6); }
    void __thiscall Slot7() override { Unexpected(7); }
    void __thiscall Slot8() override { Unexpected(8); }
    void __thiscall onShutdownRequest(uint32_t nValue) override
    {
        if (IsUsable("onShutdownRequest")) {
            SimEmit("render onShutdownRequest %u renderer=%u", nValue, m_nId);
        }
    }
    void __thiscall applySixWords(
        uint32_t nW8, uint32_t nW12, uint32_t nW16, uint32_t nW20, uint32_t nW24, uint32_t nW28) override
    {
        if (IsUsable("applySixWords")) {
            SimEmit("render applySixWords %u %u %u %u %u %u renderer=%u", nW8, nW12, nW16, nW20, nW24, nW28, m_nId);
        }
    }
    void __thiscall applyTwoWords(uint32_t nW8, uint32_t nW12) override
    {
        if (IsUsable("applyTwoWords")) {
            SimEmit("render applyTwoWords %u %u renderer=%u", nW8, nW12, m_nId);
        }
    }

    uint32_t Id() const { return m_nId; }
    // True the first time only.
    bool MarkReleased() { return !m_bReleased.exchange(true); }

private:
    void Unexpected(int nSlot) { SimEmit("error render: renderer %u slot %d called", m_nId, nSlot); }
    bool IsUsable(const char* szOp)
    {
        HoldAt(szOp);
        if (m_bReleased.load()) {
            SimEmit("error render: %s on released renderer %u", szOp, m_nId);
            return false;
        }
        return true;
    }

    const uint32_t m_nId;
    std::atomic<bool> m_bReleased{false};
};

// The control block and the renderer in one allocation, as the platform's make_shared lays them
// out: the vtable, the use count, the weak count, then the object.
class CSimRendererBlock final : public MsvcRefCountBase {
public:
    explicit CSimRendererBlock(uint32_t nId) : m_renderer(nId)
    {
        nUses = 1;
        nWeaks = 1;
    }

    void __thiscall DestroyObject() override
    {
        HoldAt("releaseRenderer");
        if (nUses != 0) {
            SimEmit("error render: renderer %u destroyed with %ld uses left", m_renderer.Id(), nUses);
        }
        if (!m_renderer.MarkReleased()) {
            SimEmit("error render: renderer %u destroyed twice", m_renderer.Id());
            return;
        }
        SimEmit("render releaseRenderer %u", m_renderer.Id());
    }

    void __thiscall DeleteThis() override
    {
        if (nWeaks != 0) {
            SimEmit("error render: control block of renderer %u freed with %ld weak references left",
                m_renderer.Id(), nWeaks);
        }
        if (m_bFreed.exchange(true)) {
            SimEmit("error render: control block of renderer %u freed twice", m_renderer.Id());
            return;
        }
        SimEmit("render deleteControl %u", m_renderer.Id());
    }

    CSimRenderer* Renderer() { return &m_renderer; }

private:
    CSimRenderer m_renderer;
    std::atomic<bool> m_bFreed{false};
};

class CSimRenderLib final : public emugl::RenderLib {
public:
    explicit CSimRenderLib(uint32_t nId) : m_nId(nId) {}

    void* __thiscall DeletingDestructor(unsigned int nFlags) override
    {
        HoldAt("destroyLib");
        if (m_bDestroyed.exchange(true)) {
            SimEmit("error render: lib %u destroyed twice", m_nId);
        } else {
            SimEmit("render destroyLib %u flags=%u", m_nId, nFlags);
        }
        return this;
    }
    void __thiscall configure(uint32_t nValue) override
    {
        if (IsUsable("configure")) {
            SimEmit("render configure %u lib=%u", nValue, m_nId);
        }
    }
    void __thiscall Slot2() override { Unexpected(2); }
    void __thiscall Slot3() override { Unexpected(3); }
    void __thiscall Slot4() override { Unexpected(4); }
    void __thiscall Slot5() override { Unexpected(5); }
    void __thiscall Slot6() override { Unexpected(6); }
    void __thiscall Slot7() override { Unexpected(7); }
    void __thiscall Slot8() override { Unexpected(8); }
    MsvcSharedRefRaw* __thiscall initRenderer(
        MsvcSharedRefRaw* pResult, uint32_t nArg1, uint32_t nArg2, uint32_t nArg3, uint32_t nArg4) override;

    uint32_t Id() const { return m_nId; }

private:
    void Unexpected(int nSlot) { SimEmit("error render: lib %u slot %d called", m_nId, nSlot); }
    bool IsUsable(const char* szOp)
    {
        HoldAt(szOp);
        if (m_bDestroyed.load()) {
            SimEmit("error render: %s on destroyed lib %u", szOp, m_nId);
            return false;
        }
        return true;
    }

    const uint32_t m_nId;
    std::atomic<bool> m_bDestroyed{false};
};

// Every object ever handed out; guarded by RenderState().csState.
std::vector<std::unique_ptr<CSimRenderLib>> s_libs;
std::vector<std::unique_ptr<CSimRendererBlock>> s_renderers;

CSimRendererBlock* NewRendererBlock()
{
    CSimRenderState& state = RenderState();
    CLockGuard guard(state.csState);
    std::unique_ptr<CSimRendererBlock> pBlock(new (std::nothrow) CSimRendererBlock(state.nLastRendererId + 1));
    if (!pBlock) {
        return nullptr;
    }
    s_renderers.push_back(std::move(pBlock));
    ++state.nLastRendererId;
    return s_renderers.back().get();
}

MsvcSharedRefRaw* __thiscall CSimRenderLib::initRenderer(
    MsvcSharedRefRaw* pResult, uint32_t nArg1, uint32_t nArg2, uint32_t nArg3, uint32_t nArg4)
{
    SimEmit("render initRenderer %u %u %u %u lib=%u tid=%lu", nArg1, nArg2, nArg3, nArg4, m_nId,
        ::GetCurrentThreadId());
    if (pResult == nullptr) {
        SimEmit("error render: initRenderer without a result pointer");
        return pResult;
    }
    // The caller's result is raw memory until it is constructed here.
    pResult->pObject = nullptr;
    pResult->pControl = nullptr;
    if (!IsUsable("initRenderer")) {
        return pResult;
    }

    CSimRenderState& state = RenderState();
    bool bFail = false;
    bool bWindow = false;
    uint32_t nSlowMs = 0;
    {
        CLockGuard guard(state.csState);
        bFail = state.bFailNextRenderer;
        state.bFailNextRenderer = false;
        bWindow = state.bWindowPending;
        state.bWindowPending = false;
        nSlowMs = state.nSlowInitMs;
    }
    if (bWindow) {
        CreateTestWindow();
    }
    if (nSlowMs != 0) {
        ::Sleep(nSlowMs);
    }
    CSimRendererBlock* pBlock = nullptr;
    if (!bFail) {
        try {
            pBlock = NewRendererBlock();
        } catch (const std::bad_alloc&) {
            pBlock = nullptr;
        }
        if (pBlock == nullptr) {
            SimEmit("error render: out of memory for a renderer");
        }
    }
    if (pBlock == nullptr) {
        SimEmit("render initRenderer done renderer=null");
        return pResult;
    }
    pResult->pObject = pBlock->Renderer();
    pResult->pControl = pBlock;
    SimEmit("render initRenderer done renderer=%u", pBlock->Renderer()->Id());
    return pResult;
}

CSimRenderLib* NewLib(bool& bFailed)
{
    CSimRenderState& state = RenderState();
    CLockGuard guard(state.csState);
    bFailed = state.bFailNextLib;
    state.bFailNextLib = false;
    if (bFailed) {
        return nullptr;
    }
    std::unique_ptr<CSimRenderLib> pLib(new (std::nothrow) CSimRenderLib(state.nLastLibId + 1));
    if (!pLib) {
        return nullptr;
    }
    s_libs.push_back(std::move(pLib));
    ++state.nLastLibId;
    return s_libs.back().get();
}

}  // namespace

extern "C" {

emugl::RenderLib* __cdecl initLibrary()
{
    // The library publishes the paths and callbacks before it creates the render library; what
    // the configuration holds at this moment shows whether it did.
    HoldAt("initLibrary");
    const QvConfig* pConfig = qvGetConfig();
    bool bFailed = false;
    CSimRenderLib* pLib = nullptr;
    try {
        pLib = NewLib(bFailed);
    } catch (const std::bad_alloc&) {
        pLib = nullptr;
    }
    if (pLib == nullptr && !bFailed) {
        SimEmit("error render: out of memory for a library");
    }
    char szId[16] = "null";
    if (pLib != nullptr) {
        std::snprintf(szId, sizeof(szId), "%u", pLib->Id());
    }
    SimEmit("render initLibrary %s tid=%lu config_pfn=0x%08X,0x%08X,0x%08X,0x%08X config_gles_cm=\"%.*s\" "
            "config_gles_v2=\"%.*s\" config_egl=\"%.*s\"",
        szId, ::GetCurrentThreadId(), AddressOf(pConfig->pfnRenderValue), AddressOf(pConfig->pfnRenderValue64),
        AddressOf(pConfig->pfnActiveAppWords), AddressOf(pConfig->pfnRenderFloats),
        static_cast<int>(FieldLength(pConfig->szGlesCmPath, sizeof(pConfig->szGlesCmPath))), pConfig->szGlesCmPath,
        static_cast<int>(FieldLength(pConfig->szGlesV2Path, sizeof(pConfig->szGlesV2Path))), pConfig->szGlesV2Path,
        static_cast<int>(FieldLength(pConfig->szEglPath, sizeof(pConfig->szEglPath))), pConfig->szEglPath);
    return pLib;
}

}  // extern "C"
