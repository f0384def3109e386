// The library among peers built in the platform compiler's own ABI (sim/abi): a VM host that
// declares the handler and the guest pipes the way that compiler's users do and reads its stack
// pointer around every call, and a render library whose objects and shared reference are laid
// out by that compiler. A declaration of the library's that only GCC's peers agree with shows
// here as a wrong argument, a wrong `this`, an unbalanced stack or a block never freed.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ManagerChannel.h"

namespace {

std::string WireHex(const CUiFrame& frame)
{
    return HexOf(WordBytes({frame.nMagic, frame.nLength})) + HexOf(frame.message);
}

class PlatformAbi : public ManagerChannelTest {
protected:
    // Launches the platform-ABI host with the UI's pipes in place and loads the library.
    void StartAbi(std::vector<std::pair<std::string, std::string>> env = {},
                  const std::vector<std::string>& beforeLoad = {})
    {
        CUiPeerOptions options;
        options.strExe = "abi\\abihost.exe";
        options.env = std::move(env);
        ASSERT_NO_FATAL_FAILURE(Start(options));
        for (const std::string& strLine : beforeLoad) {
            ASSERT_TRUE(Peer().Host(strLine)) << Peer().LastError();
        }
        ASSERT_TRUE(Peer().Host("load"));
        ASSERT_TRUE(Peer().AcceptHost()) << Peer().LastError();
        ASSERT_HOST_LINE(loaded, Peer(), "vmhost loaded ");
        ExpectHandlerDelivered(loaded->strText);
        EXPECT_EQ("0", EventField(loaded->strText, "esp").value_or("?")) << loaded->strText;
    }

    // The next line with the prefix, which must read exactly strExpected.
    void ExpectLine(const std::string& strPrefix, const std::string& strExpected)
    {
        const auto line = Peer().WaitLine(strPrefix, kDefaultWaitMs, CUiPeer::EFrom::Start);
        ASSERT_TRUE(line) << Peer().LastError();
        EXPECT_EQ(strExpected, line->strText);
    }

    std::string Field(const std::string& strPrefix, const std::string& strName)
    {
        const auto line = Peer().WaitLine(strPrefix, kDefaultWaitMs, CUiPeer::EFrom::Start);
        if (!line) {
            ADD_FAILURE() << Peer().LastError();
            return "?";
        }
        return EventField(line->strText, strName).value_or("?");
    }

    std::vector<std::string> TextsWithPrefix(const std::string& strPrefix)
    {
        std::vector<std::string> texts;
        for (const CHostLine& line : Peer().LinesWithPrefix(strPrefix)) {
            texts.push_back(line.strText);
        }
        return texts;
    }

    ::testing::AssertionResult ExpectFrame(const std::string& strWire)
    {
        const auto frame = Peer().RecvFrame();
        if (!frame) {
            return ::testing::AssertionFailure() << "no frame " << strWire << ": " << Peer().LastError();
        }
        if (WireHex(*frame) != strWire) {
            return ::testing::AssertionFailure() << "expected " << strWire << ", got " << WireHex(*frame);
        }
        return ::testing::AssertionSuccess();
    }
};

// Every handler slot, called the way the platform compiler calls it, leaves the host's stack as
// it found it.
TEST_F(PlatformAbi, HandlerSlotsLeaveTheHostStackBalanced)
{
    ASSERT_NO_FATAL_FAILURE(StartAbi());
    ASSERT_TRUE(Peer().Host("pipe open low 10"));
    ExpectLine("pipe low connected ", "pipe low connected result=0 esp=0");
    ASSERT_TRUE(Peer().Host("pipe open g 11"));
    ExpectLine("pipe g connected ", "pipe g connected result=1 esp=0");
    ASSERT_TRUE(ExpectFrame("02028119" "0c000000" "10270000" "05000000" "0b000000"));
    ASSERT_TRUE(Peer().Host("call stop"));
    ExpectLine("call stop ", "call stop esp=0");
    ASSERT_TRUE(Peer().Host("pipe open late 12"));
    ExpectLine("pipe late connected ", "pipe late connected result=0 esp=0");
    ASSERT_TRUE(Peer().Host("pipe end g"));
    ExpectLine("pipe g close", "pipe g close");
    ASSERT_TRUE(Peer().Host("call wait"));
    ExpectLine("call wait done", "call wait done esp=0");

    // A refused pipe is asked for its id and nothing else.
    ASSERT_TRUE(Peer().Barrier()) << Peer().LastError();
    for (const std::string strKey : {"low", "late"}) {
        const std::vector<std::string> expected = {"pipe " + strKey + " getid",
                                                   "pipe " + strKey + " connected result=0 esp=0"};
        EXPECT_EQ(expected, TextsWithPrefix("pipe " + strKey + " "));
    }
    EXPECT_TRUE(ErrorLines().empty()) << Transcript();
}

// delete through the virtual destructor reaches the deleting destructor with its flags word: it
// removes the word, frees the manager's block, and the manager lets go of the renderer and the
// render library on its way out. (Without Stop, the destructor waits for the receive thread's
// UI-loss path, about 7 s.)
TEST_F(PlatformAbi, DeleteThroughTheVirtualDestructorFreesTheManager)
{
    ASSERT_NO_FATAL_FAILURE(StartAbi());
    ASSERT_TRUE(Push());
    ASSERT_TRUE(Peer().Host("call destroy"));
    const auto done = Peer().WaitLine("call destroy done", 15000, CUiPeer::EFrom::Start);
    ASSERT_TRUE(done) << Peer().LastError();
    EXPECT_EQ("call destroy done esp=0 block=busy->free", done->strText);
    ASSERT_TRUE(Peer().Barrier()) << Peer().LastError();
    EXPECT_EQ(TextsWithPrefix("render destroyRenderer 1 "),
              std::vector<std::string>{"render destroyRenderer 1 uses=0 weaks=1"});
    EXPECT_EQ(TextsWithPrefix("render deleteControl 1 "),
              std::vector<std::string>{"render deleteControl 1 uses=0 weaks=0"});
    EXPECT_EQ(TextsWithPrefix("render freeLib "), std::vector<std::string>{"render freeLib 1"});
    EXPECT_TRUE(ErrorLines().empty()) << Transcript();
}

// Each slot of the render library and of the renderer that the library calls arrives with its
// own `this` and its arguments in order, floats as their bit patterns.
TEST_F(PlatformAbi, RenderLibAndRendererSlotsGetTheirThisAndArguments)
{
    ASSERT_NO_FATAL_FAILURE(StartAbi());
    ASSERT_TRUE(Push());
    const std::string strLib = Field("render initLibrary ", "this");
    ExpectLine("render configure ", "render configure 1 lib=1 this=" + strLib);
    const auto init = Peer().WaitLine("render initRenderer 640 ", kDefaultWaitMs, CUiPeer::EFrom::Start);
    ASSERT_TRUE(init) << Peer().LastError();
    EXPECT_EQ("render initRenderer 640 480 1 0 lib=1 this=" + strLib, init->strText.substr(0, init->strText.find(" tid=")));
    const std::string strRenderer = Field("render initRenderer done ", "object");

    const struct {
        uint32_t nCmd;
        std::vector<uint32_t> args;
        std::string strCall;
    } cases[] = {
        // hRenderWindow from eCmdInitPush, w8..w20, w16 and w20 again, 1.0f, w24 as a float, 0
        {kCmdRenderWindow, {100, 200, 300, 400, static_cast<uint32_t>(-90)},
         "setRenderWindow 4660 100 200 300 400 300 400 0x3F800000 0xC2B40000 0"},
        {kCmdRenderWindow, {1, 2, 3, 4, 16777217}, "setRenderWindow 4660 1 2 3 4 3 4 0x3F800000 0x4B800000 0"},
        {kCmdRenderSixWords, {1, 2, 3, 4, 5, 0xFFFFFFFF}, "applySixWords 1 2 3 4 5 4294967295"},
        {kCmdRenderTwoWords, {7, 0x80000000}, "applyTwoWords 7 2147483648"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strCall);
        CMsgBuilder args;
        for (uint32_t nWord : c.args) {
            args.Word(nWord);
        }
        ASSERT_TRUE(Command(c.nCmd, args.Take()));
        const std::string strName = c.strCall.substr(0, c.strCall.find(' '));
        ExpectLine("render " + strName + " ", "render " + c.strCall + " renderer=1 this=" + strRenderer);
    }
    // A UI frame on guest channel 11 with command 3 asks the renderer to shut down.
    ASSERT_TRUE(Peer().SendFrame(11, 3));
    ExpectLine("render onShutdownRequest ", "render onShutdownRequest 0 renderer=1 this=" + strRenderer);

    // A second start replaces the library object: its deleting destructor runs and frees it.
    ASSERT_TRUE(Push());
    ExpectLine("render destroyLib 1 ", "render destroyLib 1 this=" + strLib);
    ExpectLine("render freeLib ", "render freeLib 1");
    ASSERT_TRUE(Sync());
    EXPECT_TRUE(ErrorLines().empty()) << Transcript();
}

// The library's release of the renderer follows the platform's rules: the object goes when the
// last use goes, the control block when the last weak reference goes, whoever else holds one.
struct ReleaseCase {
    const char* szKeep;
    std::vector<std::string> atRelease;  // control-block calls for renderer 1 when it is replaced
    std::string strCounts;               // the kept renderer's counts afterwards ("" for none)
    std::vector<std::string> atDrop;     // when the render library lets go of its own reference
};

class PlatformAbiRelease : public PlatformAbi, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(PlatformAbiRelease, CountsAtReleaseFollowThePlatformRules)
{
    const ReleaseCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartAbi({}, {std::string("render keep ") + c.szKeep}));
    ASSERT_TRUE(Push());
    ASSERT_TRUE(Push());  // releases renderer 1
    ASSERT_TRUE(Peer().Barrier()) << Peer().LastError();
    std::vector<std::string> calls = TextsWithPrefix("render destroyRenderer 1 ");
    for (const std::string& s : TextsWithPrefix("render deleteControl 1 ")) {
        calls.push_back(s);
    }
    EXPECT_EQ(c.atRelease, calls) << Transcript();
    if (!c.strCounts.empty()) {
        ASSERT_TRUE(Peer().Host("render counts"));
        ExpectLine("render counts ", c.strCounts);
        const size_t nMark = Mark();
        ASSERT_TRUE(Peer().Host("render drop"));
        ASSERT_TRUE(Peer().Barrier()) << Peer().LastError();
        std::vector<std::string> dropped;
        for (const std::string& s : LinesSince(nMark)) {
            if (s.rfind("render destroyRenderer", 0) == 0 || s.rfind("render deleteControl", 0) == 0) {
                dropped.push_back(s);
            }
        }
        EXPECT_EQ(c.atDrop, dropped) << Transcript();
    }
    EXPECT_TRUE(ErrorLines().empty()) << Transcript();
}

INSTANTIATE_TEST_SUITE_P(
    Keep, PlatformAbiRelease,
    ::testing::Values(
        ReleaseCase{"none",
                    {"render destroyRenderer 1 uses=0 weaks=1", "render deleteControl 1 uses=0 weaks=0"},
                    "",
                    {}},
        ReleaseCase{"strong",
                    {},
                    "render counts 1 uses=1 weaks=1",
                    {"render destroyRenderer 1 uses=0 weaks=1", "render deleteControl 1 uses=0 weaks=0"}},
        ReleaseCase{"weak",
                    {"render destroyRenderer 1 uses=0 weaks=2"},
                    "render counts 1 uses=0 weaks=1",
                    {"render deleteControl 1 uses=0 weaks=0"}}),
    [](const ::testing::TestParamInfo<ReleaseCase>& info) { return std::string(info.param.szKeep); });

// Each guest-pipe slot the library calls, on a pipe object of the platform's layout.
TEST_F(PlatformAbi, GuestPipeSlotsCarryMessagesBothWays)
{
    ASSERT_NO_FATAL_FAILURE(StartAbi());
    ASSERT_TRUE(Peer().Host("pipe open p 20"));
    ExpectLine("pipe p connected ", "pipe p connected result=1 esp=0");
    ASSERT_TRUE(ExpectFrame("02028119" "0c000000" "10270000" "05000000" "14000000"));

    // Recv hands the message out; the library stamps it with the pipe's id and gives it back.
    ASSERT_TRUE(Peer().Host("pipe feed p 00000000 07000000 2a000000"));
    ASSERT_TRUE(ExpectFrame("02028119" "0c000000" "14000000" "07000000" "2a000000"));
    ExpectLine("pipe p release ", "pipe p release 1");
    // A UI frame for channel 20 goes into the pipe through Send.
    ASSERT_TRUE(Peer().SendFrame(20, 5, WordBytes({0x01020304})));
    ExpectLine("pipe p send ", "pipe p send 12 140000000500000004030201");
    // Recv fails once the pipe has ended; Close follows, once.
    ASSERT_TRUE(Peer().Host("pipe end p"));
    ExpectLine("pipe p recv false", "pipe p recv false");
    ExpectLine("pipe p close", "pipe p close");
    ASSERT_TRUE(Peer().Host("call wait"));
    ExpectLine("call wait done", "call wait done esp=0");

    ASSERT_TRUE(Peer().Barrier()) << Peer().LastError();
    EXPECT_EQ(TextsWithPrefix("pipe p recv ").size(), 2u) << Transcript();
    EXPECT_EQ(TextsWithPrefix("pipe p recv 1 ").size(), 1u);
    EXPECT_FALSE(TextsWithPrefix("pipe p getid").empty());
    EXPECT_TRUE(ErrorLines().empty()) << Transcript();
}

// An exception that the host raises in a pipe call the library makes (GetId, inside
// OnPipeConnected) reaches the host's own frame handler above the library's frames, and resumes:
// the library registers no handler that could take it first (its image declares none, which
// Windows enforces), and carries on with the id as if nothing had happened.
TEST_F(PlatformAbi, HostExceptionCrossesTheLibrarysFramesToTheHostsHandler)
{
    ASSERT_NO_FATAL_FAILURE(StartAbi());
    ASSERT_TRUE(Peer().Host("pipe open s 21 raise"));
    ExpectLine("pipe s connected ", "pipe s connected result=1 esp=0");
    ASSERT_TRUE(ExpectFrame("02028119" "0c000000" "10270000" "05000000" "15000000"));

    ASSERT_TRUE(Peer().Barrier()) << Peer().LastError();
    const std::vector<std::string> expected = {"pipe s getid", "pipe s seh handled code=0xE0AB0001",
        "pipe s getid resumed", "pipe s getid", "pipe s connected result=1 esp=0"};
    EXPECT_EQ(expected, TextsWithPrefix("pipe s ")) << Transcript();
    EXPECT_TRUE(ErrorLines().empty()) << Transcript();
}

// The four published callbacks, called by the platform-ABI render library from a thread of its
// own, put their arguments on the wire as passed, floats bit for bit.
TEST_F(PlatformAbi, CallbacksFromTheRenderLibrarysThreadAreByteExact)
{
    ASSERT_NO_FATAL_FAILURE(StartAbi());
    ASSERT_TRUE(Push());
    const std::string strReceiveThread = Field("render initRenderer 640 ", "tid");
    SetGlobal(316, "0102030405060708");
    const struct {
        const char* szFire;
        std::string strWire;
    } cases[] = {
        {"value 7", "02028119" "0c000000" "10270000" "04000000" "07000000"},
        {"value64 0x0123456789ABCDEF", "02028119" "10000000" "10270000" "09000000" "efcdab8967452301"},
        {"appwords", "02028119" "10000000" "10270000" "0d000000" "01020304" "05060708"},
        {"floats 0x3F800000 0x3F000000", "02028119" "10000000" "10270000" "11000000" "0000803f" "0000003f"},
        // signalling NaNs, positive and negative: no quiet bit may appear
        {"floats 0x7F800001 0xFFA00005", "02028119" "10000000" "10270000" "11000000" "0100807f" "0500a0ff"},
        // negative zero and the largest finite float
        {"floats 0x80000000 0x7F7FFFFF", "02028119" "10000000" "10270000" "11000000" "00000080" "ffff7f7f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szFire);
        ASSERT_TRUE(Peer().Host(std::string("render fire ") + c.szFire));
        EXPECT_TRUE(ExpectFrame(c.strWire));
        const auto fired = Peer().WaitLine("render fired ", kDefaultWaitMs, CUiPeer::EFrom::Start);
        ASSERT_TRUE(fired) << Peer().LastError();
        const std::string strThread = EventField(fired->strText, "tid").value_or("0");
        EXPECT_NE("0", strThread);
        EXPECT_NE(strReceiveThread, strThread);
    }
    EXPECT_TRUE(ErrorLines().empty()) << Transcript();
}

// The shared records, read through the platform-ABI module's own declarations, hold what the
// library wrote at the published offsets.
TEST_F(PlatformAbi, SharedRecordsHoldTheLibrarysFieldsAtTheirOffsets)
{
    ASSERT_NO_FATAL_FAILURE(StartAbi({{"qv_vm_thread_priority", "2"}}));
    // What initLibrary finds: the configuration is published before the library is created.
    ASSERT_TRUE(Push());
    const auto published = Peer().WaitLine("qv setConfig ", kDefaultWaitMs, CUiPeer::EFrom::Start);
    ASSERT_TRUE(published) << Peer().LastError();
    const auto config = Peer().WaitLine("render config ", kDefaultWaitMs, CUiPeer::EFrom::Start);
    ASSERT_TRUE(config) << Peer().LastError();
    ASSERT_TRUE(Peer().WaitLine("render global ", kDefaultWaitMs, CUiPeer::EFrom::Start)) << Peer().LastError();
    for (const char* szField : {"gles_cm", "gles_v2", "egl", "pfn"}) {
        EXPECT_EQ(EventField(published->strText, szField), EventField(config->strText, szField)) << szField;
    }
    EXPECT_NE(std::string::npos, config->strText.find("\\\\abi\\\\GLES_CM.dll\" ")) << config->strText;
    EXPECT_EQ(0u, config->strText.find("render config idx=3 idxCombined=0x01000003 bUseClientArrays=0 bDebugConsole=0 "))
        << config->strText;
    EXPECT_EQ(std::string::npos, config->strText.find("0x00000000")) << "a callback is missing: " << config->strText;

    // The fields the commands write, and those that start-up wrote.
    SetGlobal(316, "aaaaaaaabbbbbbbb");
    ASSERT_TRUE(Command(kCmdSetActiveAppName, CMsgBuilder().Text("com.example.abi").Take()));
    ASSERT_TRUE(Command(kCmdFlagActiveApp));
    ASSERT_TRUE(Command(kCmdSetFlag328, WordBytes({1})));
    ASSERT_TRUE(Sync());
    const std::string strFrequency = Global(348, 4);
    const std::string strKeys = Global(352, 2);
    ASSERT_EQ(8u, strFrequency.size());
    ASSERT_EQ(4u, strKeys.size());
    const uint32_t nFrequency = static_cast<uint32_t>(std::stoul(
        strFrequency.substr(6, 2) + strFrequency.substr(4, 2) + strFrequency.substr(2, 2) + strFrequency.substr(0, 2),
        nullptr, 16));
    ASSERT_TRUE(Peer().Host("render records"));
    ExpectLine("render global ",
               "render global selection=0 appFlag=1 appName=\"com.example.abi\" appWords=0,0 flag324=1 flag328=1 "
               "flag340=0 disableAstc=1 word344=0x12345678 frequency=" +
                   std::to_string(nFrequency) + " keys=" + std::to_string(std::stoul(strKeys.substr(0, 2), nullptr, 16)) +
                   "," + std::to_string(std::stoul(strKeys.substr(2, 2), nullptr, 16)) + " priority=2");
    EXPECT_TRUE(ErrorLines().empty()) << Transcript();
}

}  // namespace
