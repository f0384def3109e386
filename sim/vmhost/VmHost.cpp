// vmhost.exe: the simulated VM host process. It loads host_manager.dll, calls OnLoad, drives the
// handler through its raw vtable slots, implements guest pipes, and is itself driven by a line
// protocol on standard input. A person can type the commands; the tests send them through simui.
//
// Events. Every answer and event is one line written through SimEmit (qvutils.dll) to a duplicate
// of the standard output handle saved before anything could reopen stdout. Every event begins
// with one of the source words
//     vmhost  log  qv  render  crash  pipe  call  hold  error
// followed by a blank (or the end of the line). Control characters and backslashes inside an
// event are escaped by SimEmit ("\n" shows as the two characters backslash and n, a path
// C:\dir as C:\\dir).
//
// The library's own printf diagnostics are unmarked. The runtime writes an unbuffered line in
// several pieces, so on a shared pipe an event could land inside one of them; the C runtime's
// stdout is therefore moved to the standard error handle at start. A reader that gets the two
// handles on separate pipes knows every line's kind; where both are one terminal, the first word
// tells them apart: a line that does not begin with a source word is the library's stdout.
//
// Commands, one per line; words are separated by blanks. Numbers are decimal or 0x-hex; <hex> is
// bytes as two hex digits each, "-" for none. Empty lines and lines starting with '#' are ignored.
// Commands run one after the other on the control thread; "echo" serves as a barrier. A command
// that is not understood emits "error <what>" and changes nothing.
//
//   echo <text>                 -> vmhost echo <text>
//   sleep <ms>                  pause the control thread
//   exit <code>                 -> vmhost exit <code>, then the process ends with code (below)
//   abort <code>                TerminateProcess(self, code) at once, even while the control
//                               thread is blocked (handled by the input reader; emits nothing)
//   cputime                     -> vmhost cputime ms=<user+kernel> user=<ms> kernel=<ms>
//                               (this process's own CPU time, GetProcessTimes)
//   gpu                         -> vmhost gpu nv=<NvOptimusEnablement>
//                                  amd=<AmdPowerXpressRequestHighPerformance|none>
//   env <name>                  -> vmhost env <name>=<value>   or   vmhost env <name> unset
//   heap [<min>]                -> vmhost heap blocks=<n> bytes=<n> handles=<n> big=<sizes>|-
//                               (busy blocks and bytes of every heap of this process by
//                               HeapWalk, the open handles, and the sizes of the busy
//                               blocks of at least <min> bytes, default 1 MiB; HeapFigures.h)
//
//   hostbuf size <n>            size passed to OnLoad (default 64; negative is passed as it is,
//                               with no bytes behind it); only before the first load
//   hostbuf null                pass a null buffer pointer to OnLoad (size as set)
//   hostbuf fill <byte>         fill the buffer (initially all 0x00)
//   hostbuf read [<off> <len>]  -> vmhost hostbuf <hex>
//   hostbuf guards              -> vmhost hostbuf guards intact=<0|1> [bad=<n>]
//                               (16 bytes of 0xCD before and after the buffer)
//
//   load [<dll>]                LoadLibraryW(<exe folder>\<dll>, default host_manager.dll),
//                               GetProcAddress "OnLoad", call it here (it returns once the
//                               library has connected to the UI)
//                               -> vmhost loaded handler=0x<ppHandler> result=0x<result>
//                                  same=<0|1>
//   rig on                      the next "load" points the library's CreateThread, ReadFile,
//                               WriteFile and GetOverlappedResult imports at stand-ins that
//                               reach the holds thread:create, thread:run and import:<name>
//                               (ImportRig.h) -> vmhost rig on; at the load: vmhost rig installed
//   rig threads                 -> vmhost rig threads created=<n> started=<n>  (the library's
//                               threads made through the rig, and those that reached their start)
//   hold <args>                 SimHoldControl(args): arm and release the named holds of every
//                               peer (SimHolds.cpp); a pipe's calls reach pipe:<key>:getid,
//                               :recv, :release, :send and :close before they do anything
//   load2 [<dll>]               the same on a worker thread, for a second manager; the control
//                               thread stays free -> vmhost loaded2 handler=... result=... same=...
//   handler <1|2>               which manager the call and pipe open commands address (1)
//   call stop [async]           slot 1 -> call stop result=<n> (async: on a worker thread,
//                               so that the control thread stays free while Stop waits)
//   call wait                   slot 2 on a worker thread -> call wait done
//   call destroy                slot 3, flags 1, on a worker -> call destroy done result=0x<p>
//   call destroy0               slot 3, flags 0, on a worker -> call destroy0 done result=0x<p>
//                               (after either, the handler is gone for further commands)
//   unload                      FreeLibrary on the library of the first "load", as a host does
//                               once it has destroyed the handler
//                               -> vmhost unloaded result=<0|1> mapped=<0|1>
//                               (mapped: the module is still in the process afterwards)
//   threads                     -> vmhost threads count=<n>  (this process's threads, Toolhelp)
//
//   qv <args>                   SimQvControl(args): the shared utilities library's controls
//   render <args>               SimRenderControl(args): the render library's controls
//
//   pipe open <key> <id> [off|normal|all [<hex>]]
//                               create a guest pipe with the signed id, offer it through slot 0
//                               -> pipe <key> connected result=<0|1>
//                               (<hex>: one guest message queued before the pipe is offered)
//   pipe offer <key> <id> [off|normal|all [<hex>]]
//                               the same, offered from a worker thread, so that the control
//                               thread stays free while a call of the offer is held
//   pipe trace <key> <off|normal|all>
//                               which calls of the library become events (default normal):
//                                 all:    pipe <key> getid
//                                         pipe <key> recv <n> <len>   |  pipe <key> recv false
//                                 normal: pipe <key> release <n>     (n-th buffer handed out)
//                                         pipe <key> send <len> <hex>
//                                         (over 4096 bytes: <hex of 4096>... fnv1a=<8 hex>)
//                                 always: pipe <key> close, and error lines for misuse
//   pipe feed <key> <hex>       queue one guest message; Recv blocks until one is queued
//   pipe flood <key> <count> <size>
//                               queue count messages of size (>= 12) bytes, layout in
//                               GuestMessages.h: 0xC0DEFEED, 1000, sequence, pattern bytes
//   pipe end <key>              Recv returns false once the queue is drained
//   pipe recvfail <key>         the next Recv returns false at once
//   pipe sendresult <key> <0|1> what Send returns (1)
//   pipe senddelay <key> <ms>   every Send takes <ms> before it does anything, as a host's
//                               Send may (0: at once)
//   pipe autoreply <key> <cmd> <hex> <delay-ms>
//                               whenever the library sends a message whose cmd word equals cmd,
//                               queue <hex> after the delay -> pipe <key> autoreply cmd=<n> in <ms>
//   pipe cycle <key> <count> <id> [<messages>]
//                               count connect-and-end cycles, each with a fresh pipe object of
//                               the id (trace off) that queues <messages> flood messages of 12
//                               bytes (default 0), is offered, ended, waited for until the
//                               library closes it, and then freed (a few cycles later, so that
//                               its Close has surely returned): a host that does not keep its
//                               pipe objects, as a leak check needs
//                               -> pipe <key> cycle done count=<n> accepted=<n> unbalanced=<n>
//   pipe stats <key>            -> pipe <key> stats received=<n> released=<n> queued=<n> sent=<n>
//                                  sentbytes=<n> sentfnv=<8 hex> closed=<n> misuse=<n>
//                                  balanced=<0|1>
//                               (balanced: every buffer released exactly once, no misuse)
//
// Pipe objects of "pipe open" are freed only when the process ends. Misuse by the library (a call after Close,
// Recv after a failed Recv, Close before Recv failed, an unknown or repeated release, the unused
// slot) is reported as "error pipe <key> ...". End of input ends the process with code 0
// (-> vmhost stdin closed).
//
// The host ends through TerminateProcess, as a VM host under a running plug-in ends through the
// plug-in's exit watchdog. ExitProcess would stop the library's threads wherever they are and then
// run the runtime's cleanup, which can meet a heap operation that a stopped thread left half done
// (the heap-checked runs reported exactly that, at random, in hosts that ended while a thread was
// starting).

#include <windows.h>
#include <tlhelp32.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ControlLine.h"
#include "GuestMessages.h"
#include "HeapFigures.h"
#include "HexText.h"
#include "HostCalls.h"
#include "ImportRig.h"
#include "PeerHandle.h"
#include "SimGuestPipe.h"
#include "SimQv.h"
#include "SimRender.h"
#include "WideText.h"

// The GPU-preference exports that the library sets to 0. They start at 1 so a test sees the
// write. A variant without the AMD one is built to show that a missing export is skipped, and
// one that declares both const, which puts them in a read-only section, as an executable may.
#ifdef VMHOST_CONSTGPU
extern "C" __declspec(dllexport) const DWORD NvOptimusEnablement = 1;
extern "C" __declspec(dllexport) const DWORD AmdPowerXpressRequestHighPerformance = 1;
#else
extern "C" {
__declspec(dllexport) DWORD NvOptimusEnablement = 1;
#ifndef VMHOST_NVONLY
__declspec(dllexport) DWORD AmdPowerXpressRequestHighPerformance = 1;
#endif
}
#endif

namespace {

// Read from memory every time: a const export would otherwise be folded to its initial value.
unsigned long ReadExport(const DWORD& nVariable)
{
    return *static_cast<const volatile DWORD*>(&nVariable);
}

// Why not ExitProcess: see the top of this file.
[[noreturn]] void EndProcess(UINT nCode)
{
    TerminateProcess(GetCurrentProcess(), nCode);
    ExitProcess(nCode);  // only if this process could not be terminated
}

std::wstring ExePath()
{
    std::vector<wchar_t> buffer(32768);
    const DWORD nLength =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    return std::wstring(buffer.data(), nLength);
}

std::wstring FolderOf(const std::wstring& strPath)
{
    const size_t nSlash = strPath.find_last_of(L"\\/");
    return nSlash == std::wstring::npos ? std::wstring(L".") : strPath.substr(0, nSlash);
}

unsigned long PointerValue(const void* p)
{
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

// Lines from standard input, handed from the reader thread to the control thread.
class CLineQueue {
public:
    void Push(std::string strLine)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(std::move(strLine));
        m_changed.notify_one();
    }
    void PushEnd()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bEnded = true;
        m_changed.notify_one();
    }
    // False once the input has ended and every line was taken.
    bool Pop(std::string& strLine)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_bEnded || !m_lines.empty(); });
        if (m_lines.empty()) {
            return false;
        }
        strLine = std::move(m_lines.front());
        m_lines.pop_front();
        return true;
    }

private:
    std::mutex m_mutex;  // guards m_lines and m_bEnded
    std::condition_variable m_changed;
    std::deque<std::string> m_lines;
    bool m_bEnded = false;
};

// The buffer handed to OnLoad, between two guard zones that show an overrun.
class CHostBuffer {
public:
    static constexpr size_t kGuardSize = 16;
    static constexpr uint8_t kGuardByte = 0xCD;

    bool IsAllocated() const { return !m_bytes.empty(); }
    int32_t Size() const { return m_nSize; }
    void SetSize(int32_t nSize) { m_nSize = nSize; }
    void SetNull(bool bNull) { m_bNull = bNull; }

    // The pointer for OnLoad; the buffer is allocated on first use and never moves afterwards.
    void* PointerForLoad()
    {
        Allocate();
        return m_bNull ? nullptr : Data();
    }
    uint8_t* Data()
    {
        Allocate();
        return m_bytes.data() + kGuardSize;
    }
    size_t Capacity() const { return m_nSize > 0 ? static_cast<size_t>(m_nSize) : 0; }
    size_t BadGuardBytes()
    {
        Allocate();
        size_t nBad = 0;
        for (size_t i = 0; i < kGuardSize; ++i) {
            nBad += m_bytes[i] != kGuardByte;
            nBad += m_bytes[kGuardSize + Capacity() + i] != kGuardByte;
        }
        return nBad;
    }

private:
    void Allocate()
    {
        if (m_bytes.empty()) {
            m_bytes.assign(kGuardSize + Capacity() + kGuardSize, kGuardByte);
            std::fill(m_bytes.begin() + kGuardSize, m_bytes.end() - kGuardSize, 0);
        }
    }

    std::vector<uint8_t> m_bytes;  // guard, buffer, guard
    int32_t m_nSize = 64;
    bool m_bNull = false;
};

class CVmHost {
public:
    CVmHost(HANDLE hInput, std::wstring strExePath)
        : m_hInput(hInput), m_strExePath(std::move(strExePath))
    {
    }

    int Run()
    {
        std::thread(&CVmHost::ReadInput, this).detach();
        std::string strLine;
        while (m_input.Pop(strLine)) {
            Execute(strLine);
        }
        SimEmit("vmhost stdin closed");
        EndProcess(0);
    }

private:
    void ReadInput();
    void Execute(const std::string& strLine);

    void CmdHostBuffer(const std::vector<std::string>& words);
    void CmdLoad(const std::vector<std::string>& words, bool bSecond);
    void CmdCall(const std::vector<std::string>& words);
    void CmdPipeOpen(const std::vector<std::string>& words, bool bWorker);
    void CmdPipe(const std::vector<std::string>& words);
    void CmdPipeCycle(const std::string& strKey, uint32_t nCount, int32_t nId,
                      uint32_t nMessages);
    void CmdHeap(const std::vector<std::string>& words);
    void CmdCpuTime();
    void CmdEnv(const std::vector<std::string>& words);
    void CmdUnload(const std::vector<std::string>& words);
    void CmdThreads(const std::vector<std::string>& words);

    void* CurrentHandler(const char* szCommand);
    CSimGuestPipe* FindPipe(const std::string& strKey);

    HANDLE m_hInput;
    const std::wstring m_strExePath;
    CLineQueue m_input;
    CHostBuffer m_hostBuffer;
    bool m_abLoadStarted[2] = {false, false};
    // The library of the first "load" and its path, for "unload"; the control thread's alone.
    HMODULE m_hLibrary = nullptr;
    std::wstring m_strLibraryPath;
    // "rig on": the next load installs the import rig; the control thread's alone.
    bool m_bRigWanted = false;
    bool m_bRigInstalled = false;
    // Set by the loading thread (the second one is a worker), read by the control thread.
    std::atomic<void*> m_apHandlers[2] = {{nullptr}, {nullptr}};
    int m_nCurrentHandler = 0;
    // Pipe objects outlive every use the library can make of them: they are never erased.
    std::map<std::string, std::unique_ptr<CSimGuestPipe>> m_pipes;
};

void CVmHost::ReadInput()
{
    std::string strPending;
    std::vector<char> chunk(65536);
    for (;;) {
        DWORD nRead = 0;
        if (!ReadFile(m_hInput, chunk.data(), static_cast<DWORD>(chunk.size()), &nRead,
                      nullptr) ||
            nRead == 0) {
            break;
        }
        strPending.append(chunk.data(), nRead);
        TakeLines(strPending, [this](std::string strLine) {
            const std::vector<std::string> words = SplitWords(strLine);
            int64_t nCode = 0;
            if (words.size() == 2 && words[0] == "abort" &&
                ParseNumber(words[1], INT32_MIN, UINT32_MAX, nCode)) {
                TerminateProcess(GetCurrentProcess(), static_cast<UINT>(nCode));
            }
            m_input.Push(std::move(strLine));
        });
    }
    if (!strPending.empty()) {
        m_input.Push(std::move(strPending));
    }
    m_input.PushEnd();
}

void CVmHost::Execute(const std::string& strLine)
{
    const std::vector<std::string> words = SplitWords(strLine);
    if (words.empty() || words[0][0] == '#') {
        return;
    }
    const std::string& strCommand = words[0];
    int64_t nValue = 0;
    if (strCommand == "echo") {
        SimEmit("vmhost echo %s", TextAfterWords(strLine, 1).c_str());
    } else if (strCommand == "sleep") {
        if (words.size() != 2 || !ParseNumber(words[1], 0, 3600000, nValue)) {
            SimEmit("error sleep: expected sleep <ms>");
            return;
        }
        Sleep(static_cast<DWORD>(nValue));
    } else if (strCommand == "exit") {
        if (words.size() != 2 || !ParseNumber(words[1], INT32_MIN, UINT32_MAX, nValue)) {
            SimEmit("error exit: expected exit <code>");
            return;
        }
        SimEmit("vmhost exit %s", words[1].c_str());
        EndProcess(static_cast<UINT>(nValue));
    } else if (strCommand == "abort") {
        SimEmit("error abort: expected abort <code>");
    } else if ((strCommand == "cputime" || strCommand == "gpu") && words.size() != 1) {
        SimEmit("error %s: takes no arguments", strCommand.c_str());
    } else if (strCommand == "cputime") {
        CmdCpuTime();
    } else if (strCommand == "gpu") {
#ifdef VMHOST_NVONLY
        SimEmit("vmhost gpu nv=%lu amd=none", ReadExport(NvOptimusEnablement));
#else
        SimEmit("vmhost gpu nv=%lu amd=%lu", ReadExport(NvOptimusEnablement),
                ReadExport(AmdPowerXpressRequestHighPerformance));
#endif
    } else if (strCommand == "env") {
        CmdEnv(words);
    } else if (strCommand == "heap") {
        CmdHeap(words);
    } else if (strCommand == "hostbuf") {
        CmdHostBuffer(words);
    } else if (strCommand == "load" || strCommand == "load2") {
        CmdLoad(words, strCommand == "load2");
    } else if (strCommand == "unload") {
        CmdUnload(words);
    } else if (strCommand == "threads") {
        CmdThreads(words);
    } else if (strCommand == "handler") {
        if (words.size() != 2 || !ParseNumber(words[1], 1, 2, nValue)) {
            SimEmit("error handler: expected handler <1|2>");
            return;
        }
        m_nCurrentHandler = static_cast<int>(nValue) - 1;
    } else if (strCommand == "call") {
        CmdCall(words);
    } else if (strCommand == "rig") {
        if (words.size() == 2 && words[1] == "threads") {
            SimEmit("vmhost rig threads created=%u started=%u", ImportRig::ThreadsCreated(),
                    ImportRig::ThreadsStarted());
            return;
        }
        if (words.size() != 2 || words[1] != "on") {
            SimEmit("error rig: expected rig on | rig threads");
            return;
        }
        m_bRigWanted = true;
        SimEmit("vmhost rig on");
    } else if (strCommand == "hold") {
        SimHoldControl(TextAfterWords(strLine, 1).c_str());
    } else if (strCommand == "qv") {
        SimQvControl(TextAfterWords(strLine, 1).c_str());
    } else if (strCommand == "render") {
        SimRenderControl(TextAfterWords(strLine, 1).c_str());
    } else if (strCommand == "pipe") {
        CmdPipe(words);
    } else {
        SimEmit("error unknown command: %s", strCommand.c_str());
    }
}

void CVmHost::CmdCpuTime()
{
    FILETIME creation, exit, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user)) {
        SimEmit("error cputime: GetProcessTimes failed: %lu", GetLastError());
        return;
    }
    auto millis = [](const FILETIME& t) {
        return (static_cast<uint64_t>(t.dwHighDateTime) << 32 | t.dwLowDateTime) / 10000;
    };
    const unsigned long nUser = static_cast<unsigned long>(millis(user));
    const unsigned long nKernel = static_cast<unsigned long>(millis(kernel));
    SimEmit("vmhost cputime ms=%lu user=%lu kernel=%lu", nUser + nKernel, nUser, nKernel);
}

void CVmHost::CmdEnv(const std::vector<std::string>& words)
{
    if (words.size() != 2) {
        SimEmit("error env: expected env <name>");
        return;
    }
    const std::wstring strName = WideOf(words[1]);
    const DWORD nNeeded = GetEnvironmentVariableW(strName.c_str(), nullptr, 0);
    if (nNeeded == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        SimEmit("vmhost env %s unset", words[1].c_str());
        return;
    }
    std::vector<wchar_t> value(nNeeded + 1, L'\0');
    const DWORD nLength =
        GetEnvironmentVariableW(strName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    SimEmit("vmhost env %s=%s", words[1].c_str(),
            Utf8Of(std::wstring(value.data(), nLength < value.size() ? nLength : 0)).c_str());
}

void CVmHost::CmdHostBuffer(const std::vector<std::string>& words)
{
    const std::string strSub = words.size() >= 2 ? words[1] : std::string();
    int64_t nValue = 0;
    if (strSub == "size" && words.size() == 3) {
        if (m_hostBuffer.IsAllocated()) {
            SimEmit("error hostbuf size: the buffer is in use already");
        } else if (!ParseNumber(words[2], INT32_MIN, 64 << 20, nValue)) {
            SimEmit("error hostbuf size: bad size %s", words[2].c_str());
        } else {
            m_hostBuffer.SetSize(static_cast<int32_t>(nValue));
        }
    } else if (strSub == "null" && words.size() == 2) {
        m_hostBuffer.SetNull(true);
    } else if (strSub == "fill" && words.size() == 3) {
        if (!ParseNumber(words[2], 0, 255, nValue)) {
            SimEmit("error hostbuf fill: bad byte %s", words[2].c_str());
            return;
        }
        std::fill(m_hostBuffer.Data(), m_hostBuffer.Data() + m_hostBuffer.Capacity(),
                  static_cast<uint8_t>(nValue));
    } else if (strSub == "read" && (words.size() == 2 || words.size() == 4)) {
        const size_t nCapacity = m_hostBuffer.Capacity();
        int64_t nOffset = 0;
        int64_t nLength = static_cast<int64_t>(nCapacity);
        if (words.size() == 4 &&
            (!ParseNumber(words[2], 0, static_cast<int64_t>(nCapacity), nOffset) ||
             !ParseNumber(words[3], 0, static_cast<int64_t>(nCapacity) - nOffset, nLength))) {
            SimEmit("error hostbuf read: range outside the %u-byte buffer",
                    static_cast<unsigned>(nCapacity));
            return;
        }
        SimEmit("vmhost hostbuf %s",
                nLength != 0 ? HexOf(m_hostBuffer.Data() + nOffset, nLength).c_str() : "-");
    } else if (strSub == "guards" && words.size() == 2) {
        const size_t nBad = m_hostBuffer.BadGuardBytes();
        if (nBad == 0) {
            SimEmit("vmhost hostbuf guards intact=1");
        } else {
            SimEmit("vmhost hostbuf guards intact=0 bad=%u", static_cast<unsigned>(nBad));
        }
    } else {
        SimEmit("error hostbuf: expected size <n> | null | fill <byte> | read [<off> <len>] | "
                "guards");
    }
}

void CVmHost::CmdLoad(const std::vector<std::string>& words, bool bSecond)
{
    const char* szCommand = bSecond ? "load2" : "load";
    if (words.size() > 2) {
        SimEmit("error %s: expected %s [<dll>]", szCommand, szCommand);
        return;
    }
    const int nIndex = bSecond ? 1 : 0;
    if (m_abLoadStarted[nIndex]) {
        SimEmit("error %s: done already", szCommand);
        return;
    }
    const std::string strDll = words.size() == 2 ? words[1] : std::string("host_manager.dll");
    const std::wstring strPath = FolderOf(m_strExePath) + L"\\" + WideOf(strDll);
    HMODULE hLibrary = LoadLibraryW(strPath.c_str());
    if (hLibrary == nullptr) {
        SimEmit("error %s: LoadLibrary %s failed: %lu", szCommand, Utf8Of(strPath).c_str(),
                GetLastError());
        return;
    }
    PFN_ON_LOAD pfnOnLoad = reinterpret_cast<PFN_ON_LOAD>(
        reinterpret_cast<void*>(GetProcAddress(hLibrary, "OnLoad")));
    if (pfnOnLoad == nullptr) {
        SimEmit("error %s: %s has no export OnLoad", szCommand, strDll.c_str());
        return;
    }
    if (m_bRigWanted && !m_bRigInstalled) {
        std::string strError;
        if (!ImportRig::Install(hLibrary, strError)) {
            SimEmit("error %s: the import rig cannot be installed: %s", szCommand,
                    strError.c_str());
            return;
        }
        m_bRigInstalled = true;
        SimEmit("vmhost rig installed");
    }
    m_abLoadStarted[nIndex] = true;
    if (!bSecond) {
        m_hLibrary = hLibrary;
        m_strLibraryPath = strPath;
    }
    void* pHostBuffer = m_hostBuffer.PointerForLoad();
    const int32_t nHostBufferSize = m_hostBuffer.Size();
    auto callOnLoad = [this, nIndex, pfnOnLoad, pHostBuffer, nHostBufferSize]() {
        void* pHandler = nullptr;
        void* pResult = pfnOnLoad(pHostBuffer, nHostBufferSize, &pHandler);
        m_apHandlers[nIndex] = pHandler;
        SimEmit("vmhost %s handler=0x%08lx result=0x%08lx same=%d",
                nIndex == 0 ? "loaded" : "loaded2", PointerValue(pHandler),
                PointerValue(pResult), pHandler == pResult ? 1 : 0);
    };
    if (bSecond) {
        std::thread(callOnLoad).detach();
    } else {
        callOnLoad();
    }
}

void CVmHost::CmdUnload(const std::vector<std::string>& words)
{
    if (words.size() != 1) {
        SimEmit("error unload: takes no arguments");
        return;
    }
    if (m_hLibrary == nullptr) {
        SimEmit("error unload: nothing loaded, or unloaded already");
        return;
    }
    const BOOL bFreed = FreeLibrary(m_hLibrary);
    m_hLibrary = nullptr;
    const bool bMapped = GetModuleHandleW(m_strLibraryPath.c_str()) != nullptr;
    SimEmit("vmhost unloaded result=%d mapped=%d", bFreed ? 1 : 0, bMapped ? 1 : 0);
}

void CVmHost::CmdThreads(const std::vector<std::string>& words)
{
    if (words.size() != 1) {
        SimEmit("error threads: takes no arguments");
        return;
    }
    const CPeerHandle hSnapshot = OwnHandle(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!hSnapshot) {
        SimEmit("error threads: CreateToolhelp32Snapshot failed: %lu", GetLastError());
        return;
    }
    const DWORD nOwnId = GetCurrentProcessId();
    unsigned nCount = 0;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL bMore = Thread32First(hSnapshot.get(), &entry); bMore;
         bMore = Thread32Next(hSnapshot.get(), &entry)) {
        nCount += entry.th32OwnerProcessID == nOwnId ? 1 : 0;
        entry.dwSize = sizeof(entry);
    }
    SimEmit("vmhost threads count=%u", nCount);
}

void* CVmHost::CurrentHandler(const char* szCommand)
{
    void* pHandler = m_apHandlers[m_nCurrentHandler];
    if (pHandler == nullptr) {
        SimEmit("error %s: handler %d is not there (not loaded, or destroyed)", szCommand,
                m_nCurrentHandler + 1);
    }
    return pHandler;
}

void CVmHost::CmdCall(const std::vector<std::string>& words)
{
    const bool bAsync = words.size() == 3 && words[1] == "stop" && words[2] == "async";
    if (words.size() != 2 && !bAsync) {
        SimEmit("error call: expected call stop [async] | wait | destroy | destroy0");
        return;
    }
    const std::string& strOp = words[1];
    if (strOp != "stop" && strOp != "wait" && strOp != "destroy" && strOp != "destroy0") {
        SimEmit("error call: unknown operation %s", strOp.c_str());
        return;
    }
    void* pHandler = CurrentHandler("call");
    if (pHandler == nullptr) {
        return;
    }
    if (strOp == "stop") {
        auto callStop = [pHandler]() {
            const int nResult = HandlerSlot<PFN_STOP>(pHandler, eSlotStop)(pHandler);
            SimEmit("call stop result=%d", nResult);
        };
        if (bAsync) {
            std::thread(callStop).detach();
        } else {
            callStop();
        }
    } else if (strOp == "wait") {
        std::thread([pHandler]() {
            HandlerSlot<PFN_WAIT_PIPES_CLOSED>(pHandler, eSlotWaitPipesClosed)(pHandler);
            SimEmit("call wait done");
        }).detach();
    } else {
        // Whatever the flags, the object is destroyed: nothing may call it afterwards.
        m_apHandlers[m_nCurrentHandler] = nullptr;
        const unsigned int nFlags = strOp == "destroy" ? 1 : 0;
        std::thread([pHandler, nFlags]() {
            void* pResult =
                HandlerSlot<PFN_DELETING_DESTRUCTOR>(pHandler, eSlotDestructor)(pHandler, nFlags);
            SimEmit("call %s done result=0x%08lx", nFlags != 0 ? "destroy" : "destroy0",
                    PointerValue(pResult));
        }).detach();
    }
}

CSimGuestPipe* CVmHost::FindPipe(const std::string& strKey)
{
    auto it = m_pipes.find(strKey);
    if (it == m_pipes.end()) {
        SimEmit("error pipe: no pipe %s", strKey.c_str());
        return nullptr;
    }
    return it->second.get();
}

bool ParseTrace(const std::string& strText, ETrace& eTrace)
{
    if (strText == "off") {
        eTrace = ETrace::Off;
    } else if (strText == "normal") {
        eTrace = ETrace::Normal;
    } else if (strText == "all") {
        eTrace = ETrace::All;
    } else {
        return false;
    }
    return true;
}

void CVmHost::CmdPipe(const std::vector<std::string>& words)
{
    const std::string strSub = words.size() >= 2 ? words[1] : std::string();
    const size_t nArgs = words.size() >= 3 ? words.size() - 3 : 0;  // after the key
    if (words.size() < 3) {
        SimEmit("error pipe: expected pipe <operation> <key> ...");
        return;
    }
    const std::string& strKey = words[2];
    int64_t nValue = 0;
    int64_t nSecond = 0;
    int64_t nThird = 0;
    std::vector<uint8_t> bytes;

    if (strSub == "open" || strSub == "offer") {
        CmdPipeOpen(words, strSub == "offer");
        return;
    }

    if (strSub == "cycle") {
        if ((nArgs != 2 && nArgs != 3) || !ParseNumber(words[3], 0, 1000000, nValue) ||
            !ParseNumber(words[4], INT32_MIN, INT32_MAX, nSecond) ||
            (nArgs == 3 && !ParseNumber(words[5], 0, 1000, nThird))) {
            SimEmit("error pipe cycle: expected pipe cycle <key> <count> <id> [<messages>]");
            return;
        }
        CmdPipeCycle(strKey, static_cast<uint32_t>(nValue), static_cast<int32_t>(nSecond),
                     static_cast<uint32_t>(nThird));
        return;
    }

    CSimGuestPipe* pPipe = FindPipe(strKey);
    if (pPipe == nullptr) {
        return;
    }
    ETrace eTrace = ETrace::Normal;
    if (strSub == "trace" && nArgs == 1 && ParseTrace(words[3], eTrace)) {
        pPipe->SetTrace(eTrace);
    } else if (strSub == "feed" && nArgs == 1 && ParseHex(words[3], bytes)) {
        pPipe->Feed(std::move(bytes));
    } else if (strSub == "flood" && nArgs == 2 && ParseNumber(words[3], 0, 100000000, nValue) &&
               ParseNumber(words[4], 12, 64 << 20, nSecond)) {
        pPipe->Flood(static_cast<uint32_t>(nValue), static_cast<uint32_t>(nSecond));
    } else if (strSub == "end" && nArgs == 0) {
        pPipe->End();
    } else if (strSub == "recvfail" && nArgs == 0) {
        pPipe->FailNextRecv();
    } else if (strSub == "sendresult" && nArgs == 1 && ParseNumber(words[3], 0, 1, nValue)) {
        pPipe->SetSendResult(nValue != 0);
    } else if (strSub == "senddelay" && nArgs == 1 && ParseNumber(words[3], 0, 600000, nValue)) {
        pPipe->SetSendDelay(static_cast<DWORD>(nValue));
    } else if (strSub == "autoreply" && nArgs == 3 &&
               ParseNumber(words[3], 0, UINT32_MAX, nValue) && ParseHex(words[4], bytes) &&
               ParseNumber(words[5], 0, 3600000, nSecond)) {
        pPipe->AddAutoReply(static_cast<uint32_t>(nValue), std::move(bytes),
                            static_cast<DWORD>(nSecond));
    } else if (strSub == "stats" && nArgs == 0) {
        pPipe->EmitStats();
    } else {
        SimEmit("error pipe %s: bad arguments (see the protocol at the top of VmHost.cpp)",
                strSub.c_str());
    }
}

void CVmHost::CmdPipeOpen(const std::vector<std::string>& words, bool bWorker)
{
    const char* szSub = bWorker ? "offer" : "open";
    const std::string& strKey = words[2];
    const size_t nArgs = words.size() - 3;
    int64_t nValue = 0;
    ETrace eTrace = ETrace::Normal;
    std::vector<uint8_t> bytes;
    if (nArgs < 1 || nArgs > 3 || !ParseNumber(words[3], INT32_MIN, INT32_MAX, nValue) ||
        (nArgs >= 2 && !ParseTrace(words[4], eTrace)) ||
        (nArgs == 3 && !ParseHex(words[5], bytes))) {
        SimEmit("error pipe %s: expected pipe %s <key> <id> [off|normal|all [<hex>]]", szSub,
                szSub);
        return;
    }
    if (m_pipes.count(strKey) != 0) {
        SimEmit("error pipe %s: pipe %s exists already", szSub, strKey.c_str());
        return;
    }
    void* pHandler = CurrentHandler(bWorker ? "pipe offer" : "pipe open");
    if (pHandler == nullptr) {
        return;
    }
    CSimGuestPipe* pPipe =
        (m_pipes[strKey] = std::make_unique<CSimGuestPipe>(strKey, static_cast<int32_t>(nValue),
                                                           eTrace))
            .get();
    if (nArgs == 3) {
        pPipe->Feed(std::move(bytes));
    }
    // Pipe objects are never erased, so a worker may keep the pointer.
    auto offer = [pHandler, pPipe, strKey]() {
        const bool bResult =
            HandlerSlot<PFN_ON_PIPE_CONNECTED>(pHandler, eSlotOnPipeConnected)(pHandler, pPipe);
        SimEmit("pipe %s connected result=%d", strKey.c_str(), bResult ? 1 : 0);
    };
    if (bWorker) {
        std::thread(offer).detach();
    } else {
        offer();
    }
}

void CVmHost::CmdPipeCycle(const std::string& strKey, uint32_t nCount, int32_t nId,
                           uint32_t nMessages)
{
    void* pHandler = CurrentHandler("pipe cycle");
    if (pHandler == nullptr) {
        return;
    }
    // A closed pipe is freed only once this many later cycles have passed: Close may still be
    // returning (and unlocking its mutex) when WaitClosed wakes.
    constexpr size_t kRetired = 8;
    std::deque<std::unique_ptr<CSimGuestPipe>> retired;
    uint32_t nDone = 0;
    uint32_t nAccepted = 0;
    uint32_t nUnbalanced = 0;
    for (; nDone < nCount; ++nDone) {
        auto pPipe = std::make_unique<CSimGuestPipe>(strKey, nId, ETrace::Off);
        if (nMessages != 0) {
            pPipe->Flood(nMessages, kFloodHeaderSize);
        }
        const bool bAccepted =
            HandlerSlot<PFN_ON_PIPE_CONNECTED>(pHandler, eSlotOnPipeConnected)(pHandler,
                                                                               pPipe.get());
        pPipe->End();
        if (bAccepted) {
            ++nAccepted;
            if (!pPipe->WaitClosed(10000)) {
                SimEmit("error pipe %s cycle %u: not closed within 10 s", strKey.c_str(),
                        nDone + 1);
                // The library may still use it: it is never freed.
                m_pipes[strKey + "#" + std::to_string(nDone + 1)] = std::move(pPipe);
                break;
            }
        }
        nUnbalanced += pPipe->IsBalanced() ? 0 : 1;
        retired.push_back(std::move(pPipe));
        if (retired.size() > kRetired) {
            retired.pop_front();
        }
    }
    SimEmit("pipe %s cycle done count=%u accepted=%u unbalanced=%u", strKey.c_str(), nDone,
            nAccepted, nUnbalanced);
}

void CVmHost::CmdHeap(const std::vector<std::string>& words)
{
    int64_t nMin = 1 << 20;
    if (words.size() > 2 || (words.size() == 2 && !ParseNumber(words[1], 0, INT32_MAX, nMin))) {
        SimEmit("error heap: expected heap [<min>]");
        return;
    }
    EmitHeapFigures(static_cast<size_t>(nMin));
}

// Points the C runtime's stdout, which the library's printf uses, and STD_OUTPUT_HANDLE at the
// standard error handle. Unbuffered, the diagnostics appear when they happen and survive
// TerminateProcess.
void MoveRuntimeStdoutToStderr()
{
    HANDLE hError = GetStdHandle(STD_ERROR_HANDLE);
    HANDLE hCopy = nullptr;
    if (hError != nullptr && hError != INVALID_HANDLE_VALUE &&
        DuplicateHandle(GetCurrentProcess(), hError, GetCurrentProcess(), &hCopy, 0, FALSE,
                        DUPLICATE_SAME_ACCESS)) {
        const int nFd = _open_osfhandle(reinterpret_cast<intptr_t>(hCopy), _O_TEXT);
        fflush(stdout);
        if (nFd < 0 || _dup2(nFd, _fileno(stdout)) != 0) {
            SimEmit("error vmhost: stdout stays shared with the events");
        } else {
            SetStdHandle(STD_OUTPUT_HANDLE,
                         reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout))));
        }
        if (nFd >= 0) {
            _close(nFd);  // fd 1 holds a handle of its own now
        }
    }
    setvbuf(stdout, nullptr, _IONBF, 0);
}

}  // namespace

int main()
{
    // Events go to a duplicate of standard output taken before the library can reopen stdout
    // (its debug console does); the same for input, which the control thread reads.
    HANDLE hSink = nullptr;
    HANDLE hInput = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_OUTPUT_HANDLE), GetCurrentProcess(),
                    &hSink, 0, FALSE, DUPLICATE_SAME_ACCESS);
    DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_INPUT_HANDLE), GetCurrentProcess(),
                    &hInput, 0, FALSE, DUPLICATE_SAME_ACCESS);
    SimSetEventSink(hSink);
    MoveRuntimeStdoutToStderr();

    const std::wstring strExePath = ExePath();
    SimEmit("vmhost ready pid=%lu exe=%s", GetCurrentProcessId(), Utf8Of(strExePath).c_str());
    CVmHost host(hInput, strExePath);
    return host.Run();
}
