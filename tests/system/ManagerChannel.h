// What the tests of the manager's own channel (10000) share: its command codes (from
// ManagerCommands.h) and the library's log lines, a host whose library is connected to
// the test as its UI, commands sent on that channel, a barrier that shows the receive thread has
// handled everything sent before it, the shared records read and written through the simulated
// qvutils.dll, and eCmdInitPush messages.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "HexText.h"
#include "HostTest.h"
#include "ManagerCommands.h"
#include "TestBytes.h"
#include "UiMessages.h"
#include "UiPeer.h"

// The library's log lines as events: "log <flag> host_manager <text>", a line feed shown as \n.
constexpr const char* kLog0 = "log 0 host_manager ";
constexpr const char* kLog1 = "log 1 host_manager ";
constexpr const char* kTimingLogPrefix = "log 0 host_manager m_pRenderLib->initRenderer finish! spend ";
// The lines of the UI-loss path, in the order the library writes them.
constexpr const char* kRecvFailed = "log 0 host_manager WinPipe Recv failed! connect closed.\\n";
constexpr const char* kUiDied = "log 1 host_manager UI process died!!!\\n";
constexpr const char* kNotReceived = "log 1 host_manager UI-Process Crash, Not received Android Shutdown Reponse!\\n";
constexpr const char* kGraceOver = "log 1 host_manager detect exit timeout!!!, force kill process\\n";
constexpr const char* kForceExitPrefix = "log 1 host_manager force process exit!!! pid=";

inline std::string Log0(const std::string& strText)
{
    return kLog0 + strText;
}

inline std::string Repeat(const std::string& strHex, size_t nTimes)
{
    std::string strOut;
    for (size_t i = 0; i < nTimes; ++i) {
        strOut += strHex;
    }
    return strOut;
}

// A text as hex bytes, without its terminator.
inline std::string HexText(const std::string& strText)
{
    return HexOf(strText.data(), strText.size());
}

// The sixteen words of an eCmdInitPush message. Every word the library does not read carries a
// value of its own, so that a word taken from the wrong offset shows.
struct CInitPush {
    std::array<uint32_t, 16> words{};

    CInitPush()
    {
        words = {10000, kCmdInitPush, 0x1234, 0xA0A0A00C, 0xA0A0A010, 640, 480, 0xA0A0A01C,
                 0xA0A0A020, 3, 0xA0A0A028, 5, 0, 2, 0x12345678, 1};
    }
    CInitPush& Set(uint32_t nOffset, uint32_t nValue)
    {
        words.at(nOffset / 4) = nValue;
        return *this;
    }
    // The message cut to, or zero-padded to, nLength bytes.
    std::vector<uint8_t> Message(size_t nLength = 64) const
    {
        CMsgBuilder builder;
        for (uint32_t nWord : words) {
            builder.Word(nWord);
        }
        std::vector<uint8_t> message = builder.Take();
        message.resize(nLength, 0);
        return message;
    }
};

class ManagerChannelTest : public HostTest {
protected:
    // Launches the host, runs the control lines that must come before the load, and connects the
    // library to the test as its UI.
    void StartConnected(const std::vector<std::string>& beforeLoad = {})
    {
        ASSERT_NO_FATAL_FAILURE(Start());
        for (const std::string& strLine : beforeLoad) {
            ASSERT_TRUE(Peer().Host(strLine)) << Peer().LastError();
        }
        ASSERT_NO_FATAL_FAILURE(LoadAndAccept());
    }

    ::testing::AssertionResult Command(uint32_t nCmd, const std::vector<uint8_t>& args = {})
    {
        return Peer().SendFrame(kChannelHostManager, nCmd, args);
    }

    // The receive thread handles frames one after the other: once it has passed a text to
    // qvSetExtrData for a frame sent now, every earlier frame has been handled.
    ::testing::AssertionResult Sync()
    {
        const std::string strToken = "sync-" + std::to_string(++m_nSyncs);
        if (!Command(kCmdSetExtrData, CMsgBuilder().Text(strToken).Take())) {
            return ::testing::AssertionFailure() << Peer().LastError();
        }
        if (!Peer().WaitLine("qv setExtrData " + strToken, kDefaultWaitMs, CUiPeer::EFrom::Start)) {
            return ::testing::AssertionFailure() << Peer().LastError();
        }
        return ::testing::AssertionSuccess();
    }

    // Where the lines that follow a step begin.
    size_t Mark() { return Peer().Lines().size(); }

    // Every output line since the mark, events and the library's stdout alike, except the
    // barriers' own lines and the answers of record reads and writes.
    std::vector<std::string> LinesSince(size_t nMark)
    {
        std::vector<std::string> texts;
        const std::vector<CHostLine> lines = Peer().Lines();
        for (size_t i = nMark; i < lines.size(); ++i) {
            const std::string& s = lines[i].strText;
            if (s.rfind("qv setExtrData sync-", 0) == 0 || s.rfind("vmhost echo barrier-", 0) == 0 ||
                s == "qv ok" || s.rfind("qv global ", 0) == 0 || s.rfind("qv config ", 0) == 0) {
                continue;
            }
            texts.push_back(s);
        }
        return texts;
    }

    // Bytes of g_qvGlobal (or of QvConfig) as lowercase hex; "?" with a test failure.
    std::string Global(uint32_t nOffset, uint32_t nLength) { return ReadRecord("global", nOffset, nLength); }
    std::string Config(uint32_t nOffset, uint32_t nLength) { return ReadRecord("config", nOffset, nLength); }
    void SetGlobal(uint32_t nOffset, const std::string& strHex) { WriteRecord("global", nOffset, strHex); }
    void SetConfig(uint32_t nOffset, const std::string& strHex) { WriteRecord("config", nOffset, strHex); }

    // The host's answer to a control line that emits one: its text, or "?" with a test failure.
    std::string Control(const std::string& strLine, const std::string& strAnswerPrefix)
    {
        if (!Peer().Host(strLine)) {
            ADD_FAILURE() << Peer().LastError();
            return "?";
        }
        const auto line = Peer().WaitLine(strAnswerPrefix, kDefaultWaitMs, CUiPeer::EFrom::Start);
        if (!line) {
            ADD_FAILURE() << Peer().LastError();
            return "?";
        }
        return line->strText;
    }

    // Sends eCmdInitPush and waits until the library has started the render library (its timing
    // line) and the GPU description has arrived, with the events of both.
    ::testing::AssertionResult Push(const std::vector<uint8_t>& message)
    {
        if (!Peer().Link().SendMsg(message)) {
            return ::testing::AssertionFailure() << Peer().LastError();
        }
        if (!Peer().WaitLine(kTimingLogPrefix, kDefaultWaitMs, CUiPeer::EFrom::Start)) {
            return ::testing::AssertionFailure() << Peer().LastError();
        }
        const auto frame = Peer().RecvFrame();
        if (!frame) {
            return ::testing::AssertionFailure() << "no GPU description: " << Peer().LastError();
        }
        if (frame->Channel() != kChannelHostManager || frame->Cmd() != kCmdGpuInfo) {
            return ::testing::AssertionFailure() << "expected the GPU description, got " << frame->Describe();
        }
        // The GPU-description thread fetched its last text before it sent the frame, but that
        // event may still be on its way; a later step's lines begin after it.
        if (!Peer().WaitLine("qv getRawVersion", kDefaultWaitMs, CUiPeer::EFrom::Start)) {
            return ::testing::AssertionFailure() << Peer().LastError();
        }
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult Push(const CInitPush& push = CInitPush()) { return Push(push.Message()); }

    std::vector<std::string> ErrorLines()
    {
        std::vector<std::string> texts;
        for (const CHostLine& line : Peer().LinesWithPrefix("error")) {
            texts.push_back(line.strText);
        }
        return texts;
    }

    // The host's output in full, for failure messages.
    std::string Transcript() { return Peer().Transcript(); }

private:
    std::string ReadRecord(const char* szRecord, uint32_t nOffset, uint32_t nLength)
    {
        const std::string strPrefix = std::string("qv ") + szRecord + " " + std::to_string(nOffset) + " ";
        const std::string strLine = Control(std::string("qv ") + szRecord + " read " + std::to_string(nOffset) +
                                                " " + std::to_string(nLength),
                                            strPrefix);
        return strLine == "?" ? strLine : strLine.substr(strPrefix.size());
    }
    void WriteRecord(const char* szRecord, uint32_t nOffset, const std::string& strHex)
    {
        const std::string strAnswer =
            Control(std::string("qv ") + szRecord + " write " + std::to_string(nOffset) + " " + strHex, "qv ok");
        EXPECT_EQ("qv ok", strAnswer);
    }

    unsigned m_nSyncs = 0;
};
