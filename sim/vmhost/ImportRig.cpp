#include "ImportRig.h"

#include <atomic>
#include <cstring>
#include <new>

#include "ImportEntry.h"
#include "SimQv.h"

namespace {

std::atomic<uint32_t> s_nCreated{0};
std::atomic<uint32_t> s_nStarted{0};

// What a thread started through the rig runs once its hold has passed.
struct CThreadStart {
    LPTHREAD_START_ROUTINE pfnStart;
    void* pParam;
};

DWORD WINAPI RigThreadStart(void* pParam)
{
    // The record is copied and freed first, because the procedure may end the thread without
    // returning here. Counting comes before the hold, so a thread stopped at thread:run is already
    // in s_nStarted.
    const CThreadStart start = *static_cast<CThreadStart*>(pParam);
    delete static_cast<CThreadStart*>(pParam);
    s_nStarted.fetch_add(1);
    SimHoldPoint("thread:run");
    return start.pfnStart(start.pParam);
}

HANDLE WINAPI RigCreateThread(LPSECURITY_ATTRIBUTES pSecurity, SIZE_T nStack,
                              LPTHREAD_START_ROUTINE pfnStart, LPVOID pParam, DWORD dwFlags,
                              LPDWORD pdwId)
{
    SimHoldPoint("thread:create");
    // A failed allocation must look like a failed CreateThread, with a null handle and a last
    // error, and must not throw into the module.
    auto* pStart = new (std::nothrow) CThreadStart{pfnStart, pParam};
    if (pStart == nullptr) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    HANDLE hThread = ::CreateThread(pSecurity, nStack, RigThreadStart, pStart, dwFlags, pdwId);
    if (hThread == nullptr) {
        // The delete may change the last error, so CreateThread's code is saved and put back for
        // the caller. No thread ran, so the record still belongs to this function.
        const DWORD dwError = ::GetLastError();
        delete pStart;
        ::SetLastError(dwError);
    } else {
        // The new thread may already be running, so s_nStarted can briefly be ahead: with 3 of
        // each, a fourth thread may show 3 created and 4 started.
        s_nCreated.fetch_add(1);
    }
    // A thread created suspended and never resumed keeps its start record: a few bytes, and only
    // in a host that runs the rig.
    return hThread;
}

BOOL WINAPI RigReadFile(HANDLE hFile, LPVOID pBuffer, DWORD nToRead, LPDWORD pnRead,
                        LPOVERLAPPED pOverlapped)
{
    SimHoldPoint("import:ReadFile");
    return ::ReadFile(hFile, pBuffer, nToRead, pnRead, pOverlapped);
}

BOOL WINAPI RigWriteFile(HANDLE hFile, LPCVOID pBuffer, DWORD nToWrite, LPDWORD pnWritten,
                         LPOVERLAPPED pOverlapped)
{
    SimHoldPoint("import:WriteFile");
    return ::WriteFile(hFile, pBuffer, nToWrite, pnWritten, pOverlapped);
}

BOOL WINAPI RigGetOverlappedResult(HANDLE hFile, LPOVERLAPPED pOverlapped, LPDWORD pnDone,
                                   BOOL bWait)
{
    SimHoldPoint("import:GetOverlappedResult");
    return ::GetOverlappedResult(hFile, pOverlapped, pnDone, bWait);
}

struct CStandIn {
    const char* szName;
    void* pfnStandIn;
};

// Each function must match the real signature and WINAPI, since the module calls it through an
// untyped slot. The table's length is also the number of patches Install demands, so a new entry
// makes Install fail for a module that does not import that name.
const CStandIn kStandIns[] = {
    {"CreateThread", reinterpret_cast<void*>(&RigCreateThread)},
    {"ReadFile", reinterpret_cast<void*>(&RigReadFile)},
    {"WriteFile", reinterpret_cast<void*>(&RigWriteFile)},
    {"GetOverlappedResult", reinterpret_cast<void*>(&RigGetOverlappedResult)},
};

}  // namespace

namespace ImportRig {

bool Install(HMODULE hModule, std::string& strError)
{
    // A module handle is the address where the image is mapped, so every relative address in its
    // headers is simply added to it.
    auto* pBase = reinterpret_cast<uint8_t*>(hModule);
    const auto* pDos = reinterpret_cast<const IMAGE_DOS_HEADER*>(pBase);
    if (pDos->e_magic != IMAGE_DOS_SIGNATURE) {
        strError = "not a module";
        return false;
    }
    const auto* pNt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(pBase + pDos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir =
        pNt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0) {
        strError = "no imports";
        return false;
    }
    size_t nPatched = 0;
    for (auto* pDesc = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(pBase + dir.VirtualAddress);
         pDesc->Name != 0; ++pDesc) {
        if (_stricmp(reinterpret_cast<const char*>(pBase + pDesc->Name), "KERNEL32.dll") != 0) {
            continue;
        }
        // The loader has replaced the FirstThunk entries with function addresses, so the names
        // come from OriginalFirstThunk. Both tables run in parallel: name i belongs to slot i.
        const auto* pNames = reinterpret_cast<const IMAGE_THUNK_DATA32*>(
            pBase + (pDesc->OriginalFirstThunk != 0 ? pDesc->OriginalFirstThunk
                                                    : pDesc->FirstThunk));
        auto* ppIat = reinterpret_cast<void**>(pBase + pDesc->FirstThunk);
        for (size_t i = 0; pNames[i].u1.AddressOfData != 0; ++i) {
            // An import by ordinal carries no name to compare, and its value must not be followed
            // as an address.
            if (IMAGE_SNAP_BY_ORDINAL32(pNames[i].u1.Ordinal)) {
                continue;
            }
            const char* szName = reinterpret_cast<const char*>(
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(pBase + pNames[i].u1.AddressOfData)
                    ->Name);
            for (const CStandIn& standIn : kStandIns) {
                if (std::strcmp(szName, standIn.szName) != 0) {
                    continue;
                }
                if (!WriteImportEntry(&ppIat[i], standIn.pfnStandIn)) {
                    strError = std::string("cannot write the import of ") + szName;
                    return false;
                }
                ++nPatched;
            }
        }
    }
    // A hold for a call that was not patched would never be reached, so a partial match is an
    // error: a module importing just CreateThread and ReadFile gives 2 of 4 and fails.
    if (nPatched != sizeof(kStandIns) / sizeof(kStandIns[0])) {
        strError = "the module imports only " + std::to_string(nPatched) + " of the " +
                   std::to_string(sizeof(kStandIns) / sizeof(kStandIns[0])) +
                   " calls from KERNEL32.dll";
        return false;
    }
    return true;
}

uint32_t ThreadsCreated()
{
    return s_nCreated.load();
}

uint32_t ThreadsStarted()
{
    return s_nStarted.load();
}

}  // namespace ImportRig
