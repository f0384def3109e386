// The owner of a handle that a peer holds. The peers keep apart from the library's headers, so
// they hold their handles in the standard library's owner with a deleter that closes them,
// rather than in a template of their own beside the library's.
//
// The kernel's creators report failure two ways (null for events, threads and processes,
// INVALID_HANDLE_VALUE for files and pipes); OwnHandle folds both into the owner's one "none",
// so a held handle is always one to close.
#pragma once

#include <windows.h>

#include <memory>

struct CHandleCloser {
    void operator()(HANDLE h) const { ::CloseHandle(h); }
};

using CPeerHandle = std::unique_ptr<void, CHandleCloser>;

inline CPeerHandle OwnHandle(HANDLE h)
{
    return CPeerHandle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}
