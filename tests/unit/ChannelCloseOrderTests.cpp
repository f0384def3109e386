// The channel's Close against a receive or a send that is inside one of its system calls, each
// order forced by holding that call (through the channel's PipeIo table) while Close runs. Close
// never waits for the held thread; the held operation still runs on an open handle, ends as a
// whole frame or none, and the handle goes with its last use.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "channel/PipeIo.h"
#include "channel/WinPipe.h"
#include "Holds.h"
#include "TestPipes.h"

using namespace TestPipes;

namespace {

// The holds and journal of the stand-in calls; one case at a time.
struct HeldIo {
    Holds::CHold* pRead = nullptr;
    Holds::CHold* pResult = nullptr;
    Holds::CHold* pWrite = nullptr;
    Holds::CJournal* pJournal = nullptr;
};
HeldIo g_held;

// Passes the hold, then notes whether the handle is still open as the call goes to the system.
void Reach(Holds::CHold* pHold, const char* szCall, HANDLE h)
{
    if (pHold != nullptr) {
        pHold->Pass();
    }
    DWORD dwFlags = 0;
    if (!::GetHandleInformation(h, &dwFlags)) {
        g_held.pJournal->Note(std::string(szCall) + " on a closed handle");
    }
}

BOOL WINAPI HeldReadFile(HANDLE h, LPVOID pBuffer, DWORD nToRead, LPDWORD pnRead, LPOVERLAPPED pOverlapped)
{
    Reach(g_held.pRead, "ReadFile", h);
    return ::ReadFile(h, pBuffer, nToRead, pnRead, pOverlapped);
}

BOOL WINAPI HeldWriteFile(HANDLE h, LPCVOID pBuffer, DWORD nToWrite, LPDWORD pnWritten, LPOVERLAPPED pOverlapped)
{
    Reach(g_held.pWrite, "WriteFile", h);
    return ::WriteFile(h, pBuffer, nToWrite, pnWritten, pOverlapped);
}

BOOL WINAPI HeldGetOverlappedResult(HANDLE h, LPOVERLAPPED pOverlapped, LPDWORD pnTransferred, BOOL bWait)
{
    Reach(g_held.pResult, "GetOverlappedResult", h);
    return ::GetOverlappedResult(h, pOverlapped, pnTransferred, bWait);
}

BOOL WINAPI NotedCancelIoEx(HANDLE h, LPOVERLAPPED pOverlapped)
{
    Reach(nullptr, "CancelIoEx", h);
    return ::CancelIoEx(h, pOverlapped);
}

const PipeIo kHeldIo = {&HeldReadFile, &HeldWriteFile, &HeldGetOverlappedResult, &NotedCancelIoEx};

enum class EOp { eReceive, eSend };

struct CloseCase {
    const char* szOrder;
    EOp eOp;
    Holds::CHold* HeldIo::*pHold;  // which call is held
    int nPass;                     // its nth call
    bool bFrameWaiting;            // the UI has written a whole frame before the receive
};

const CloseCase kCloseCases[] = {
    {"receive held inside ReadFile; Close; released", EOp::eReceive, &HeldIo::pRead, 1, false},
    {"receive held inside GetOverlappedResult of a read that got a frame; Close; released", EOp::eReceive,
     &HeldIo::pResult, 1, true},
    {"send held inside WriteFile of the header; Close; released", EOp::eSend, &HeldIo::pWrite, 1, false},
    {"send held inside WriteFile of the message; Close; released", EOp::eSend, &HeldIo::pWrite, 2, false},
};

const uint8_t kMessage[12] = {0x10, 0x27, 0, 0, 0x04, 0, 0, 0, 0x2a, 0, 0, 0};

TEST(ChannelCloseOrder, CloseNeverWaitsAndTheHeldOperationEndsWholeOnAnOpenHandle)
{
    for (const CloseCase& c : kCloseCases) {
        SCOPED_TRACE(c.szOrder);
        Holds::CJournal journal;
        Holds::CHold hold(c.szOrder, c.nPass);
        g_held = HeldIo();
        g_held.pJournal = &journal;
        g_held.*c.pHold = &hold;

        CUiPipes ui("close-order");
        ASSERT_TRUE(ui.CreateBoth());
        CWinPipe pipe(kHeldIo);
        pipe.Connect(ui.sSuffix.c_str());
        ASSERT_TRUE(pipe.IsReadOpen());
        ASSERT_TRUE(ui.uiRead.WaitClient(0));
        ASSERT_TRUE(ui.uiWrite.WaitClient(0));
        const std::vector<uint8_t> frame = MakeFrame(0x19810202, std::vector<uint8_t>(kMessage, kMessage + 12));
        if (c.bFrameWaiting) {
            ASSERT_TRUE(ui.uiWrite.Write(frame.data(), frame.size()));
        }

        CWinPipeBuf buffer(kRecvKeepSize);
        ERecvResult eFirst = ERecvResult::Frame;
        ERecvResult eSecond = ERecvResult::Frame;
        bool bSent = false;
        {
            CStdoutCapture capture;  // an ended read or write prints its diagnostic
            CTestThread user([&] {
                if (c.eOp == EOp::eReceive) {
                    eFirst = pipe.RecvFrame(buffer);
                    eSecond = pipe.RecvFrame(buffer);
                } else {
                    bSent = pipe.SendFrame(kMessage, sizeof(kMessage));
                }
                journal.Note("operation returned");
            });
            ASSERT_TRUE(hold.WaitReached());
            pipe.Close();
            journal.Note("Close returned");
            hold.Release();
            ASSERT_TRUE(user.WaitDone(5000));
        }

        EXPECT_LT(journal.IndexOf("Close returned"), journal.IndexOf("operation returned")) << journal.Text();
        for (const std::string& sLine : journal.Lines()) {
            EXPECT_EQ(std::string::npos, sLine.find("closed handle")) << sLine;
        }
        if (c.eOp == EOp::eReceive) {
            // A frame already read is delivered; after it the channel is closed.
            EXPECT_EQ(c.bFrameWaiting ? ERecvResult::Frame : ERecvResult::Closed, eFirst);
            EXPECT_EQ(ERecvResult::Closed, eSecond);
        } else {
            // A send already under way went out whole, or nothing of it did.
            std::vector<uint8_t> received(frame.size());
            const bool bGotFrame = ui.uiRead.ReadExact(received.data(), received.size(), 1000);
            EXPECT_EQ(bSent, bGotFrame);
            if (bGotFrame) {
                EXPECT_EQ(frame, received);
            }
        }
        // With the last use gone the library's ends are closed (once what they wrote is read).
        EXPECT_TRUE(ui.uiRead.WaitClientGone(5000));
        EXPECT_TRUE(ui.uiWrite.WaitClientGone(5000));
        g_held = HeldIo();
    }
}

}  // namespace
