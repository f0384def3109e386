// A shared reference made by a library built with the platform's compiler, in that compiler's
// layout (not libstdc++'s): the object pointer, then the control block. The control block's
// vtable begins with "destroy the object" and "free the control block", followed by the use and
// weak counts (32-bit, atomic). TMsvcSharedRef owns one such reference and releases it by those
// rules; it never adds a reference of its own.
#pragma once

#include <windows.h>

#include <cstddef>

struct MsvcRefCountBase {
    virtual void __thiscall DestroyObject() = 0;  // slot 0: the use count reached zero
    virtual void __thiscall DeleteThis() = 0;     // slot 1: the weak count reached zero
    volatile LONG nUses;
    volatile LONG nWeaks;
};
// The vtable pointer makes the type non-standard-layout, where offsetof is only conditionally
// supported; GCC places it first, as the platform compiler does, and these checks hold it there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(MsvcRefCountBase, nUses) == 4, "control block layout");
static_assert(offsetof(MsvcRefCountBase, nWeaks) == 8, "control block layout");
#pragma GCC diagnostic pop

// The two pointers exactly as they cross the boundary (the hidden result of a by-value return).
struct MsvcSharedRefRaw {
    void* pObject;
    MsvcRefCountBase* pControl;
};
static_assert(sizeof(MsvcSharedRefRaw) == 8, "shared reference layout");

template <typename T>
class TMsvcSharedRef {
public:
    TMsvcSharedRef() = default;
    TMsvcSharedRef(const TMsvcSharedRef&) = delete;
    TMsvcSharedRef& operator=(const TMsvcSharedRef&) = delete;
    ~TMsvcSharedRef() { Reset(); }

    // Takes over a reference that a callee constructed into raw; raw is left empty.
    void Adopt(MsvcSharedRefRaw& raw)
    {
        MsvcSharedRefRaw old = m_ref;
        m_ref = raw;
        raw = MsvcSharedRefRaw{};
        Release(old);
    }

    void Reset()
    {
        MsvcSharedRefRaw old = m_ref;
        m_ref = MsvcSharedRefRaw{};
        Release(old);
    }

    T* Get() const { return static_cast<T*>(m_ref.pObject); }
    explicit operator bool() const { return m_ref.pObject != nullptr; }
    T* operator->() const { return Get(); }

private:
    static void Release(const MsvcSharedRefRaw& ref)
    {
        if (ref.pControl == nullptr) {
            return;
        }
        if (InterlockedDecrement(&ref.pControl->nUses) == 0) {
            ref.pControl->DestroyObject();
            if (InterlockedDecrement(&ref.pControl->nWeaks) == 0) {
                ref.pControl->DeleteThis();
            }
        }
    }

    MsvcSharedRefRaw m_ref{};
};
