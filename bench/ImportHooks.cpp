#include "ImportHooks.h"

#include <algorithm>
#include <cstring>

#include "ImportEntry.h"

namespace {

constexpr uint32_t kMaxImports = 1024;
constexpr uint32_t kThunkSize = 10;  // push imm32; jmp rel32
constexpr uint32_t kMaxTrace = 1u << 16;

// ppIatEntry points into the hooked module's own table, so the module must stay loaded until
// Uninstall has written the entry back.
struct CSlot {
    std::string strName;
    void** ppIatEntry;
    void* pfnOriginal;
};

std::vector<CSlot>& Slots()
{
    static std::vector<CSlot> s_slots;
    return s_slots;
}

uint8_t* g_pThunks = nullptr;
bool g_bInstalled = false;

volatile LONG g_anCalls[kMaxImports];
volatile DWORD g_dwTraceThread = 0;
volatile LONG g_nTrace = 0;
ImportHooks::CTraceEntry g_trace[kMaxTrace];
// -1 matches no import number, so nothing is watched until WatchFirstCall succeeds.
volatile LONG g_nWatchImport = -1;
volatile LONG g_bWatchSeen = 0;
volatile uint64_t g_nWatchTsc = 0;

inline uint64_t Rdtsc()
{
    uint32_t nLow, nHigh;
    asm volatile("rdtsc" : "=a"(nLow), "=d"(nHigh));
    return static_cast<uint64_t>(nHigh) << 32 | nLow;
}

// Reads the id from the thread's own block instead of calling the API, which could itself go
// through a thunk and re-enter the recorder.
inline DWORD CurrentThreadIdFromTeb()
{
    DWORD dwId;
    asm volatile("movl %%fs:0x24, %0" : "=r"(dwId));
    return dwId;
}

// Tells functions from data by the protection of the page that the import points to.
bool IsExecutable(const void* p)
{
    MEMORY_BASIC_INFORMATION info = {};
    if (::VirtualQuery(p, &info, sizeof(info)) != sizeof(info) || info.State != MEM_COMMIT) {
        return false;
    }
    const DWORD dwExec = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE |
                         PAGE_EXECUTE_WRITECOPY;
    return (info.Protect & dwExec) != 0;
}

}  // namespace

// Read by the common thunk tail: where each import really goes.
extern "C" void* g_apfnHookTargets[kMaxImports];
void* g_apfnHookTargets[kMaxImports];

// Called by the common thunk with every register saved; touches no floating-point state and
// does not change the thread's last error.
extern "C" void __cdecl RecordImportCall(uint32_t nImport)
{
    ::InterlockedIncrement(&g_anCalls[nImport]);
    // The exchange from 0 to 1 succeeds for one caller only, so later or simultaneous calls cannot
    // overwrite the first time stamp.
    if (static_cast<LONG>(nImport) == g_nWatchImport &&
        ::InterlockedCompareExchange(&g_bWatchSeen, 1, 0) == 0) {
        g_nWatchTsc = Rdtsc();
    }
    if (g_dwTraceThread != 0 && CurrentThreadIdFromTeb() == g_dwTraceThread) {
        // The increment reserves an entry. The counter runs on past the buffer: the 65536th call
        // gets index 65535, the last one, and later calls are dropped.
        const LONG nAt = ::InterlockedIncrement(&g_nTrace) - 1;
        if (nAt < static_cast<LONG>(kMaxTrace)) {
            g_trace[nAt].nImport = nImport;
            g_trace[nAt].nTsc = Rdtsc();
        }
    }
}

// Each thunk pushes its import's number and jumps here. The tail swaps the number on the stack
// for the real target and returns into it, so the target sees exactly the caller's stack.
asm(R"(
    .text
    .globl _HookEntry
_HookEntry:
    pushfl
    pushal
    pushl 36(%esp)
    call _RecordImportCall
    addl $4, %esp
    popal
    popfl
    xchgl %eax, (%esp)
    movl _g_apfnHookTargets(,%eax,4), %eax
    xchgl %eax, (%esp)
    ret
)");
// Only its address is used, as the thunks' jump target. On entry the stack holds the import number
// above the caller's return address. The flags (4 bytes) and registers (32) go on top, hence
// 36(%esp) for the number. The two exchanges park the caller's eax on the stack and bring it back,
// and neither they nor the load change the restored flags.
extern "C" void HookEntry();

namespace ImportHooks {

bool Install(HMODULE hModule, std::string& strError)
{
    if (g_bInstalled) {
        strError = "hooks are installed already";
        return false;
    }
    auto* pBase = reinterpret_cast<uint8_t*>(hModule);
    auto* pDos = reinterpret_cast<IMAGE_DOS_HEADER*>(pBase);
    if (pDos->e_magic != IMAGE_DOS_SIGNATURE) {
        strError = "not a module";
        return false;
    }
    auto* pNt = reinterpret_cast<IMAGE_NT_HEADERS32*>(pBase + pDos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir =
        pNt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0) {
        strError = "no imports";
        return false;
    }
    if (g_pThunks == nullptr) {
        g_pThunks = static_cast<uint8_t*>(::VirtualAlloc(nullptr, kMaxImports * kThunkSize,
                                                         MEM_COMMIT | MEM_RESERVE,
                                                         PAGE_EXECUTE_READWRITE));
        if (g_pThunks == nullptr) {
            strError = "no memory for thunks";
            return false;
        }
    }
    std::vector<CSlot>& slots = Slots();
    slots.clear();
    for (auto* pDesc = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(pBase + dir.VirtualAddress);
         pDesc->Name != 0; ++pDesc) {
        const char* szDll = reinterpret_cast<const char*>(pBase + pDesc->Name);
        auto* pNames = reinterpret_cast<IMAGE_THUNK_DATA32*>(
            pBase + (pDesc->OriginalFirstThunk != 0 ? pDesc->OriginalFirstThunk
                                                    : pDesc->FirstThunk));
        auto* ppIat = reinterpret_cast<void**>(pBase + pDesc->FirstThunk);
        for (size_t i = 0; pNames[i].u1.AddressOfData != 0; ++i) {
            if (slots.size() == kMaxImports) {
                strError = "too many imports";
                return false;
            }
            if (!IsExecutable(ppIat[i])) {
                continue;  // a data import, such as a shared record
            }
            std::string strName = szDll;
            strName += '!';
            if (IMAGE_SNAP_BY_ORDINAL32(pNames[i].u1.Ordinal)) {
                strName += "#" + std::to_string(IMAGE_ORDINAL32(pNames[i].u1.Ordinal));
            } else {
                strName += reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(
                               pBase + pNames[i].u1.AddressOfData)->Name;
            }
            slots.push_back(CSlot{strName, &ppIat[i], ppIat[i]});
        }
    }
    for (uint32_t n = 0; n < slots.size(); ++n) {
        g_apfnHookTargets[n] = slots[n].pfnOriginal;
        uint8_t* pThunk = g_pThunks + n * kThunkSize;
        pThunk[0] = 0x68;  // push imm32
        std::memcpy(pThunk + 1, &n, 4);
        pThunk[5] = 0xE9;  // jmp rel32
        const int32_t nRel = static_cast<int32_t>(reinterpret_cast<uintptr_t>(&HookEntry) -
                                                  reinterpret_cast<uintptr_t>(pThunk + kThunkSize));
        std::memcpy(pThunk + 6, &nRel, 4);
    }
    ::FlushInstructionCache(::GetCurrentProcess(), g_pThunks, kMaxImports * kThunkSize);
    Reset();
    for (uint32_t n = 0; n < slots.size(); ++n) {
        if (!WriteImportEntry(slots[n].ppIatEntry, g_pThunks + n * kThunkSize)) {
            strError = "cannot write the import table";
            for (uint32_t m = 0; m < n; ++m) {
                WriteImportEntry(slots[m].ppIatEntry, slots[m].pfnOriginal);
            }
            return false;
        }
    }
    g_bInstalled = true;
    return true;
}

void Uninstall()
{
    if (!g_bInstalled) {
        return;
    }
    for (const CSlot& slot : Slots()) {
        WriteImportEntry(slot.ppIatEntry, slot.pfnOriginal);
    }
    g_bInstalled = false;
}

bool IsInstalled()
{
    return g_bInstalled;
}

// Clears the call counters only; the trace and the watched import keep their state.
void Reset()
{
    for (uint32_t n = 0; n < kMaxImports; ++n) {
        g_anCalls[n] = 0;
    }
}

// Counters are read one after the other, so with calls still running the result is not a snapshot
// of one moment. Imports with equal counts come in no fixed order.
std::vector<CCount> Counts()
{
    std::vector<CCount> counts;
    const std::vector<CSlot>& slots = Slots();
    for (uint32_t n = 0; n < slots.size(); ++n) {
        if (g_anCalls[n] != 0) {
            counts.push_back(CCount{slots[n].strName, static_cast<uint64_t>(g_anCalls[n])});
        }
    }
    std::sort(counts.begin(), counts.end(),
              [](const CCount& a, const CCount& b) { return a.nCalls > b.nCalls; });
    return counts;
}

// A nonzero id starts a new trace at entry 0; passing 0 stops recording but keeps the entries for
// Trace.
void TraceThread(DWORD dwThreadId)
{
    if (dwThreadId != 0) {
        g_nTrace = 0;
    }
    g_dwTraceThread = dwThreadId;
}

std::vector<CTraceEntry> Trace()
{
    // The counter may exceed the buffer: after 70000 traced calls, 65536 entries are returned.
    const LONG nCount = std::min<LONG>(static_cast<LONG>(g_nTrace), static_cast<LONG>(kMaxTrace));
    return std::vector<CTraceEntry>(g_trace, g_trace + nCount);
}

std::string ImportName(uint32_t nImport)
{
    const std::vector<CSlot>& slots = Slots();
    return nImport < slots.size() ? slots[nImport].strName : std::string("?");
}

// Needs a filled slot list, so it returns false before Install. The first match wins if several
// modules export the name.
bool WatchFirstCall(const char* szFunction)
{
    const std::vector<CSlot>& slots = Slots();
    for (uint32_t n = 0; n < slots.size(); ++n) {
        const std::string& strName = slots[n].strName;
        const size_t nBang = strName.find('!');
        // Compares exactly, case included, from after the '!': in "KERNEL32.dll!WriteFile" that is
        // position 13. An import by ordinal matches as "#12".
        if (strName.compare(nBang + 1, std::string::npos, szFunction) == 0) {
            g_bWatchSeen = 0;
            g_nWatchTsc = 0;
            g_nWatchImport = static_cast<LONG>(n);
            return true;
        }
    }
    return false;
}

uint64_t FirstCallTsc()
{
    return g_bWatchSeen != 0 ? g_nWatchTsc : 0;
}

uint64_t ReadTsc()
{
    return Rdtsc();
}

}  // namespace ImportHooks
