// eCmdInitPush seen from outside: what the library publishes in the shared configuration and
// g_qvGlobal, how and in which order it starts the simulated render library, how it replaces
// the objects on a further push, what it does when the render library fails, and that the
// receive thread serves the render library's windows while it waits for frames.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "ManagerChannel.h"
#include "TestRuns.h"

namespace {

constexpr const char* kSizeErrorLog = "log 0 host_manager CmdInitPush size error!!!!!!!";
constexpr const char* kNoLibraryLog = "log 1 host_manager initLibrary to init RenderLib failed";
constexpr const char* kNoConfigurationLog =
    "log 1 host_manager CmdInitPush qvGetConfig returned no configuration, push ignored\\n";

// The folder of this test program, where vmhost.exe lies too, as the host's event escapes it (a
// backslash shows as two).
std::string EscapedHostFolder()
{
    char szPath[MAX_PATH] = {};
    const DWORD nLength = GetModuleFileNameA(nullptr, szPath, sizeof(szPath));
    std::string strFolder(szPath, nLength);
    strFolder.erase(strFolder.rfind('\\'));
    std::string strEscaped;
    for (char c : strFolder) {
        strEscaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    }
    return strEscaped;
}

std::string PathFields(const std::string& strPrefix)
{
    const std::string strFolder = EscapedHostFolder();
    return strPrefix + "gles_cm=\"" + strFolder + "\\\\GLES_CM.dll\" " + strPrefix + "gles_v2=\"" + strFolder +
           "\\\\GLES_V2.dll\" " + strPrefix + "egl=\"" + strFolder + "\\\\EGL.dll\"";
}

std::string WordHex(uint32_t nWord)
{
    return HexOf(WordBytes({nWord}));
}

// The varying parts of the lines (thread ids, callback addresses, the time taken) replaced by
// placeholders; the test compares them on their own.
std::string Normalised(const std::string& strLine)
{
    static const std::regex kTid("tid=[0-9]+");
    static const std::regex kPfn("pfn=0x[0-9A-F]{8},0x[0-9A-F]{8},0x[0-9A-F]{8},0x[0-9A-F]{8}");
    static const std::regex kSpend("spend [0-9]+ ms");
    std::string s = std::regex_replace(strLine, kTid, "tid=T");
    s = std::regex_replace(s, kPfn, "pfn=P");
    return std::regex_replace(s, kSpend, "spend N ms");
}

// The lines since the mark up to and including the timing line, normalised.
std::vector<std::string> StartLines(const std::vector<std::string>& lines)
{
    std::vector<std::string> texts;
    for (const std::string& s : lines) {
        texts.push_back(Normalised(s));
        if (s.rfind(kTimingLogPrefix, 0) == 0) {
            break;
        }
    }
    return texts;
}

std::string FindLine(const std::vector<std::string>& lines, const std::string& strPrefix)
{
    for (const std::string& s : lines) {
        if (s.rfind(strPrefix, 0) == 0) {
            return s;
        }
    }
    return "(no line " + strPrefix + ")";
}

// The published callback addresses "0xAAAAAAAA,0xBBBBBBBB,..." as the record holds them.
std::string PfnRecordHex(const std::string& strPfn)
{
    std::string strHex;
    for (size_t i = 0; i + 10 <= strPfn.size(); i += 11) {
        strHex += WordHex(static_cast<uint32_t>(std::stoul(strPfn.substr(i + 2, 8), nullptr, 16)));
    }
    return strHex;
}

// The start of a render library with one library object and renderer, in order; the four
// published addresses and the thread ids are compared apart.
std::vector<std::string> StartedLines(unsigned nLib, unsigned nRenderer, uint32_t nArg1, uint32_t nArg2)
{
    return {
        "render initLibrary " + std::to_string(nLib) + " tid=T config_pfn=P " + PathFields("config_"),
        "render configure 1 lib=" + std::to_string(nLib),
        "render initRenderer " + std::to_string(nArg1) + " " + std::to_string(nArg2) + " 1 0 lib=" +
            std::to_string(nLib) + " tid=T",
        "render initRenderer done renderer=" + std::to_string(nRenderer),
    };
}

std::string SetConfigLine(uint32_t nIdx, uint32_t nIdxCombined)
{
    char szCombined[16];
    snprintf(szCombined, sizeof(szCombined), "0x%08X", static_cast<unsigned>(nIdxCombined));
    return "qv setConfig idx=" + std::to_string(nIdx) + " idxCombined=" + szCombined + " bUseClientArrays=0 " +
           PathFields("") + " pfn=P";
}

std::string RecvLine(uint32_t nIdx)
{
    return Log0("recv eCmdInitPush idx=" + std::to_string(static_cast<int32_t>(nIdx)) +
                ", bUseClientArrays=false\\n");
}

const std::string kTimingLine = std::string(kTimingLogPrefix) + "N ms.\\n";

class InitPush : public ManagerChannelTest {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartConnected()); }
};

// ---------------------------------------------------------------------------------------------
// One eCmdInitPush of 64, 72 or 48 bytes

struct InitPushCase {
    const char* szName;
    size_t nLength;
    CInitPush push;
    std::string strFlags;                 // g_qvGlobal 324..347 afterwards; all 0xee before
    std::optional<int> nDisableAstcShown;  // the value the bDisableAstc line shows, if it is written
    uint32_t nIdxCombined;
};

void PrintTo(const InitPushCase& c, std::ostream* pOut)
{
    *pOut << c.szName;
}

const std::string kFlagsUntouched = Repeat("ee", 24);
// bFlag324 = 1, bFlag340 = 0, bDisableAstc = 1, nWord344 = 0x12345678; the bytes between stay.
const std::string kFlagsDefault = "01" + Repeat("ee", 15) + "0001" + "eeee" + "78563412";

class InitPushLengthTest : public InitPush, public ::testing::WithParamInterface<InitPushCase> {};

HM_TEST_RUNS(InitPushLengthTest, "*", "heapcheck");
TEST_P(InitPushLengthTest, MergesTheMessageAndStartsTheRenderLibraryInOrder)
{
    const InitPushCase& c = GetParam();
    // A word that the message does not hold whole counts as 0.
    const auto Word = [&c](uint32_t nOffset) { return nOffset + 4 <= c.nLength ? c.push.words[nOffset / 4] : 0u; };
    const uint32_t nIdx = Word(36);
    SetGlobal(324, kFlagsUntouched);
    // bUseClientArrays set and its neighbours marked: the first is always cleared, the rest kept.
    SetConfig(8, "01a5a5a5");
    SetConfig(3100, "a5a5");

    const size_t nMark = Mark();
    ASSERT_TRUE(Push(c.push.Message(c.nLength)));
    const std::vector<std::string> lines = LinesSince(nMark);

    std::vector<std::string> expected;
    if (c.nLength != 64) {
        expected.push_back(kSizeErrorLog);
    }
    if (c.nDisableAstcShown) {
        expected.push_back(Log0("g_qvGlobal.bDisableAstc = " + std::to_string(*c.nDisableAstcShown)));
    }
    expected.push_back(RecvLine(nIdx));
    expected.push_back(SetConfigLine(nIdx, c.nIdxCombined));
    for (const std::string& s : StartedLines(1, 1, Word(20), Word(24))) {
        expected.push_back(s);
    }
    expected.push_back(kTimingLine);
    EXPECT_EQ(expected, StartLines(lines)) << Transcript();

    // The configuration was published before the library was created: initLibrary saw the same
    // four addresses, which are the callbacks (distinct, nonzero) and stand in the record.
    const std::string strPfn = EventField(FindLine(lines, "qv setConfig "), "pfn").value_or("?");
    EXPECT_EQ(strPfn, EventField(FindLine(lines, "render initLibrary "), "config_pfn").value_or("-"));
    const std::string strPfnHex = PfnRecordHex(strPfn);
    ASSERT_EQ(32u, strPfnHex.size()) << strPfn;
    for (int i = 0; i < 4; ++i) {
        EXPECT_NE("00000000", strPfnHex.substr(8 * i, 8)) << strPfn;
        for (int j = 0; j < i; ++j) {
            EXPECT_NE(strPfnHex.substr(8 * j, 8), strPfnHex.substr(8 * i, 8)) << strPfn;
        }
    }
    EXPECT_EQ(strPfnHex, Config(6180, 16));
    // Everything runs on the receive thread.
    EXPECT_EQ(EventField(FindLine(lines, "render initLibrary "), "tid"),
              EventField(FindLine(lines, "render initRenderer "), "tid"));

    EXPECT_EQ(WordHex(nIdx) + WordHex(c.nIdxCombined) + "00a5a5a5", Config(0, 12));
    EXPECT_EQ("a5a5", Config(3100, 2));
    EXPECT_EQ(c.strFlags, Global(324, 24));
    EXPECT_TRUE(ErrorLines().empty()) << Transcript();
}

INSTANTIATE_TEST_SUITE_P(
    InitPush, InitPushLengthTest,
    ::testing::Values(
        InitPushCase{"SixtyFourBytes", 64, CInitPush(), kFlagsDefault, 1, 0x01000003},
        InitPushCase{"OnlyTheLowByteOfIdxHighIsShifted", 64,
                     CInitPush().Set(44, 0).Set(48, 7).Set(52, 0).Set(56, 0).Set(60, 0x101),
                     "00" + Repeat("ee", 15) + "0100" + "eeee" + "00000000", 0, 0x01000003},
        InitPushCase{"AllBitsOfIdxAreCombined", 64, CInitPush().Set(36, 0x92345678).Set(60, 0xAB), kFlagsDefault, 1,
                     0xBB345678},
        InitPushCase{"SeventyTwoBytesAreHandledAsSixtyFour", 72, CInitPush(), kFlagsDefault, 1, 0x01000003},
        InitPushCase{"FortyEightBytesLeaveTheGlobalRecordAlone", 48, CInitPush(), kFlagsUntouched, std::nullopt,
                     0x00000003},
        InitPushCase{"AWordCutByTheEndCountsAsZero", 38, CInitPush(), kFlagsUntouched, std::nullopt, 0},
        InitPushCase{"EightBytesRunWithZeroWords", 8, CInitPush(), kFlagsUntouched, std::nullopt, 0}),
    [](const ::testing::TestParamInfo<InitPushCase>& info) { return std::string(info.param.szName); });

// ---------------------------------------------------------------------------------------------
// Time taken, further pushes and hRenderWindow

HM_TEST_RUNS(InitPush, "*", "heapcheck");
TEST_F(InitPush, TheTimingLineCoversTheRendererStart)
{
    EXPECT_EQ("render ok", Control("render slow init 400", "render ok"));
    const size_t nMark = Mark();
    ASSERT_TRUE(Push());
    const std::string strTiming = FindLine(LinesSince(nMark), kTimingLogPrefix);
    const std::string strMs = strTiming.substr(std::string(kTimingLogPrefix).size());
    ASSERT_EQ(" ms.\\n", strMs.substr(strMs.find(' '))) << strTiming;
    const long nMs = std::stol(strMs);
    // GetTickCount moves in steps of some milliseconds; the bound only shows what is measured.
    EXPECT_GE(nMs, 350) << strTiming;
    EXPECT_LT(nMs, 30000) << strTiming;
}

// The old library goes first, while its renderer is still referenced; the old renderer goes when
// the new reference replaces it. The window value changes with the push.
TEST_F(InitPush, ASecondPushReplacesTheObjectsInTheirOrder)
{
    ASSERT_TRUE(Push(CInitPush().Set(8, 100)));
    ASSERT_TRUE(Command(kCmdRenderWindow, WordBytes({1, 2, 3, 4, 5})));
    ASSERT_HOST_LINE(first, Peer(), "render setRenderWindow ", kDefaultWaitMs, CUiPeer::EFrom::Start);
    EXPECT_EQ("render setRenderWindow 100 1 2 3 4 3 4 1 5 0 renderer=1", first->strText);

    const size_t nMark = Mark();
    ASSERT_TRUE(Push(CInitPush().Set(8, 200).Set(20, 800).Set(24, 600).Set(36, 4)));
    const std::vector<std::string> expected = {
        Log0("g_qvGlobal.bDisableAstc = 1"),
        RecvLine(4),
        SetConfigLine(4, 0x01000004),
        "render initLibrary 2 tid=T config_pfn=P " + PathFields("config_"),
        "render destroyLib 1 flags=1",
        "render configure 1 lib=2",
        "render initRenderer 800 600 1 0 lib=2 tid=T",
        "render initRenderer done renderer=2",
        "render releaseRenderer 1",
        "render deleteControl 1",
        kTimingLine,
    };
    EXPECT_EQ(expected, StartLines(LinesSince(nMark))) << Transcript();

    ASSERT_TRUE(Command(kCmdRenderWindow, WordBytes({1, 2, 3, 4, 5})));
    ASSERT_HOST_LINE(second, Peer(), "render setRenderWindow ", kDefaultWaitMs, CUiPeer::EFrom::Start);
    EXPECT_EQ("render setRenderWindow 200 1 2 3 4 3 4 1 5 0 renderer=2", second->strText);
    EXPECT_TRUE(ErrorLines().empty()) << Transcript();
}

// ---------------------------------------------------------------------------------------------
// A render library that fails

std::vector<std::string> IgnoredRendererCommandLines()
{
    std::vector<std::string> lines;
    for (uint32_t nCmd : {kCmdRenderWindow, kCmdRenderSixWords, kCmdRenderTwoWords}) {
        lines.push_back(Log0("CPipeMgr::threadRecvProc cmd " + std::to_string(nCmd) + " ignored: no renderer\\n"));
    }
    return lines;
}

class InitPushFailure : public InitPush {
protected:
    // Renderer commands and the shutdown request on guest channel 11 meet no renderer.
    void ExpectRendererCommandsIgnored()
    {
        const size_t nMark = Mark();
        ASSERT_TRUE(Command(kCmdRenderWindow, WordBytes({1, 2, 3, 4, 5})));
        ASSERT_TRUE(Command(kCmdRenderSixWords, WordBytes({1, 2, 3, 4, 5, 6})));
        ASSERT_TRUE(Command(kCmdRenderTwoWords, WordBytes({1, 2})));
        ASSERT_TRUE(Peer().Link().SendMsg(MakeMessage(11, 3, WordBytes({0}))));
        ASSERT_TRUE(Sync());
        EXPECT_EQ(IgnoredRendererCommandLines(), LinesSince(nMark)) << Transcript();
    }
};

HM_TEST_RUNS(InitPushFailure, "*", "heapcheck");
TEST_F(InitPushFailure, NoLibraryOnTheFirstPushLeavesBothEmpty)
{
    EXPECT_EQ("render ok", Control("render fail lib", "render ok"));
    const size_t nMark = Mark();
    ASSERT_TRUE(Push());  // the GPU description still arrives
    const std::vector<std::string> expected = {
        Log0("g_qvGlobal.bDisableAstc = 1"),
        RecvLine(3),
        SetConfigLine(3, 0x01000003),
        "render initLibrary null tid=T config_pfn=P " + PathFields("config_"),
        kNoLibraryLog,
        kTimingLine,
    };
    EXPECT_EQ(expected, StartLines(LinesSince(nMark))) << Transcript();
    ASSERT_NO_FATAL_FAILURE(ExpectRendererCommandsIgnored());
    EXPECT_TRUE(ErrorLines().empty()) << Transcript();
}

// No renderer outlives its library: the previous renderer is released before the previous
// library is destroyed. A later push starts afresh.
TEST_F(InitPushFailure, NoLibraryAfterAGoodStartReleasesRendererThenLibrary)
{
    ASSERT_TRUE(Push(CInitPush().Set(8, 100)));
    EXPECT_EQ("render ok", Control("render fail lib", "render ok"));
    size_t nMark = Mark();
    ASSERT_TRUE(Push(CInitPush().Set(8, 200)));
    std::vector<std::string> expected = {
        Log0("g_qvGlobal.bDisableAstc = 1"),
        RecvLine(3),
        SetConfigLine(3, 0x01000003),
        "render initLibrary null tid=T config_pfn=P " + PathFields("config_"),
        kNoLibraryLog,
        "render releaseRenderer 1",
        "render deleteControl 1",
        "render destroyLib 1 flags=1",
        kTimingLine,
    };
    EXPECT_EQ(expected, StartLines(LinesSince(nMark))) << Transcript();
    ASSERT_NO_FATAL_FAILURE(ExpectRendererCommandsIgnored());

    nMark = Mark();
    ASSERT_TRUE(Push(CInitPush().Set(8, 300)));
    expected = {Log0("g_qvGlobal.bDisableAstc = 1"), RecvLine(3), SetConfigLine(3, 0x01000003)};
    for (const std::string& s : StartedLines(2, 2, 640, 480)) {
        expected.push_back(s);
    }
    expected.push_back(kTimingLine);
    EXPECT_EQ(expected, StartLines(LinesSince(nMark))) << Transcript();
    ASSERT_TRUE(Command(kCmdRenderWindow, WordBytes({1, 2, 3, 4, 5})));
    ASSERT_HOST_LINE(window, Peer(), "render setRenderWindow ", kDefaultWaitMs, CUiPeer::EFrom::Start);
    EXPECT_EQ("render setRenderWindow 300 1 2 3 4 3 4 1 5 0 renderer=2", window->strText);
    EXPECT_TRUE(ErrorLines().empty()) << Transcript();
}

TEST_F(InitPushFailure, AnEmptyRendererIsKeptEmptyAndReleasesThePreviousOne)
{
    EXPECT_EQ("render ok", Control("render fail renderer", "render ok"));
    size_t nMark = Mark();
    ASSERT_TRUE(Push());
    std::vector<std::string> expected = {
        Log0("g_qvGlobal.bDisableAstc = 1"),
        RecvLine(3),
        SetConfigLine(3, 0x01000003),
        "render initLibrary 1 tid=T config_pfn=P " + PathFields("config_"),
        "render configure 1 lib=1",
        "render initRenderer 640 480 1 0 lib=1 tid=T",
        "render initRenderer done renderer=null",
        kTimingLine,
    };
    EXPECT_EQ(expected, StartLines(LinesSince(nMark))) << Transcript();
    ASSERT_NO_FATAL_FAILURE(ExpectRendererCommandsIgnored());

    // A good renderer, then an empty one again: the good one is released when the empty
    // reference replaces it.
    ASSERT_TRUE(Push());
    EXPECT_EQ("render ok", Control("render fail renderer", "render ok"));
    nMark = Mark();
    ASSERT_TRUE(Push());
    expected = {
        Log0("g_qvGlobal.bDisableAstc = 1"),
        RecvLine(3),
        SetConfigLine(3, 0x01000003),
        "render initLibrary 3 tid=T config_pfn=P " + PathFields("config_"),
        "render destroyLib 2 flags=1",
        "render configure 1 lib=3",
        "render initRenderer 640 480 1 0 lib=3 tid=T",
        "render initRenderer done renderer=null",
        "render releaseRenderer 1",
        "render deleteControl 1",
        kTimingLine,
    };
    EXPECT_EQ(expected, StartLines(LinesSince(nMark))) << Transcript();
    ASSERT_NO_FATAL_FAILURE(ExpectRendererCommandsIgnored());
    EXPECT_TRUE(ErrorLines().empty()) << Transcript();
}

// ---------------------------------------------------------------------------------------------
// Windows of the receive thread

// The render library made a window on the thread that called initRenderer, the receive thread.
// A message posted to it is dispatched while that thread waits for the next frame, with no
// frame sent.
TEST_F(InitPush, AWindowOfTheReceiveThreadIsServedWhileItWaitsForAFrame)
{
    EXPECT_EQ("render ok", Control("render window create", "render ok"));
    const size_t nMark = Mark();
    ASSERT_TRUE(Push());
    const std::vector<std::string> lines = LinesSince(nMark);
    const std::string strCreated = FindLine(lines, "render window created ");
    EXPECT_EQ(EventField(FindLine(lines, "render initRenderer "), "tid"), EventField(strCreated, "tid"))
        << Transcript();
    ASSERT_TRUE(Sync());

    for (unsigned nMsg : {5u, 6u}) {
        ASSERT_TRUE(Peer().Host("render window post " + std::to_string(nMsg) + " 77"));
        ASSERT_HOST_LINE(served, Peer(), "render wndproc ", kDefaultWaitMs, CUiPeer::EFrom::Start);
        EXPECT_EQ("render wndproc WM_USER+" + std::to_string(nMsg) + " 77", served->strText);
    }
    // The thread still takes frames afterwards.
    ASSERT_TRUE(Sync());
    EXPECT_TRUE(ErrorLines().empty()) << Transcript();
}

// ---------------------------------------------------------------------------------------------
// A configuration record that the utilities library does not give

// A null answer of qvGetConfig costs that push and a log line, not the VM: nothing is published,
// no render library is started, the shared record is untouched, the loop takes the next frame,
// and the next push, with the record back, starts the render library as a first one would.
TEST_F(InitPushFailure, NoConfigurationRecordIgnoresThatPushAndTheNextOneStarts)
{
    SetGlobal(324, kFlagsUntouched);
    EXPECT_EQ("qv ok", Control("qv getconfig null", "qv ok"));
    size_t nMark = Mark();
    ASSERT_TRUE(Peer().Link().SendMsg(CInitPush().Message()));
    ASSERT_TRUE(Sync());
    EXPECT_EQ(std::vector<std::string>{kNoConfigurationLog}, LinesSince(nMark)) << Transcript();
    EXPECT_EQ(kFlagsUntouched, Global(324, 24));
    EXPECT_TRUE(Peer().ExpectNoFrame(300)) << "a GPU description without a render library";
    ASSERT_NO_FATAL_FAILURE(ExpectRendererCommandsIgnored());

    EXPECT_EQ("qv ok", Control("qv getconfig record", "qv ok"));
    nMark = Mark();
    ASSERT_TRUE(Push());
    std::vector<std::string> expected = {Log0("g_qvGlobal.bDisableAstc = 1"), RecvLine(3),
                                         SetConfigLine(3, 0x01000003)};
    for (const std::string& s : StartedLines(1, 1, 640, 480)) {
        expected.push_back(s);
    }
    expected.push_back(kTimingLine);
    EXPECT_EQ(expected, StartLines(LinesSince(nMark))) << Transcript();
    EXPECT_TRUE(ErrorLines().empty()) << Transcript();
}

}  // namespace
