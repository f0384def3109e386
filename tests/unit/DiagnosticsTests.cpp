// The diagnostics room: a log line reaches LogWrite as its logger's prefix and the whole text,
// under the library's tag and the flag of its kind; a printed diagnostic is its place and the
// whole text on one line. Texts longer than the stack room and texts that hold '%' come out
// exactly as they were formatted.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "channel/Diagnostics.h"
#include "TestPipes.h"

using namespace TestPipes;

namespace {

// A text longer than any one line the library writes, and than the room kept on the stack.
std::string LongText()
{
    std::string strText;
    for (int i = 0; strText.size() < 1500; ++i) {
        strText += "part " + std::to_string(i) + ", ";
    }
    return strText;
}

struct LogCase {
    const char* szName;
    std::function<void()> write;
    std::string strEvent;  // the event line that the simulated LogWrite makes of it
};

}  // namespace

TEST(Diagnostics, ALogLineIsThePrefixAndTheWholeTextUnderTheTag)
{
    const std::string strLong = LongText();
    const LogCase cases[] = {
        {"info, no prefix", [] { Diagnostics::kLog.Info("WinPipe Recv failed! connect closed.\n"); },
         "log 0 host_manager WinPipe Recv failed! connect closed.\\n\n"},
        {"alert with its arguments", [] { Diagnostics::kLog.Alert("force process exit!!! pid=%d\n", 42); },
         "log 1 host_manager force process exit!!! pid=42\\n\n"},
        {"the receive thread's prefix", [] { Diagnostics::kRecvLog.Info("unknown cmd %d", 7); },
         "log 0 host_manager CPipeMgr::threadRecvProc unknown cmd 7\n"},
        {"eCmdInitPush's prefix", [] { Diagnostics::kInitPushLog.Alert("%d GPU descriptions dropped, %s\n", 3, "why"); },
         "log 1 host_manager eCmdInitPush: 3 GPU descriptions dropped, why\\n\n"},
        {"a '%' in an argument stays text", [] { Diagnostics::kLog.Info("%s is read-only\n", "C:\\100%d%s"); },
         "log 0 host_manager C:\\\\100%d%s is read-only\\n\n"},
        {"longer than the stack room", [&strLong] { Diagnostics::kRecvLog.Info("%s|", strLong.c_str()); },
         "log 0 host_manager CPipeMgr::threadRecvProc " + strLong + "|\n"},
        {"the connect failure", [] { Diagnostics::LogUiConnectFailed(); }, kConnectFailedEvent},
    };
    for (const LogCase& c : cases) {
        CLogCapture log;
        ASSERT_TRUE(log.Active());
        c.write();
        EXPECT_EQ(c.strEvent, log.Text()) << c.szName;
    }
}

TEST(Diagnostics, APrintedDiagnosticIsItsPlaceAndTheWholeTextOnOneLine)
{
    const std::string strLong = LongText();
    const struct {
        const char* szName;
        std::function<void()> print;
        std::string strPrinted;
    } cases[] = {
        {"with its arguments", [] { Diagnostics::kConnectRawPrinter.Print("CreateFile failed: %d\n", 231); },
         "CWinPipe::ConnectRaw: CreateFile failed: 231\n"},
        {"a '%' in an argument stays text", [] { Diagnostics::kConnectPrinter.Print("invalid pipe name suffix: %s\n", "a%d/b"); },
         "CWinPipe::Connect: invalid pipe name suffix: a%d/b\n"},
        {"longer than the stack room", [&strLong] { Diagnostics::kFramePrinter.Print("%s\n", strLong.c_str()); },
         "CWinPipe::RecvFrame: " + strLong + "\n"},
    };
    for (const auto& c : cases) {
        CStdoutCapture out;
        c.print();
        EXPECT_EQ(c.strPrinted, out.Stop()) << c.szName;
    }
}
