// The stack of a guest forwarding thread, in-process: the thread is created, like the manager's
// receive thread and watchdog, with the executable's default stack (it runs the VM host's pipe
// calls and the utilities library's LogWrite, closed code whose stack use is unknown), and the
// depth its deepest path reaches in the library's own code and the test's pipe is measured and
// reported (docs/performance.md keeps the figure). The thread's stack is painted with a pattern
// from inside the pipe's first Recv; the pipe then leads the thread through every branch that
// logs or prints (the shutdown response, a short message, a missing buffer, a send that waits, a
// send that fails) and measures, in Close, how deep the pattern was overwritten.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "channel/PipeMsg.h"
#include "channel/WinPipe.h"
#include "common/ThreadApi.h"
#include "guest/GuestBridge.h"
#include "platform/FastPipe.h"
#include "plugin/PipeMgr.h"
#include "TestPipes.h"
#include "ThreadShims.h"

using namespace TestPipes;

namespace {

constexpr uint32_t kPaintPattern = 0xC5A3E17Bu;
// Left unpainted below the painter's own frame, for its locals.
constexpr uintptr_t kPaintGap = 512;
constexpr SIZE_T kPage = 4096;

struct CThreadRequest {
    SIZE_T nStackSize;
    DWORD dwFlags;
};
std::mutex g_requestsLock;  // guards g_requests
std::vector<CThreadRequest> g_requests;

HANDLE WINAPI RecordingCreateThread(LPSECURITY_ATTRIBUTES pSecurity, SIZE_T nStackSize, LPTHREAD_START_ROUTINE pfnStart,
                                    LPVOID pParam, DWORD dwFlags, LPDWORD pdwId)
{
    {
        std::lock_guard<std::mutex> lock(g_requestsLock);
        g_requests.push_back({nStackSize, dwFlags});
    }
    return ::CreateThread(pSecurity, nStackSize, pfnStart, pParam, dwFlags, pdwId);
}

HANDLE WINAPI RecordingNoThread(LPSECURITY_ATTRIBUTES, SIZE_T nStackSize, LPTHREAD_START_ROUTINE, LPVOID, DWORD dwFlags,
                                LPDWORD)
{
    {
        std::lock_guard<std::mutex> lock(g_requestsLock);
        g_requests.push_back({nStackSize, dwFlags});
    }
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

// The top of the calling thread's stack: the thread block's StackBase, read through FS with the
// field's offset as an immediate. (Read through the pointer that NtCurrentTeb returns, or through
// __readfsdword's memory operand, GCC at -O2 takes the offset for a pointer to an object of no size
// and stops on -Werror=array-bounds.)
uintptr_t StackTop()
{
    uintptr_t nTop;
    __asm__("movl %%fs:%c1, %0" : "=r"(nTop) : "i"(offsetof(NT_TIB, StackBase)));
    return nTop;
}

// The stack reservation that the executable's header gives every thread created with size 0.
SIZE_T DefaultStackReserve()
{
    const auto* pBase = reinterpret_cast<const uint8_t*>(::GetModuleHandleW(nullptr));
    const auto* pDos = reinterpret_cast<const IMAGE_DOS_HEADER*>(pBase);
    const auto* pNt = reinterpret_cast<const IMAGE_NT_HEADERS*>(pBase + pDos->e_lfanew);
    return static_cast<SIZE_T>(pNt->OptionalHeader.SizeOfStackReserve);
}

// The lowest address that is painted: the stack's real bottom and its guard pages left alone.
// The whole reservation below the painter is painted, so that a deep write is seen even where
// it skips the addresses above it.
uintptr_t PaintLimit()
{
    MEMORY_BASIC_INFORMATION info = {};
    int nLocal = 0;
    ::VirtualQuery(&nLocal, &info, sizeof(info));
    return reinterpret_cast<uintptr_t>(info.AllocationBase) + 4 * kPage;
}

// Fills the stack below this function's frame with the pattern, down to nLow. It calls nothing
// while it paints, so nothing of its own lands in what it has painted.
__attribute__((noinline)) void PaintBelow(uintptr_t nLow)
{
    const uintptr_t nFrom = (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - kPaintGap) & ~uintptr_t{3};
    for (volatile uint32_t* p = reinterpret_cast<volatile uint32_t*>(nFrom); reinterpret_cast<uintptr_t>(p) >= nLow; --p) {
        *p = kPaintPattern;
    }
}

// The deepest address above nLow whose paint was overwritten, scanning up from nLow.
uintptr_t DeepestUse(uintptr_t nLow)
{
    const volatile uint32_t* p = reinterpret_cast<const volatile uint32_t*>(nLow);
    while (*p == kPaintPattern) {
        ++p;
    }
    return reinterpret_cast<uintptr_t>(p);
}

// A guest pipe with id 11 that scripts the forwarding thread's worst path.
class CStackProbePipe : public IFastPipe {
public:
    explicit CStackProbePipe(HANDLE hUiGone) : m_hUiGone(hUiGone), m_large(65536, 0x5A)
    {
        // The Android guest's answer to the shutdown request: channel 11, command 4.
        const uint32_t shutdownResponse[3] = {11, 4, 1};
        std::memcpy(m_small, shutdownResponse, sizeof(shutdownResponse));
    }

    int32_t __thiscall GetId() override { return 11; }
    bool __thiscall Recv(FastPipeBuffer** ppBuffer) override
    {
        switch (m_nRecv++) {
        case 0:
            m_nLow = PaintLimit();
            m_nPaintedTop = StackTop();
            PaintBelow(m_nLow);
            return Hand(ppBuffer, m_small, 12);            // logged, flagged, sent
        case 1:
            return Hand(ppBuffer, m_small, 7);             // too short: logged and dropped
        case 2:
            *ppBuffer = nullptr;                           // no buffer: logged
            return true;
        case 3:
            return Hand(ppBuffer, m_large.data(), 65536);  // more than the pipe holds: the send waits
        case 4:
            ::WaitForSingleObject(m_hUiGone, 20000);
            return Hand(ppBuffer, m_small, 12);            // the UI is gone: the send fails and prints
        default:
            return false;                                  // the pipe ends: the record is removed
        }
    }
    void __thiscall Unused2() override {}
    void __thiscall ReleaseBuffer(FastPipeBuffer*) override {}
    bool __thiscall Send(const void*, uint32_t) override { return true; }
    void __thiscall Close() override
    {
        // Called from the removal under the registry's lock; what runs after it (the record's
        // deletion, the thread's end) goes no deeper than this call into the pipe.
        if (m_nLow != 0) {
            m_nDepth.store(m_nPaintedTop - DeepestUse(m_nLow));
        }
        m_bClosed.store(true);
    }

    bool Closed() const { return m_bClosed.load(); }
    // Bytes of stack used below its top, or 0 when nothing was measured.
    SIZE_T Depth() const { return m_nDepth.load(); }
    int RecvCalls() const { return m_nRecv; }

private:
    bool Hand(FastPipeBuffer** ppBuffer, void* pData, uint32_t nLength)
    {
        m_buffer.pData = pData;
        m_buffer.nLength = nLength;
        *ppBuffer = &m_buffer;
        return true;
    }

    const HANDLE m_hUiGone;
    uint8_t m_small[12] = {};
    std::vector<uint8_t> m_large;
    FastPipeBuffer m_buffer = {};
    int m_nRecv = 0;  // the forwarding thread's only
    uintptr_t m_nLow = 0;
    uintptr_t m_nPaintedTop = 0;
    std::atomic<SIZE_T> m_nDepth{0};
    std::atomic<bool> m_bClosed{false};
};

}  // namespace

TEST(ForwardingStack, TheManagersOwnThreadsKeepTheExecutablesDefaultStack)
{
    // Construction asks for the watchdog and the receive thread; neither is given, so nothing
    // drives this process, but their requests show their stacks.
    s_pPipeMgr.store(nullptr);
    CUiPipes ui("mgrstack");
    ASSERT_TRUE(ui.CreateBoth());
    ASSERT_TRUE(::SetEnvironmentVariableA("pipeName", ui.sSuffix.c_str()));
    {
        std::lock_guard<std::mutex> lock(g_requestsLock);
        g_requests.clear();
    }
    CPipeMgr* pMgr = nullptr;
    {
        ThreadShims::CCreateThreadScope noThreads(&RecordingNoThread);
        CTestThread constructor([&] { pMgr = new (std::nothrow) CPipeMgr(nullptr, 0); });
        ASSERT_TRUE(constructor.WaitDone(20000));
    }
    ASSERT_NE(nullptr, pMgr);
    {
        std::lock_guard<std::mutex> lock(g_requestsLock);
        EXPECT_EQ(2u, g_requests.size()) << "the watchdog and the receive thread";
        for (const CThreadRequest& request : g_requests) {
            EXPECT_EQ(0u, request.nStackSize);
            EXPECT_EQ(0u, request.dwFlags & STACK_SIZE_PARAM_IS_A_RESERVATION);
        }
    }
    CTestThread destroyer([&] { pMgr->DeletingDestructor(1); });
    EXPECT_TRUE(destroyer.WaitDone(10000));
    s_pPipeMgr.store(nullptr);
    ::SetEnvironmentVariableA("pipeName", nullptr);
}

TEST(ForwardingStack, ForwardingThreadsKeepTheDefaultStackAndTheirDepthIsMeasured)
{
    CUiPipes ui("stack");
    ASSERT_TRUE(ui.CreateBoth(1024));
    CWinPipe winPipe;
    winPipe.Connect(ui.sSuffix.c_str());
    ASSERT_TRUE(winPipe.IsWriteOpen());
    ASSERT_TRUE(ui.uiRead.WaitClient(5000));
    CWinPipeUiSender uiSender(winPipe);
    CGuestBridge bridge(uiSender);

    // The UI reads the announcement, the shutdown response and the large message, then goes.
    const CScopedKernelHandle hUiGone(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<int> nFramesRead{0};
    CTestThread uiReader([&] {
        std::vector<uint8_t> body;
        while (nFramesRead.load() < 3) {
            uint32_t header[2] = {};
            if (!ui.uiRead.ReadExact(header, sizeof(header), 10000)) {
                break;
            }
            body.resize(header[1]);
            if (!body.empty() && !ui.uiRead.ReadExact(body.data(), header[1], 10000)) {
                break;
            }
            ++nFramesRead;
        }
        ui.uiRead.Destroy();
        ::SetEvent(hUiGone.Get());
    });

    {
        std::lock_guard<std::mutex> lock(g_requestsLock);
        g_requests.clear();
    }
    CStackProbePipe pipe(hUiGone.Get());
    bool bAccepted = false;
    {
        CStdoutCapture capture;  // the failed send prints its diagnostic
        {
            ThreadShims::CCreateThreadScope recording(&RecordingCreateThread);
            bAccepted = bridge.Accept(&pipe);
        }
        for (int i = 0; i < 2000 && !pipe.Closed(); ++i) {
            ::Sleep(10);
        }
        capture.Stop();
    }
    ASSERT_TRUE(bAccepted);
    EXPECT_TRUE(uiReader.WaitDone(20000));
    ASSERT_TRUE(pipe.Closed()) << "the forwarding thread did not reach the pipe's end, Recv calls " << pipe.RecvCalls();
    EXPECT_EQ(3, nFramesRead.load()) << "announcement, shutdown response, large message";
    EXPECT_TRUE(bridge.HasShutdownResponse());
    {
        std::lock_guard<std::mutex> lock(g_requestsLock);
        ASSERT_EQ(1u, g_requests.size()) << "one forwarding thread";
        EXPECT_EQ(0u, g_requests[0].nStackSize) << "a reservation of its own";
        EXPECT_EQ(static_cast<DWORD>(CREATE_SUSPENDED), g_requests[0].dwFlags);
    }

    // A figure, not a bound: the VM host's and the utilities library's own use comes on top.
    const SIZE_T nDepth = pipe.Depth();
    const SIZE_T nDefault = DefaultStackReserve();
    std::printf("forwarding thread: deepest stack use %lu bytes in the library's own code (default stack %lu bytes)\n",
                static_cast<unsigned long>(nDepth), static_cast<unsigned long>(nDefault));
    ::testing::Test::RecordProperty("forward_stack_bytes", static_cast<int>(nDepth));
    EXPECT_GT(nDepth, 0u) << "nothing was measured";
    EXPECT_LT(nDepth, nDefault) << "the measurement ran past the stack";

    bridge.WaitPipesClosed();
}
