// libOpenglRender.dll as the platform's compiler builds it: initLibrary, the library object and
// the renderer declared the way that compiler's own users declare them (a virtual destructor,
// ordinary virtual members, initRenderer returning a shared reference by value), and a shared
// reference laid out as the platform's shared pointer. Every call the library makes is reported
// on the event channel of the simulated qvutils.dll, with its `this`, its arguments, and floats
// as their bit patterns.
//
// Events:
//   render initLibrary lib=<id> this=0x<08X> tid=<thread>
//   render config idx=<u> idxCombined=0x<08X> bUseClientArrays=<u> bDebugConsole=<u>
//       gles_cm="<path>" gles_v2="<path>" egl="<path>" pfn=0x<08X>,0x<08X>,0x<08X>,0x<08X>
//   render global selection=<u> appFlag=<u> appName="<text>" appWords=<u>,<u> flag324=<u>
//       flag328=<u> flag340=<u> disableAstc=<u> word344=0x<08X> frequency=<u> keys=<u>,<u>
//       priority=<d>
//                       (both records through this module's own declarations; initLibrary
//                        emits them as it finds them, before it creates the library)
//   render configure <u> lib=<id> this=0x<08X>
//   render initRenderer <u> <u> <u> <u> lib=<id> this=0x<08X> tid=<thread>
//   render initRenderer done renderer=<id> object=0x<08X> control=0x<08X>
//   render setRenderWindow <u> x7 0x<float bits> 0x<float bits> <u> renderer=<id> this=0x<08X>
//   render onShutdownRequest <u> renderer=<id> this=0x<08X>
//   render applySixWords <u> x6 renderer=<id> this=0x<08X>
//   render applyTwoWords <u> <u> renderer=<id> this=0x<08X>
//   render destroyLib <id> this=0x<08X>     the library object's destructor
//   render freeLib <id>                     its memory is given back (the deleting form)
//   render destroyRenderer <id> uses=<n> weaks=<n>   control block slot 0 (the counts as found)
//   render deleteControl <id> uses=<n> weaks=<n>     control block slot 1
// Controls (AbiRenderControl):
//   keep strong|weak|none   the next renderer is also referenced by this module, strongly or
//                           weakly, as a renderer that keeps its own reference  -> render ok
//   drop                    this module lets go of the reference it keeps        -> render ok
//   counts                  -> render counts <id> uses=<n> weaks=<n>   (of the renderer this
//                           module keeps or last kept a reference to)
//   records                 -> the config and global events above
//   fire value <u32> | fire value64 <u64> | fire appwords | fire floats <bits> <bits>
//                           calls the callback published in the current QvConfig on a thread of
//                           this module (the floats given as their 32-bit patterns) and then
//                           emits "render fired <name> tid=<thread>"
// Misuse is reported as "error render: ...": a slot the library never calls, a call on a
// destroyed library or renderer, a control block released past zero. Renderer control blocks
// stay allocated after they are freed, so that a late call is reported rather than run on freed
// memory.

#define ABI_RENDER_EXPORTS

#include "AbiQvUtils.h"
#include "AbiRender.h"
#include "AbiRuntime.h"

#include <string.h>

namespace {

unsigned Address(const void* p)
{
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

unsigned FieldLength(const char* p, unsigned nField)
{
    unsigned n = 0;
    while (n < nField && p[n] != '\0') {
        ++n;
    }
    return n;
}

uint32_t BitsOf(float f)
{
    uint32_t n;
    memcpy(&n, &f, sizeof(n));
    return n;
}

// The platform's shared-pointer control block: "destroy the object" and "free the block" lead
// its vtable, the use and weak counts follow.
class RefCountBase {
public:
    virtual void destroy() = 0;
    virtual void deleteThis() = 0;

    long nUses = 1;
    long nWeaks = 1;

    void AddUse() { ::InterlockedIncrement(&nUses); }
    void AddWeak() { ::InterlockedIncrement(&nWeaks); }
    void ReleaseUse()
    {
        if (::InterlockedDecrement(&nUses) == 0) {
            destroy();
            ReleaseWeak();
        }
    }
    void ReleaseWeak()
    {
        if (::InterlockedDecrement(&nWeaks) == 0) {
            deleteThis();
        }
    }
};

// The platform's shared pointer: the object, then the control block. Its destructor makes the
// platform's compiler return it through a hidden result pointer.
template <typename T>
class SharedRef {
public:
    SharedRef() = default;
    SharedRef(T* pObject, RefCountBase* pControl) : m_pObject(pObject), m_pControl(pControl) {}
    SharedRef(const SharedRef& other) : m_pObject(other.m_pObject), m_pControl(other.m_pControl)
    {
        if (m_pControl != nullptr) {
            m_pControl->AddUse();
        }
    }
    SharedRef& operator=(const SharedRef&) = delete;
    ~SharedRef() { Reset(); }

    void Reset()
    {
        RefCountBase* pControl = m_pControl;
        m_pObject = nullptr;
        m_pControl = nullptr;
        if (pControl != nullptr) {
            pControl->ReleaseUse();
        }
    }
    // Takes over other's reference.
    void Take(SharedRef& other)
    {
        Reset();
        m_pObject = other.m_pObject;
        m_pControl = other.m_pControl;
        other.m_pObject = nullptr;
        other.m_pControl = nullptr;
    }

private:
    T* m_pObject = nullptr;
    RefCountBase* m_pControl = nullptr;
};

}  // namespace

// The renderer as its library declares it.
class Renderer {
public:
    virtual void unused0() = 0;
    virtual void unused1() = 0;
    virtual void unused2() = 0;
    virtual void unused3() = 0;
    virtual void setRenderWindow(uint32_t hWindow, uint32_t nX, uint32_t nY, uint32_t nWidth, uint32_t nHeight,
        uint32_t nFbWidth, uint32_t nFbHeight, float fDpr, float fRotation, uint32_t nFlags) = 0;
    virtual void unused5() = 0;
    virtual void unused6() = 0;
    virtual void unused7() = 0;
    virtual void unused8() = 0;
    virtual void onShutdownRequest(uint32_t nValue) = 0;
    virtual void applySixWords(uint32_t n1, uint32_t n2, uint32_t n3, uint32_t n4, uint32_t n5, uint32_t n6) = 0;
    virtual void applyTwoWords(uint32_t n1, uint32_t n2) = 0;
};

namespace emugl {

class RenderLib {
public:
    virtual ~RenderLib() {}
    virtual void configure(uint32_t nValue) = 0;
    virtual void unused2() = 0;
    virtual void unused3() = 0;
    virtual void unused4() = 0;
    virtual void unused5() = 0;
    virtual void unused6() = 0;
    virtual void unused7() = 0;
    virtual void unused8() = 0;
    virtual SharedRef<Renderer> initRenderer(uint32_t nArg1, uint32_t nArg2, uint32_t nArg3, uint32_t nArg4) = 0;
};

}  // namespace emugl

namespace {

class CRenderer final : public Renderer {
public:
    explicit CRenderer(uint32_t nId) : m_nId(nId) {}

    void unused0() override { Unexpected(0); }
    void unused1() override { Unexpected(1); }
    void unused2() override { Unexpected(2); }
    void unused3() override { Unexpected(3); }
    void setRenderWindow(uint32_t hWindow, uint32_t nX, uint32_t nY, uint32_t nWidth, uint32_t nHeight,
        uint32_t nFbWidth, uint32_t nFbHeight, float fDpr, float fRotation, uint32_t nFlags) override
    {
        if (IsUsable("setRenderWindow")) {
            SimEmit("render setRenderWindow %u %u %u %u %u %u %u 0x%08X 0x%08X %u renderer=%u this=0x%08X", hWindow,
                nX, nY, nWidth, nHeight, nFbWidth, nFbHeight, BitsOf(fDpr), BitsOf(fRotation), nFlags, m_nId,
                Address(this));
        }
    }
    void unused5() override { Unexpected(5); }
    void unused6() override { Unexpected(6); }
    void unused7() override { Unexpected(7); }
    void unused8() override { Unexpected(8); }
    void onShutdownRequest(uint32_t nValue) override
    {
        if (IsUsable("onShutdownRequest")) {
            SimEmit("render onShutdownRequest %u renderer=%u this=0x%08X", nValue, m_nId, Address(this));
        }
    }
    void applySixWords(uint32_t n1, uint32_t n2, uint32_t n3, uint32_t n4, uint32_t n5, uint32_t n6) override
    {
        if (IsUsable("applySixWords")) {
            SimEmit("render applySixWords %u %u %u %u %u %u renderer=%u this=0x%08X", n1, n2, n3, n4, n5, n6, m_nId,
                Address(this));
        }
    }
    void applyTwoWords(uint32_t n1, uint32_t n2) override
    {
        if (IsUsable("applyTwoWords")) {
            SimEmit("render applyTwoWords %u %u renderer=%u this=0x%08X", n1, n2, m_nId, Address(this));
        }
    }

    uint32_t Id() const { return m_nId; }
    void MarkDestroyed() { m_bDestroyed = true; }

private:
    void Unexpected(int nSlot) { SimEmit("error render: renderer %u slot %d called", m_nId, nSlot); }
    bool IsUsable(const char* szOp)
    {
        if (m_bDestroyed) {
            SimEmit("error render: %s on destroyed renderer %u", szOp, m_nId);
            return false;
        }
        return true;
    }

    const uint32_t m_nId;
    volatile bool m_bDestroyed = false;
};

// The control block and the renderer in one allocation, as the platform's make_shared does it.
class CRendererBlock final : public RefCountBase {
public:
    explicit CRendererBlock(uint32_t nId) : m_renderer(nId) {}

    void destroy() override
    {
        SimEmit("render destroyRenderer %u uses=%ld weaks=%ld", m_renderer.Id(), nUses, nWeaks);
        if (m_bDestroyed) {
            SimEmit("error render: renderer %u destroyed twice", m_renderer.Id());
        }
        m_bDestroyed = true;
        m_renderer.MarkDestroyed();
    }
    void deleteThis() override
    {
        SimEmit("render deleteControl %u uses=%ld weaks=%ld", m_renderer.Id(), nUses, nWeaks);
        if (m_bFreed) {
            SimEmit("error render: control block of renderer %u freed twice", m_renderer.Id());
        }
        m_bFreed = true;
    }

    CRenderer* Object() { return &m_renderer; }
    const CRenderer* Object() const { return &m_renderer; }

private:
    CRenderer m_renderer;
    bool m_bDestroyed = false;
    bool m_bFreed = false;
};

enum class EKeep { None, Strong, Weak };

// The module's state, made when the module is attached (this module runs no static
// constructors).
struct CRenderState {
    CAbiLock lock;  // guards every member below
    uint32_t nLastLib = 0;
    uint32_t nLastRenderer = 0;
    EKeep eKeepNext = EKeep::None;
    CRendererBlock* pKeptBlock = nullptr;  // the renderer kept or last kept
    // The reference this module keeps of a renderer, as its own user would.
    SharedRef<Renderer> keptStrong;
    RefCountBase* pKeptWeak = nullptr;
};
CRenderState* s_pState = nullptr;

class CRenderLib final : public emugl::RenderLib {
public:
    explicit CRenderLib(uint32_t nId) : m_nId(nId) {}
    ~CRenderLib() override { SimEmit("render destroyLib %u this=0x%08X", m_nId, Address(this)); }

    // The deleting destructor gives the memory back here.
    static void operator delete(void* p)
    {
        SimEmit("render freeLib %u", static_cast<CRenderLib*>(p)->m_nFreedId);
        ::operator delete(p);
    }

    void configure(uint32_t nValue) override
    {
        SimEmit("render configure %u lib=%u this=0x%08X", nValue, m_nId, Address(this));
    }
    void unused2() override { Unexpected(2); }
    void unused3() override { Unexpected(3); }
    void unused4() override { Unexpected(4); }
    void unused5() override { Unexpected(5); }
    void unused6() override { Unexpected(6); }
    void unused7() override { Unexpected(7); }
    void unused8() override { Unexpected(8); }
    SharedRef<Renderer> initRenderer(uint32_t nArg1, uint32_t nArg2, uint32_t nArg3, uint32_t nArg4) override
    {
        SimEmit("render initRenderer %u %u %u %u lib=%u this=0x%08X tid=%lu", nArg1, nArg2, nArg3, nArg4, m_nId,
            Address(this), ::GetCurrentThreadId());
        CRendererBlock* pBlock = nullptr;
        uint32_t nId = 0;
        {
            CAbiGuard guard(s_pState->lock);
            nId = ++s_pState->nLastRenderer;
            pBlock = new CRendererBlock(nId);
            if (pBlock == nullptr) {
                SimEmit("error render: out of memory for a renderer");
                return SharedRef<Renderer>();
            }
        }
        SharedRef<Renderer> ref(pBlock->Object(), pBlock);
        {
            CAbiGuard guard(s_pState->lock);
            if (s_pState->eKeepNext == EKeep::Strong) {
                SharedRef<Renderer> copy(ref);
                s_pState->keptStrong.Take(copy);
                s_pState->pKeptBlock = pBlock;
            } else if (s_pState->eKeepNext == EKeep::Weak) {
                pBlock->AddWeak();
                s_pState->pKeptWeak = pBlock;
                s_pState->pKeptBlock = pBlock;
            }
            s_pState->eKeepNext = EKeep::None;
        }
        SimEmit("render initRenderer done renderer=%u object=0x%08X control=0x%08X", nId, Address(pBlock->Object()),
            Address(pBlock));
        return ref;
    }

    uint32_t Id() const { return m_nId; }

private:
    void Unexpected(int nSlot) { SimEmit("error render: lib %u slot %d called", m_nId, nSlot); }

    const uint32_t m_nId;
    // The id again, for operator delete, which runs after the destructor.
    uint32_t m_nFreedId = m_nId;
};

void EmitRecords()
{
    const QvConfig* pConfig = qvGetConfig();
    SimEmit("render config idx=%u idxCombined=0x%08X bUseClientArrays=%u bDebugConsole=%u gles_cm=\"%.*s\" "
            "gles_v2=\"%.*s\" egl=\"%.*s\" pfn=0x%08X,0x%08X,0x%08X,0x%08X",
        pConfig->idx, pConfig->idxCombined, pConfig->bUseClientArrays, pConfig->bDebugConsole,
        FieldLength(pConfig->szGlesCmPath, sizeof(pConfig->szGlesCmPath)), pConfig->szGlesCmPath,
        FieldLength(pConfig->szGlesV2Path, sizeof(pConfig->szGlesV2Path)), pConfig->szGlesV2Path,
        FieldLength(pConfig->szEglPath, sizeof(pConfig->szEglPath)), pConfig->szEglPath,
        Address(reinterpret_cast<const void*>(pConfig->pfnRenderValue)),
        Address(reinterpret_cast<const void*>(pConfig->pfnRenderValue64)),
        Address(reinterpret_cast<const void*>(pConfig->pfnActiveAppWords)),
        Address(reinterpret_cast<const void*>(pConfig->pfnRenderFloats)));
    const QvGlobal& global = g_qvGlobal;
    SimEmit("render global selection=%u appFlag=%u appName=\"%.*s\" appWords=%u,%u flag324=%u flag328=%u "
            "flag340=%u disableAstc=%u word344=0x%08X frequency=%u keys=%u,%u priority=%d",
        global.nActiveAppSelection, global.bActiveAppFlag,
        FieldLength(global.szActiveAppName, sizeof(global.szActiveAppName)), global.szActiveAppName,
        global.nActiveAppWord1, global.nActiveAppWord2, global.bFlag324, global.bFlag328, global.bFlag340,
        global.bDisableAstc, global.nWord344, global.nDisplayFrequency, global.bClassesRootKeyFound,
        global.bLocalMachineKeyFound, global.nVmThreadPriority);
}

enum class ECallback { Value, Value64, AppWords, Floats };

// One "fire" control; owned by the thread that runs it.
struct CFireJob {
    ECallback eKind;
    const char* szName;
    uint32_t nValue;
    uint64_t nValue64;
    uint32_t nFirstBits;
    uint32_t nSecondBits;
    const QvConfig* pConfig;
};

DWORD WINAPI FireProc(void* pParam)
{
    CFireJob* pJob = static_cast<CFireJob*>(pParam);
    switch (pJob->eKind) {
    case ECallback::Value:
        pJob->pConfig->pfnRenderValue(pJob->nValue);
        break;
    case ECallback::Value64:
        pJob->pConfig->pfnRenderValue64(pJob->nValue64);
        break;
    case ECallback::AppWords:
        pJob->pConfig->pfnActiveAppWords();
        break;
    case ECallback::Floats: {
        float fFirst;
        float fSecond;
        memcpy(&fFirst, &pJob->nFirstBits, sizeof(fFirst));
        memcpy(&fSecond, &pJob->nSecondBits, sizeof(fSecond));
        pJob->pConfig->pfnRenderFloats(fFirst, fSecond);
        break;
    }
    }
    SimEmit("render fired %s tid=%lu", pJob->szName, ::GetCurrentThreadId());
    delete pJob;
    return 0;
}

bool Fail(const char* szWhat)
{
    SimEmit("error render: %s", szWhat);
    return false;
}

bool FireControl(const CAbiWords& words)
{
    CFireJob job = {};
    job.pConfig = qvGetConfig();
    bool bPublished = false;
    if (words.Is(1, "value") && words.nCount == 3 && AbiParseU32(words.At(2), job.nValue)) {
        job.eKind = ECallback::Value;
        job.szName = "value";
        bPublished = job.pConfig->pfnRenderValue != nullptr;
    } else if (words.Is(1, "value64") && words.nCount == 3 && AbiParseU64(words.At(2), job.nValue64)) {
        job.eKind = ECallback::Value64;
        job.szName = "value64";
        bPublished = job.pConfig->pfnRenderValue64 != nullptr;
    } else if (words.Is(1, "appwords") && words.nCount == 2) {
        job.eKind = ECallback::AppWords;
        job.szName = "appwords";
        bPublished = job.pConfig->pfnActiveAppWords != nullptr;
    } else if (words.Is(1, "floats") && words.nCount == 4 && AbiParseU32(words.At(2), job.nFirstBits) &&
               AbiParseU32(words.At(3), job.nSecondBits)) {
        job.eKind = ECallback::Floats;
        job.szName = "floats";
        bPublished = job.pConfig->pfnRenderFloats != nullptr;
    } else {
        return Fail("fire: expected value <u32> | value64 <u64> | appwords | floats <bits> <bits>");
    }
    if (!bPublished) {
        return Fail("fire: no callback published");
    }
    CFireJob* pJob = new CFireJob(job);
    if (pJob == nullptr || !AbiStartThread(FireProc, pJob)) {
        delete pJob;
        return Fail("fire: no thread");
    }
    return true;
}

bool Control(char* szLine)
{
    CAbiWords words;
    words.Split(szLine);
    if (words.Is(0, "keep") && words.nCount == 2) {
        CAbiGuard guard(s_pState->lock);
        if (words.Is(1, "strong")) {
            s_pState->eKeepNext = EKeep::Strong;
        } else if (words.Is(1, "weak")) {
            s_pState->eKeepNext = EKeep::Weak;
        } else if (words.Is(1, "none")) {
            s_pState->eKeepNext = EKeep::None;
        } else {
            return Fail("keep: expected strong, weak or none");
        }
    } else if (words.Is(0, "drop") && words.nCount == 1) {
        RefCountBase* pWeak = nullptr;
        SharedRef<Renderer> strong;
        {
            CAbiGuard guard(s_pState->lock);
            strong.Take(s_pState->keptStrong);
            pWeak = s_pState->pKeptWeak;
            s_pState->pKeptWeak = nullptr;
        }
        strong.Reset();
        if (pWeak != nullptr) {
            pWeak->ReleaseWeak();
        }
    } else if (words.Is(0, "counts") && words.nCount == 1) {
        CAbiGuard guard(s_pState->lock);
        const CRendererBlock* pBlock = s_pState->pKeptBlock;
        if (pBlock == nullptr) {
            return Fail("counts: no renderer kept");
        }
        SimEmit("render counts %u uses=%ld weaks=%ld", pBlock->Object()->Id(), pBlock->nUses, pBlock->nWeaks);
        return true;
    } else if (words.Is(0, "records") && words.nCount == 1) {
        EmitRecords();
        return true;
    } else if (words.Is(0, "fire")) {
        return FireControl(words);
    } else {
        return Fail("expected keep, drop, counts, records or fire");
    }
    SimEmit("render ok");
    return true;
}

}  // namespace

extern "C" {

__declspec(dllexport) emugl::RenderLib* __cdecl initLibrary()
{
    uint32_t nId = 0;
    {
        CAbiGuard guard(s_pState->lock);
        nId = ++s_pState->nLastLib;
    }
    CRenderLib* pLib = new CRenderLib(nId);
    SimEmit("render initLibrary lib=%u this=0x%08X tid=%lu", nId, Address(pLib), ::GetCurrentThreadId());
    // What the configuration holds now shows whether the caller published it before creating
    // the library.
    EmitRecords();
    return pLib;
}

bool __cdecl AbiRenderControl(const char* szArgs)
{
    char szLine[512];
    const size_t nLength = szArgs != nullptr ? strlen(szArgs) : 0;
    if (nLength >= sizeof(szLine)) {
        return Fail("control line too long");
    }
    memcpy(szLine, szArgs != nullptr ? szArgs : "", nLength + 1);
    return Control(szLine);
}

BOOL WINAPI _DllMainCRTStartup(HINSTANCE, DWORD nReason, void*)
{
    if (nReason == DLL_PROCESS_ATTACH) {
        s_pState = new CRenderState;
        return s_pState != nullptr;
    }
    // The state stays until the process ends: a callback thread of this module may still run.
    return TRUE;
}

}  // extern "C"
