#include "HeapFigures.h"

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "SimQv.h"

namespace {

constexpr DWORD kMaxHeaps = 64;
constexpr size_t kMaxBigBlocks = 32;
// Handle values are multiples of 4 handed out lowest first; this many cover any test host.
// SystemHandleInformation of NtQuerySystemInformation: every handle of every process.
constexpr ULONG kSystemHandleInformation = 16;
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);
struct SystemHandleEntry {
    ULONG nOwnerPid;
    BYTE nObjectType;
    BYTE nHandleFlags;
    USHORT nHandleValue;
    PVOID pObject;
    ULONG nAccessMask;
};
struct SystemHandleInformation {
    ULONG nCount;
    SystemHandleEntry entries[1];  // nCount of them
};
typedef LONG(WINAPI* PFN_NT_QUERY_SYSTEM_INFORMATION)(ULONG, PVOID, ULONG, PULONG);

// GetProcessHandleCount reports 0 under Wine; the system's handle list has the real figure.
// -1 when it cannot be had.
long CountOpenHandles()
{
    auto pfnQuery = reinterpret_cast<PFN_NT_QUERY_SYSTEM_INFORMATION>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (pfnQuery == nullptr) {
        return -1;
    }
    std::vector<uint8_t> buffer(256 * 1024);
    LONG nStatus = 0;
    for (int nTry = 0; nTry < 8; ++nTry) {
        ULONG nNeeded = 0;
        nStatus = pfnQuery(kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &nNeeded);
        if (nStatus != kStatusInfoLengthMismatch) {
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    if (nStatus != 0) {
        return -1;
    }
    ULONG nCount = 0;
    std::memcpy(&nCount, buffer.data(), sizeof(nCount));
    const size_t nFirst = offsetof(SystemHandleInformation, entries);
    if (nFirst + size_t(nCount) * sizeof(SystemHandleEntry) > buffer.size()) {
        return -1;
    }
    const auto* pEntries = reinterpret_cast<const SystemHandleEntry*>(buffer.data() + nFirst);
    const DWORD nOwnPid = GetCurrentProcessId();
    long nOwn = 0;
    for (ULONG i = 0; i < nCount; ++i) {
        nOwn += pEntries[i].nOwnerPid == nOwnPid ? 1 : 0;
    }
    return nOwn;
}

}  // namespace

void EmitHeapFigures(size_t nBigMin)
{
    HANDLE aHeaps[kMaxHeaps];
    const DWORD nHeaps = GetProcessHeaps(kMaxHeaps, aHeaps);
    if (nHeaps == 0 || nHeaps > kMaxHeaps) {
        SimEmit("error heap: GetProcessHeaps gave %lu heaps", static_cast<unsigned long>(nHeaps));
        return;
    }
    uint64_t nBlocks = 0;
    uint64_t nBytes = 0;
    // Fixed storage: nothing may be allocated while a heap is locked and walked.
    size_t aBig[kMaxBigBlocks];
    size_t nBig = 0;
    bool bMoreBig = false;
    for (DWORD i = 0; i < nHeaps; ++i) {
        if (!HeapLock(aHeaps[i])) {
            continue;
        }
        PROCESS_HEAP_ENTRY entry = {};
        while (HeapWalk(aHeaps[i], &entry)) {
            if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) == 0) {
                continue;
            }
            ++nBlocks;
            nBytes += entry.cbData;
            if (entry.cbData >= nBigMin) {
                if (nBig < kMaxBigBlocks) {
                    aBig[nBig++] = entry.cbData;
                } else {
                    bMoreBig = true;
                }
            }
        }
        HeapUnlock(aHeaps[i]);
    }
    const long nHandles = CountOpenHandles();
    if (nHandles < 0) {
        SimEmit("error heap: the system's handle list cannot be read");
        return;
    }

    std::sort(aBig, aBig + nBig);
    std::string strBig;
    for (size_t i = 0; i < nBig; ++i) {
        strBig += (i == 0 ? "" : ",") + std::to_string(aBig[i]);
    }
    if (bMoreBig) {
        strBig += ",+";
    }
    SimEmit("vmhost heap blocks=%s bytes=%s handles=%ld big=%s", std::to_string(nBlocks).c_str(),
            std::to_string(nBytes).c_str(), nHandles,
            strBig.empty() ? "-" : strBig.c_str());
}
