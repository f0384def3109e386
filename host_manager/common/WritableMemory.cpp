/*
 * Walks an address range region by region with VirtualQuery and stops at the first one that is not
 * committed and writable. The answer is a snapshot: protection changed afterwards is not noticed.
 */
#include "common/WritableMemory.h"

#include <cstdint>

namespace {

bool IsWritableProtection(DWORD dwProtect)
{
    constexpr DWORD kWritable =
        PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    return (dwProtect & kWritable) != 0 && (dwProtect & (PAGE_GUARD | PAGE_NOACCESS)) == 0;
}

}  // namespace

bool IsWritableMemory(const void* pAddress, size_t nSize)
{
    if (pAddress == nullptr || nSize == 0) {
        return false;
    }
    const uintptr_t nStart = reinterpret_cast<uintptr_t>(pAddress);
    const uintptr_t nEnd = nStart + nSize;
    // A sum that wrapped past the top of the address space is refused.
    if (nEnd < nStart) {
        return false;
    }
    // The range may cross into a neighbouring region with other protection: each one is asked.
    for (uintptr_t nAt = nStart; nAt < nEnd;) {
        MEMORY_BASIC_INFORMATION info = {};
        if (::VirtualQuery(reinterpret_cast<const void*>(nAt), &info, sizeof(info)) == 0 ||
            info.State != MEM_COMMIT || !IsWritableProtection(info.Protect)) {
            return false;
        }
        // The next query starts where this region ends; an end that does not advance would loop
        // forever.
        const uintptr_t nRegionEnd = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
        if (nRegionEnd <= nAt) {
            return false;
        }
        nAt = nRegionEnd;
    }
    return true;
}
