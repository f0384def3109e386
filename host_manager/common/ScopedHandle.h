// Owners of Win32 handles that know their own invalid value: INVALID_HANDLE_VALUE for files and
// pipes, null for events and threads. No raw CloseHandle is left in the logic.
#pragma once

#include <windows.h>

template <typename Traits>
class TScopedHandle {
public:
    TScopedHandle() = default;
    explicit TScopedHandle(HANDLE h) : m_h(h) {}
    TScopedHandle(const TScopedHandle&) = delete;
    TScopedHandle& operator=(const TScopedHandle&) = delete;
    TScopedHandle(TScopedHandle&& other) noexcept : m_h(other.Take()) {}
    TScopedHandle& operator=(TScopedHandle&& other) noexcept
    {
        Reset(other.Take());
        return *this;
    }
    ~TScopedHandle() { Reset(); }

    HANDLE Get() const { return m_h; }
    bool IsValid() const { return m_h != Traits::Invalid(); }

    // Gives the handle up without closing it.
    HANDLE Take()
    {
        HANDLE h = m_h;
        m_h = Traits::Invalid();
        return h;
    }

    void Reset(HANDLE h = Traits::Invalid())
    {
        HANDLE old = m_h;
        m_h = h;
        if (old != Traits::Invalid()) {
            ::CloseHandle(old);
        }
    }

private:
    HANDLE m_h = Traits::Invalid();
};

struct NullHandleTraits {
    static HANDLE Invalid() { return nullptr; }
};
struct FileHandleTraits {
    static HANDLE Invalid() { return INVALID_HANDLE_VALUE; }
};

using CScopedEvent = TScopedHandle<NullHandleTraits>;   // events, threads, processes, tokens
using CScopedFile = TScopedHandle<FileHandleTraits>;    // files and pipes
