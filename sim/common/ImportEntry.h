// One entry of a loaded module's import address table, replaced in place: how the test rig of the
// simulated VM host and the bench's call counter put their stand-ins in front of the library's
// system calls. The table's page is read-only once the loader has bound it, so its protection is
// lifted for the one write and put back.
#pragma once

#include <windows.h>

inline bool WriteImportEntry(void** ppEntry, void* pValue)
{
    DWORD dwOld = 0;
    if (!::VirtualProtect(ppEntry, sizeof(void*), PAGE_READWRITE, &dwOld)) {
        return false;
    }
    *reinterpret_cast<void* volatile*>(ppEntry) = pValue;
    DWORD dwUnused = 0;
    ::VirtualProtect(ppEntry, sizeof(void*), dwOld, &dwUnused);
    return true;
}
