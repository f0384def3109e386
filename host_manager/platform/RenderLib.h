// The render library's interfaces, in the 32-bit Windows object layout (see FastPipe.h for the
// rules). Slots the library never calls are declared so that the called ones keep their place.
#pragma once

#include <cstdint>

#include "MsvcSharedRef.h"

// The renderer object that initRenderer creates.
struct Renderer {
    virtual void __thiscall Slot0() = 0;
    virtual void __thiscall Slot1() = 0;
    virtual void __thiscall Slot2() = 0;
    virtual void __thiscall Slot3() = 0;
    // slot 4; the arguments are the eCmdRenderWindow words, w16 and w20 twice
    virtual void __thiscall setRenderWindow(uint32_t hRenderWindow, uint32_t nW8, uint32_t nW12, uint32_t nW16,
        uint32_t nW20, uint32_t nW16Again, uint32_t nW20Again, float fOne, float fW24, uint32_t nZero) = 0;
    virtual void __thiscall Slot5() = 0;
    virtual void __thiscall Slot6() = 0;
    virtual void __thiscall Slot7() = 0;
    virtual void __thiscall Slot8() = 0;
    virtual void __thiscall onShutdownRequest(uint32_t nValue) = 0;  // slot 9
    virtual void __thiscall applySixWords(
        uint32_t nW8, uint32_t nW12, uint32_t nW16, uint32_t nW20, uint32_t nW24, uint32_t nW28) = 0;  // slot 10
    virtual void __thiscall applyTwoWords(uint32_t nW8, uint32_t nW12) = 0;  // slot 11
};

namespace emugl {

struct RenderLib {
    // slot 0: the deleting destructor; bit 0 of nFlags frees the object
    virtual void* __thiscall DeletingDestructor(unsigned int nFlags) = 0;
    virtual void __thiscall configure(uint32_t nValue) = 0;  // slot 1
    virtual void __thiscall Slot2() = 0;
    virtual void __thiscall Slot3() = 0;
    virtual void __thiscall Slot4() = 0;
    virtual void __thiscall Slot5() = 0;
    virtual void __thiscall Slot6() = 0;
    virtual void __thiscall Slot7() = 0;
    virtual void __thiscall Slot8() = 0;
    // slot 9. The platform compiler returns the shared reference through a hidden result
    // pointer that follows `this`; it is declared explicitly, because GCC swaps the two for a
    // by-value class return. The callee constructs the reference into *pResult, pops all five
    // arguments and returns pResult.
    virtual MsvcSharedRefRaw* __thiscall initRenderer(
        MsvcSharedRefRaw* pResult, uint32_t nArg1, uint32_t nArg2, uint32_t nArg3, uint32_t nArg4) = 0;
};

}  // namespace emugl

// Owns a render library object and destroys it through its deleting destructor.
class CRenderLibPtr {
public:
    CRenderLibPtr() = default;
    CRenderLibPtr(const CRenderLibPtr&) = delete;
    CRenderLibPtr& operator=(const CRenderLibPtr&) = delete;
    ~CRenderLibPtr() { Reset(nullptr); }

    // Stores pNew first, then destroys what was held before.
    void Reset(emugl::RenderLib* pNew)
    {
        emugl::RenderLib* pOld = m_p;
        m_p = pNew;
        if (pOld != nullptr) {
            pOld->DeletingDestructor(1);
        }
    }
    emugl::RenderLib* Get() const { return m_p; }
    emugl::RenderLib* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    emugl::RenderLib* m_p = nullptr;
};

extern "C" {
#ifndef RENDERLIB_API
#define RENDERLIB_API __declspec(dllimport)
#endif
// Returns a new render library object that the caller owns, or null.
RENDERLIB_API emugl::RenderLib* __cdecl initLibrary();
}
