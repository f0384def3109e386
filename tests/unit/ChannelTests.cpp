// The UI channel in-process, against real named pipes that the test creates as the UI would:
// the receive array's sizing, connecting and its opening order, the exact bytes of a frame,
// messages that arrive in pieces, the end of blocked operations on Close, the wrong-magic box,
// and window messages served while a receive waits.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "channel/PipeMsg.h"
#include "channel/WinPipe.h"
#include "AllocProbe.h"
#include "TestPipes.h"

using namespace TestPipes;

namespace {

// Connects a channel to a freshly created pair of UI pipes.
class ChannelTest : public ::testing::Test {
protected:
    ChannelTest() : m_ui("chan") {}

    // Puts the fixture into the state the frame tests start from: both pipes exist, the channel
    // has opened both, and the UI side has seen both clients arrive. nReadInBuffer sizes the pipe
    // that the library writes; the blocked-send test passes 1024 so that the pipe fills early.
    void ConnectBoth(DWORD nReadInBuffer = 65536)
    {
        // The pipes have to exist before Connect is called. It runs on the test's own thread here
        // and goes on waiting while a pipe is absent, so the other order would hang the test.
        ASSERT_TRUE(m_ui.CreateBoth(nReadInBuffer));
        m_pipe.Connect(m_ui.sSuffix.c_str());
        ASSERT_TRUE(m_pipe.IsWriteOpen());
        ASSERT_TRUE(m_pipe.IsReadOpen());
        ASSERT_TRUE(m_ui.uiRead.WaitClient(5000));
        ASSERT_TRUE(m_ui.uiWrite.WaitClient(5000));
    }

    // Writes a frame's bytes from another thread in the given pieces, pausing between them.
    void WritePieces(const std::vector<uint8_t>& frame, const std::vector<size_t>& pieces, DWORD dwPauseMs,
                     std::atomic<bool>& bWritten)
    {
        // nOffset counts the bytes already written. A 12-byte message makes a 20-byte frame: the
        // pieces 3, 5 and 4 bring nOffset to 12, and the last write below sends the remaining 8.
        size_t nOffset = 0;
        for (size_t nPiece : pieces) {
            ::Sleep(dwPauseMs);
            // A piece larger than what is left is cut to the rest, so nOffset never passes the
            // frame's size and the unsigned subtractions here cannot wrap.
            if (nPiece > frame.size() - nOffset) {
                nPiece = frame.size() - nOffset;
            }
            if (!m_ui.uiWrite.Write(frame.data() + nOffset, static_cast<DWORD>(nPiece))) {
                // Leaving early keeps bWritten false, which is how a failed write reaches the
                // test: its check runs on another thread once this one is done.
                return;
            }
            nOffset += nPiece;
        }
        // The pieces need not add up to the whole frame. An empty list sends everything from here
        // in one write; a list that covers the frame exactly leaves nothing to do.
        if (nOffset < frame.size()) {
            ::Sleep(dwPauseMs);
            if (!m_ui.uiWrite.Write(frame.data() + nOffset, static_cast<DWORD>(frame.size() - nOffset))) {
                return;
            }
        }
        bWritten.store(true);
    }

    // Members are destroyed in reverse order of declaration, so the channel goes before the UI
    // pipes it is connected to.
    CUiPipes m_ui;
    CWinPipe m_pipe;
};

// The wrong-magic box, seen from another thread.
struct MessageBoxSeen {
    // Stays false when the wait for the box runs out; the other fields then hold their defaults
    // and say nothing. The fields are plain variables filled by the watcher thread, so a test
    // reads them only after that thread is done.
    bool bFound = false;
    bool bOwnerless = false;
    std::string sText;
    // Every button is counted, but sButton keeps the text of the last one enumerated, so that text
    // identifies the button only when the count is 1.
    int nButtons = 0;
    std::string sButton;
};

// Called by EnumChildWindows once for each child of the box, with the MessageBoxSeen to fill in
// lParam. It runs on the watcher's thread while the box's own thread is in the box's message loop,
// which answers the request for the text.
BOOL CALLBACK CollectBoxChild(HWND hChild, LPARAM lParam)
{
    auto* pSeen = reinterpret_cast<MessageBoxSeen*>(lParam);
    // Zeroed so that a call that fails leaves an empty string to compare, not stack contents.
    char szClass[64] = {};
    char szText[256] = {};
    ::GetClassNameA(hChild, szClass, sizeof(szClass));
    ::GetWindowTextA(hChild, szText, sizeof(szText));
    // Window class names are not case-sensitive, hence the comparison that ignores case. A static
    // control without text, such as one that shows an icon, is passed over so that it cannot
    // replace the message text.
    if (::lstrcmpiA(szClass, "Button") == 0) {
        ++pSeen->nButtons;
        pSeen->sButton = szText;
    } else if (::lstrcmpiA(szClass, "Static") == 0 && szText[0] != '\0') {
        pSeen->sText = szText;
    }
    // TRUE asks for the next child; FALSE would end the enumeration early.
    return TRUE;
}

// A top-level window with the caption that belongs to this process: other test processes show
// boxes with the same caption at the same time.
HWND FindOwnWindow(const char* szCaption)
{
    // Each search starts after the window found last, so the loop walks through all top-level
    // windows with this caption, of whatever class, and does not stop at another process's box.
    for (HWND hWnd = ::FindWindowExA(nullptr, nullptr, nullptr, szCaption); hWnd != nullptr;
         hWnd = ::FindWindowExA(nullptr, hWnd, nullptr, szCaption)) {
        DWORD dwProcess = 0;
        ::GetWindowThreadProcessId(hWnd, &dwProcess);
        if (dwProcess == ::GetCurrentProcessId()) {
            return hWnd;
        }
    }
    return nullptr;
}

// Waits for the box with the given caption, reads it, and dismisses it with OK.
MessageBoxSeen FindAndDismissBox(const char* szCaption, DWORD dwMs)
{
    MessageBoxSeen seen;
    // Looks every 20 ms and counts only the sleeps, so a limit of 10000 allows 500 looks and may
    // last somewhat longer in real time. The tests therefore give the watcher thread 15000 ms to
    // finish.
    for (DWORD dwWaited = 0; dwWaited < dwMs; dwWaited += 20) {
        HWND hBox = FindOwnWindow(szCaption);
        if (hBox != nullptr) {
            seen.bFound = true;
            seen.bOwnerless = ::GetWindow(hBox, GW_OWNER) == nullptr;
            ::EnumChildWindows(hBox, &CollectBoxChild, reinterpret_cast<LPARAM>(&seen));
            ::PostMessageA(hBox, WM_COMMAND, IDOK, 0);
            // The dismissal is only posted, so the box may still be on the screen here. The thread
            // that shows it goes on once it has handled the OK command.
            return seen;
        }
        ::Sleep(20);
    }
    return seen;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The receive array

TEST(ReceiveBufferSizing, TargetCapacityFollowsTheKeepSizeAndTheSteps)
{
    struct Case {
        uint32_t nLength;
        int32_t nKeepSize;
        int32_t nExpected;
    };
    // A length up to the keep size gives the keep size itself. A longer one goes to the first
    // fixed step that holds it, and above 8,388,608 it is rounded up to whole units of 1,048,576:
    // 8,388,609 gives nine of them, 9,437,184. Each boundary is tried with the last length that
    // fits and the first that does not.
    const Case cases[] = {
        {0, kRecvKeepSize, 589824},
        {589824, kRecvKeepSize, 589824},
        {589825, kRecvKeepSize, 1048576},
        {1048576, kRecvKeepSize, 1048576},
        {1048577, kRecvKeepSize, 2097152},
        {2097153, kRecvKeepSize, 4194304},
        {4194305, kRecvKeepSize, 8388608},
        {8388608, kRecvKeepSize, 8388608},
        {8388609, kRecvKeepSize, 9437184},
        {9437184, kRecvKeepSize, 9437184},
        {100 * 1048576 + 1, kRecvKeepSize, 101 * 1048576},
        // The three smallest steps, which only a keep size below 524,288 reaches.
        {1000, 1000, 1000},
        {1001, 1000, 16384},
        {16384, 1000, 16384},
        {16385, 1000, 131072},
        {131072, 1000, 131072},
        {131073, 1000, 524288},
        {524288, 1000, 524288},
        {524289, 1000, 1048576},
        {200000, 0x40000, 0x40000},
        {0x40001, 0x40000, 524288},
        // Lengths of 2^31 and more are outside the signed sizes: refused.
        {0x80000000u, kRecvKeepSize, -1},
        {0xFFFFFFFFu, kRecvKeepSize, -1},
    };
    for (const Case& c : cases) {
        // The present capacity must not influence the target, so every length is tried with no
        // array, with one of the keep size and with one of 8,388,608 bytes, and the same answer is
        // expected.
        for (int32_t nCapacity : {0, c.nKeepSize, 0x800000}) {
            EXPECT_EQ(c.nExpected, CWinPipeBuf::TargetCapacity(c.nLength, c.nKeepSize, nCapacity))
                << "length " << c.nLength << ", keep size " << c.nKeepSize << ", capacity " << nCapacity;
        }
    }
}

// One buffer goes through all the steps, so each row depends on the rows before it. The array is
// replaced whenever the target differs from its capacity, downwards as well: 2,000,000 bytes leave
// 2,097,152, and the next 600,000 bring it to 1,048,576.
TEST(ReceiveBufferSizing, ReserveKeepsTheSameTargetAndReplacesADifferentOne)
{
    struct Step {
        uint32_t nLength;
        bool bResult;
        int32_t nCapacity;
        bool bSameArray;  // the array of the step before is kept
    };
    const Step steps[] = {
        {0, true, 589824, false},
        {589824, true, 589824, true},
        {100, true, 589824, true},
        {589825, true, 1048576, false},
        {1048576, true, 1048576, true},  // same target: reused
        {1048577, true, 2097152, false},
        {2000000, true, 2097152, true},
        {600000, true, 1048576, false},  // a smaller target replaces it too
        {8388608, true, 8388608, false},
        {8388609, true, 9437184, false},
        {9000000, true, 9437184, true},
        {12, true, 589824, false},       // back to the keep size after a large message
        {0x80000000u, false, 589824, true},  // refused; the array stays as it was
        {0xFFFFFFFFu, false, 589824, true},
        {0, true, 589824, true},
    };
    // A new buffer has no array. The first Reserve allocates one even for length 0, which is why
    // the first row expects the keep size and a changed array.
    CWinPipeBuf buffer(kRecvKeepSize);
    EXPECT_EQ(nullptr, buffer.GetData());
    EXPECT_EQ(0, buffer.GetCapacity());
    EXPECT_EQ(0u, buffer.GetLength());
    EXPECT_EQ(kRecvKeepSize, buffer.GetKeepSize());
    uint8_t* pBefore = nullptr;
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
        const Step& s = steps[i];
        EXPECT_EQ(s.bResult, buffer.Reserve(s.nLength)) << "step " << i << ", length " << s.nLength;
        EXPECT_EQ(s.nCapacity, buffer.GetCapacity()) << "step " << i << ", length " << s.nLength;
        // Fatal, because the check of the hidden byte below reads through this pointer.
        ASSERT_NE(nullptr, buffer.GetData()) << "step " << i;
        // Only a kept array is compared. For a replaced one a differing address cannot be
        // demanded, since the allocator may hand out the block just freed again; the capacity
        // shows the replacement.
        if (s.bSameArray) {
            EXPECT_EQ(pBefore, buffer.GetData()) << "step " << i << ", length " << s.nLength;
        }
        // The hidden byte past the array is there and zero.
        EXPECT_EQ(0, buffer.GetData()[buffer.GetCapacity()]) << "step " << i;
        pBefore = buffer.GetData();
    }
    // Free returns the buffer to the state checked before the first step: no array, no capacity,
    // no length.
    buffer.Free();
    EXPECT_EQ(nullptr, buffer.GetData());
    EXPECT_EQ(0, buffer.GetCapacity());
    EXPECT_EQ(0u, buffer.GetLength());
}

// ---------------------------------------------------------------------------------------------
// Connecting

TEST(ChannelConnect, OpensTheReadPipeFirstAndEachInItsDirection)
{
    CUiPipes ui("order");
    CWinPipe pipe;
    // Only the pipe that the library reads exists: it is not opened before the other one.
    ASSERT_TRUE(ui.CreateWrite());
    // Connect does not return while one of the pipes is absent, so it runs on its own thread and
    // the test can create the second pipe in the meantime.
    CTestThread connector([&] { pipe.Connect(ui.sSuffix.c_str()); });
    EXPECT_FALSE(ui.uiWrite.WaitClient(500)) << "the \"-write-\" pipe was opened before the \"-read-\" pipe existed";
    // A wait of 0 only asks for the state. The 500 ms of the check before have already given
    // Connect the time to return if it were going to.
    EXPECT_FALSE(connector.WaitDone(0)) << "Connect returned while a pipe was missing";
    ASSERT_TRUE(ui.CreateRead());
    EXPECT_TRUE(ui.uiRead.WaitClient(5000)) << "the \"-read-\" pipe was not opened";
    EXPECT_TRUE(ui.uiWrite.WaitClient(5000)) << "the \"-write-\" pipe was not opened after it";
    ASSERT_TRUE(connector.WaitDone(5000));
    ASSERT_TRUE(pipe.IsWriteOpen());
    ASSERT_TRUE(pipe.IsReadOpen());

    // The library writes the "-read-" pipe and reads the "-write-" pipe.
    const uint8_t msg[8] = {0x10, 0x27, 0, 0, 4, 0, 0, 0};
    EXPECT_TRUE(pipe.SendFrame(msg, sizeof(msg)));
    uint8_t got[16] = {};
    // The 16 bytes are the 8-byte header and the 8-byte message. The comparison starts at offset 8
    // because this test is about the direction; the header's bytes have a test of their own.
    EXPECT_TRUE(ui.uiRead.ReadExact(got, sizeof(got), 5000));
    EXPECT_EQ(0, std::memcmp(got + 8, msg, sizeof(msg))) << Hex(got, sizeof(got));

    std::vector<uint8_t> frame = MakeFrame(kWinPipeMagic, std::vector<uint8_t>(msg, msg + sizeof(msg)));
    ASSERT_TRUE(ui.uiWrite.Write(frame.data(), static_cast<DWORD>(frame.size())));
    CWinPipeBuf buffer(kRecvKeepSize);
    ASSERT_EQ(ERecvResult::Frame, pipe.RecvFrame(buffer));
    // The length is settled first, since the comparison after it reads that many bytes from the
    // array.
    ASSERT_EQ(sizeof(msg), buffer.GetLength());
    EXPECT_EQ(0, std::memcmp(buffer.GetData(), msg, sizeof(msg))) << Hex(buffer.GetData(), buffer.GetLength());
}

TEST(ChannelConnect, ABusyPipeIsWaitedForUntilItsInstanceIsFree)
{
    CUiPipes ui("busy");
    ASSERT_TRUE(ui.CreateBoth());
    // Another client holds the one instance of the "-read-" pipe.
    CScopedFileHandle hOccupant(::CreateFileA(ui.ReadName().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
    ASSERT_NE(INVALID_HANDLE_VALUE, hOccupant.Get());
    ASSERT_TRUE(ui.uiRead.WaitClient(5000));
    CWinPipe pipe;
    CTestThread connector([&] { pipe.Connect(ui.sSuffix.c_str()); });
    EXPECT_FALSE(connector.WaitDone(1500)) << "Connect gave up on a busy pipe";
    // The second pipe is free all this time. That it still has no client shows that the channel
    // keeps its order and waits at the busy pipe.
    EXPECT_FALSE(ui.uiWrite.WaitClient(0));
    // The order matters: the occupant has to close its end before the UI side can take its single
    // instance back and offer it to the waiting Connect.
    hOccupant.Reset();
    ASSERT_TRUE(ui.uiRead.Reconnect());
    ASSERT_TRUE(connector.WaitDone(5000)) << "Connect did not take the freed instance";
    ASSERT_TRUE(pipe.IsWriteOpen());
    ASSERT_TRUE(pipe.IsReadOpen());
    // Connect has returned with both pipes open, so both clients must already be there and no
    // waiting time is allowed.
    EXPECT_TRUE(ui.uiRead.WaitClient(0));
    EXPECT_TRUE(ui.uiWrite.WaitClient(0));
    // A frame sent through shows that the channel is connected to the reused instance and works
    // there.
    const uint8_t msg[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_TRUE(pipe.SendFrame(msg, sizeof(msg)));
    uint8_t got[16] = {};
    EXPECT_TRUE(ui.uiRead.ReadExact(got, sizeof(got), 5000));
    EXPECT_EQ(0, std::memcmp(got + 8, msg, sizeof(msg))) << Hex(got, sizeof(got));
}

// Connecting is all or nothing. With only the "-read-" pipe there, Connect opens it and waits for
// the other; when the stop event ends that wait, the pipe already opened has to be closed again,
// and the failure is logged once.
TEST(ChannelConnect, ASecondPipeThatNeverAppearsClosesTheFirstAgainOnStop)
{
    CLogCapture log;
    ASSERT_TRUE(log.Active());
    CUiPipes ui("half");
    CWinPipe pipe;
    ASSERT_TRUE(ui.CreateRead());
    CTestThread connector([&] { pipe.Connect(ui.sSuffix.c_str()); });
    ASSERT_TRUE(ui.uiRead.WaitClient(5000));
    EXPECT_FALSE(connector.WaitDone(300)) << "Connect gave up on the second pipe by itself";
    ::SetEvent(pipe.GetStopEvent());
    ASSERT_TRUE(connector.WaitDone(5000)) << "the stop event did not end the connect loop";
    EXPECT_FALSE(pipe.IsWriteOpen());
    EXPECT_FALSE(pipe.IsReadOpen());
    // Seen from the UI's end, which notices the closing of the handle itself and does not rely on
    // what the channel says about its state.
    EXPECT_TRUE(ui.uiRead.WaitClientGone(5000)) << "the first pipe was left open";
    const std::string sLog = log.Text();
    EXPECT_EQ(1u, CountOccurrences(sLog, kConnectFailedEvent)) << sLog;
}

TEST(ChannelConnect, StopEventSetBeforeConnectMakesNoAttempt)
{
    CLogCapture log;
    ASSERT_TRUE(log.Active());
    CUiPipes ui("stopped");
    ASSERT_TRUE(ui.CreateBoth());
    CWinPipe pipe;
    ::SetEvent(pipe.GetStopEvent());
    // Checks wait until the capture ends, so that their messages are not captured too.
    std::string sPrinted;
    // The thread's result is kept in a variable and checked below, after the capture has ended.
    bool bReturned = false;
    {
        CStdoutCapture capture;
        CTestThread connector([&] { pipe.Connect(ui.sSuffix.c_str()); });
        bReturned = connector.WaitDone(5000);
        sPrinted = capture.Stop();
    }
    // Both pipes exist and are free, so only the stop event can be the reason that neither is
    // opened. The failure is still reported, with one printed line and one logged event.
    EXPECT_TRUE(bReturned) << "Connect with the stop event set did not return";
    EXPECT_FALSE(pipe.IsWriteOpen());
    EXPECT_FALSE(pipe.IsReadOpen());
    // The 200 ms give a late attempt time to show up. The second check needs no wait of its own
    // because the same time has passed for both pipes.
    EXPECT_FALSE(ui.uiRead.WaitClient(200)) << "a pipe was opened although the channel was stopped";
    EXPECT_FALSE(ui.uiWrite.WaitClient(0)) << "a pipe was opened although the channel was stopped";
    EXPECT_EQ(1u, CountOccurrences(sPrinted, "CWinPipe::ConnectRaw: CreateFile failed: ")) << sPrinted;
    EXPECT_EQ(1u, CountOccurrences(log.Text(), kConnectFailedEvent)) << log.Text();
    // A stopped channel sends and receives nothing.
    CWinPipeBuf buffer(kRecvKeepSize);
    EXPECT_EQ(ERecvResult::Closed, pipe.RecvFrame(buffer));
    const uint8_t msg[8] = {};
    EXPECT_FALSE(pipe.SendFrame(msg, sizeof(msg)));
}

TEST(ChannelConnect, ASuffixWithAPathSeparatorFails)
{
    // Both kinds of separator, in the middle of a name, as part of a relative path and alone at
    // the end.
    const char* const suffixes[] = {"a\\b", "a/b", "..\\..\\x", "\\", "/"};
    for (const char* szTail : suffixes) {
        CLogCapture log;
        ASSERT_TRUE(log.Active());
        // Where the pipe system allows such names, pipes that would match exist, so only the
        // check on the suffix keeps the library from opening them.
        CUiPipes ui("sep");
        ui.sSuffix += szTail;
        // Creating pipes with such names may fail, and that is not an error of this test. The
        // result only decides whether there are pipes whose clients can be checked below.
        bool bCreated = ui.CreateBoth();
        CWinPipe pipe;
        CTestThread connector([&] { pipe.Connect(ui.sSuffix.c_str()); });
        EXPECT_TRUE(connector.WaitDone(5000)) << "suffix " << ui.sSuffix;
        EXPECT_FALSE(pipe.IsWriteOpen()) << "suffix " << ui.sSuffix;
        EXPECT_FALSE(pipe.IsReadOpen()) << "suffix " << ui.sSuffix;
        if (bCreated) {
            EXPECT_FALSE(ui.uiRead.WaitClient(0)) << "suffix " << ui.sSuffix;
            EXPECT_FALSE(ui.uiWrite.WaitClient(0)) << "suffix " << ui.sSuffix;
        }
        // The refusal is logged like any other failed connect, exactly once for each suffix; the
        // log capture is made anew in every round, so the counts do not add up.
        EXPECT_EQ(1u, CountOccurrences(log.Text(), kConnectFailedEvent)) << "suffix " << ui.sSuffix << "\n" << log.Text();
    }
}

// ---------------------------------------------------------------------------------------------
// Frames

TEST_F(ChannelTest, AFrameOnTheWireIsMagicLengthAndTheMessageUnchanged)
{
    ConnectBoth();
    const uint8_t msg[12] = {0x10, 0x27, 0, 0, 0x05, 0, 0, 0, 0x2a, 0, 0, 0x80};
    ASSERT_TRUE(m_pipe.SendFrame(msg, sizeof(msg)));
    // Eight bytes of header come before the message: the magic, then the length, 12, in
    // little-endian order. The 12 message bytes follow as they were given, 20 in all.
    const uint8_t expected[20] = {0x02, 0x02, 0x81, 0x19, 0x0c, 0, 0, 0,
                                  0x10, 0x27, 0, 0, 0x05, 0, 0, 0, 0x2a, 0, 0, 0x80};
    uint8_t got[20] = {};
    ASSERT_TRUE(m_ui.uiRead.ReadExact(got, sizeof(got), 5000));
    // Compared as hex text, so that a failure prints both byte sequences in full.
    EXPECT_EQ(Hex(expected, sizeof(expected)), Hex(got, sizeof(got)));
    ::Sleep(100);
    // The pause before this gives surplus bytes time to arrive; ReadExact took just the 20
    // expected, so anything more would still be in the pipe.
    EXPECT_EQ(0, m_ui.uiRead.Available()) << "bytes beyond the frame";
}

TEST_F(ChannelTest, FramesWrittenInPiecesArriveWholeAndTerminated)
{
    ConnectBoth();
    struct Case {
        size_t nLength;
        std::vector<size_t> pieces;  // how the UI splits the frame's bytes; the rest in one write
        DWORD dwPauseMs;
        int32_t nCapacity;
    };
    // One buffer for all, so that each shorter message lands on bytes of a longer one before it.
    const Case cases[] = {
        {5000, {8, 1000, 1000, 1}, 30, 589824},
        {12, {3, 5, 4}, 30, 589824},            // the header itself split
        {16, {1, 1, 1, 1, 1, 1, 1, 1, 5}, 10, 589824},
        {1048577, {8, 65536, 65536, 300000}, 20, 2097152},
        {0, {5}, 30, 589824},                   // zero length: back to the keep size
        {589824, {4, 4, 589824}, 20, 589824},
        {40, {}, 0, 589824},
    };
    CWinPipeBuf buffer(kRecvKeepSize);
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const Case& c = cases[i];
        // The case's index seeds the pattern, so that bytes left over from an earlier case can be
        // told from those of the present one.
        std::vector<uint8_t> message = Pattern(c.nLength, static_cast<uint8_t>(i));
        std::vector<uint8_t> frame = MakeFrame(kWinPipeMagic, message);
        std::atomic<bool> bWritten{false};
        ERecvResult eReceived = ERecvResult::Closed;
        {
            // The writer pauses between its pieces while RecvFrame runs on this thread, so the
            // receive has to put the frame together over several reads.
            CTestThread writer([&] { WritePieces(frame, c.pieces, c.dwPauseMs, bWritten); });
            eReceived = m_pipe.RecvFrame(buffer);
            EXPECT_TRUE(writer.WaitDone(10000)) << "case " << i;
        }
        EXPECT_TRUE(bWritten.load()) << "case " << i;
        ASSERT_EQ(ERecvResult::Frame, eReceived) << "case " << i << ", length " << c.nLength;
        ASSERT_EQ(c.nLength, buffer.GetLength()) << "case " << i;
        EXPECT_EQ(c.nCapacity, buffer.GetCapacity()) << "case " << i << ", length " << c.nLength;
        ASSERT_NE(nullptr, buffer.GetData()) << "case " << i;
        EXPECT_EQ(0, std::memcmp(buffer.GetData(), message.data(), message.size()))
            << "case " << i << ", first bytes " << Hex(buffer.GetData(), c.nLength < 16 ? c.nLength : 16);
        // The terminator has to be written for each message. The 12-byte message lands in the same
        // array as the 5,000-byte one before it, where offset 12 still holds a byte of that longer
        // message.
        EXPECT_EQ(0, buffer.GetData()[c.nLength]) << "case " << i << ": the byte after the message";
    }
}

TEST_F(ChannelTest, AMessageThatFillsTheArrayIsStillTerminated)
{
    ConnectBoth();
    // A keep size of 16 makes both lengths fill their array exactly: 16 bytes fit the keep size
    // and 16,384 is the first step above it. The terminator then falls on the hidden byte past the
    // capacity.
    CWinPipeBuf buffer(16);
    for (size_t nLength : {size_t{16}, size_t{16384}}) {
        std::vector<uint8_t> message = Pattern(nLength, 3);
        std::vector<uint8_t> frame = MakeFrame(kWinPipeMagic, message);
        ASSERT_TRUE(m_ui.uiWrite.Write(frame.data(), static_cast<DWORD>(frame.size())));
        ASSERT_EQ(ERecvResult::Frame, m_pipe.RecvFrame(buffer)) << "length " << nLength;
        ASSERT_EQ(nLength, buffer.GetLength());
        EXPECT_EQ(static_cast<int32_t>(nLength), buffer.GetCapacity());
        EXPECT_EQ(0, std::memcmp(buffer.GetData(), message.data(), nLength)) << "length " << nLength;
        EXPECT_EQ(0, buffer.GetData()[nLength]) << "length " << nLength;
    }
}

TEST(ChannelLengthRules, LengthsTheArrayCannotHoldAreRefusedAndTheArrayKept)
{
    struct Case {
        uint32_t nLength;
        ERecvResult eExpected;
        const char* szPrinted;
    };
    const Case cases[] = {
        {0x80000000u, ERecvResult::TooLong, "CWinPipe::RecvFrame: message length too large: 2147483648\n"},
        {0xFFFFFFFFu, ERecvResult::TooLong, "CWinPipe::RecvFrame: message length too large: 4294967295\n"},
        // Rounded up to whole MiB it no longer fits the signed size.
        {0x7FF00001u, ERecvResult::TooLong, "CWinPipe::RecvFrame: message length too large: 2146435073\n"},
        // Fits the sizes, but no 32-bit process has 2 GiB in one piece.
        {0x7FF00000u, ERecvResult::OutOfMemory,
         "CWinPipe::RecvFrame: cannot allocate the receive array for 2146435072 bytes\n"},
    };
    for (const Case& c : cases) {
        CUiPipes ui("len");
        ASSERT_TRUE(ui.CreateBoth());
        CWinPipe pipe;
        pipe.Connect(ui.sSuffix.c_str());
        ASSERT_TRUE(pipe.IsReadOpen());
        CWinPipeBuf buffer(kRecvKeepSize);
        // A normal frame comes first so that the buffer owns an array. Without one, the checks
        // that a refusal leaves the array alone would have nothing to compare.
        std::vector<uint8_t> first = MakeFrame(kWinPipeMagic, Pattern(20, 1));
        ASSERT_TRUE(ui.uiWrite.Write(first.data(), static_cast<DWORD>(first.size())));
        ASSERT_EQ(ERecvResult::Frame, pipe.RecvFrame(buffer));
        uint8_t* pArray = buffer.GetData();

        uint8_t header[8] = {0x02, 0x02, 0x81, 0x19};
        std::memcpy(header + 4, &c.nLength, 4);
        // Only the header is sent. The receive has to refuse on the length alone; if it waited for
        // message bytes, it would not return.
        ASSERT_TRUE(ui.uiWrite.Write(header, sizeof(header)));
        ERecvResult eReceived = ERecvResult::Frame;
        std::string sPrinted;
        bool bReturned = false;
        {
            CStdoutCapture capture;
            CTestThread receiver([&] { eReceived = pipe.RecvFrame(buffer); });
            bReturned = receiver.WaitDone(5000);
            if (!bReturned) {
                pipe.Close();  // lets the receiver go, so the failure is reported, not a hang
            }
            sPrinted = capture.Stop();
        }
        EXPECT_TRUE(bReturned) << "RecvFrame waited for a message it cannot hold, length " << c.nLength;
        EXPECT_EQ(c.eExpected, eReceived) << "length " << c.nLength;
        // The array and its capacity survive the refusal, but the length drops to 0, so the 20
        // bytes of the previous message no longer count as received.
        EXPECT_EQ(0u, buffer.GetLength());
        EXPECT_EQ(pArray, buffer.GetData());
        EXPECT_EQ(kRecvKeepSize, buffer.GetCapacity());
        EXPECT_EQ(c.szPrinted, sPrinted);
    }
}

// ---------------------------------------------------------------------------------------------
// The staging block through the real pipes

namespace {

constexpr uint32_t kStage = CWinPipe::kStageSize;

// One frame to build: its magic, which may be a wrong one on purpose, and the length of its
// message. The content is generated by RunStageCase.
struct StagedFrame {
    uint32_t nMagic;
    uint32_t nLength;
};

struct StageCase {
    const char* szName;
    std::vector<StagedFrame> frames;
    // Bytes the UI writes before the first receive, so that the first read ends there (at most
    // the block); the rest follows 100 ms later, while the receiver waits. 0: all at once.
    size_t nFirstPiece;
};

// Runs one case on a fresh connection: every frame up to a wrong magic arrives whole, in order,
// terminated and in an array of the size the table gives; the wrong magic ends the receive.
void RunStageCase(const StageCase& c, bool bWithoutStageBlock)
{
    const std::string sWhere = std::string(c.szName) + (bWithoutStageBlock ? ", without the block" : "");
    CUiPipes ui("stage");
    ASSERT_TRUE(ui.CreateBoth()) << sWhere;
    std::unique_ptr<CWinPipe> pPipe;
    if (bWithoutStageBlock) {
        // The probe's scope covers the construction only, so the connecting and the buffers below
        // are not affected. Should the channel come to make a further allocation, the count would
        // no longer be 1 and the case would stop here.
        CAllocProbeScope probe(1);
        pPipe = std::make_unique<CWinPipe>();
        ASSERT_EQ(1, probe.Calls()) << "the channel's one allocation is its staging block";
    } else {
        pPipe = std::make_unique<CWinPipe>();
    }
    pPipe->Connect(ui.sSuffix.c_str());
    ASSERT_TRUE(pPipe->IsReadOpen()) << sWhere;

    std::vector<std::vector<uint8_t>> messages;
    std::vector<uint8_t> stream;
    for (size_t i = 0; i < c.frames.size(); ++i) {
        // The seeds are 5, 36, 67 and so on, a different one for each frame, so that frames mixed
        // up or delivered in the wrong order do not compare equal.
        messages.push_back(Pattern(c.frames[i].nLength, static_cast<uint8_t>(i * 31 + 5)));
        std::vector<uint8_t> frame = MakeFrame(c.frames[i].nMagic, messages.back());
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    const size_t nFirst = c.nFirstPiece == 0 ? stream.size() : c.nFirstPiece;
    // A first piece longer than the stream would make the writer read past its end and the
    // remaining size wrap round.
    ASSERT_LE(nFirst, stream.size()) << sWhere;

    std::atomic<bool> bWritten{false};
    MessageBoxSeen seen;
    CWinPipeBuf buffer(kRecvKeepSize);
    std::vector<ERecvResult> results;
    {
        // Writing on a separate thread keeps a write that has to wait for the reader from blocking
        // the receives below, and lets the second piece arrive while a receive is waiting.
        CTestThread writer([&] {
            if (!ui.uiWrite.Write(stream.data(), static_cast<DWORD>(nFirst))) {
                return;
            }
            if (nFirst < stream.size()) {
                ::Sleep(100);
                if (!ui.uiWrite.Write(stream.data() + nFirst, static_cast<DWORD>(stream.size() - nFirst))) {
                    return;
                }
            }
            bWritten.store(true);
        });
        bool bBadMagic = false;
        for (const StagedFrame& f : c.frames) {
            bBadMagic = bBadMagic || f.nMagic != kWinPipeMagic;
        }
        // RecvFrame does not return while its box is open, so another thread has to find and
        // dismiss it. Cases with correct magics start no watcher, which would only wait out its 10
        // seconds.
        std::unique_ptr<CTestThread> pWatcher;
        if (bBadMagic) {
            pWatcher = std::make_unique<CTestThread>([&] { seen = FindAndDismissBox("Win pipe read error!", 10000); });
        }
        ::Sleep(50);  // lets the first piece land before the first read
        for (size_t i = 0; i < c.frames.size(); ++i) {
            const ERecvResult eResult = pPipe->RecvFrame(buffer);
            results.push_back(eResult);
            if (c.frames[i].nMagic != kWinPipeMagic) {
                EXPECT_EQ(ERecvResult::BadMagic, eResult) << sWhere << ", frame " << i;
                EXPECT_EQ(0u, buffer.GetLength()) << sWhere;
                // Nothing is received after a wrong magic, even if valid frames follow it in the
                // stream, as the last frame of the third case does.
                break;
            }
            // Fatal, because after a failed receive neither the length nor the array describes
            // this frame.
            ASSERT_EQ(ERecvResult::Frame, eResult) << sWhere << ", frame " << i;
            const std::vector<uint8_t>& message = messages[i];
            ASSERT_EQ(message.size(), buffer.GetLength()) << sWhere << ", frame " << i;
            // The expected capacity comes from the sizing function, which has its own table of
            // tests. Its present-capacity argument does not change the result, so 0 will do.
            EXPECT_EQ(CWinPipeBuf::TargetCapacity(buffer.GetLength(), kRecvKeepSize, 0), buffer.GetCapacity())
                << sWhere << ", frame " << i;
            EXPECT_EQ(0, std::memcmp(buffer.GetData(), message.data(), message.size()))
                << sWhere << ", frame " << i << ", first bytes "
                << Hex(buffer.GetData(), message.size() < 16 ? message.size() : 16);
            EXPECT_EQ(0, buffer.GetData()[message.size()]) << sWhere << ", frame " << i << ": the byte after it";
        }
        EXPECT_TRUE(writer.WaitDone(10000)) << sWhere;
        if (pWatcher) {
            EXPECT_TRUE(pWatcher->WaitDone(15000)) << sWhere;
            EXPECT_TRUE(seen.bFound) << sWhere << ": no wrong-magic box";
        }
    }
    EXPECT_TRUE(bWritten.load()) << sWhere;
}

// Every cut of these streams is read by the frame reader's byte tables (FrameReaderTests.cpp);
// here a few go through the real pipes, the waits and the box.
std::vector<StageCase> StageCases()
{
    constexpr uint32_t M = kWinPipeMagic;
    // In the first case the first frame takes 8 + kStage - 11 = kStage - 3 bytes, so a first piece
    // of kStage bytes ends three bytes into the next header. In the last case the first frame
    // takes kStage - 8 bytes and the 8-byte header of the empty message fills the block to its
    // end.
    return {
        // A header split across two staged reads at the block's end.
        {"header split at the block's end", {{M, kStage - 8 - 3}, {M, 40}, {M, 12}}, kStage},
        // A rest of a block and more, read straight into the array.
        {"message split, rest of a block and more", {{M, 100}, {M, 200000}, {M, 16}}, 0},
        // A wrong magic after a split message: the frames before it still arrive.
        {"wrong magic after a split message", {{M, 100}, {M, kStage}, {0x02028119, 8}, {M, 8}}, 0},
        // A zero-length message whose header ends the block.
        {"zero length at the block's end", {{M, kStage - 16}, {M, 0}, {M, 24}}, kStage},
    };
}

}  // namespace

TEST(ChannelStaging, TheRealPipePathAtTheBlocksBoundaries)
{
    for (const StageCase& c : StageCases()) {
        RunStageCase(c, false);
    }
}

// Without its block the channel reads header and message apart, and still gets every frame.
TEST(ChannelStaging, WithoutItsStagingBlockTheRealPipePathStillDeliversEveryFrame)
{
    for (const StageCase& c : StageCases()) {
        RunStageCase(c, true);
    }
}

TEST(ChannelStaging, AnEndedUiIsReportedAsBroken)
{
    // The UI's pipe goes away at one of two moments: before the staged frame is fetched, or while
    // a later receive is already waiting. Both have to end the same way.
    for (bool bWhileWaiting : {false, true}) {
        CUiPipes ui("broken");
        ASSERT_TRUE(ui.CreateBoth());
        CWinPipe pipe;
        pipe.Connect(ui.sSuffix.c_str());
        ASSERT_TRUE(pipe.IsReadOpen());
        // Two frames in one write: the second is staged when the UI goes, and still delivered.
        std::vector<uint8_t> stream = MakeFrame(kWinPipeMagic, Pattern(12, 1));
        std::vector<uint8_t> second = MakeFrame(kWinPipeMagic, Pattern(9, 2));
        stream.insert(stream.end(), second.begin(), second.end());
        ASSERT_TRUE(ui.uiWrite.Write(stream.data(), static_cast<DWORD>(stream.size())));
        CWinPipeBuf buffer(kRecvKeepSize);
        ASSERT_EQ(ERecvResult::Frame, pipe.RecvFrame(buffer));
        ASSERT_EQ(12u, buffer.GetLength());
        ERecvResult eResult = ERecvResult::Frame;
        {
            CStdoutCapture capture;  // the failed read prints its diagnostic
            if (!bWhileWaiting) {
                ui.uiWrite.Destroy();
            }
            // In the first round the pipe is already destroyed here, so these 9 bytes can only
            // come from what the receive before took in along with its own frame.
            EXPECT_EQ(ERecvResult::Frame, pipe.RecvFrame(buffer)) << "while waiting " << bWhileWaiting;
            EXPECT_EQ(9u, buffer.GetLength());
            CTestThread receiver([&] { eResult = pipe.RecvFrame(buffer); });
            if (bWhileWaiting) {
                EXPECT_FALSE(receiver.WaitDone(300)) << "returned with the UI still there";
                ui.uiWrite.Destroy();
            }
            EXPECT_TRUE(receiver.WaitDone(5000)) << "while waiting " << bWhileWaiting;
            capture.Stop();
        }
        // Broken tells the end of the other side apart from Closed, which a receive returns when
        // the channel's own Close ended it.
        EXPECT_EQ(ERecvResult::Broken, eResult) << "while waiting " << bWhileWaiting;
        EXPECT_EQ(0u, buffer.GetLength());
    }
}

// ---------------------------------------------------------------------------------------------
// Close and the states without a connection

TEST_F(ChannelTest, CloseFromAnotherThreadEndsABlockedReceive)
{
    ConnectBoth();
    CWinPipeBuf buffer(kRecvKeepSize);
    // One ordinary message gives the buffer an array and a length of 30, so that the checks below
    // can show the length being reset and the array being kept.
    std::vector<uint8_t> first = MakeFrame(kWinPipeMagic, Pattern(30, 2));
    ASSERT_TRUE(m_ui.uiWrite.Write(first.data(), static_cast<DWORD>(first.size())));
    ASSERT_EQ(ERecvResult::Frame, m_pipe.RecvFrame(buffer));
    ASSERT_EQ(30u, buffer.GetLength());

    // -1 stands for a receive that has not returned, so the message of the check below tells that
    // from every real result.
    std::atomic<int> nResult{-1};
    std::string sPrinted;
    bool bBlocked = false;
    bool bEnded = false;
    {
        CStdoutCapture capture;
        CTestThread receiver([&] { nResult.store(static_cast<int>(m_pipe.RecvFrame(buffer))); });
        // Still running after 300 ms with nothing to read counts as blocked. This is recorded
        // before Close, since afterwards it could no longer be told from a receive that had
        // returned early.
        bBlocked = !receiver.WaitDone(300);
        m_pipe.Close();
        bEnded = receiver.WaitDone(5000);
        sPrinted = capture.Stop();
    }
    ASSERT_TRUE(bBlocked) << "RecvFrame returned with nothing sent, result " << nResult.load();
    EXPECT_TRUE(bEnded) << "Close did not end the blocked RecvFrame";
    EXPECT_EQ(static_cast<int>(ERecvResult::Closed), nResult.load());
    EXPECT_EQ(0u, buffer.GetLength()) << "the length after a failed receive";
    EXPECT_EQ(kRecvKeepSize, buffer.GetCapacity()) << "a failure frees nothing";
    EXPECT_NE(std::string::npos, sPrinted.find("CWinPipe::RecvRaw: failed: ")) << sPrinted;
    EXPECT_FALSE(m_pipe.IsReadOpen());
    EXPECT_FALSE(m_pipe.IsWriteOpen());
    EXPECT_TRUE(m_ui.uiWrite.WaitClientGone(5000));
    EXPECT_TRUE(m_ui.uiRead.WaitClientGone(5000));

    // Closed: both operations fail at once.
    bool bSent = true;
    ERecvResult eReceived = ERecvResult::Frame;
    // Run on a thread with a time limit, so that an operation that blocks on the closed channel is
    // reported as a failure.
    CTestThread after([&] {
        const uint8_t msg[8] = {};
        bSent = m_pipe.SendFrame(msg, sizeof(msg));
        eReceived = m_pipe.RecvFrame(buffer);
    });
    EXPECT_TRUE(after.WaitDone(2000));
    EXPECT_FALSE(bSent);
    EXPECT_EQ(ERecvResult::Closed, eReceived);
    // A repeated Close changes nothing.
    m_pipe.Close();
    EXPECT_FALSE(m_pipe.IsReadOpen());
}

TEST_F(ChannelTest, CloseFromAnotherThreadEndsABlockedSend)
{
    // The UI reads nothing and its side holds little, so a large message cannot be written.
    ConnectBoth(1024);
    // 4 MiB against an incoming buffer of 1024 bytes: the send cannot finish by buffering alone
    // and has to wait for a reader that does not exist.
    std::vector<uint8_t> message = Pattern(4 * 1048576, 5);
    // -1 while the send is running, then 1 for success or 0 for failure.
    std::atomic<int> nResult{-1};
    {
        CTestThread sender([&] { nResult.store(m_pipe.SendFrame(message.data(), static_cast<uint32_t>(message.size())) ? 1 : 0); });
        ASSERT_FALSE(sender.WaitDone(500)) << "the send completed although the UI reads nothing, result "
                                           << nResult.load();
        m_pipe.Close();
        EXPECT_TRUE(sender.WaitDone(5000)) << "Close did not end the blocked SendFrame";
    }
    EXPECT_EQ(0, nResult.load());
    bool bSent = true;
    // Just 8 bytes this time, so the failure comes from the closed state and not from the size of
    // the message.
    CTestThread after([&] { bSent = m_pipe.SendFrame(message.data(), 8); });
    EXPECT_TRUE(after.WaitDone(2000));
    EXPECT_FALSE(bSent);
}

TEST(ChannelUnconnected, SendAndReceiveFailAtOnce)
{
    CWinPipe pipe;
    EXPECT_FALSE(pipe.IsWriteOpen());
    EXPECT_FALSE(pipe.IsReadOpen());
    // Both results start at the opposite of what is expected, so a call that did not run cannot
    // pass for one that failed properly.
    bool bSent = true;
    ERecvResult eReceived = ERecvResult::Frame;
    CWinPipeBuf buffer(kRecvKeepSize);
    CTestThread caller([&] {
        const uint8_t msg[12] = {};
        bSent = pipe.SendFrame(msg, sizeof(msg));
        eReceived = pipe.RecvFrame(buffer);
    });
    EXPECT_TRUE(caller.WaitDone(2000));
    EXPECT_FALSE(bSent);
    EXPECT_EQ(ERecvResult::Closed, eReceived);
    // A receive without a connection fails before it reserves anything, so the buffer is still
    // without an array.
    EXPECT_EQ(nullptr, buffer.GetData());
}

TEST_F(ChannelTest, SendersOnSeveralThreadsNeverInterleaveFrames)
{
    ConnectBoth();
    constexpr int kThreads = 4;
    constexpr int kFrames = 100;
    std::atomic<int> nFailed{0};
    std::vector<uint8_t> received;
    {
        // The reader has to run alongside the senders. All the frames together are more than the
        // 65,536 bytes that ConnectBoth asks for by default.
        CTestThread reader([&] {
            size_t nTotal = 0;
            for (int t = 0; t < kThreads; ++t) {
                // Header, two 4-byte numbers and the filling: 116, 216, 316 and 416 bytes for the
                // four threads. That is 1,064 for one frame of each and 106,400 for all of them.
                nTotal += kFrames * (8 + 8 + 100 * (t + 1));
            }
            received.resize(nTotal);
            if (!m_ui.uiRead.ReadExact(received.data(), static_cast<DWORD>(nTotal), 20000)) {
                // Empty marks a read that failed or ran out of time; the test checks for it before
                // it takes the bytes apart.
                received.clear();
            }
        });
        std::vector<CTestThread*> senders;
        for (int t = 0; t < kThreads; ++t) {
            // The thread number is captured by value, because the loop variable changes while the
            // thread is running.
            senders.push_back(new CTestThread([&, t] {
                // Every message carries its sender in two ways: the first number is 11 plus the
                // thread number, and the filling repeats 0xA0 plus the thread number. A byte from
                // another thread's frame therefore shows wherever it lands. The second number
                // counts the sender's own frames.
                std::vector<uint8_t> msg(8 + 100 * (t + 1), static_cast<uint8_t>(0xA0 + t));
                uint32_t nChannel = 11 + t;
                std::memcpy(msg.data(), &nChannel, 4);
                for (int i = 0; i < kFrames; ++i) {
                    uint32_t nCmd = i;
                    std::memcpy(msg.data() + 4, &nCmd, 4);
                    if (!m_pipe.SendFrame(msg.data(), static_cast<uint32_t>(msg.size()))) {
                        ++nFailed;
                    }
                }
            }));
        }
        // Nothing else waits for the senders, so the checks below rely on these destructors to let
        // them finish first.
        for (CTestThread* p : senders) {
            delete p;
        }
    }
    EXPECT_EQ(0, nFailed.load());
    ASSERT_FALSE(received.empty()) << "the frames did not all arrive";
    // The next frame number expected from each thread. Frames of different threads may come in any
    // order, but those of one thread must keep the order in which they were sent.
    int nextCmd[kThreads] = {};
    size_t nOffset = 0;
    // Goes from header to header through the received bytes. The header checks are fatal, since
    // after one wrong length every later offset would point into the middle of a frame.
    while (nOffset < received.size()) {
        WinPipeHeader header;
        std::memcpy(&header, received.data() + nOffset, 8);
        ASSERT_EQ(kWinPipeMagic, header.magic) << "at offset " << nOffset;
        uint32_t nChannel = 0;
        uint32_t nCmd = 0;
        std::memcpy(&nChannel, received.data() + nOffset + 8, 4);
        std::memcpy(&nCmd, received.data() + nOffset + 12, 4);
        // Checked before the value becomes an index into nextCmd: 11 to 14 are allowed and give 0
        // to 3.
        ASSERT_TRUE(nChannel >= 11 && nChannel < 11 + kThreads) << "at offset " << nOffset;
        int t = static_cast<int>(nChannel - 11);
        ASSERT_EQ(8u + 100u * (t + 1), header.length) << "at offset " << nOffset;
        EXPECT_EQ(static_cast<uint32_t>(nextCmd[t]), nCmd) << "thread " << t;
        // Continues from the number that was found, so that one lost frame is reported once and
        // not again for every frame after it.
        nextCmd[t] = static_cast<int>(nCmd) + 1;
        for (uint32_t i = 8; i < header.length; ++i) {
            ASSERT_EQ(0xA0 + t, received[nOffset + 8 + i]) << "at offset " << nOffset << " byte " << i;
        }
        nOffset += 8 + header.length;
    }
}

// ---------------------------------------------------------------------------------------------
// A wrong magic, and window messages during a receive

TEST_F(ChannelTest, AWrongMagicShowsTheBoxAndEndsTheReceive)
{
    ConnectBoth();
    // A valid length, so that nothing but the magic is wrong.
    std::vector<uint8_t> frame = MakeFrame(0x19810203, Pattern(12, 4));
    ASSERT_TRUE(m_ui.uiWrite.Write(frame.data(), static_cast<DWORD>(frame.size())));
    MessageBoxSeen seen;
    CWinPipeBuf buffer(kRecvKeepSize);
    // Starts as Frame, so that BadMagic can only come from the call.
    ERecvResult eReceived = ERecvResult::Frame;
    {
        // The box keeps RecvFrame from returning on this thread, so the watcher looks for it,
        // reads its texts and presses OK from outside.
        CTestThread watcher([&] { seen = FindAndDismissBox("Win pipe read error!", 10000); });
        eReceived = m_pipe.RecvFrame(buffer);
        EXPECT_TRUE(watcher.WaitDone(15000));
    }
    EXPECT_TRUE(seen.bFound) << "no box with the caption \"Win pipe read error!\"";
    EXPECT_TRUE(seen.bOwnerless);
    EXPECT_EQ("Data verify failed!!!", seen.sText);
    EXPECT_EQ(1, seen.nButtons) << "MB_OK has one button";
    EXPECT_EQ("OK", seen.sButton);
    EXPECT_EQ(ERecvResult::BadMagic, eReceived) << "the stream cannot be trusted after a wrong magic";
    EXPECT_EQ(0u, buffer.GetLength());
}

namespace {

// Globals, because the window procedure has a fixed signature and no access to the fixture. The
// count is atomic and the thread id too, as is fit for values that pass between threads.
std::atomic<int> g_nUserMessages{0};
std::atomic<DWORD> g_dwUserMessageThread{0};
HANDLE g_hUserMessageSeen = nullptr;

LRESULT CALLBACK RecordingWndProc(HWND hWnd, UINT nMsg, WPARAM wParam, LPARAM lParam)
{
    // The wParam is compared as well, so that only the message posted by the test is counted and
    // some other WM_USER is not.
    if (nMsg == WM_USER && wParam == 0x5151) {
        ++g_nUserMessages;
        // Stored before the event is set, so that a thread woken by the event finds the id already
        // there.
        g_dwUserMessageThread.store(::GetCurrentThreadId());
        ::SetEvent(g_hUserMessageSeen);
        return 0;
    }
    return ::DefWindowProcA(hWnd, nMsg, wParam, lParam);
}

}  // namespace

TEST_F(ChannelTest, AWindowMessagePostedDuringAReceiveIsDispatchedBeforeTheFrame)
{
    ConnectBoth();
    // A manual-reset event: once the message has been seen, the event stays set, whether the other
    // thread is already waiting or comes later.
    const CScopedKernelHandle hUserMessageSeen(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    g_hUserMessageSeen = hUserMessageSeen.Get();
    WNDCLASSA wc = {};
    wc.lpfnWndProc = &RecordingWndProc;
    wc.hInstance = ::GetModuleHandleA(nullptr);
    wc.lpszClassName = "ChannelTestRecordingWindow";
    ASSERT_NE(0, ::RegisterClassA(&wc));
    // A message-only window, never visible. It belongs to the thread that creates it, so its
    // posted messages are dispatched only when this very thread handles messages, and during the
    // test that thread is inside RecvFrame.
    HWND hWnd = ::CreateWindowExA(0, wc.lpszClassName, "recording", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  wc.hInstance, nullptr);
    ASSERT_NE(nullptr, hWnd);

    std::vector<uint8_t> message = Pattern(12, 6);
    std::vector<uint8_t> frame = MakeFrame(kWinPipeMagic, message);
    std::atomic<bool> bSeenBeforeFrame{false};
    std::atomic<bool> bWritten{false};
    CWinPipeBuf buffer(kRecvKeepSize);
    ERecvResult eReceived = ERecvResult::Closed;
    {
        CTestThread ui([&] {
            ::Sleep(200);  // let the receive start waiting
            ::PostMessageA(hWnd, WM_USER, 0x5151, 0);
            // The frame goes only once the window procedure ran, so it ran inside RecvFrame.
            bSeenBeforeFrame.store(::WaitForSingleObject(g_hUserMessageSeen, 5000) == WAIT_OBJECT_0);
            // Sent even if the wait before ran out. The receive then still ends, and the test
            // fails on its checks instead of hanging.
            bWritten.store(m_ui.uiWrite.Write(frame.data(), static_cast<DWORD>(frame.size())));
        });
        eReceived = m_pipe.RecvFrame(buffer);
        EXPECT_TRUE(ui.WaitDone(10000));
    }
    EXPECT_TRUE(bSeenBeforeFrame.load()) << "the posted message was not dispatched while RecvFrame waited";
    EXPECT_EQ(1, g_nUserMessages.load());
    // This thread both owns the window and calls RecvFrame, so the id shows that the receive
    // itself dispatched the message.
    EXPECT_EQ(::GetCurrentThreadId(), g_dwUserMessageThread.load()) << "dispatched on another thread";
    EXPECT_TRUE(bWritten.load());
    ASSERT_EQ(ERecvResult::Frame, eReceived);
    ASSERT_EQ(message.size(), buffer.GetLength());
    EXPECT_EQ(0, std::memcmp(buffer.GetData(), message.data(), message.size()));
    ::DestroyWindow(hWnd);
    ::UnregisterClassA(wc.lpszClassName, wc.hInstance);
    // The handle is closed when the test's scope ends, so the global must not keep its value.
    g_hUserMessageSeen = nullptr;
}
