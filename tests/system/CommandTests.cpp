// The UI's commands on the manager's channel, seen from outside: the real library in the
// simulated VM host under Wine, with the test as the UI. What a command does shows in the bytes of
// g_qvGlobal and the host buffer (read through the host's controls), in the calls that reach the
// simulated qvutils.dll and render library, and in the library's log lines.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ManagerChannel.h"
#include "TestRuns.h"
#include "channel/WinPipeBuf.h"

namespace {

constexpr uint32_t kDeclaredGlobalSize = 360;  // g_qvGlobal up to nVmThreadPriority
constexpr size_t kRecvArraySize = kRecvKeepSize;  // the receive buffer's array for messages up to this size
constexpr const char* kNameCutLog = "CPipeMgr::threadRecvProc active app name cut to 255 characters\\n";

std::string NoRendererLog(uint32_t nCmd)
{
    return Log0("CPipeMgr::threadRecvProc cmd " + std::to_string(nCmd) + " ignored: no renderer\\n");
}

std::string TooShortLog(uint32_t nCmd, size_t nLength)
{
    return Log0("CPipeMgr::threadRecvProc cmd " + std::to_string(nCmd) + " too short: " + std::to_string(nLength) +
                " bytes\\n");
}

using RecordBytes = std::vector<std::pair<uint32_t, std::string>>;  // offset, hex

// Every record test starts from these bytes, so that a store to the wrong place, or a store of
// more bytes than the field holds, shows.
const RecordBytes kBasePresets = {
    {0, "ffffffff"},                        // nActiveAppSelection
    {11, "cc00cc"},                         // bActiveAppFlag (12) = 0 between two foreign bytes
    {60, Repeat("5a", 256)},                // szActiveAppName: no terminator anywhere
    {316, "1111111122222222"},              // nActiveAppWord1, nActiveAppWord2
    {324, "cccccccccccccccc"},              // bFlag324 (324) .. bFlag328 (328) .. 331
};

std::string ApplyBytes(std::string strHex, const RecordBytes& bytes)
{
    for (const auto& [nOffset, strBytes] : bytes) {
        strHex.replace(2 * nOffset, strBytes.size(), strBytes);
    }
    return strHex;
}

class ManagerCommands : public ManagerChannelTest {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartConnected()); }

    void Preset(const RecordBytes& bytes)
    {
        for (const auto& [nOffset, strHex] : bytes) {
            SetGlobal(nOffset, strHex);
        }
    }
};

// ---------------------------------------------------------------------------------------------
// Commands that write g_qvGlobal or hand texts to the shared utilities library

struct RecordCase {
    const char* szName;
    std::vector<std::string> controls;  // qv controls before the command, each answered "qv ok"
    RecordBytes presets;                // over kBasePresets
    uint32_t nCmd;
    std::vector<uint8_t> args;
    RecordBytes writes;                 // the bytes that change; every other byte stays
    std::vector<std::string> lines;     // the host's output for the command, in order
};

void PrintTo(const RecordCase& c, std::ostream* pOut)
{
    *pOut << c.szName;
}

class RecordCommandTest : public ManagerCommands, public ::testing::WithParamInterface<RecordCase> {};

HM_TEST_RUNS(RecordCommandTest, "*", "heapcheck");
TEST_P(RecordCommandTest, ChangesExactlyItsBytesAndCallsExactlyItsFunctions)
{
    const RecordCase& c = GetParam();
    Preset(kBasePresets);
    Preset(c.presets);
    for (const std::string& strLine : c.controls) {
        EXPECT_EQ("qv ok", Control(strLine, "qv ok"));
    }
    const std::string strBefore = Global(0, kDeclaredGlobalSize);
    ASSERT_EQ(2 * kDeclaredGlobalSize, strBefore.size());

    const size_t nMark = Mark();
    ASSERT_TRUE(Command(c.nCmd, c.args)) << Peer().LastError();
    ASSERT_TRUE(Sync());
    EXPECT_EQ(c.lines, LinesSince(nMark)) << Transcript();
    EXPECT_EQ(ApplyBytes(strBefore, c.writes), Global(0, kDeclaredGlobalSize));
    EXPECT_TRUE(ErrorLines().empty()) << Transcript();
}

const std::string kZeroWords = "0000000000000000";

INSTANTIATE_TEST_SUITE_P(
    ManagerCommands, RecordCommandTest,
    ::testing::Values(
        RecordCase{"SelectActiveAppZeroLeavesNameAndWords", {}, {}, kCmdSelectActiveApp, WordBytes({0}),
                   {{0, "00000000"}}, {}},
        RecordCase{"SelectActiveAppNonzeroCopiesTheAppInfoText",
                   {"qv appinfo com.example.selected"}, {}, kCmdSelectActiveApp, WordBytes({5}),
                   {{0, "05000000"}, {60, HexText("com.example.selected") + "00"}, {316, kZeroWords}},
                   {"qv getActiveAppInfo out=null"}},
        RecordCase{"SelectActiveAppNonzeroWithEmptyAppInfo", {"qv appinfo"}, {}, kCmdSelectActiveApp,
                   WordBytes({0xFFFFFFFF}), {{0, "ffffffff"}, {60, "00"}, {316, kZeroWords}},
                   {"qv getActiveAppInfo out=null"}},
        RecordCase{"SetActiveAppNameCopiesTextAndTerminator", {}, {}, kCmdSetActiveAppName,
                   CMsgBuilder().Text("com.example.name").Take(),
                   {{60, HexText("com.example.name") + "00"}, {316, kZeroWords}}, {}},
        RecordCase{"SetActiveAppNameEmpty", {}, {}, kCmdSetActiveAppName, CMsgBuilder().Text("").Take(),
                   {{60, "00"}, {316, kZeroWords}}, {}},
        RecordCase{"FlagActiveAppWithAName", {}, {}, kCmdFlagActiveApp, {}, {{12, "01"}}, {}},
        RecordCase{"FlagActiveAppWithAnEmptyNameChangesNothing", {}, {{60, "00"}}, kCmdFlagActiveApp, {}, {}, {}},
        RecordCase{"FlagActiveAppIsNeverCleared", {}, {{11, "cc01cc"}, {60, "00"}}, kCmdFlagActiveApp, {}, {}, {}},
        RecordCase{"SetFlag324KeepsTheLowByte0x1FF", {}, {}, kCmdSetFlag324, WordBytes({0x1FF}), {{324, "ff"}}, {}},
        RecordCase{"SetFlag324KeepsTheLowByte0x100", {}, {}, kCmdSetFlag324, WordBytes({0x100}), {{324, "00"}}, {}},
        RecordCase{"SetFlag324IsNotReducedToOne", {}, {}, kCmdSetFlag324, WordBytes({2}), {{324, "02"}}, {}},
        RecordCase{"SetFlag328KeepsTheLowByte", {}, {}, kCmdSetFlag328, WordBytes({0x1AB}), {{328, "ab"}}, {}},
        RecordCase{"SetFlag328IgnoresWordsBeyondItsArgument", {}, {}, kCmdSetFlag328, WordBytes({7, 0xDEADBEEF}),
                   {{328, "07"}}, {}},
        RecordCase{"SetActiveAppInfoHandsOverTheText", {}, {}, kCmdSetActiveAppInfo,
                   CMsgBuilder().Text("com.example.info").Take(), {}, {"qv setActiveAppInfo com.example.info"}},
        RecordCase{"SetExtrDataHandsOverTheText", {}, {}, kCmdSetExtrData, CMsgBuilder().Text("extra data 1").Take(),
                   {}, {"qv setExtrData extra data 1"}}),
    [](const ::testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.szName); });

// ---------------------------------------------------------------------------------------------
// Codes that the dispatch does not handle

HM_TEST_RUNS(ManagerCommands, "*", "heapcheck");
TEST_F(ManagerCommands, UnknownCodesGiveOneLogLineEachAndNothingElse)
{
    const std::string strBefore = Global(0, kDeclaredGlobalSize);
    for (uint32_t nCmd : {0u, 4u, 5u, 9u, 13u, 16u, 17u, 19u, 0xFFFFFFFFu}) {
        SCOPED_TRACE("cmd " + std::to_string(nCmd));
        const size_t nMark = Mark();
        ASSERT_TRUE(Command(nCmd, WordBytes({1, 2, 3, 4, 5, 6}))) << Peer().LastError();
        ASSERT_TRUE(Sync());
        const std::string strShown = nCmd == 0xFFFFFFFFu ? "-1" : std::to_string(nCmd);
        EXPECT_EQ(std::vector<std::string>{Log0("CPipeMgr::threadRecvProc unknown cmd " + strShown)},
                  LinesSince(nMark))
            << Transcript();
    }
    EXPECT_EQ(strBefore, Global(0, kDeclaredGlobalSize));
    EXPECT_TRUE(Peer().ExpectNoFrame(300)) << "the UI got a frame";
    EXPECT_TRUE(ErrorLines().empty()) << Transcript();
}

// ---------------------------------------------------------------------------------------------
// The renderer's commands

TEST_F(ManagerCommands, RendererCommandsPassTheirWordsToTheRenderer)
{
    ASSERT_TRUE(Push(CInitPush().Set(8, 0xABC)));
    struct {
        uint32_t nCmd;
        std::vector<uint8_t> args;
        std::string strCall;
    } const cases[] = {
        // hRenderWindow, w8, w12, w16, w20, w16 again, w20 again, 1.0, w24 as a float, 0
        {kCmdRenderWindow, WordBytes({1, 2, 3, 4, 90}), "render setRenderWindow 2748 1 2 3 4 3 4 1 90 0 renderer=1"},
        {kCmdRenderWindow, WordBytes({10, 20, 30, 40, static_cast<uint32_t>(-90)}),
         "render setRenderWindow 2748 10 20 30 40 30 40 1 -90 0 renderer=1"},
        {kCmdRenderWindow, WordBytes({0xFFFFFFFF, 0x80000000, 5, 6, 0}),
         "render setRenderWindow 2748 4294967295 2147483648 5 6 5 6 1 0 0 renderer=1"},
        {kCmdRenderWindow, WordBytes({1, 2, 3, 4, static_cast<uint32_t>(-1), 0xEEEEEEEE}),
         "render setRenderWindow 2748 1 2 3 4 3 4 1 -1 0 renderer=1"},
        {kCmdRenderSixWords, WordBytes({1, 2, 3, 4, 5, 0xFFFFFFFF}),
         "render applySixWords 1 2 3 4 5 4294967295 renderer=1"},
        {kCmdRenderTwoWords, WordBytes({7, 0x80000001}), "render applyTwoWords 7 2147483649 renderer=1"},
        {kCmdRenderTwoWords, WordBytes({8, 9, 10}), "render applyTwoWords 8 9 renderer=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strCall);
        const size_t nMark = Mark();
        ASSERT_TRUE(Command(c.nCmd, c.args)) << Peer().LastError();
        ASSERT_TRUE(Sync());
        EXPECT_EQ(std::vector<std::string>{c.strCall}, LinesSince(nMark)) << Transcript();
    }
    EXPECT_TRUE(ErrorLines().empty()) << Transcript();
}

TEST_F(ManagerCommands, RendererCommandsBeforeAnyRendererAreIgnoredWithALogLine)
{
    for (uint32_t nCmd : {kCmdRenderWindow, kCmdRenderSixWords, kCmdRenderTwoWords}) {
        SCOPED_TRACE("cmd " + std::to_string(nCmd));
        const size_t nMark = Mark();
        ASSERT_TRUE(Command(nCmd, WordBytes({1, 2, 3, 4, 5, 6}))) << Peer().LastError();
        ASSERT_TRUE(Sync());
        EXPECT_EQ(std::vector<std::string>{NoRendererLog(nCmd)}, LinesSince(nMark)) << Transcript();
    }
    EXPECT_TRUE(ErrorLines().empty()) << Transcript();
}

// ---------------------------------------------------------------------------------------------
// Guest channel 11, command 3: the UI asks the Android guest to shut down

std::string GuestSend(const std::string& strKey, const std::vector<uint8_t>& message)
{
    return "pipe " + strKey + " send " + std::to_string(message.size()) + " " + HexOf(message);
}

TEST_F(ManagerCommands, ShutdownRequestWithoutARendererIsOnlyRouted)
{
    EXPECT_EQ("pipe g connected result=1", Control("pipe open g 11", "pipe g connected "));
    const std::vector<uint8_t> request = MakeMessage(11, 3, WordBytes({0}));
    const size_t nMark = Mark();
    ASSERT_TRUE(Peer().Link().SendMsg(request)) << Peer().LastError();
    ASSERT_TRUE(Sync());
    EXPECT_EQ(std::vector<std::string>{GuestSend("g", request)}, LinesSince(nMark)) << Transcript();
    EXPECT_TRUE(ErrorLines().empty()) << Transcript();
}

TEST_F(ManagerCommands, ShutdownRequestCallsTheRendererFirstThenIsRouted)
{
    ASSERT_TRUE(Push());
    const std::vector<uint8_t> request = MakeMessage(11, 3, WordBytes({0x55}));

    // No pipe 11 yet: the renderer is told, and the message is dropped.
    size_t nMark = Mark();
    ASSERT_TRUE(Peer().Link().SendMsg(request)) << Peer().LastError();
    ASSERT_TRUE(Sync());
    EXPECT_EQ(std::vector<std::string>{"render onShutdownRequest 0 renderer=1"}, LinesSince(nMark)) << Transcript();

    EXPECT_EQ("pipe g connected result=1", Control("pipe open g 11", "pipe g connected "));
    EXPECT_EQ("pipe h connected result=1", Control("pipe open h 12", "pipe h connected "));
    const struct {
        std::vector<uint8_t> message;
        std::vector<std::string> lines;
    } cases[] = {
        {request, {"render onShutdownRequest 0 renderer=1", GuestSend("g", request)}},
        {MakeMessage(11, 3), {"render onShutdownRequest 0 renderer=1", GuestSend("g", MakeMessage(11, 3))}},
        // Another command on 11, or command 3 on another guest channel, never reaches the renderer.
        {MakeMessage(11, 4, WordBytes({0})), {GuestSend("g", MakeMessage(11, 4, WordBytes({0})))}},
        {MakeMessage(12, 3, WordBytes({0})), {GuestSend("h", MakeMessage(12, 3, WordBytes({0})))}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(HexOf(c.message));
        nMark = Mark();
        ASSERT_TRUE(Peer().Link().SendMsg(c.message)) << Peer().LastError();
        ASSERT_TRUE(Sync());
        EXPECT_EQ(c.lines, LinesSince(nMark)) << Transcript();
    }
    EXPECT_TRUE(ErrorLines().empty()) << Transcript();
}

// ---------------------------------------------------------------------------------------------
// The host buffer

struct HostBufferCase {
    const char* szName;
    std::vector<std::string> setup;  // hostbuf lines before the load
    size_t nArgBytes;                // message bytes after the command word
    std::string strExpected;         // "hostbuf read" after the command
};

void PrintTo(const HostBufferCase& c, std::ostream* pOut)
{
    *pOut << c.szName;
}

std::string PatternHex(size_t nCount)
{
    return HexOf(Pattern(nCount));
}

class HostBufferWriteTest : public ManagerChannelTest, public ::testing::WithParamInterface<HostBufferCase> {};

// The copy never reaches beyond the buffer (its guard bytes stay), tells nobody, and the next
// frame is handled as usual.
HM_TEST_RUNS(HostBufferWriteTest, "*", "heapcheck");
TEST_P(HostBufferWriteTest, CopiesAtMostTheBufferSizeAndTellsNobody)
{
    const HostBufferCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartConnected(c.setup));
    const size_t nMark = Mark();
    ASSERT_TRUE(Command(kCmdHostBufferWrite, Pattern(c.nArgBytes))) << Peer().LastError();
    ASSERT_TRUE(Sync());
    EXPECT_TRUE(LinesSince(nMark).empty()) << Transcript();
    EXPECT_EQ("vmhost hostbuf " + c.strExpected, Control("hostbuf read", "vmhost hostbuf "));
    EXPECT_EQ("vmhost hostbuf guards intact=1", Control("hostbuf guards", "vmhost hostbuf guards "));
    EXPECT_TRUE(Peer().ExpectNoFrame(200)) << "the UI got a frame";
    EXPECT_TRUE(ErrorLines().empty()) << Transcript();
}

INSTANTIATE_TEST_SUITE_P(
    ManagerCommands, HostBufferWriteTest,
    ::testing::Values(
        HostBufferCase{"TenBytesCopiedExactly", {"hostbuf fill 0xee"}, 10, PatternHex(10) + Repeat("ee", 54)},
        HostBufferCase{"EightByteMessageCopiesNothing", {"hostbuf fill 0xee"}, 0, Repeat("ee", 64)},
        HostBufferCase{"AsManyBytesAsTheBuffer", {"hostbuf fill 0xee"}, 64, PatternHex(64)},
        HostBufferCase{"MoreBytesThanTheBufferCopyTheBufferSize", {"hostbuf fill 0xee"}, 100, PatternHex(64)},
        HostBufferCase{"OneByteBuffer", {"hostbuf size 1", "hostbuf fill 0xee"}, 5, PatternHex(1)},
        HostBufferCase{"NullBufferCopiesNothing", {"hostbuf null", "hostbuf fill 0xee"}, 10, Repeat("ee", 64)},
        HostBufferCase{"ZeroSizeCopiesNothing", {"hostbuf size 0"}, 10, "-"},
        HostBufferCase{"NegativeSizeCopiesNothing", {"hostbuf size -5"}, 10, "-"}),
    [](const ::testing::TestParamInfo<HostBufferCase>& info) { return std::string(info.param.szName); });

// ---------------------------------------------------------------------------------------------
// Malformed input from the UI

class MalformedCommands : public ManagerCommands {};

HM_TEST_RUNS(MalformedCommands, "*", "heapcheck");
TEST_F(MalformedCommands, MessagesUnderEightBytesAreDroppedWithALogLine)
{
    const std::vector<uint8_t> full = MakeMessage(kChannelHostManager, kCmdSetFlag324, WordBytes({0x77}));
    for (size_t nLength : {0u, 4u, 7u}) {
        SCOPED_TRACE("length " + std::to_string(nLength));
        const size_t nMark = Mark();
        ASSERT_TRUE(Peer().Link().SendMsg(std::vector<uint8_t>(full.begin(), full.begin() + nLength)))
            << Peer().LastError();
        // The next valid frame takes effect.
        ASSERT_TRUE(Command(kCmdSetFlag324, WordBytes({static_cast<uint32_t>(nLength + 1)}))) << Peer().LastError();
        ASSERT_TRUE(Sync());
        EXPECT_EQ(std::vector<std::string>{Log0("CPipeMgr::threadRecvProc message of " + std::to_string(nLength) +
                                                " bytes dropped\\n")},
                  LinesSince(nMark))
            << Transcript();
        EXPECT_EQ(HexOf(std::vector<uint8_t>{static_cast<uint8_t>(nLength + 1)}), Global(324, 1));
    }
    EXPECT_TRUE(ErrorLines().empty()) << Transcript();
}

TEST_F(MalformedCommands, CommandsTooShortForTheirArgumentsAreNotExecuted)
{
    ASSERT_TRUE(Push());
    Preset(kBasePresets);
    const std::string strBefore = Global(0, kDeclaredGlobalSize);
    const struct {
        uint32_t nCmd;
        size_t nArgBytes;  // the message is 8 bytes longer
    } cases[] = {
        {kCmdRenderWindow, 16}, {kCmdRenderWindow, 0}, {kCmdRenderSixWords, 20}, {kCmdRenderTwoWords, 4},
        {kCmdSelectActiveApp, 3}, {kCmdSetFlag324, 0}, {kCmdSetFlag328, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("cmd " + std::to_string(c.nCmd) + " with " + std::to_string(c.nArgBytes) + " argument bytes");
        const size_t nMark = Mark();
        ASSERT_TRUE(Command(c.nCmd, std::vector<uint8_t>(c.nArgBytes, 0x01))) << Peer().LastError();
        ASSERT_TRUE(Sync());
        EXPECT_EQ(std::vector<std::string>{TooShortLog(c.nCmd, 8 + c.nArgBytes)}, LinesSince(nMark))
            << Transcript();
    }
    EXPECT_EQ(strBefore, Global(0, kDeclaredGlobalSize));

    // The next valid frame of each kind takes effect.
    const size_t nMark = Mark();
    ASSERT_TRUE(Command(kCmdRenderTwoWords, WordBytes({1, 2})));
    ASSERT_TRUE(Command(kCmdSetFlag328, WordBytes({0x42})));
    ASSERT_TRUE(Sync());
    EXPECT_EQ(std::vector<std::string>{"render applyTwoWords 1 2 renderer=1"}, LinesSince(nMark)) << Transcript();
    EXPECT_EQ("42", Global(328, 1));
    EXPECT_TRUE(ErrorLines().empty()) << Transcript();
}

// A text that has no terminator inside the message ends at the message's end, even where an
// earlier, longer message left other bytes behind it in the receive buffer.
TEST_F(MalformedCommands, ATextWithoutTerminatorEndsAtTheMessageEnd)
{
    Preset(kBasePresets);
    const std::vector<uint8_t> longText = CMsgBuilder().Text(std::string(300, 'L')).Take();
    const auto Unterminated = [](const std::string& strText) {
        return CMsgBuilder().Text(strText, strText.size()).Take();
    };
    const struct {
        uint32_t nCmd;
        std::vector<uint8_t> args;
        std::vector<std::string> lines;
    } cases[] = {
        {kCmdSetExtrData, Unterminated("abc"), {"qv setExtrData abc"}},
        {kCmdSetActiveAppInfo, Unterminated("info"), {"qv setActiveAppInfo info"}},
        {kCmdSetActiveAppInfo, {}, {"qv setActiveAppInfo "}},
        {kCmdSetExtrData, {}, {"qv setExtrData "}},
        // A message as long as the receive buffer's array: its text ends at the array's end.
        {kCmdSetExtrData, Unterminated(std::string(kRecvArraySize - 8, 'X')),
         {"qv setExtrData " + std::string(kRecvArraySize - 8, 'X')}},
        {kCmdSetActiveAppName, Unterminated(std::string(kRecvArraySize - 8, 'Y')), {Log0(kNameCutLog)}},
        {kCmdSetActiveAppName, Unterminated("xyz"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("cmd " + std::to_string(c.nCmd) + " args " + Hex(c.args));
        ASSERT_TRUE(Command(kCmdSetActiveAppInfo, longText)) << Peer().LastError();
        ASSERT_TRUE(Sync());
        const size_t nMark = Mark();
        ASSERT_TRUE(Command(c.nCmd, c.args)) << Peer().LastError();
        ASSERT_TRUE(Sync());
        EXPECT_EQ(c.lines, LinesSince(nMark)) << Transcript();
    }
    // The name of the long message cut to 255 characters, then "xyz" and its terminator over it.
    EXPECT_EQ(HexText("xyz") + "00" + Repeat("59", 251) + "00" + kZeroWords, Global(60, 264));
    EXPECT_TRUE(ErrorLines().empty()) << Transcript();
}

// szActiveAppName holds 255 characters and its terminator; a longer name is cut to that, from
// either source, and nothing behind the field changes.
TEST_F(MalformedCommands, ANameOverTwoHundredFiftyFiveCharactersIsCutToFit)
{
    const struct {
        const char* szWhat;
        size_t nLength;
        bool bTerminated;
        bool bFromAppInfo;  // eCmdSelectActiveApp with the app info text, else eCmdSetActiveAppName
    } cases[] = {
        {"254", 254, true, false},
        {"255", 255, true, false},
        {"256", 256, true, false},
        {"300", 300, true, false},
        {"300 unterminated", 300, false, false},
        {"255 from app info", 255, true, true},
        {"300 from app info", 300, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szWhat);
        Preset(kBasePresets);
        const std::string strName(c.nLength, c.bFromAppInfo ? 'I' : 'N');
        const size_t nMark = Mark();
        if (c.bFromAppInfo) {
            EXPECT_EQ("qv ok", Control("qv appinfo " + strName, "qv ok"));
            ASSERT_TRUE(Command(kCmdSelectActiveApp, WordBytes({1}))) << Peer().LastError();
        } else {
            ASSERT_TRUE(Command(kCmdSetActiveAppName, CMsgBuilder().Text(strName, c.nLength + (c.bTerminated ? 1 : 0)).Take()))
                << Peer().LastError();
        }
        ASSERT_TRUE(Sync());
        std::vector<std::string> expectedLines;
        if (c.bFromAppInfo) {
            expectedLines.push_back("qv getActiveAppInfo out=null");
        }
        if (c.nLength > 255) {
            expectedLines.push_back(Log0(kNameCutLog));
        }
        EXPECT_EQ(expectedLines, LinesSince(nMark)) << Transcript();
        const size_t nKept = c.nLength < 255 ? c.nLength : 255;
        const std::string strField = HexText(strName.substr(0, nKept)) + "00" + Repeat("5a", 255 - nKept);
        // The whole field, the two words zeroed behind it, and the flags after them untouched.
        EXPECT_EQ(strField + kZeroWords + "cccccccc", Global(60, 256 + 8 + 4));
    }
    EXPECT_TRUE(ErrorLines().empty()) << Transcript();
}

}  // namespace
