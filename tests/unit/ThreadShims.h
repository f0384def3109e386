// Stand-ins for the library's thread creation (g_pfnCreateThread), for failures that cannot be
// caused from outside and for threads that the test must wait for although the library keeps
// no handle of them.
#pragma once

#include <windows.h>

#include "common/ScopedHandle.h"
#include "common/ThreadApi.h"

namespace ThreadShims {

// Replaces the library's thread creation for a scope.
class CCreateThreadScope {
public:
    explicit CCreateThreadScope(PFN_CREATE_THREAD pfn) : m_pfnSaved(g_pfnCreateThread) { g_pfnCreateThread = pfn; }
    ~CCreateThreadScope() { g_pfnCreateThread = m_pfnSaved; }
    CCreateThreadScope(const CCreateThreadScope&) = delete;
    CCreateThreadScope& operator=(const CCreateThreadScope&) = delete;

private:
    PFN_CREATE_THREAD m_pfnSaved;
};

inline HANDLE WINAPI CreateNoThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD)
{
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

// A copy of the handle of the last thread that CreateThreadAndKeep created.
inline CScopedKernelHandle g_hLastThread;
inline HANDLE WINAPI CreateThreadAndKeep(LPSECURITY_ATTRIBUTES pSa, SIZE_T nStack, LPTHREAD_START_ROUTINE pfn,
                                         LPVOID pParam, DWORD dwFlags, LPDWORD pdwId)
{
    HANDLE h = ::CreateThread(pSa, nStack, pfn, pParam, dwFlags, pdwId);
    if (h != nullptr) {
        HANDLE hCopy = nullptr;
        ::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &hCopy, 0, FALSE, DUPLICATE_SAME_ACCESS);
        g_hLastThread.Reset(hCopy);
    }
    return h;
}

}  // namespace ThreadShims
