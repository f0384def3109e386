// The render library's objects as the simulated render library implements them for the library:
// the slots of emugl::RenderLib and of the renderer in the platform compiler's order, thiscall,
// no C++ virtual destructor (GCC would give it two entries, the platform's compiler one), and the
// platform's shared pointer as it crosses the boundary.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

// The platform's shared-pointer control block: vtable slot 0 destroys the object when the use
// count reaches zero, slot 1 frees the block when the weak count does; the counts follow the
// vtable pointer, both 1 for a new reference.
struct MsvcRefCountBase {
    virtual void __thiscall DestroyObject() = 0;
    virtual void __thiscall DeleteThis() = 0;
    volatile LONG nUses;
    volatile LONG nWeaks;
};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(MsvcRefCountBase, nUses) == 4 && offsetof(MsvcRefCountBase, nWeaks) == 8,
              "control block layout");
#pragma GCC diagnostic pop

// The shared pointer itself: the object, then its control block.
struct MsvcSharedRefRaw {
    void* pObject;
    MsvcRefCountBase* pControl;
};
static_assert(sizeof(MsvcSharedRefRaw) == 8, "shared pointer layout");

struct Renderer {
    virtual void __thiscall Slot0() = 0;
    virtual void __thiscall Slot1() = 0;
    virtual void __thiscall Slot2() = 0;
    virtual void __thiscall Slot3() = 0;
    // slot 4: the window, w8, w12, w16, w20, w16 and w20 again, 1.0, w24 as a float, 0
    virtual void __thiscall setRenderWindow(uint32_t hRenderWindow, uint32_t nW8, uint32_t nW12, uint32_t nW16,
        uint32_t nW20, uint32_t nW16Again, uint32_t nW20Again, float fOne, float fW24, uint32_t nZero) = 0;
    virtual void __thiscall Slot5() = 0;
    virtual void __thiscall Slot6() = 0;
    virtual void __thiscall Slot7() = 0;
    virtual void __thiscall Slot8() = 0;
    virtual void __thiscall onShutdownRequest(uint32_t nValue) = 0;  // slot 9
    virtual void __thiscall applySixWords(
        uint32_t nW8, uint32_t nW12, uint32_t nW16, uint32_t nW20, uint32_t nW24, uint32_t nW28) = 0;  // slot 10
    virtual void __thiscall applyTwoWords(uint32_t nW8, uint32_t nW12) = 0;                    // slot 11
};

namespace emugl {

struct RenderLib {
    // slot 0: the platform's deleting destructor; bit 0 of the flags frees the object
    virtual void* __thiscall DeletingDestructor(unsigned int nFlags) = 0;
    virtual void __thiscall configure(uint32_t nValue) = 0;  // slot 1
    virtual void __thiscall Slot2() = 0;
    virtual void __thiscall Slot3() = 0;
    virtual void __thiscall Slot4() = 0;
    virtual void __thiscall Slot5() = 0;
    virtual void __thiscall Slot6() = 0;
    virtual void __thiscall Slot7() = 0;
    virtual void __thiscall Slot8() = 0;
    // slot 9, returning the shared pointer by value as the platform's compiler does it: `this` in
    // ECX, the hidden result pointer as the first stack argument, the callee pops all five words
    // and returns the result pointer.
    virtual MsvcSharedRefRaw* __thiscall initRenderer(
        MsvcSharedRefRaw* pResult, uint32_t nArg1, uint32_t nArg2, uint32_t nArg3, uint32_t nArg4) = 0;
};

}  // namespace emugl

extern "C" {
#ifndef RENDERLIB_API
#define RENDERLIB_API __declspec(dllimport)
#endif
RENDERLIB_API emugl::RenderLib* __cdecl initLibrary();
}
