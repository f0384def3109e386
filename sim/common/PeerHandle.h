// The owner of a handle that a peer holds: the standard library's owner with a deleter that
// closes it. The peers take none of the library's declarations of the boundary (platform/); the
// render and utilities peers do take its lock and handle owners from common/, which declare
// nothing that crosses the boundary, and this owner serves the peers that keep to the standard
// library.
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
