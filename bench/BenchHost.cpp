/*
 * Holds what the host modes share: the answer and control lines, the process measurements and
 * main, which picks one mode from the environment. main saves its own copies of the standard
 * handles before a mode starts, and from then on Reply writes to the one and NextControlLine reads
 * from the other. A mode reads a line, splits it in place with CWords and answers through Reply.
 * The line and census code works in fixed buffers, so that answering does not change the heap
 * figures being reported.
 */
#include "BenchHost.h"

#include <psapi.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "BenchWire.h"
#include "ControlLine.h"
#include "LatencyLog.h"

namespace {

HANDLE g_hAnswers = INVALID_HANDLE_VALUE;  // standard output as it was at start
HANDLE g_hControl = INVALID_HANDLE_VALUE;  // standard input as it was at start
CRITICAL_SECTION g_csAnswers;              // keeps each answer line whole

// The control input: a fixed buffer, so that reading a line allocates nothing.
char g_szInput[65536];
size_t g_nInputUsed = 0;
size_t g_nLineStart = 0;
size_t g_nLineEnd = 0;
bool g_bPendingConsume = false;

}  // namespace

void Reply(const char* szFormat, ...)
{
    char szLine[8192];
    int nPrefix = std::snprintf(szLine, sizeof(szLine), "bench ");
    va_list args;
    va_start(args, szFormat);
    int nText = std::vsnprintf(szLine + nPrefix, sizeof(szLine) - nPrefix - 1, szFormat, args);
    va_end(args);
    // vsnprintf returns the length the text would have had, so a cut text must be clamped. With
    // the 6 characters of the prefix, at most 8184 characters of text are kept, and the newline
    // still fits behind them.
    size_t nLength = static_cast<size_t>(nPrefix) +
                     (nText < 0 ? 0 : std::min<size_t>(nText, sizeof(szLine) - nPrefix - 2));
    szLine[nLength++] = '\n';
    ::EnterCriticalSection(&g_csAnswers);
    DWORD dwWritten = 0;
    ::WriteFile(g_hAnswers, szLine, static_cast<DWORD>(nLength), &dwWritten, nullptr);
    ::LeaveCriticalSection(&g_csAnswers);
}

void ReplyStamps(CLatencyLog& log, uint32_t nFirst, uint32_t nCount)
{
    char szValues[7000];
    size_t nAt = 0;
    // One pair needs at most 43 bytes: a comma, two numbers of up to 20 characters, the colon and
    // the final zero. The margin of 48 therefore means that a pair is written whole or not at all.
    for (uint32_t i = 0; i < nCount && nAt + 48 < sizeof(szValues); ++i) {
        CLatencyStamp& stamp = log.At(nFirst + i);
        const int nWritten = std::snprintf(szValues + nAt, sizeof(szValues) - nAt, "%s%lld:%lld", i == 0 ? "" : ",",
                                           static_cast<long long>(stamp.tStart.load()),
                                           static_cast<long long>(stamp.tHandoff.load()));
        nAt += nWritten > 0 ? static_cast<size_t>(nWritten) : 0;
    }
    szValues[nAt] = '\0';
    Reply("lat stamps v=%s", szValues);
}

CWords::CWords(char* szLine)
{
    // The view keeps the length measured before the first blank is overwritten, so the scan goes
    // on past the zeros put in below. The words point into szLine and live only as long as that
    // buffer. Words after the sixteenth are ignored.
    const std::string_view strLine(szLine);
    size_t nAt = 0;
    while (m_nCount < kMaxWords) {
        const std::string_view word = NextWord(strLine, nAt);
        if (word.empty()) {
            break;
        }
        m_aszWords[m_nCount++] = word.data();
        if (nAt < strLine.size()) {
            szLine[nAt++] = '\0';
        }
    }
}

bool CWords::Number(size_t i, uint32_t nMin, uint32_t nMax, uint32_t& nValue) const
{
    int64_t n = 0;
    if (!ParseNumber((*this)[i], nMin, nMax, n)) {
        return false;
    }
    // The caller's value is written only on success; the bounds are 32-bit, so the cast loses
    // nothing.
    nValue = static_cast<uint32_t>(n);
    return true;
}

CCensus TakeCensus()
{
    constexpr uintptr_t kHandleProbeLimit = 0x10000;
    CCensus census;
    HANDLE ahHeaps[256];
    const DWORD nHeaps = ::GetProcessHeaps(256, ahHeaps);
    census.nHeaps = nHeaps;
    // GetProcessHeaps can return more than the array holds. The second test keeps the loop inside
    // it, while census.nHeaps still reports the full number.
    for (DWORD i = 0; i < nHeaps && i < 256; ++i) {
        // The lock keeps other threads from changing the heap during the walk. A heap that cannot
        // be locked adds nothing to the blocks and bytes.
        if (!::HeapLock(ahHeaps[i])) {
            continue;
        }
        PROCESS_HEAP_ENTRY entry = {};
        entry.lpData = nullptr;
        while (::HeapWalk(ahHeaps[i], &entry)) {
            if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) {
                ++census.nBlocks;
                census.nBytes += entry.cbData;
            }
        }
        ::HeapUnlock(ahHeaps[i]);
    }
    // Wine's GetProcessHandleCount reports 0; there the handle table is probed instead. Wine
    // hands out the lowest free handle value, so the table is dense from 4 on.
    if (!::GetProcessHandleCount(::GetCurrentProcess(), &census.nHandles) || census.nHandles == 0) {
        census.nHandles = 0;
        DWORD dwFlags = 0;
        // Handle values are multiples of 4, so this tries 16383 candidates, from 4 to 0xFFFC.
        for (uintptr_t nValue = 4; nValue < kHandleProbeLimit; nValue += 4) {
            if (::GetHandleInformation(reinterpret_cast<HANDLE>(nValue), &dwFlags)) {
                ++census.nHandles;
            }
        }
    }
    return census;
}

void ReplyCensus()
{
    const CCensus census = TakeCensus();
    Reply("heap heaps=%u blocks=%llu bytes=%llu handles=%lu", census.nHeaps,
          static_cast<unsigned long long>(census.nBlocks),
          static_cast<unsigned long long>(census.nBytes),
          static_cast<unsigned long>(census.nHandles));
}

CMemory TakeMemory()
{
    CMemory memory;
    MEMORY_BASIC_INFORMATION info = {};
    // Each query describes a run of pages with the same state, and the next query starts right
    // behind it. Free regions are stepped over and count in neither sum.
    for (uintptr_t nAt = 0; ::VirtualQuery(reinterpret_cast<void*>(nAt), &info, sizeof(info)) == sizeof(info);) {
        if (info.State == MEM_COMMIT) {
            memory.nCommitted += info.RegionSize;
        } else if (info.State == MEM_RESERVE) {
            memory.nReserved += info.RegionSize;
        }
        const uintptr_t nNext = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
        if (nNext <= nAt) {
            break;  // the top of the address space
        }
        nAt = nNext;
    }
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof(counters);
    if (::K32GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof(counters))) {
        memory.nResident = counters.WorkingSetSize;
    }
    return memory;
}

double ProcessCpuUs()
{
    FILETIME creation, exit, kernel, user;
    if (!::GetProcessTimes(::GetCurrentProcess(), &creation, &exit, &kernel, &user)) {
        return 0;
    }
    auto ticks = [](const FILETIME& t) {
        return static_cast<double>(static_cast<uint64_t>(t.dwHighDateTime) << 32 | t.dwLowDateTime);
    };
    // FILETIME counts units of 100 ns, so 25000 units are 2500 µs.
    return (ticks(kernel) + ticks(user)) / 10.0;
}

bool OpenUiPipe(const char* szKind, HANDLE& hPipe)
{
    char szSuffix[256] = {};
    const DWORD dwLength = ::GetEnvironmentVariableA(kEnvPipeName, szSuffix, sizeof(szSuffix));
    // The call returns 0 for a variable that is not set or empty, and the size it needs when the
    // buffer is too small; neither leaves a usable name.
    if (dwLength == 0 || dwLength >= sizeof(szSuffix)) {
        Reply("error no usable %s in the environment", kEnvPipeName);
        return false;
    }
    char szName[512];
    std::snprintf(szName, sizeof(szName), "\\\\.\\pipe\\qv-winpipe-%s-%s", szKind, szSuffix);
    // As the library opens them: both directions, overlapped.
    hPipe = ::CreateFileA(szName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED, nullptr);
    if (hPipe == INVALID_HANDLE_VALUE) {
        Reply("error opening %s failed: %lu", szName, ::GetLastError());
        return false;
    }
    return true;
}

bool NextControlLine(char*& szLine)
{
    // The line handed out last is given up only now, because the caller's words still point into
    // the buffer. A caller must be done with one line before it asks for the next.
    if (g_bPendingConsume) {
        g_nLineStart = g_nLineEnd + 1;
        g_bPendingConsume = false;
    }
    for (;;) {
        // Several lines can arrive in one read; they are served from the buffer before ReadFile is
        // called again.
        for (size_t i = g_nLineStart; i < g_nInputUsed; ++i) {
            if (g_szInput[i] == '\n') {
                g_szInput[i] = '\0';
                // Lines ending in CR LF lose both characters, so the last word carries no stray
                // CR.
                if (i > g_nLineStart && g_szInput[i - 1] == '\r') {
                    g_szInput[i - 1] = '\0';
                }
                szLine = g_szInput + g_nLineStart;
                g_nLineEnd = i;
                g_bPendingConsume = true;
                return true;
            }
        }
        // Move the partial line to the front and read more.
        std::memmove(g_szInput, g_szInput + g_nLineStart, g_nInputUsed - g_nLineStart);
        g_nInputUsed -= g_nLineStart;
        g_nLineStart = 0;
        // One byte is kept back from the buffer's size, and without this reset a full buffer would
        // ask ReadFile for 0 bytes and look like the end of input.
        if (g_nInputUsed == sizeof(g_szInput) - 1) {
            g_nInputUsed = 0;  // a line longer than the buffer: dropped
        }
        DWORD dwRead = 0;
        if (!::ReadFile(g_hControl, g_szInput + g_nInputUsed,
                        static_cast<DWORD>(sizeof(g_szInput) - 1 - g_nInputUsed), &dwRead,
                        nullptr) ||
            dwRead == 0) {
            return false;
        }
        g_nInputUsed += dwRead;
    }
}

int main()
{
    ::InitializeCriticalSection(&g_csAnswers);
    // Saved before the library can reopen the standard streams (its debug console does).
    ::DuplicateHandle(::GetCurrentProcess(), ::GetStdHandle(STD_OUTPUT_HANDLE),
                      ::GetCurrentProcess(), &g_hAnswers, 0, FALSE, DUPLICATE_SAME_ACCESS);
    ::DuplicateHandle(::GetCurrentProcess(), ::GetStdHandle(STD_INPUT_HANDLE),
                      ::GetCurrentProcess(), &g_hControl, 0, FALSE, DUPLICATE_SAME_ACCESS);
    // Unbuffered, so that text printed through the C library is out at once and is not lost when
    // ExitProcess ends the process.
    std::setvbuf(stdout, nullptr, _IONBF, 0);

    char szMode[32] = {};
    ::GetEnvironmentVariableA(kEnvMode, szMode, sizeof(szMode));
    // Stays 2 when the mode is unknown, which tells the launcher apart from a run that ended
    // normally with 0.
    int nCode = 2;
    if (std::strcmp(szMode, "lib") == 0) {
        nCode = RunLibHost(false);
    } else if (std::strcmp(szMode, "startup") == 0) {
        nCode = RunLibHost(true);
    } else if (std::strcmp(szMode, "raw") == 0) {
        nCode = RunRawHost(false);
    } else if (std::strcmp(szMode, "bulk") == 0) {
        nCode = RunRawHost(true);
    } else if (std::strcmp(szMode, "handoff") == 0) {
        nCode = RunEchoHost(true);
    } else if (std::strcmp(szMode, "inline") == 0) {
        nCode = RunEchoHost(false);
    } else {
        Reply("error %s must be lib, startup, raw, bulk, handoff or inline, not \"%s\"", kEnvMode, szMode);
    }
    ::ExitProcess(static_cast<UINT>(nCode));
}
