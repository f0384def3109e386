// The channel's overlapped I/O through stand-ins for its system calls, for what a real pipe under
// Wine never does: a write that completes with fewer bytes than asked for, and a cancelled read
// that completes only some time after CancelIoEx returns (Wine completes it at once; Windows
// documents that it may not). The pipes themselves are real, so the channel connects as usual.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>

#include "channel/PipeIo.h"
#include "channel/WinPipe.h"
#include "TestPipes.h"

using namespace TestPipes;

namespace {

constexpr ULONG_PTR kStatusCancelled = 0xC0000120;  // STATUS_CANCELLED

// ---------------------------------------------------------------------------------------------
// A write that completes short

// The write (counted from 1) that the stand-in cuts by one byte; 0: none.
std::atomic<int> g_nShortWrite{0};
std::atomic<int> g_nWrites{0};

BOOL WINAPI ShortWriteFile(HANDLE hFile, LPCVOID pBuffer, DWORD nToWrite, LPDWORD pnWritten, LPOVERLAPPED pOverlapped)
{
    const bool bShort = ++g_nWrites == g_nShortWrite.load() && nToWrite > 1;
    return ::WriteFile(hFile, pBuffer, bShort ? nToWrite - 1 : nToWrite, pnWritten, pOverlapped);
}

const PipeIo kShortWriteIo = {&::ReadFile, &ShortWriteFile, &::GetOverlappedResult, &::CancelIoEx};

// ---------------------------------------------------------------------------------------------
// A cancel that completes late

// The read the stand-in holds pending until it is cancelled; one test at a time uses it.
struct PendingRead {
    OVERLAPPED* pOverlapped = nullptr;
    HANDLE hIssued = nullptr;      // set once the read is pending
    HANDLE hCompleter = nullptr;   // the thread that completes the cancelled read
    std::atomic<bool> bCompleted{false};
};
PendingRead g_read;

constexpr DWORD kLateCancelMs = 300;

BOOL WINAPI PendingReadFile(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED pOverlapped)
{
    pOverlapped->Internal = STATUS_PENDING;
    ::ResetEvent(pOverlapped->hEvent);
    g_read.pOverlapped = pOverlapped;
    ::SetEvent(g_read.hIssued);
    ::SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

DWORD WINAPI CompleteLate(LPVOID)
{
    ::Sleep(kLateCancelMs);
    OVERLAPPED* pOverlapped = g_read.pOverlapped;
    g_read.bCompleted.store(true);
    pOverlapped->InternalHigh = 0;
    pOverlapped->Internal = kStatusCancelled;
    ::SetEvent(pOverlapped->hEvent);
    return 0;
}

BOOL WINAPI LateCancelIoEx(HANDLE, LPOVERLAPPED pOverlapped)
{
    if (pOverlapped != g_read.pOverlapped || g_read.hCompleter != nullptr) {
        ::SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    g_read.hCompleter = ::CreateThread(nullptr, 0, &CompleteLate, nullptr, 0, nullptr);
    return TRUE;
}

BOOL WINAPI PendingGetOverlappedResult(HANDLE, LPOVERLAPPED pOverlapped, LPDWORD pnTransferred, BOOL bWait)
{
    if (bWait) {
        ::WaitForSingleObject(pOverlapped->hEvent, INFINITE);
    }
    if (pOverlapped->Internal == STATUS_PENDING) {
        ::SetLastError(ERROR_IO_INCOMPLETE);
        return FALSE;
    }
    *pnTransferred = static_cast<DWORD>(pOverlapped->InternalHigh);
    if (pOverlapped->Internal != 0) {
        ::SetLastError(ERROR_OPERATION_ABORTED);
        return FALSE;
    }
    return TRUE;
}

const PipeIo kLateCancelIo = {&PendingReadFile, &::WriteFile, &PendingGetOverlappedResult, &LateCancelIoEx};

void Connect(CUiPipes& ui, CWinPipe& pipe)
{
    ASSERT_TRUE(ui.CreateBoth());
    pipe.Connect(ui.sSuffix.c_str());
    ASSERT_TRUE(pipe.IsWriteOpen());
    ASSERT_TRUE(pipe.IsReadOpen());
}

}  // namespace

TEST(ChannelPlatform, AWriteThatCompletesShortFailsTheSend)
{
    struct Case {
        int nShortWrite;  // 1: the header, 2: the message
        bool bSent;
    };
    const Case cases[] = {{0, true}, {1, false}, {2, false}};
    for (const Case& c : cases) {
        CUiPipes ui("short");
        CWinPipe pipe(kShortWriteIo);
        Connect(ui, pipe);
        g_nWrites = 0;
        g_nShortWrite = c.nShortWrite;
        const uint8_t msg[12] = {0x10, 0x27, 0, 0, 0x05, 0, 0, 0, 0x2a, 0, 0, 0};
        EXPECT_EQ(c.bSent, pipe.SendFrame(msg, sizeof(msg))) << "short write " << c.nShortWrite;
        g_nShortWrite = 0;
    }
}

TEST(ChannelPlatform, CloseEndsAReceiveOnlyOnceTheCancelledReadHasCompleted)
{
    g_read.hIssued = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(nullptr, g_read.hIssued);
    {
        CUiPipes ui("cancel");
        CWinPipe pipe(kLateCancelIo);
        Connect(ui, pipe);
        CWinPipeBuf buffer(kRecvKeepSize);
        ERecvResult eResult = ERecvResult::Frame;
        bool bCompletedBeforeReturn = false;
        {
            CStdoutCapture capture;  // the ended read prints its diagnostic
            CTestThread receiver([&] {
                eResult = pipe.RecvFrame(buffer);
                bCompletedBeforeReturn = g_read.bCompleted.load();
            });
            ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(g_read.hIssued, 5000)) << "no read was issued";
            pipe.Close();
            EXPECT_TRUE(receiver.WaitDone(5000)) << "the receive did not end on Close";
            capture.Stop();
        }
        EXPECT_EQ(ERecvResult::Closed, eResult);
        // Until then the system may still write into the OVERLAPPED record and the stage, which
        // the caller frees as soon as the receive has returned.
        EXPECT_TRUE(bCompletedBeforeReturn) << "the receive returned before the cancelled read completed";
        ASSERT_NE(nullptr, g_read.hCompleter) << "the read was never cancelled";
        EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(g_read.hCompleter, 5000));
    }
    ::CloseHandle(g_read.hCompleter);
    ::CloseHandle(g_read.hIssued);
}
