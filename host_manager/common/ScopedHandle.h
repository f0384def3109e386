// One owner type for every kind of handle the library holds. The traits of a kind say which
// value means "none" and how a held handle is given back, so no raw CloseHandle, FreeLibrary or
// RegCloseKey is left in the logic.
#pragma once

#include <windows.h>

template <typename Traits>
class TScopedHandle {
public:
    using Handle = typename Traits::Handle;

    TScopedHandle() = default;
    explicit TScopedHandle(Handle h) : m_h(h) {}
    TScopedHandle(const TScopedHandle&) = delete;
    TScopedHandle& operator=(const TScopedHandle&) = delete;
    TScopedHandle(TScopedHandle&& other) noexcept : m_h(other.Take()) {}
    TScopedHandle& operator=(TScopedHandle&& other) noexcept
    {
        Reset(other.Take());
        return *this;
    }
    ~TScopedHandle() { Reset(); }

    Handle Get() const { return m_h; }
    bool IsValid() const { return m_h != Traits::Invalid(); }

    // Gives the handle up without freeing it.
    Handle Take()
    {
        Handle h = m_h;
        m_h = Traits::Invalid();
        return h;
    }

    // Holds h from now on and frees the handle held before, if any.
    void Reset(Handle h = Traits::Invalid())
    {
        Handle old = m_h;
        m_h = h;
        if (old != Traits::Invalid()) {
            Traits::Free(old);
        }
    }

private:
    Handle m_h = Traits::Invalid();
};

// Kernel objects whose creators report failure as null: events, threads, processes, tokens.
struct KernelHandleTraits {
    using Handle = HANDLE;
    static Handle Invalid() { return nullptr; }
    static void Free(Handle h) { ::CloseHandle(h); }
};
// Files and pipes, whose creators report failure as INVALID_HANDLE_VALUE.
struct FileHandleTraits {
    using Handle = HANDLE;
    static Handle Invalid() { return INVALID_HANDLE_VALUE; }
    static void Free(Handle h) { ::CloseHandle(h); }
};
// Modules loaded by LoadLibrary.
struct ModuleTraits {
    using Handle = HMODULE;
    static Handle Invalid() { return nullptr; }
    static void Free(Handle h) { ::FreeLibrary(h); }
};
// Open registry keys.
struct RegKeyTraits {
    using Handle = HKEY;
    static Handle Invalid() { return nullptr; }
    static void Free(Handle h) { ::RegCloseKey(h); }
};

using CScopedKernelHandle = TScopedHandle<KernelHandleTraits>;
using CScopedFileHandle = TScopedHandle<FileHandleTraits>;
using CScopedModule = TScopedHandle<ModuleTraits>;
using CScopedRegKey = TScopedHandle<RegKeyTraits>;
