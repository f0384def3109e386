// abihost.exe: a VM host as the platform's compiler builds it. It declares the handler and the
// guest pipe the way that compiler's own users do (ordinary virtual members, the handler
// destroyed with delete through its virtual destructor, guest pipes deriving from IFastPipe),
// loads host_manager.dll from its own folder and calls it, and reads the stack pointer around
// every call into the library, so that a slot that pops too much or too little shows.
//
// It speaks a subset of the simulated VM host's control lines (sim/vmhost/VmHost.cpp), with the
// same event channel (the simulated qvutils.dll) and the same source words:
//   echo <text>            -> vmhost echo <text>
//   sleep <ms>             pause the control thread
//   exit <code>            -> vmhost exit <code>, then TerminateProcess with the code
//   load                   LoadLibrary <exe folder>\host_manager.dll and call OnLoad
//                          -> vmhost loaded handler=0x<p> result=0x<p> same=<0|1> esp=<d>
//   call stop              slot 1 -> call stop esp=<d>
//   call wait              slot 2 on a worker thread -> call wait done esp=<d>
//   call destroy           delete through the virtual destructor, on a worker thread
//                          -> call destroy done esp=<d> block=<busy|free>-><busy|free>
//                          (the handler's heap block before and after, by HeapWalk)
//   pipe open <key> <id> [raise]
//                          offer a new guest pipe -> pipe <key> connected result=<0|1> esp=<d>;
//                          with raise, the pipe's first GetId raises the host's own exception,
//                          which the host's frame handler around OnPipeConnected takes and
//                          resumes: -> pipe <key> seh handled code=0x<x>, pipe <key> getid resumed
//   pipe feed <key> <hex>  queue one guest message; Recv blocks until one is queued
//   pipe end <key>         Recv returns false once the queue is drained
//   qv <args>              the simulated qvutils.dll's controls
//   render <args>          the platform-ABI render library's controls (AbiRenderLib.cpp)
// esp=<d> is the stack pointer after the call minus the one before it: 0 when the callee
// removed exactly what the declaration says it takes.
//
// Every call the library makes on a guest pipe is an event:
//   pipe <key> getid | pipe <key> recv <n> <len> | pipe <key> recv false
//   pipe <key> release <n> | pipe <key> send <len> <hex> | pipe <key> close
// and misuse (the slot that is never called, a call after Close, an unknown or repeated
// release, Recv after it failed) is "error pipe <key> ...".

#include "AbiQvUtils.h"
#include "AbiRender.h"
#include "AbiRuntime.h"

#include <excpt.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <string.h>

struct FastPipeBuffer {
    void* pData;
    uint32_t nLength;
};
static_assert(offsetof(FastPipeBuffer, pData) == 0, "FastPipeBuffer");
static_assert(offsetof(FastPipeBuffer, nLength) == 4, "FastPipeBuffer");

class IFastPipe {
public:
    virtual int GetId() = 0;
    virtual bool Recv(FastPipeBuffer** ppBuffer) = 0;
    virtual void Reserved() = 0;
    virtual void ReleaseBuffer(FastPipeBuffer* pBuffer) = 0;
    virtual bool Send(const void* pMsg, uint32_t nLength) = 0;
    virtual void Close() = 0;
};

class IFastPipeHandler {
public:
    virtual bool OnPipeConnected(IFastPipe* pPipe) = 0;
    virtual void Stop() = 0;
    virtual void WaitPipesClosed() = 0;
    virtual ~IFastPipeHandler() {}
};

typedef IFastPipeHandler*(__cdecl* PfnOnLoad)(void* pHostBuffer, int32_t nHostBufferSize, IFastPipeHandler** ppHandler);

// The stack pointer as it stands; read right before and right after a call into the library.
// This file is built with frame pointers, so the function goes on correctly even when a callee
// left the stack unbalanced.
#define ABI_READ_ESP(var) __asm__ volatile("movl %%esp, %0" : "=r"(var))

namespace {

constexpr uint32_t kMaxMessage = 65536;
constexpr uint32_t kMaxQueued = 64;
constexpr uint32_t kMaxShownSend = 4096;
constexpr uint32_t kHostBufferSize = 64;
// The host's own exception code (customer bit set): what its frame handler takes.
constexpr DWORD kHostException = 0xE0AB0001;
// Set while the exception dispatcher unwinds rather than looks for a handler.
constexpr DWORD kUnwindingFlags = 0x02 | 0x04;

unsigned Address(const void* p)
{
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

[[noreturn]] void EndProcess(UINT nCode)
{
    ::TerminateProcess(::GetCurrentProcess(), nCode);
    ::ExitProcess(nCode);
}

class CGuestPipe final : public IFastPipe {
public:
    CGuestPipe(const char* szKey, int32_t nId) : m_nId(nId), m_hChanged(::CreateEventW(nullptr, TRUE, FALSE, nullptr))
    {
        strncpy(m_szKey, szKey, sizeof(m_szKey) - 1);
    }

    int GetId() override
    {
        SimEmit("pipe %s getid", m_szKey);
        bool bRaise;
        {
            CAbiGuard guard(m_lock);
            NoteAfterClose("GetId");
            bRaise = m_bRaiseOnGetId;
            m_bRaiseOnGetId = false;
        }
        if (bRaise) {
            // Continuable, so a handler that takes it resumes here.
            const ULONG_PTR nKey = reinterpret_cast<ULONG_PTR>(m_szKey);
            ::RaiseException(kHostException, 0, 1, &nKey);
            SimEmit("pipe %s getid resumed", m_szKey);
        }
        return m_nId;
    }

    void RaiseOnFirstGetId()
    {
        CAbiGuard guard(m_lock);
        m_bRaiseOnGetId = true;
    }

    bool Recv(FastPipeBuffer** ppBuffer) override
    {
        for (;;) {
            ::WaitForSingleObject(m_hChanged.Get(), INFINITE);
            CAbiGuard guard(m_lock);
            NoteAfterClose("Recv");
            if (m_bRecvFailed) {
                SimEmit("error pipe %s Recv after it returned false", m_szKey);
            }
            if (m_nQueued > 0) {
                CRecord* pRecord = m_apQueue[0];
                memmove(&m_apQueue[0], &m_apQueue[1], (m_nQueued - 1) * sizeof(m_apQueue[0]));
                if (--m_nQueued == 0 && !m_bEnded) {
                    ::ResetEvent(m_hChanged.Get());
                }
                pRecord->nSerial = ++m_nHandedOut;
                pRecord->pNext = m_pHandedOut;
                m_pHandedOut = pRecord;
                *ppBuffer = &pRecord->buffer;
                SimEmit("pipe %s recv %u %u", m_szKey, pRecord->nSerial, pRecord->buffer.nLength);
                return true;
            }
            if (m_bEnded) {
                m_bRecvFailed = true;
                SimEmit("pipe %s recv false", m_szKey);
                return false;
            }
        }
    }

    void Reserved() override { SimEmit("error pipe %s slot 2 called", m_szKey); }

    void ReleaseBuffer(FastPipeBuffer* pBuffer) override
    {
        CAbiGuard guard(m_lock);
        NoteAfterClose("ReleaseBuffer");
        for (CRecord* p = m_pHandedOut; p != nullptr; p = p->pNext) {
            if (&p->buffer == pBuffer) {
                if (p->bReleased) {
                    SimEmit("error pipe %s buffer %u released twice", m_szKey, p->nSerial);
                } else {
                    p->bReleased = true;
                    SimEmit("pipe %s release %u", m_szKey, p->nSerial);
                }
                return;
            }
        }
        SimEmit("error pipe %s release of unknown buffer 0x%08X", m_szKey, Address(pBuffer));
    }

    bool Send(const void* pMsg, uint32_t nLength) override
    {
        const uint32_t nShown = nLength < kMaxShownSend ? nLength : kMaxShownSend;
        char* szHex = new char[2 * nShown + 2];
        AbiHexOf(pMsg, nShown, szHex);
        SimEmit("pipe %s send %u %s%s", m_szKey, nLength, szHex, nShown < nLength ? "..." : "");
        delete[] szHex;
        CAbiGuard guard(m_lock);
        NoteAfterClose("Send");
        return true;
    }

    void Close() override
    {
        SimEmit("pipe %s close", m_szKey);
        CAbiGuard guard(m_lock);
        NoteAfterClose("Close");
        if (!m_bRecvFailed) {
            SimEmit("error pipe %s Close before Recv returned false", m_szKey);
        }
        m_bClosed = true;
    }

    // The guest's side.
    bool Feed(const uint8_t* pData, uint32_t nLength)
    {
        CRecord* pRecord = new CRecord;
        pRecord->pBytes = new uint8_t[nLength];
        memcpy(pRecord->pBytes, pData, nLength);
        pRecord->buffer.pData = pRecord->pBytes;
        pRecord->buffer.nLength = nLength;
        CAbiGuard guard(m_lock);
        if (m_nQueued == kMaxQueued) {
            return false;
        }
        m_apQueue[m_nQueued++] = pRecord;
        ::SetEvent(m_hChanged.Get());
        return true;
    }
    void End()
    {
        CAbiGuard guard(m_lock);
        m_bEnded = true;
        ::SetEvent(m_hChanged.Get());
    }
    const char* Key() const { return m_szKey; }

private:
    // One message, queued and then handed out. Records stay until the process ends, so that a
    // late or repeated release is still recognised.
    struct CRecord {
        FastPipeBuffer buffer = {};
        uint8_t* pBytes = nullptr;
        uint32_t nSerial = 0;
        bool bReleased = false;
        CRecord* pNext = nullptr;
    };

    void NoteAfterClose(const char* szCall)  // with m_lock held
    {
        if (m_bClosed) {
            SimEmit("error pipe %s %s after Close", m_szKey, szCall);
        }
    }

    char m_szKey[32] = {};
    const int32_t m_nId;
    CAbiHandle m_hChanged;  // manual-reset: set while a message is queued or the pipe has ended

    CAbiLock m_lock;  // guards every member below
    CRecord* m_apQueue[kMaxQueued] = {};
    uint32_t m_nQueued = 0;
    CRecord* m_pHandedOut = nullptr;
    uint32_t m_nHandedOut = 0;
    bool m_bEnded = false;
    bool m_bRecvFailed = false;
    bool m_bClosed = false;
    bool m_bRaiseOnGetId = false;
};

// "busy" when HeapWalk finds p inside a busy block of one of the process's heaps, else "free"
// (a freed block may be merged into its neighbours or given back to the system whole).
const char* BlockState(const void* p)
{
    HANDLE ahHeaps[64];
    const DWORD nHeaps = ::GetProcessHeaps(64, ahHeaps);
    const char* szState = "free";
    for (DWORD i = 0; i < nHeaps && i < 64; ++i) {
        if (!::HeapLock(ahHeaps[i])) {
            continue;
        }
        PROCESS_HEAP_ENTRY entry = {};
        while (::HeapWalk(ahHeaps[i], &entry)) {
            const uint8_t* pStart = static_cast<const uint8_t*>(entry.lpData);
            if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0 && p >= pStart && p < pStart + entry.cbData) {
                szState = "busy";
            }
        }
        ::HeapUnlock(ahHeaps[i]);
    }
    return szState;
}

class CHost;

struct CHostState {
    char szFolder[MAX_PATH] = {};
    uint8_t* pHostBuffer = nullptr;
    IFastPipeHandler* volatile pHandler = nullptr;
    bool bLoadStarted = false;
    CGuestPipe* apPipes[64] = {};
    uint32_t nPipes = 0;
};
CHostState* s_pHost = nullptr;

int EspDelta(uint32_t nBefore, uint32_t nAfter)
{
    return static_cast<int>(nAfter - nBefore);
}

__declspec(noinline) void CallLoad(PfnOnLoad pfnOnLoad)
{
    IFastPipeHandler* pHandler = nullptr;
    uint32_t nBefore;
    uint32_t nAfter;
    ABI_READ_ESP(nBefore);
    IFastPipeHandler* pResult = pfnOnLoad(s_pHost->pHostBuffer, kHostBufferSize, &pHandler);
    ABI_READ_ESP(nAfter);
    s_pHost->pHandler = pHandler;
    SimEmit("vmhost loaded handler=0x%08X result=0x%08X same=%d esp=%d", Address(pHandler), Address(pResult),
        pHandler == pResult ? 1 : 0, EspDelta(nBefore, nAfter));
}

__declspec(noinline) void CallStop(IFastPipeHandler* pHandler)
{
    uint32_t nBefore;
    uint32_t nAfter;
    ABI_READ_ESP(nBefore);
    pHandler->Stop();
    ABI_READ_ESP(nAfter);
    SimEmit("call stop esp=%d", EspDelta(nBefore, nAfter));
}

__declspec(noinline) DWORD WINAPI WaitProc(void* pParam)
{
    IFastPipeHandler* pHandler = static_cast<IFastPipeHandler*>(pParam);
    uint32_t nBefore;
    uint32_t nAfter;
    ABI_READ_ESP(nBefore);
    pHandler->WaitPipesClosed();
    ABI_READ_ESP(nAfter);
    SimEmit("call wait done esp=%d", EspDelta(nBefore, nAfter));
    return 0;
}

__declspec(noinline) DWORD WINAPI DestroyProc(void* pParam)
{
    IFastPipeHandler* pHandler = static_cast<IFastPipeHandler*>(pParam);
    const char* szBefore = BlockState(pHandler);
    uint32_t nBefore;
    uint32_t nAfter;
    ABI_READ_ESP(nBefore);
    delete pHandler;
    ABI_READ_ESP(nAfter);
    SimEmit("call destroy done esp=%d block=%s->%s", EspDelta(nBefore, nAfter), szBefore, BlockState(pHandler));
    return 0;
}

// A frame handler of the host's, as 32-bit Windows code registers one: a record on the stack at
// the head of the thread's SEH chain (fs:[0]). Around OnPipeConnected it sits above every frame
// of the library's, so an exception raised in a pipe call that the library makes reaches it only
// if the dispatcher walks past those frames (the library registers no handler of its own).
struct CSehRegistration {
    CSehRegistration* pNext;
    void* pHandler;
};

EXCEPTION_DISPOSITION __cdecl HostFrameHandler(EXCEPTION_RECORD* pRecord, void*, CONTEXT*, void*)
{
    if (pRecord->ExceptionCode != kHostException || (pRecord->ExceptionFlags & kUnwindingFlags) != 0 ||
        pRecord->NumberParameters != 1) {
        return ExceptionContinueSearch;
    }
    SimEmit("pipe %s seh handled code=0x%08lX", reinterpret_cast<const char*>(pRecord->ExceptionInformation[0]),
        pRecord->ExceptionCode);
    return ExceptionContinueExecution;
}

__declspec(noinline) void CallPipeConnected(IFastPipeHandler* pHandler, CGuestPipe* pPipe)
{
    CSehRegistration registration;
    __asm__ volatile("movl %%fs:0, %0" : "=r"(registration.pNext));
    registration.pHandler = reinterpret_cast<void*>(&HostFrameHandler);
    __asm__ volatile("movl %0, %%fs:0" : : "r"(&registration) : "memory");
    uint32_t nBefore;
    uint32_t nAfter;
    ABI_READ_ESP(nBefore);
    const bool bResult = pHandler->OnPipeConnected(pPipe);
    ABI_READ_ESP(nAfter);
    __asm__ volatile("movl %0, %%fs:0" : : "r"(registration.pNext) : "memory");
    SimEmit("pipe %s connected result=%d esp=%d", pPipe->Key(), bResult ? 1 : 0, EspDelta(nBefore, nAfter));
}

void CmdLoad(const CAbiWords& words)
{
    if (words.nCount != 1 || s_pHost->bLoadStarted) {
        SimEmit("error load: expected load, once");
        return;
    }
    char szPath[MAX_PATH + 32];
    _snprintf(szPath, sizeof(szPath) - 1, "%s\\host_manager.dll", s_pHost->szFolder);
    szPath[sizeof(szPath) - 1] = '\0';
    HMODULE hLibrary = ::LoadLibraryA(szPath);
    if (hLibrary == nullptr) {
        SimEmit("error load: LoadLibrary failed: %lu", ::GetLastError());
        return;
    }
    PfnOnLoad pfnOnLoad = reinterpret_cast<PfnOnLoad>(reinterpret_cast<void*>(::GetProcAddress(hLibrary, "OnLoad")));
    if (pfnOnLoad == nullptr) {
        SimEmit("error load: no export OnLoad");
        ::FreeLibrary(hLibrary);
        return;
    }
    s_pHost->bLoadStarted = true;
    // The library stays loaded until the process ends: its threads and callbacks live in it.
    CallLoad(pfnOnLoad);  // cppcheck-suppress resourceLeak ; the module is meant to stay loaded
}

IFastPipeHandler* Handler(const char* szCommand)
{
    IFastPipeHandler* pHandler = s_pHost->pHandler;
    if (pHandler == nullptr) {
        SimEmit("error %s: no handler", szCommand);
    }
    return pHandler;
}

void CmdCall(const CAbiWords& words)
{
    IFastPipeHandler* pHandler = Handler("call");
    if (pHandler == nullptr) {
        return;
    }
    if (words.Is(1, "stop") && words.nCount == 2) {
        CallStop(pHandler);
    } else if (words.Is(1, "wait") && words.nCount == 2) {
        if (!AbiStartThread(WaitProc, pHandler)) {
            SimEmit("error call wait: no thread");
        }
    } else if (words.Is(1, "destroy") && words.nCount == 2) {
        s_pHost->pHandler = nullptr;
        if (!AbiStartThread(DestroyProc, pHandler)) {
            SimEmit("error call destroy: no thread");
        }
    } else {
        SimEmit("error call: expected stop, wait or destroy");
    }
}

CGuestPipe* FindPipe(const char* szKey)
{
    for (uint32_t i = 0; i < s_pHost->nPipes; ++i) {
        if (strcmp(s_pHost->apPipes[i]->Key(), szKey) == 0) {
            return s_pHost->apPipes[i];
        }
    }
    SimEmit("error pipe: no pipe %s", szKey);
    return nullptr;
}

void CmdPipe(const char* szLine, const CAbiWords& words)
{
    if (words.Is(1, "open") && (words.nCount == 4 || (words.nCount == 5 && words.Is(4, "raise")))) {
        int32_t nId = 0;
        if (!AbiParseI32(words.At(3), nId) || strlen(words.At(2)) >= 32 ||
            s_pHost->nPipes == sizeof(s_pHost->apPipes) / sizeof(s_pHost->apPipes[0])) {
            SimEmit("error pipe open: expected pipe open <key> <id> [raise]");
            return;
        }
        IFastPipeHandler* pHandler = Handler("pipe open");
        if (pHandler == nullptr) {
            return;
        }
        // Pipe objects live until the process ends: the library may use one until its Close.
        CGuestPipe* pPipe = new CGuestPipe(words.At(2), nId);
        if (words.nCount == 5) {
            pPipe->RaiseOnFirstGetId();
        }
        s_pHost->apPipes[s_pHost->nPipes++] = pPipe;
        CallPipeConnected(pHandler, pPipe);
    } else if (words.Is(1, "feed") && words.nCount >= 4) {
        CGuestPipe* pPipe = FindPipe(words.At(2));
        static uint8_t s_abMessage[kMaxMessage];
        uint32_t nLength = 0;
        if (pPipe != nullptr &&
            (!AbiParseHex(AbiTextAfterWords(szLine, 3), s_abMessage, kMaxMessage, nLength) ||
                !pPipe->Feed(s_abMessage, nLength))) {
            SimEmit("error pipe feed: expected pipe feed <key> <hex>, at most %u queued", kMaxQueued);
        }
    } else if (words.Is(1, "end") && words.nCount == 3) {
        if (CGuestPipe* pPipe = FindPipe(words.At(2))) {
            pPipe->End();
        }
    } else {
        SimEmit("error pipe: expected open <key> <id> [raise], feed <key> <hex> or end <key>");
    }
}

void Execute(char* szLine)
{
    // The words are split in a copy; szLine keeps the text for the commands that pass it on.
    static char s_szWords[2 * kMaxMessage + 256];
    strncpy(s_szWords, szLine, sizeof(s_szWords) - 1);
    CAbiWords words;
    words.Split(s_szWords);
    if (words.nCount == 0 || words.At(0)[0] == '#') {
        return;
    }
    uint32_t nValue = 0;
    if (words.Is(0, "echo")) {
        SimEmit("vmhost echo %s", AbiTextAfterWords(szLine, 1));
    } else if (words.Is(0, "sleep") && words.nCount == 2 && AbiParseU32(words.At(1), nValue)) {
        ::Sleep(nValue);
    } else if (words.Is(0, "exit") && words.nCount == 2 && AbiParseU32(words.At(1), nValue)) {
        SimEmit("vmhost exit %s", words.At(1));
        EndProcess(nValue);
    } else if (words.Is(0, "load")) {
        CmdLoad(words);
    } else if (words.Is(0, "call")) {
        CmdCall(words);
    } else if (words.Is(0, "pipe")) {
        CmdPipe(szLine, words);
    } else if (words.Is(0, "qv")) {
        SimQvControl(AbiTextAfterWords(szLine, 1));
    } else if (words.Is(0, "render")) {
        AbiRenderControl(AbiTextAfterWords(szLine, 1));
    } else {
        SimEmit("error unknown command: %s", words.At(0));
    }
}

// Points the runtime's stdout, which the library's printf uses, at the standard error handle,
// unbuffered, so that the library's diagnostics never tear an event line.
void MoveRuntimeStdoutToStderr()
{
    HANDLE hCopy = nullptr;
    if (::DuplicateHandle(::GetCurrentProcess(), ::GetStdHandle(STD_ERROR_HANDLE), ::GetCurrentProcess(), &hCopy, 0,
            FALSE, DUPLICATE_SAME_ACCESS)) {
        const int nFd = _open_osfhandle(reinterpret_cast<intptr_t>(hCopy), _O_TEXT);
        if (nFd >= 0 && _dup2(nFd, _fileno(stdout)) == 0) {
            ::SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout))));
        } else {
            SimEmit("error vmhost: stdout stays shared with the events");
        }
        if (nFd >= 0) {
            _close(nFd);
        }
    }
    setvbuf(stdout, nullptr, _IONBF, 0);
}

void ReadLines(HANDLE hInput)
{
    static char s_szPending[2 * kMaxMessage + 256];
    uint32_t nPending = 0;
    for (;;) {
        DWORD nRead = 0;
        if (nPending == sizeof(s_szPending) - 1) {
            SimEmit("error vmhost: control line too long, dropped");
            nPending = 0;
        }
        if (!::ReadFile(hInput, s_szPending + nPending, sizeof(s_szPending) - 1 - nPending, &nRead, nullptr) ||
            nRead == 0) {
            break;
        }
        nPending += nRead;
        uint32_t nStart = 0;
        for (uint32_t i = 0; i < nPending; ++i) {
            if (s_szPending[i] == '\n') {
                s_szPending[i] = '\0';
                if (i > nStart && s_szPending[i - 1] == '\r') {
                    s_szPending[i - 1] = '\0';
                }
                Execute(s_szPending + nStart);
                nStart = i + 1;
            }
        }
        memmove(s_szPending, s_szPending + nStart, nPending - nStart);
        nPending -= nStart;
    }
    SimEmit("vmhost stdin closed");
    EndProcess(0);
}

}  // namespace

extern "C" void __cdecl AbiHostMain()
{
    // Events go to a duplicate of standard output taken before the library can reopen stdout.
    HANDLE hSink = nullptr;
    ::DuplicateHandle(::GetCurrentProcess(), ::GetStdHandle(STD_OUTPUT_HANDLE), ::GetCurrentProcess(), &hSink, 0,
        FALSE, DUPLICATE_SAME_ACCESS);
    SimSetEventSink(hSink);
    MoveRuntimeStdoutToStderr();

    s_pHost = new CHostState;
    s_pHost->pHostBuffer = static_cast<uint8_t*>(::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, kHostBufferSize));
    const DWORD nLength = ::GetModuleFileNameA(nullptr, s_pHost->szFolder, MAX_PATH);
    for (DWORD i = nLength; i > 0; --i) {
        if (s_pHost->szFolder[i - 1] == '\\' || s_pHost->szFolder[i - 1] == '/') {
            s_pHost->szFolder[i - 1] = '\0';
            break;
        }
    }
    SimEmit("vmhost ready pid=%lu abi=platform", ::GetCurrentProcessId());
    ReadLines(::GetStdHandle(STD_INPUT_HANDLE));
}
