// The storm: one host takes a long, seeded, reproducible random mix of UI frames of every kind,
// good and malformed, while marked guest messages flow in both directions and callbacks fire.
// At checkpoints the test compares the shared record and the host buffer with a model of what
// the frames so far must have done, checks the guard bytes around the host buffer, and looks at
// the host's heap for the receive array. At the end every marked message must have arrived once,
// whole and in order, and the host must still run and end with the code it is told.
//
//   HM_STORM_FRAMES  frames to send (default 4000; a million for the long run)
//   HM_STORM_SEED    the seed (default 20240917); a failure names the seed and the frame
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "GuestMessages.h"
#include "HexText.h"
#include "HostTest.h"
#include "ManagerCommands.h"
#include "ReliabilityKit.h"
#include "TestBytes.h"
#include "TestRuns.h"
#include "UiMessages.h"
#include "channel/WinPipeBuf.h"

namespace {

constexpr uint64_t kDefaultFrames = 4000;
constexpr uint64_t kDefaultSeed = 20240917;

constexpr int32_t kHostBufferSize = 100;
constexpr uint32_t kKeepSize = kRecvKeepSize;
// Sizes of heap blocks that can only be the receive array: anything this big in the host.
constexpr size_t kBigBlock = 512 * 1024;

// Unknown commands the checkpoints use: the log line that names one shows that every frame
// before it has been handled.
constexpr uint32_t kSyncCmdBase = 0x5EED0000;

// Offsets in g_qvGlobal.
constexpr size_t kOffSelection = 0;
constexpr size_t kOffAppFlag = 12;
constexpr size_t kOffName = 60;
constexpr size_t kNameField = 256;
constexpr size_t kOffWord1 = 316;
constexpr size_t kOffFlag324 = 324;
constexpr size_t kOffFlag328 = 328;
constexpr size_t kOffFlag340 = 340;
constexpr size_t kOffAstc = 341;
constexpr size_t kOffWord344 = 344;
constexpr size_t kGlobalRead = 348;

struct CGuest {
    const char* szKey;
    int32_t nId;
};
// Registered guest pipes: marked messages go to them, and they flood the UI.
const CGuest kGuests[] = {{"g20", 20}, {"g21", 21}, {"g9999", 9999}};
// Channels no pipe has: frames for them are dropped (11 has no pipe here either).
const uint32_t kUnregistered[] = {0, 1, 10, 11, 12, 30, 5000, 10001, 65535, 0xFFFFFFFFu};
// Command codes the library does not handle.
const uint32_t kUnknownCmds[] = {0, 4, 5, 9, 13, 16, 17, 19, 1000, 0x7FFFFFFFu, 0xFFFFFFFFu};
// Array sizes change at these lengths.
const uint32_t kBoundaryLengths[] = {589824, 589825, 1048576, 1048577, 2097152, 2097153,
                                     4194304, 4194305, 8388608, 8388609};

// The receive array's size for a message of nLength bytes with the keep size (0x90000), plus the
// one spare byte the library keeps behind it.
size_t ReceiveArrayBlock(uint32_t nLength)
{
    size_t nTarget = kKeepSize;
    if (nLength > kKeepSize) {
        nTarget = 0;
        for (size_t nStep : {size_t(0x100000), size_t(0x200000), size_t(0x400000), size_t(0x800000)}) {
            if (nTarget == 0 && nStep >= nLength) {
                nTarget = nStep;
            }
        }
        if (nTarget == 0) {
            nTarget = (size_t(nLength) + 0xFFFFF) / 0x100000 * 0x100000;
        }
    }
    return nTarget + 1;
}

// What the frames so far must have done to the host.
struct CHostModel {
    uint32_t nSelection = 0;
    uint8_t bAppFlag = 0;
    std::string strName;
    uint8_t nFlag324 = 0;
    uint8_t nFlag328 = 0;
    uint8_t nFlag340 = 0;
    uint8_t nAstc = 0;
    uint32_t nWord344 = 0;
    std::vector<uint8_t> hostBuffer = std::vector<uint8_t>(kHostBufferSize, 0);
    uint64_t nGpuInfos = 0;     // eCmdGpuInfo frames due: one per eCmdInitPush
    uint64_t nRenderValues = 0;  // eCmdRenderValue frames due from fired callbacks
};

// What one registered pipe must have been given, in order.
struct CGuestExpect {
    uint64_t nSent = 0;
    uint64_t nSentBytes = 0;
    uint32_t nSentFnv = Fnv1a(nullptr, 0);
    uint64_t nFlooded = 0;  // marked messages the guest sends towards the UI
    uint64_t nFed = 0;      // guest messages under 8 bytes, released and never forwarded
};

class CStorm {
public:
    CStorm(uint64_t nSeed, std::string strAppInfo) : m_rng(nSeed), m_strAppInfo(std::move(strAppInfo)) {}

    uint32_t Below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(m_rng() % n); }
    bool Chance(uint32_t nPerMille) { return Below(1000) < nPerMille; }
    uint32_t Word() { return static_cast<uint32_t>(m_rng()); }

    CHostModel& Model() { return m_model; }
    CGuestExpect& Expect(int32_t nId) { return m_guests[nId]; }
    const std::string& Last() const { return m_strLast; }

    // The next frame on the wire, header included; the model follows what it must do.
    std::vector<uint8_t> NextFrame()
    {
        const uint32_t nKind = Below(1000);
        std::vector<uint8_t> message;
        if (nKind < 300) {
            message = MarkedGuestMessage();
        } else if (nKind < 380) {
            message = UnregisteredGuestMessage();
        } else if (nKind < 680) {
            message = ManagerCommand();
        } else if (nKind < 740) {
            message = UnknownCommand();
        } else if (nKind < 820) {
            message = TooShortCommand();
        } else if (nKind < 890) {
            message = UnderEightBytes();
        } else if (nKind < 996) {
            message = TextCommand();
        } else {
            message = LargeMessage();
        }
        return MakeFrame(message);
    }

    // A frame of an unknown command, nLength bytes long, that logs its number.
    std::vector<uint8_t> SyncFrame(uint32_t nSync, uint32_t nLength)
    {
        std::vector<uint8_t> message = MakeMessage(kChannelHostManager, kSyncCmdBase + nSync);
        message.resize(std::max<size_t>(nLength, 8), 0x5A);
        m_strLast = "sync " + std::to_string(nSync) + " of " + std::to_string(message.size()) + " bytes";
        return MakeFrame(message);
    }

    std::vector<uint8_t> Garbage(size_t nSize)
    {
        std::vector<uint8_t> bytes(nSize);
        for (uint8_t& b : bytes) {
            b = static_cast<uint8_t>(m_rng());
        }
        return bytes;
    }

private:
    std::vector<uint8_t> MarkedGuestMessage()
    {
        const CGuest& guest = kGuests[Below(3)];
        CGuestExpect& expect = m_guests[guest.nId];
        CMsgBuilder builder;
        builder.Word(static_cast<uint32_t>(guest.nId)).Word(2000 + Below(50)).Word(static_cast<uint32_t>(expect.nSent));
        // Mostly small, sometimes a few tens of KiB; a bare 8-byte message now and then.
        size_t nPattern = Chance(20) ? 20000 + Below(60000) : Below(600);
        std::vector<uint8_t> message = builder.Take();
        if (Chance(30)) {
            message.resize(8);
            nPattern = 0;
        }
        for (size_t i = 0; i < nPattern; ++i) {
            message.push_back(static_cast<uint8_t>(expect.nSent * 7 + i));
        }
        Deliver(expect, message);
        m_strLast = "marked message for " + std::to_string(guest.nId) + " of " + std::to_string(message.size()) + " bytes";
        return message;
    }

    std::vector<uint8_t> UnregisteredGuestMessage()
    {
        const uint32_t nChannel = kUnregistered[Below(sizeof(kUnregistered) / sizeof(kUnregistered[0]))];
        std::vector<uint8_t> message = MakeMessage(nChannel, Below(8), Garbage(Below(3000)));
        m_strLast = "message for unregistered channel " + std::to_string(nChannel);
        return message;
    }

    std::vector<uint8_t> ManagerCommand()
    {
        static const uint32_t kCmds[] = {kCmdInitPush, kCmdRenderWindow, kCmdHostBufferWrite, kCmdRenderSixWords,
                                         kCmdRenderTwoWords, kCmdSelectActiveApp, kCmdFlagActiveApp, kCmdSetFlag324,
                                         kCmdSetFlag328};
        uint32_t nCmd = kCmds[Below(sizeof(kCmds) / sizeof(kCmds[0]))];
        if (nCmd == kCmdInitPush && !Chance(40)) {
            nCmd = kCmdFlagActiveApp;  // the render library's start is slow: keep it rare
        }
        std::vector<uint8_t> args;
        switch (nCmd) {
        case kCmdInitPush: {
            static const size_t kLengths[] = {64, 64, 72, 48, 8, 12};
            args = Garbage(kLengths[Below(6)] - 8);
            const auto w = [&args](size_t nOffset) {
                return nOffset + 4 <= args.size() + 8 ? GetWordLe(args.data() + nOffset - 8) : 0;
            };
            if (args.size() + 8 >= 64) {
                m_model.nFlag324 = w(44) != 0;
                m_model.nFlag340 = w(48) != 0;
                m_model.nAstc = w(52) != 0;
                m_model.nWord344 = w(56);
            }
            ++m_model.nGpuInfos;
            break;
        }
        case kCmdRenderWindow:
            args = Garbage(20);
            break;
        case kCmdRenderSixWords:
            args = Garbage(24);
            break;
        case kCmdRenderTwoWords:
            args = Garbage(8);
            break;
        case kCmdHostBufferWrite: {
            // Empty, within the buffer, exactly its size, one byte more, and far larger.
            const size_t kSizes[] = {0, Below(kHostBufferSize) + 1, kHostBufferSize, kHostBufferSize + 1,
                                     kHostBufferSize + 2 + Below(5000)};
            const size_t nSize = kSizes[Below(5)];
            args = Garbage(nSize);
            std::copy(args.begin(), args.begin() + std::min<size_t>(nSize, kHostBufferSize), m_model.hostBuffer.begin());
            break;
        }
        case kCmdSelectActiveApp: {
            const uint32_t nValue = Chance(300) ? 0 : Chance(500) ? 1 : Word();
            args = WordBytes({nValue});
            m_model.nSelection = nValue;
            if (nValue != 0) {
                m_model.strName = m_strAppInfo.substr(0, 255);
            }
            break;
        }
        case kCmdFlagActiveApp:
            if (!m_model.strName.empty()) {
                m_model.bAppFlag = 1;
            }
            break;
        case kCmdSetFlag324:
        case kCmdSetFlag328: {
            const uint32_t nValue = Chance(500) ? Below(2) : Word();
            args = WordBytes({nValue});
            (nCmd == kCmdSetFlag324 ? m_model.nFlag324 : m_model.nFlag328) = static_cast<uint8_t>(nValue);
            break;
        }
        }
        // Words past the arguments are not read.
        if (nCmd != kCmdHostBufferWrite && nCmd != kCmdInitPush && Chance(100)) {
            std::vector<uint8_t> extra = Garbage(Below(40));
            args.insert(args.end(), extra.begin(), extra.end());
        }
        m_strLast = "command " + std::to_string(nCmd) + " with " + std::to_string(args.size()) + " argument bytes";
        return MakeMessage(kChannelHostManager, nCmd, args);
    }

    std::vector<uint8_t> TextCommand()
    {
        static const uint32_t kCmds[] = {kCmdSetActiveAppInfo, kCmdSetActiveAppName, kCmdSetActiveAppName, kCmdSetExtrData};
        const uint32_t nCmd = kCmds[Below(4)];
        // Printable text, sometimes far over 255 characters, with or without its terminator, and
        // sometimes with more bytes after an inner terminator.
        const size_t nLength = Chance(200) ? 256 + Below(500) : Below(300);
        std::string strText;
        for (size_t i = 0; i < nLength; ++i) {
            strText.push_back(static_cast<char>('a' + Below(26)));
        }
        std::vector<uint8_t> args(strText.begin(), strText.end());
        const uint32_t nEnding = Below(3);
        if (nEnding == 1) {
            args.push_back(0);
        } else if (nEnding == 2) {
            args.push_back(0);
            std::vector<uint8_t> tail = Garbage(1 + Below(30));
            args.insert(args.end(), tail.begin(), tail.end());
        }
        if (nCmd == kCmdSetActiveAppName) {
            m_model.strName = strText.substr(0, 255);
        }
        m_strLast = "text command " + std::to_string(nCmd) + " of " + std::to_string(nLength) +
                    " characters, ending " + std::to_string(nEnding);
        return MakeMessage(kChannelHostManager, nCmd, args);
    }

    std::vector<uint8_t> UnknownCommand()
    {
        const uint32_t nCmd = kUnknownCmds[Below(sizeof(kUnknownCmds) / sizeof(kUnknownCmds[0]))];
        m_strLast = "unknown command " + std::to_string(nCmd);
        return MakeMessage(kChannelHostManager, nCmd, Garbage(Below(60)));
    }

    std::vector<uint8_t> TooShortCommand()
    {
        struct CNeed {
            uint32_t nCmd;
            uint32_t nLength;
        };
        static const CNeed kNeeds[] = {{kCmdRenderWindow, 28}, {kCmdRenderSixWords, 32}, {kCmdRenderTwoWords, 16},
                                       {kCmdSelectActiveApp, 12}, {kCmdSetFlag324, 12}, {kCmdSetFlag328, 12}};
        const CNeed& need = kNeeds[Below(6)];
        m_strLast = "command " + std::to_string(need.nCmd) + " too short";
        return MakeMessage(kChannelHostManager, need.nCmd, Garbage(Below(need.nLength - 8)));
    }

    std::vector<uint8_t> UnderEightBytes()
    {
        // The first word may even name a registered pipe: under 8 bytes nothing is routed.
        std::vector<uint8_t> message = Garbage(Below(8));
        if (message.size() >= 4 && Chance(500)) {
            PutWordLe(message.data(), static_cast<uint32_t>(kGuests[Below(3)].nId));
        }
        m_strLast = "message of " + std::to_string(message.size()) + " bytes";
        return message;
    }

    std::vector<uint8_t> LargeMessage()
    {
        const uint32_t nLength = Chance(500)
                                     ? kBoundaryLengths[Below(sizeof(kBoundaryLengths) / sizeof(kBoundaryLengths[0]))]
                                     : kKeepSize + 1 + Below(5u << 20);
        std::vector<uint8_t> message;
        const uint32_t nTarget = Below(3);
        if (nTarget == 0) {
            message = MakeMessage(kUnregistered[Below(sizeof(kUnregistered) / sizeof(kUnregistered[0]))], 7);
        } else if (nTarget == 1) {
            message = MakeMessage(kChannelHostManager, kCmdHostBufferWrite);
        } else {
            const CGuest& guest = kGuests[Below(3)];
            message = MakeMessage(static_cast<uint32_t>(guest.nId), 3000);
        }
        message.resize(nLength);
        for (size_t i = 8; i < message.size(); i += 4093) {
            message[i] = static_cast<uint8_t>(m_rng());
        }
        if (nTarget == 1) {
            std::copy(message.begin() + 8, message.begin() + 8 + kHostBufferSize, m_model.hostBuffer.begin());
        } else if (nTarget == 2) {
            Deliver(m_guests[static_cast<int32_t>(GetWordLe(message.data()))], message);
        }
        m_strLast = "large message of " + std::to_string(nLength) + " bytes, target " + std::to_string(nTarget);
        return message;
    }

    static void Deliver(CGuestExpect& expect, const std::vector<uint8_t>& message)
    {
        ++expect.nSent;
        expect.nSentBytes += message.size();
        expect.nSentFnv = Fnv1a(message.data(), message.size(), expect.nSentFnv);
    }

    std::mt19937_64 m_rng;
    const std::string m_strAppInfo;
    CHostModel m_model;
    std::map<int32_t, CGuestExpect> m_guests;
    std::string m_strLast;
};

class StormTest : public HostTest {
protected:
    // The text qvGetActiveAppInfo returns: longer than the name field.
    static std::string AppInfo()
    {
        std::string strText;
        for (int i = 0; i < 300; ++i) {
            strText.push_back(static_cast<char>('A' + i % 26));
        }
        return strText;
    }

    // Sends a sync frame and waits until the receive thread has handled it.
    ::testing::AssertionResult Sync(CStorm& storm, uint32_t nSync, uint32_t nLength)
    {
        if (!Peer().SendBytes(storm.SyncFrame(nSync, nLength), 30000)) {
            return ::testing::AssertionFailure() << "sync " << nSync << " not sent: " << Peer().LastError();
        }
        const std::string strLine = "log 0 host_manager CPipeMgr::threadRecvProc unknown cmd " +
                                    std::to_string(static_cast<int32_t>(kSyncCmdBase + nSync));
        if (!Peer().WaitLine(strLine, 30000)) {
            return ::testing::AssertionFailure() << "sync " << nSync << " not handled: " << Peer().LastError();
        }
        return ::testing::AssertionSuccess();
    }

    // The host's record, buffer, guards and receive array against the model.
    ::testing::AssertionResult Check(const CHostModel& model, size_t nArrayBlock)
    {
        CUiPeer& peer = Peer();
        peer.Host("qv global read 0 " + std::to_string(kGlobalRead));
        auto global = peer.WaitLine("qv global 0 ");
        peer.Host("hostbuf read");
        auto buffer = peer.WaitLine("vmhost hostbuf ");
        peer.Host("hostbuf guards");
        auto guards = peer.WaitLine("vmhost hostbuf guards ");
        std::optional<CHeapFigures> heap = ReadHeapFigures(peer, kBigBlock);
        if (!global || !buffer || !guards || !heap) {
            return ::testing::AssertionFailure() << "no answer: " << peer.LastError();
        }
        std::vector<uint8_t> record;
        if (!ParseHex(global->strText.substr(std::string("qv global 0 ").size()), record) ||
            record.size() != kGlobalRead) {
            return ::testing::AssertionFailure() << "record of " << record.size() << " bytes";
        }
        auto word = [&record](size_t nOffset) { return GetWordLe(record.data() + nOffset); };
        const auto nameEnd = std::find(record.begin() + kOffName, record.begin() + kOffName + kNameField, 0);
        std::string strProblems;
        if (nameEnd == record.begin() + kOffName + kNameField) {
            strProblems += "szActiveAppName has no terminator within its 256 bytes\n";
        } else if (std::string(record.begin() + kOffName, nameEnd) != model.strName) {
            strProblems += "szActiveAppName is \"" + std::string(record.begin() + kOffName, nameEnd) +
                           "\", expected \"" + model.strName + "\"\n";
        }
        const struct {
            const char* szField;
            uint32_t nHave;
            uint32_t nWant;
        } fields[] = {
            {"nActiveAppSelection", word(kOffSelection), model.nSelection},
            {"bActiveAppFlag", record[kOffAppFlag], model.bAppFlag},
            {"nActiveAppWord1", word(kOffWord1), 0},
            {"nActiveAppWord2", word(kOffWord1 + 4), 0},
            {"bFlag324", record[kOffFlag324], model.nFlag324},
            {"bFlag328", record[kOffFlag328], model.nFlag328},
            {"bFlag340", record[kOffFlag340], model.nFlag340},
            {"bDisableAstc", record[kOffAstc], model.nAstc},
            {"nWord344", word(kOffWord344), model.nWord344},
        };
        for (const auto& field : fields) {
            if (field.nHave != field.nWant) {
                strProblems += std::string(field.szField) + " is " + std::to_string(field.nHave) + ", expected " +
                               std::to_string(field.nWant) + "\n";
            }
        }
        if (buffer->strText != "vmhost hostbuf " + Hex(model.hostBuffer)) {
            strProblems += "host buffer: " + buffer->strText + ", expected " + Hex(model.hostBuffer) + "\n";
        }
        if (guards->strText != "vmhost hostbuf guards intact=1") {
            strProblems += guards->strText + "\n";
        }
        if (heap->big != std::vector<uint64_t>{nArrayBlock}) {
            strProblems += "blocks of 512 KiB and more: " + heap->strLine + ", expected only the receive array of " +
                           std::to_string(nArrayBlock) + " bytes\n";
        }
        if (!strProblems.empty()) {
            return ::testing::AssertionFailure() << strProblems;
        }
        return ::testing::AssertionSuccess();
    }
};

HM_TEST_RUNS(StormTest, "*", "serial reliability heapcheck");
TEST_F(StormTest, EveryKindOfFrameWithGuestTrafficBothWaysLeavesTheHostIntact)
{
    const uint64_t nFrames = EnvSetting("HM_STORM_FRAMES", kDefaultFrames);
    const uint64_t nSeed = EnvSetting("HM_STORM_SEED", kDefaultSeed);
    std::printf("storm: %llu frames, seed %llu\n", static_cast<unsigned long long>(nFrames),
                static_cast<unsigned long long>(nSeed));
    const std::string strRun = "seed " + std::to_string(nSeed) + ", ";

    ASSERT_NO_FATAL_FAILURE(Start());
    CUiPeer& peer = Peer();
    peer.Host("hostbuf size " + std::to_string(kHostBufferSize));
    peer.Host("qv appinfo " + AppInfo());
    ASSERT_TRUE(peer.WaitLine("qv ok")) << peer.LastError();
    ASSERT_NO_FATAL_FAILURE(LoadAndAccept());

    CFloodTally floods;
    for (const CGuest& guest : kGuests) {
        peer.Host("pipe open " + std::string(guest.szKey) + " " + std::to_string(guest.nId) + " off");
        ASSERT_TRUE(peer.WaitLine("pipe " + std::string(guest.szKey) + " connected result=1")) << peer.LastError();
        auto announced = peer.RecvFrame();
        ASSERT_TRUE(announced) << peer.LastError();
        EXPECT_EQ(WordBytes({kChannelHostManager, 5, static_cast<uint32_t>(guest.nId)}), announced->message);
        floods.AddPipe(guest.nId, guest.szKey);
    }

    CStorm storm(nSeed, AppInfo());
    // A renderer from the start, so that the renderer commands reach one.
    std::vector<uint8_t> initPush = MakeMessage(kChannelHostManager, kCmdInitPush, std::vector<uint8_t>(56, 0));
    ASSERT_TRUE(peer.Link().SendMsg(initPush)) << peer.LastError();
    ++storm.Model().nGpuInfos;

    std::mutex mutex;  // guards the counts below, which the reader thread writes
    uint64_t nGpuInfos = 0;
    uint64_t nRenderValues = 0;
    std::vector<std::string> unexpected;
    CFrameReader reader(peer.Link(), [&](CUiFrame& frame) {
        if (floods.Take(frame)) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (frame.Channel() == kChannelHostManager && frame.Cmd() == kCmdGpuInfo && frame.nLength == 904) {
            ++nGpuInfos;
        } else if (frame.Channel() == kChannelHostManager && frame.Cmd() == kCmdRenderValue && frame.nLength == 12) {
            ++nRenderValues;
        } else if (unexpected.size() < 10) {
            unexpected.push_back(frame.Describe());
        }
    });

    uint32_t nSync = 0;
    uint64_t nNextCheck = 100 + storm.Below(200);
    std::deque<std::string> recent;
    for (uint64_t nFrame = 0; nFrame < nFrames; ++nFrame) {
        const std::vector<uint8_t> frame = storm.NextFrame();
        recent.push_back(std::to_string(nFrame) + ": " + storm.Last());
        if (recent.size() > 8) {
            recent.pop_front();
        }
        ASSERT_TRUE(peer.SendBytes(frame, 30000))
            << strRun << "frame " << nFrame << " (" << storm.Last() << "): " << peer.LastError();

        // The guests send marked messages at the same time; some send messages under 8 bytes.
        if (storm.Chance(15)) {
            const CGuest& guest = kGuests[storm.Below(3)];
            const uint32_t nCount = 1 + storm.Below(40);
            const uint32_t nSize = storm.Chance(100) ? 12 + storm.Below(70000) : 12 + storm.Below(500);
            peer.Host("pipe flood " + std::string(guest.szKey) + " " + std::to_string(nCount) + " " +
                      std::to_string(nSize));
            storm.Expect(guest.nId).nFlooded += nCount;
        }
        if (storm.Chance(3)) {
            const CGuest& guest = kGuests[storm.Below(3)];
            peer.Host("pipe feed " + std::string(guest.szKey) + " " + Hex(storm.Garbage(storm.Below(8))));
            ++storm.Expect(guest.nId).nFed;
        }
        if (storm.Chance(2)) {
            peer.Host("render fire value " + std::to_string(storm.Word()) + " threads 2 count 10");
            storm.Model().nRenderValues += 20;
        }

        if (nFrame + 1 == nNextCheck || nFrame + 1 == nFrames) {
            // Now and then the sync frame itself is large: the array must have grown for it.
            const uint32_t nLength = storm.Chance(250) ? kKeepSize + 1 + storm.Below(3u << 20) : 8;
            ASSERT_TRUE(Sync(storm, ++nSync, nLength)) << strRun << "after frame " << nFrame;
            ASSERT_TRUE(Check(storm.Model(), ReceiveArrayBlock(nLength)))
                << strRun << "after frame " << nFrame << ", sync of " << nLength << " bytes; last frames:\n"
                << [&recent] {
                       std::string s;
                       for (const std::string& r : recent) {
                           s += "  " + r + "\n";
                       }
                       return s;
                   }();
            if (nLength != 8) {
                // Back to the keep size with the next small frame.
                ASSERT_TRUE(Sync(storm, ++nSync, 8)) << strRun;
                ASSERT_TRUE(Check(storm.Model(), ReceiveArrayBlock(8))) << strRun << "after a large sync";
            }
            nNextCheck = nFrame + 1 + 100 + storm.Below(200);
        }
    }

    // Every marked message reaches the UI, and every frame due from the host arrives.
    const CHostModel& model = storm.Model();
    auto allArrived = [&] {
        for (const CGuest& guest : kGuests) {
            if (floods.Received(guest.nId) < storm.Expect(guest.nId).nFlooded) {
                return false;
            }
        }
        std::lock_guard<std::mutex> lock(mutex);
        return nGpuInfos >= model.nGpuInfos && nRenderValues >= model.nRenderValues;
    };
    const bool bArrived = WaitUntil(allArrived, 60000);
    peer.Host("echo settled");
    ASSERT_TRUE(peer.WaitLine("vmhost echo settled")) << peer.LastError();
    Sleep(200);  // anything extra would show up in the counts
    reader.Stop();
    EXPECT_TRUE(bArrived) << strRun << "not every frame due from the host arrived";
    EXPECT_EQ("", floods.Problems()) << strRun;
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(model.nGpuInfos, nGpuInfos) << strRun;
        EXPECT_EQ(model.nRenderValues, nRenderValues) << strRun;
        EXPECT_TRUE(unexpected.empty()) << strRun << "unexpected frames, the first: " << unexpected.front();
    }
    for (const CGuest& guest : kGuests) {
        const CGuestExpect& expect = storm.Expect(guest.nId);
        EXPECT_EQ(expect.nFlooded, floods.Received(guest.nId)) << strRun << guest.szKey;
        peer.Host("pipe stats " + std::string(guest.szKey));
        auto stats = peer.WaitLine("pipe " + std::string(guest.szKey) + " stats ");
        ASSERT_TRUE(stats) << peer.LastError();
        char szFnv[16];
        std::snprintf(szFnv, sizeof(szFnv), "%08x", expect.nSentFnv);
        const uint64_t nReceived = expect.nFlooded + expect.nFed;
        EXPECT_EQ("pipe " + std::string(guest.szKey) + " stats received=" + std::to_string(nReceived) +
                      " released=" + std::to_string(nReceived) + " queued=0 sent=" + std::to_string(expect.nSent) +
                      " sentbytes=" + std::to_string(expect.nSentBytes) + " sentfnv=" + szFnv +
                      " closed=0 misuse=0 balanced=1",
                  stats->strText)
            << strRun << "what the UI sent to " << guest.szKey << " and what its guest sent";
    }
    EXPECT_TRUE(peer.LinesWithPrefix("error").empty()) << peer.Transcript();

    // Still running, and it ends as told: no crash, no exception code.
    peer.Host("exit 0");
    const std::optional<DWORD> exitCode = peer.WaitExit(10000);
    ASSERT_TRUE(exitCode) << peer.LastError();
    EXPECT_EQ(0u, *exitCode) << strRun;
    std::printf("storm: %u checkpoints, %llu bytes sent\n", nSync,
                static_cast<unsigned long long>(peer.Link().BytesSent()));
}

}  // namespace
