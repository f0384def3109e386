// The guest bridge seen from outside: the real library in the simulated VM host under Wine, with
// the test as the UI. Guest pipes are opened, fed and ended through the host's control lines;
// what the library does to them comes back as the host's "pipe ..." events, and what it writes
// to the UI arrives on the UI pipe.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "GuestMessages.h"
#include "HexText.h"
#include "HostTest.h"
#include "ManagerCommands.h"
#include "TestBytes.h"
#include "TestRuns.h"
#include "UiPeer.h"

namespace {

constexpr const char* kShutdownResponseLog = "log 1 host_manager received eCmdAndroidShutdownReponse.\\n";
constexpr const char* kRecvFailedLog = "log 0 host_manager WinPipe Recv failed! connect closed.\\n";

// Offers a guest pipe and waits for the host's report of the result.
// A message in queued waits in the pipe before it is offered.
::testing::AssertionResult OpenPipe(CUiPeer& peer, const std::string& strKey, int32_t nId, bool bAccepted,
                                    const char* szTrace = "normal", const std::vector<uint8_t>& queued = {})
{
    const std::string strExpected =
        "pipe " + strKey + " connected result=" + (bAccepted ? "1" : "0");
    if (!peer.Host("pipe open " + strKey + " " + std::to_string(nId) + " " + szTrace +
                   (queued.empty() ? std::string() : " " + Hex(queued)))) {
        return ::testing::AssertionFailure() << peer.LastError();
    }
    auto line = peer.WaitLine("pipe " + strKey + " connected ", kDefaultWaitMs, CUiPeer::EFrom::Start);
    if (!line) {
        return ::testing::AssertionFailure() << peer.LastError();
    }
    if (line->strText != strExpected) {
        return ::testing::AssertionFailure() << "got \"" << line->strText << "\", expected \"" << strExpected
                                             << "\"\n" << peer.Transcript();
    }
    return ::testing::AssertionSuccess();
}

// The next frame on the UI pipe must be exactly the 20-byte announcement of nId.
::testing::AssertionResult ExpectAnnouncement(CUiPeer& peer, int32_t nId)
{
    auto frame = peer.RecvFrame();
    if (!frame) {
        return ::testing::AssertionFailure() << "no announcement of " << nId << ": " << peer.LastError();
    }
    const std::vector<uint8_t> expected =
        WordBytes({kChannelHostManager, kCmdGuestPipeConnected, static_cast<uint32_t>(nId)});
    if (frame->nMagic != kFrameMagic || frame->nLength != 12 || frame->message != expected) {
        return ::testing::AssertionFailure() << "announcement of " << nId << ": got " << frame->Describe()
                                             << " magic 0x" << std::hex << frame->nMagic;
    }
    return ::testing::AssertionSuccess();
}

// The next frame on the UI pipe must carry exactly these message bytes.
::testing::AssertionResult ExpectFrame(CUiPeer& peer, const std::vector<uint8_t>& message)
{
    auto frame = peer.RecvFrame();
    if (!frame) {
        return ::testing::AssertionFailure() << "no frame " << Hex(message) << ": " << peer.LastError();
    }
    if (frame->nMagic != kFrameMagic || frame->nLength != message.size() || frame->message != message) {
        return ::testing::AssertionFailure() << "expected " << Hex(message) << ", got " << frame->Describe();
    }
    return ::testing::AssertionSuccess();
}

// Ends a guest pipe and waits until the library has closed it.
::testing::AssertionResult EndPipe(CUiPeer& peer, const std::string& strKey)
{
    if (!peer.Host("pipe end " + strKey) ||
        !peer.WaitLine("pipe " + strKey + " close", kDefaultWaitMs, CUiPeer::EFrom::Start)) {
        return ::testing::AssertionFailure() << peer.LastError();
    }
    return ::testing::AssertionSuccess();
}

// The host's account of one pipe, once it has been closed.
std::string Stats(CUiPeer& peer, const std::string& strKey)
{
    if (!peer.Host("pipe stats " + strKey)) {
        return "(not sent)";
    }
    auto line = peer.WaitLine("pipe " + strKey + " stats ", kDefaultWaitMs, CUiPeer::EFrom::Start);
    return line ? line->strText : "(no answer) " + peer.LastError();
}

std::vector<std::string> TextsWithPrefix(const CUiPeer& peer, const std::string& strPrefix)
{
    std::vector<std::string> texts;
    for (const CHostLine& line : peer.LinesWithPrefix(strPrefix)) {
        texts.push_back(line.strText);
    }
    return texts;
}

std::vector<std::string> ErrorLines(const CUiPeer& peer)
{
    return TextsWithPrefix(peer, "error");
}

// Every test starts with a host whose library is connected to the test as its UI.
class GuestBridgeTest : public HostTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_NO_FATAL_FAILURE(LoadAndAccept());
    }
};
class GuestRegistry : public GuestBridgeTest {};
class GuestForwarding : public GuestBridgeTest {};
class GuestRouting : public GuestBridgeTest {};

// ---------------------------------------------------------------------------------------------
// Accepting and refusing pipes

HM_TEST_RUNS(GuestRegistry, "*", "heapcheck");
TEST_F(GuestRegistry, IdsUpToTenAreRefusedWithGetIdTheOnlyCall)
{
    CUiPeer& peer = Peer();
    const int32_t ids[] = {10, 0, 1, -1, INT32_MIN};
    for (int32_t nId : ids) {
        const std::string strKey = "r" + std::to_string(nId);
        ASSERT_TRUE(OpenPipe(peer, strKey, nId, false, "all"));
    }
    ASSERT_TRUE(peer.Barrier());
    for (int32_t nId : ids) {
        const std::string strKey = "r" + std::to_string(nId);
        EXPECT_EQ(TextsWithPrefix(peer, "pipe " + strKey + " "),
                  (std::vector<std::string>{"pipe " + strKey + " getid", "pipe " + strKey + " connected result=0"}))
            << "id " << nId;
    }
    // Frames arrive in order, so the first frame being the next pipe's announcement shows that
    // the refused ones sent nothing.
    ASSERT_TRUE(OpenPipe(peer, "ok", 11, true));
    EXPECT_TRUE(ExpectAnnouncement(peer, 11));
    EXPECT_TRUE(ErrorLines(peer).empty()) << peer.Transcript();
}

TEST_F(GuestRegistry, ValidIdsAreAcceptedAndAnnouncedInTwentyBytes)
{
    CUiPeer& peer = Peer();
    for (int32_t nId : {11, 12, 9999, 10000, 10001, INT32_MAX}) {
        const std::string strKey = "a" + std::to_string(nId);
        ASSERT_TRUE(OpenPipe(peer, strKey, nId, true));
        EXPECT_TRUE(ExpectAnnouncement(peer, nId));
    }
    EXPECT_EQ(peer.Link().PendingBytes(), 0u);
    EXPECT_TRUE(peer.ExpectNoFrame(300));
    EXPECT_TRUE(ErrorLines(peer).empty()) << peer.Transcript();
}

TEST_F(GuestRegistry, TheAnnouncementComesBeforeThePipesFirstMessage)
{
    // The guest's message is waiting before the pipe is offered, so a forwarding thread that ran
    // before the announcement was written would overtake it. Repeated, to give a race room.
    for (int32_t nId = 100; nId < 130; ++nId) {
        const std::vector<uint8_t> message = WordBytes({0xFFFFFFFFu, 9, static_cast<uint32_t>(nId)});
        ASSERT_TRUE(OpenPipe(Peer(), "o" + std::to_string(nId), nId, true, "normal", message));
        ASSERT_TRUE(ExpectAnnouncement(Peer(), nId));
        ASSERT_TRUE(ExpectFrame(Peer(), WordBytes({static_cast<uint32_t>(nId), 9, static_cast<uint32_t>(nId)})));
    }
}

TEST_F(GuestRegistry, TwoPipesWithOneIdAreBothAnnouncedAndOneOfThemTakesEveryMessage)
{
    CUiPeer& peer = Peer();
    ASSERT_TRUE(OpenPipe(peer, "p", 500, true));
    ASSERT_TRUE(ExpectAnnouncement(peer, 500));
    ASSERT_TRUE(OpenPipe(peer, "q", 500, true));
    ASSERT_TRUE(ExpectAnnouncement(peer, 500));

    auto sendOn500 = [&](uint32_t nSerial) {
        const std::vector<uint8_t> message = MakeMessage(500, 0x77, WordBytes({nSerial}));
        EXPECT_TRUE(peer.Link().SendMsg(message)) << peer.LastError();
        auto line = peer.WaitLineIf(
            [](const CHostLine& l) {
                return l.strText.rfind("pipe p send ", 0) == 0 || l.strText.rfind("pipe q send ", 0) == 0;
            },
            "a send into p or q");
        EXPECT_TRUE(line) << peer.LastError();
        if (!line) {
            return std::string();
        }
        const std::string& strEvent = line->strText;
        EXPECT_EQ(strEvent.substr(7), "send 12 " + Hex(message));
        return strEvent.substr(0, 6);  // "pipe p" or "pipe q"
    };
    const std::string strTaker = sendOn500(1);
    for (uint32_t nSerial = 2; nSerial <= 6; ++nSerial) {
        EXPECT_EQ(sendOn500(nSerial), strTaker) << "message " << nSerial;
    }

    // The other one is registered too: once the taker has ended, it gets the messages.
    const std::string strTakerKey = strTaker.substr(5);
    const std::string strOther = strTakerKey == "p" ? "pipe q" : "pipe p";
    ASSERT_TRUE(EndPipe(peer, strTakerKey));
    EXPECT_EQ(sendOn500(7), strOther);
    EXPECT_TRUE(ErrorLines(peer).empty()) << peer.Transcript();
}

// ---------------------------------------------------------------------------------------------
// Forwarding from guest to UI

HM_TEST_RUNS(GuestForwarding, "*", "heapcheck");
TEST_F(GuestForwarding, ShortMessagesAreDroppedAndLongerOnesArriveStampedWithThePipesId)
{
    CUiPeer& peer = Peer();
    ASSERT_TRUE(OpenPipe(peer, "g", 12, true));
    ASSERT_TRUE(ExpectAnnouncement(peer, 12));

    const struct {
        const char* szFed;
        const char* szForwarded;  // null: dropped
    } rows[] = {
        {"-", nullptr},
        {"05", nullptr},
        {"05000000", nullptr},
        {"05000000010203", nullptr},  // 7 bytes
        {"0500000099000000", "0c00000099000000"},  // 8 bytes; the guest's channel 5 replaced
        {"0b00000004000000aa", "0c00000004000000aa"},  // channel 11, cmd 4 on id 12: just a message
        {"ffffffff07000000a1b2c3d4e5f60718", "0c00000007000000a1b2c3d4e5f60718"},
    };
    for (const auto& row : rows) {
        ASSERT_TRUE(peer.Host(std::string("pipe feed g ") + row.szFed));
    }
    // Frames arrive in order: each expected frame being the next one shows that the short
    // messages before it produced none.
    for (const auto& row : rows) {
        if (row.szForwarded != nullptr) {
            std::vector<uint8_t> expected;
            ASSERT_TRUE(ParseHex(row.szForwarded, expected));
            EXPECT_TRUE(ExpectFrame(peer, expected)) << "fed " << row.szFed;
        }
    }
    ASSERT_TRUE(EndPipe(peer, "g"));
    EXPECT_TRUE(peer.ExpectNoFrame(300));
    // Every buffer released exactly once, the short ones included.
    for (unsigned n = 1; n <= 7; ++n) {
        EXPECT_EQ(TextsWithPrefix(peer, "pipe g release " + std::to_string(n)).size(), 1u) << "buffer " << n;
    }
    EXPECT_EQ(Stats(peer, "g"),
              "pipe g stats received=7 released=7 queued=0 sent=0 sentbytes=0 sentfnv=811c9dc5 closed=1 "
              "misuse=0 balanced=1");
    // Each dropped message leaves a line, so a misbehaving guest shows in the log.
    for (const char* szLength : {"1", "4", "7"}) {
        EXPECT_EQ(TextsWithPrefix(peer, std::string("log 0 host_manager guest pipe 12: message of ") + szLength +
                                            " bytes dropped.\\n").size(), 1u) << szLength << " bytes";
    }
    // Id 12 sent command 4: no shutdown response was recorded.
    EXPECT_TRUE(TextsWithPrefix(peer, kShutdownResponseLog).empty());
    EXPECT_TRUE(ErrorLines(peer).empty()) << peer.Transcript();
}

TEST_F(GuestForwarding, ShutdownResponseFromElevenIsLoggedOnceFlaggedAndStillForwarded)
{
    CUiPeer& peer = Peer();
    ASSERT_TRUE(OpenPipe(peer, "android", 11, true));
    ASSERT_TRUE(ExpectAnnouncement(peer, 11));
    ASSERT_TRUE(peer.Host("pipe feed android 0000000004000000"));
    ASSERT_TRUE(ExpectFrame(peer, WordBytes({11, 4})));
    ASSERT_TRUE(peer.WaitLine(kShutdownResponseLog, kDefaultWaitMs, CUiPeer::EFrom::Start)) << peer.LastError();

    // With the response recorded, the loss of the UI asks the guest nothing: the receive thread
    // goes straight from its last line to the grace period.
    peer.Link().Disappear();
    ASSERT_TRUE(peer.WaitLine(kRecvFailedLog, kDefaultWaitMs, CUiPeer::EFrom::Start)) << peer.LastError();
    EXPECT_FALSE(peer.WaitLine("log 1 host_manager UI process died", 1500, CUiPeer::EFrom::Start));
    ASSERT_TRUE(peer.Barrier());
    EXPECT_TRUE(TextsWithPrefix(peer, "pipe android send").empty()) << peer.Transcript();
    EXPECT_EQ(TextsWithPrefix(peer, kShutdownResponseLog).size(), 1u);
    EXPECT_TRUE(ErrorLines(peer).empty()) << peer.Transcript();
}

TEST_F(GuestForwarding, CommandFourFromAnotherIdRecordsNoResponse)
{
    CUiPeer& peer = Peer();
    ASSERT_TRUE(OpenPipe(peer, "android", 11, true));
    ASSERT_TRUE(ExpectAnnouncement(peer, 11));
    ASSERT_TRUE(OpenPipe(peer, "other", 13, true));
    ASSERT_TRUE(ExpectAnnouncement(peer, 13));
    // The guest even writes 11 into the channel.
    ASSERT_TRUE(peer.Host("pipe feed other 0b00000004000000"));
    ASSERT_TRUE(ExpectFrame(peer, WordBytes({13, 4})));

    // No response recorded: the loss of the UI sends the shutdown request into pipe 11.
    peer.Link().Disappear();
    ASSERT_TRUE(peer.WaitLine(kRecvFailedLog, kDefaultWaitMs, CUiPeer::EFrom::Start)) << peer.LastError();
    EXPECT_TRUE(peer.WaitLine("log 1 host_manager UI process died!!!\\n", kDefaultWaitMs, CUiPeer::EFrom::Start))
        << peer.LastError();
    EXPECT_TRUE(peer.WaitLine("pipe android send 12 0b0000000300000001000000", kDefaultWaitMs,
                              CUiPeer::EFrom::Start))
        << peer.LastError();
    EXPECT_TRUE(TextsWithPrefix(peer, kShutdownResponseLog).empty());
    EXPECT_TRUE(TextsWithPrefix(peer, "pipe other send").empty());
}

TEST_F(GuestForwarding, PipesSendingTogetherKeepTheirOrderAndWholeFramesWithEveryBufferReleasedOnce)
{
    CUiPeer& peer = Peer();
    const struct {
        const char* szKey;
        int32_t nId;
        uint32_t nSize;
    } pipes[] = {{"small", 20, 12}, {"mid", 21, 700}, {"big", 10002, 70000}};
    constexpr uint32_t kCount = 200;
    std::map<uint32_t, size_t> indexOfId;
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(OpenPipe(peer, pipes[i].szKey, pipes[i].nId, true, "off"));
        ASSERT_TRUE(ExpectAnnouncement(peer, pipes[i].nId));
        indexOfId[static_cast<uint32_t>(pipes[i].nId)] = i;
    }
    for (const auto& pipe : pipes) {
        ASSERT_TRUE(peer.Host(std::string("pipe flood ") + pipe.szKey + " " + std::to_string(kCount) + " " +
                              std::to_string(pipe.nSize)));
    }

    uint32_t nextSeq[3] = {0, 0, 0};
    for (uint32_t nFrame = 0; nFrame < 3 * kCount; ++nFrame) {
        auto frame = peer.RecvFrame();
        ASSERT_TRUE(frame) << "frame " << nFrame << ": " << peer.LastError();
        ASSERT_EQ(frame->nMagic, kFrameMagic) << "frame " << nFrame;
        auto it = indexOfId.find(frame->Channel());
        ASSERT_NE(it, indexOfId.end()) << "frame " << nFrame << ": " << frame->Describe();
        const size_t i = it->second;
        ASSERT_EQ(frame->nLength, pipes[i].nSize) << pipes[i].szKey << " frame " << nFrame;
        ASSERT_EQ(FirstFloodMismatch(frame->message.data(), frame->message.size(), FloodSeed(pipes[i].szKey),
                                     nextSeq[i]),
                  frame->message.size())
            << pipes[i].szKey << " message " << nextSeq[i] << " out of order or damaged";
        ++nextSeq[i];
    }
    for (const auto& pipe : pipes) {
        ASSERT_TRUE(EndPipe(peer, pipe.szKey));
        EXPECT_EQ(Stats(peer, pipe.szKey), std::string("pipe ") + pipe.szKey + " stats received=" +
                                               std::to_string(kCount) + " released=" + std::to_string(kCount) +
                                               " queued=0 sent=0 sentbytes=0 sentfnv=811c9dc5 closed=1 misuse=0 "
                                               "balanced=1");
    }
    EXPECT_TRUE(peer.ExpectNoFrame(300));
    EXPECT_TRUE(ErrorLines(peer).empty()) << peer.Transcript();
}

// ---------------------------------------------------------------------------------------------
// Routing from UI to guest

HM_TEST_RUNS(GuestRouting, "*", "heapcheck");
TEST_F(GuestRouting, OnlyGuestChannelsReachAPipeAndTheyArriveByteForByte)
{
    CUiPeer& peer = Peer();
    // Pipes above the guest range are accepted, but no UI frame is routed into them.
    ASSERT_TRUE(OpenPipe(peer, "high", 10001, true));
    ASSERT_TRUE(ExpectAnnouncement(peer, 10001));
    ASSERT_TRUE(OpenPipe(peer, "max", INT32_MAX, true));
    ASSERT_TRUE(ExpectAnnouncement(peer, INT32_MAX));
    ASSERT_TRUE(peer.Link().SendMsg(MakeMessage(10001, 7, WordBytes({1}))));
    ASSERT_TRUE(peer.Link().SendMsg(MakeMessage(0x7FFFFFFF, 7, WordBytes({2}))));
    ASSERT_TRUE(peer.Link().SendMsg(MakeMessage(0, 7, WordBytes({3}))));
    ASSERT_TRUE(peer.Link().SendMsg(MakeMessage(10, 7, WordBytes({4}))));
    ASSERT_TRUE(peer.Link().SendMsg(MakeMessage(11, 7, WordBytes({5}))));  // no pipe 11

    // The receive thread handles frames in order: once the frame for 9999 has arrived, the ones
    // before it have been dealt with.
    ASSERT_TRUE(OpenPipe(peer, "top", 9999, true));
    ASSERT_TRUE(ExpectAnnouncement(peer, 9999));
    std::vector<uint8_t> args;
    for (unsigned i = 0; i < 300; ++i) {
        args.push_back(static_cast<uint8_t>(i * 7 + 3));
    }
    const std::vector<uint8_t> message = MakeMessage(9999, 0xCAFEF00D, args);
    ASSERT_TRUE(peer.Link().SendMsg(message));
    EXPECT_TRUE(peer.WaitLine("pipe top send 308 " + Hex(message), kDefaultWaitMs, CUiPeer::EFrom::Start))
        << peer.LastError();
    ASSERT_TRUE(peer.Barrier());
    EXPECT_TRUE(TextsWithPrefix(peer, "pipe high send").empty()) << peer.Transcript();
    EXPECT_TRUE(TextsWithPrefix(peer, "pipe max send").empty()) << peer.Transcript();
    EXPECT_EQ(TextsWithPrefix(peer, "pipe top send").size(), 1u);
    EXPECT_TRUE(ErrorLines(peer).empty()) << peer.Transcript();
}

// The shutdown request after the UI's loss is the one caller that looks at the routing result:
// it waits for the guest's answer only when pipe 11's Send returned true. The guest answers
// 1 s after the request either way, so only a caller that waited hears it.
void ExpectShutdownVerdict(CUiPeer& peer, bool bSendResult, const std::string& strVerdict)
{
    ASSERT_TRUE(OpenPipe(peer, "android", 11, true));
    ASSERT_TRUE(ExpectAnnouncement(peer, 11));
    ASSERT_TRUE(peer.Host(std::string("pipe sendresult android ") + (bSendResult ? "1" : "0")));
    ASSERT_TRUE(peer.Host("pipe autoreply android 3 0000000004000000 1000"));
    ASSERT_TRUE(peer.Barrier());

    peer.Link().Disappear();
    ASSERT_TRUE(peer.WaitLine("pipe android send 12 0b0000000300000001000000", kDefaultWaitMs,
                              CUiPeer::EFrom::Start))
        << peer.LastError();
    auto verdict = peer.WaitLine("log 1 host_manager UI-Process Crash, ", kDefaultWaitMs, CUiPeer::EFrom::Start);
    ASSERT_TRUE(verdict) << peer.LastError();
    EXPECT_EQ(verdict->strText, "log 1 host_manager UI-Process Crash, " + strVerdict);
}

TEST_F(GuestRouting, SendsTrueIsPassedBack)
{
    ExpectShutdownVerdict(Peer(), true, "received Android Shutdown Reponse!\\n");
}

TEST_F(GuestRouting, SendsFalseIsPassedBack)
{
    ExpectShutdownVerdict(Peer(), false, "Not received Android Shutdown Reponse!\\n");
}

// ---------------------------------------------------------------------------------------------
// Waiting for the pipes, and pipes without a UI

TEST_F(GuestRegistry, WaitPipesClosedReturnsAtOnceWithoutPipesAndOnlyAfterTheLastClose)
{
    CUiPeer& peer = Peer();
    ASSERT_TRUE(peer.Host("call wait"));
    auto done = peer.WaitLine("call wait done", 5000);
    ASSERT_TRUE(done) << peer.LastError();

    ASSERT_TRUE(OpenPipe(peer, "a", 11, true));
    ASSERT_TRUE(OpenPipe(peer, "b", 12, true));
    ASSERT_TRUE(peer.Host("call wait"));
    ASSERT_TRUE(EndPipe(peer, "a"));
    EXPECT_FALSE(peer.WaitLine("call wait done", 500, CUiPeer::EFrom::Start)) << "returned with pipe b open";
    ASSERT_TRUE(peer.Host("pipe end b"));
    auto closed = peer.WaitLine("pipe b close", kDefaultWaitMs, CUiPeer::EFrom::Start);
    ASSERT_TRUE(closed) << peer.LastError();
    // After the close, in that order, and soon.
    done = peer.WaitLine("call wait done", 5000);
    ASSERT_TRUE(done) << peer.LastError();
    EXPECT_LT(done->tSeconds - closed->tSeconds, 2.0);
    EXPECT_TRUE(ErrorLines(peer).empty()) << peer.Transcript();
}

TEST_F(GuestRegistry, AfterStopEveryPipeIsRefusedButOpenOnesGoOn)
{
    CUiPeer& peer = Peer();
    ASSERT_TRUE(OpenPipe(peer, "before", 12, true));
    ASSERT_TRUE(ExpectAnnouncement(peer, 12));
    ASSERT_TRUE(peer.Host("call stop"));
    ASSERT_TRUE(peer.WaitLine("call stop result="));
    ASSERT_TRUE(OpenPipe(peer, "after", 11, false, "all"));
    ASSERT_TRUE(peer.Barrier());
    EXPECT_EQ(TextsWithPrefix(peer, "pipe after "),
              (std::vector<std::string>{"pipe after getid", "pipe after connected result=0"}));
    // The registered pipe is still read and removed as before.
    ASSERT_TRUE(peer.Host("pipe feed before 0000000001000000"));
    ASSERT_TRUE(peer.WaitLine("pipe before release 1", kDefaultWaitMs, CUiPeer::EFrom::Start)) << peer.LastError();
    ASSERT_TRUE(EndPipe(peer, "before"));
    EXPECT_TRUE(ErrorLines(peer).empty()) << peer.Transcript();
}

TEST_F(GuestRegistry, WithTheUiGonePipesAreStillAcceptedForwardedAndClosed)
{
    CUiPeer& peer = Peer();
    ASSERT_TRUE(OpenPipe(peer, "early", 12, true));
    ASSERT_TRUE(ExpectAnnouncement(peer, 12));
    peer.Link().Disappear();
    ASSERT_TRUE(peer.WaitLine(kRecvFailedLog, kDefaultWaitMs, CUiPeer::EFrom::Start)) << peer.LastError();

    ASSERT_TRUE(OpenPipe(peer, "late", 13, true));
    for (const char* szKey : {"early", "late"}) {
        ASSERT_TRUE(peer.Host(std::string("pipe feed ") + szKey + " 0000000001000000"));
        ASSERT_TRUE(peer.Host(std::string("pipe flood ") + szKey + " 50 100"));
        ASSERT_TRUE(EndPipe(peer, szKey));
        EXPECT_EQ(Stats(peer, szKey), std::string("pipe ") + szKey +
                                          " stats received=51 released=51 queued=0 sent=0 sentbytes=0 "
                                          "sentfnv=811c9dc5 closed=1 misuse=0 balanced=1");
    }
    ASSERT_TRUE(peer.Host("call wait"));
    EXPECT_TRUE(peer.WaitLine("call wait done", 5000, CUiPeer::EFrom::Start)) << peer.LastError();
    EXPECT_TRUE(ErrorLines(peer).empty()) << peer.Transcript();
}

}  // namespace
