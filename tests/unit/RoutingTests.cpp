// The decisions that send a message somewhere by its channel and command words, over every word
// that could be mistaken for one that matters: every word below 0x20000, every word whose low or
// high half is a word that matters (a comparison on 16 bits, or on the wrong half, shows there),
// and every word one bit away from one. The receive thread's choice between the manager's channel
// and the guest bridge, routing into the guest pipes by channel, the Android
// guest's shutdown request on its way from the UI and its answer on the way back, and the guest
// pipe's checks of what Recv hands out.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commands/UiFrameRoute.h"
#include "guest/AndroidShutdown.h"
#include "guest/GuestBridge.h"
#include "guest/GuestPipe.h"
#include "guest/GuestPipeOwner.h"
#include "platform/RenderLib.h"
#include "FakeUiSender.h"
#include "GuestBridgeProbe.h"
#include "TestPipes.h"

namespace {

// The words to try for a decision that singles out the words in `special`.
std::vector<uint32_t> WordsAround(std::initializer_list<uint32_t> special)
{
    std::vector<uint32_t> words;
    for (uint32_t n = 0; n < 0x20000; ++n) {
        words.push_back(n);
    }
    for (uint32_t nSpecial : special) {
        for (uint32_t nHalf = 0; nHalf <= 0xFFFF; ++nHalf) {
            words.push_back((nHalf << 16) | (nSpecial & 0xFFFF));
            words.push_back((nSpecial & 0xFFFF0000u) | nHalf);
            words.push_back((nHalf << 16) | (nSpecial >> 16));
        }
        for (int nBit = 0; nBit < 32; ++nBit) {
            words.push_back(nSpecial ^ (1u << nBit));
        }
        words.push_back(nSpecial);
    }
    for (uint32_t nEdge : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
        words.push_back(nEdge);
    }
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    return words;
}

// A guest pipe registered without a thread, as routing sees it: counts its sends and answers them
// with the result it was given.
class CRoutePipe : public IFastPipe {
public:
    CRoutePipe(int32_t nId, bool bSendResult) : m_nId(nId), m_bSendResult(bSendResult) {}

    int32_t __thiscall GetId() override { return m_nId; }
    bool __thiscall Recv(FastPipeBuffer**) override { return false; }
    void __thiscall Unused2() override {}
    void __thiscall ReleaseBuffer(FastPipeBuffer*) override {}
    bool __thiscall Send(const void* pMsg, uint32_t nLength) override
    {
        ++nSends;
        std::memcpy(&nLastChannel, pMsg, sizeof(nLastChannel));
        nLastLength = nLength;
        return m_bSendResult;
    }
    void __thiscall Close() override {}

    int nSends = 0;
    uint32_t nLastChannel = 0;
    uint32_t nLastLength = 0;

private:
    const int32_t m_nId;
    const bool m_bSendResult;
};

// What the render session does with a UI frame for a guest channel (CRenderSession::TapUiFrame),
// on a renderer of the test's own: the shutdown exchange decides which frame is the request.
void TapUiFrame(uint32_t nChannel, uint32_t nCmd, Renderer* pRenderer)
{
    if (pRenderer != nullptr && CAndroidShutdown::IsShutdownRequest(nChannel, nCmd)) {
        pRenderer->onShutdownRequest(0);
    }
}

// A renderer that counts the shutdown requests it is given; every other slot fails the test.
class CShutdownRenderer : public Renderer {
public:
    void __thiscall Slot0() override { ADD_FAILURE(); }
    void __thiscall Slot1() override { ADD_FAILURE(); }
    void __thiscall Slot2() override { ADD_FAILURE(); }
    void __thiscall Slot3() override { ADD_FAILURE(); }
    void __thiscall setRenderWindow(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, float, float,
                                    uint32_t) override
    {
        ADD_FAILURE();
    }
    void __thiscall Slot5() override { ADD_FAILURE(); }
    void __thiscall Slot6() override { ADD_FAILURE(); }
    void __thiscall Slot7() override { ADD_FAILURE(); }
    void __thiscall Slot8() override { ADD_FAILURE(); }
    void __thiscall onShutdownRequest(uint32_t nValue) override
    {
        ++nRequests;
        nLastValue = nValue;
    }
    void __thiscall applySixWords(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override { ADD_FAILURE(); }
    void __thiscall applyTwoWords(uint32_t, uint32_t) override { ADD_FAILURE(); }

    int nRequests = 0;
    uint32_t nLastValue = 0xFFFFFFFF;
};

class CNoRouter : public IGuestRouter {
public:
    bool Route(const void*, uint32_t) const override { return false; }
};

constexpr uint32_t kChannelAndroid = 11;
constexpr uint32_t kShutdownRequest = 3;
constexpr uint32_t kShutdownResponse = 4;

}  // namespace

// ---------------------------------------------------------------------------------------------
// UI frames: the manager's channel or the guest bridge

TEST(ChannelRouting, OnlyChannel10000IsTheManagersAndEveryOtherChannelGoesToTheBridge)
{
    uint8_t message[12] = {0, 0, 0, 0, 10, 0, 0, 0, 1, 0, 0, 0};
    for (uint32_t nChannel : WordsAround({10000})) {
        std::memcpy(message, &nChannel, sizeof(nChannel));
        const EUiFrameRoute eExpected = nChannel == 10000 ? EUiFrameRoute::Manager : EUiFrameRoute::Guest;
        ASSERT_EQ(RouteOfUiFrame(message, 8), eExpected) << "channel " << nChannel;
        ASSERT_EQ(RouteOfUiFrame(message, 12), eExpected) << "channel " << nChannel;
    }
    // Shorter than a channel and a command, whatever the channel; the command word does not count.
    const uint32_t nManager = 10000;
    std::memcpy(message, &nManager, sizeof(nManager));
    for (uint32_t nLength = 0; nLength < 8; ++nLength) {
        EXPECT_EQ(RouteOfUiFrame(message, nLength), EUiFrameRoute::Drop) << nLength << " bytes";
    }
    EXPECT_EQ(RouteOfUiFrame(nullptr, 12), EUiFrameRoute::Drop);
    for (uint32_t nCmd : {0u, 10000u, 0xFFFFFFFFu}) {
        std::memcpy(message + 4, &nCmd, sizeof(nCmd));
        EXPECT_EQ(RouteOfUiFrame(message, 8), EUiFrameRoute::Manager) << "cmd " << nCmd;
    }
}

// ---------------------------------------------------------------------------------------------
// UI messages into the guest pipes

TEST(ChannelRouting, EveryChannelWordReachesThePipeOfItsIdOnlyWithinTheGuestRange)
{
    CFakeUiSender ui;
    CGuestBridge bridge(ui);
    // Ids at both ends of the guest range and past it, and ids whose low half is a guest channel
    // that no pipe has; pipe 12's Send fails.
    struct PipeCase {
        int32_t nId;
        bool bSendResult;
        bool bRoutable;
    } const pipeCases[] = {
        {11, true, true},          {12, false, true},         {5000, true, true},
        {9999, true, true},        {10000, true, false},      {10001, true, false},
        {0x7FFFFFFF, true, false}, {0x0001000D, true, false}, {0x4000000E, true, false},
    };
    std::vector<std::unique_ptr<CRoutePipe>> pipes;
    std::vector<CGuestPipe*> records;
    std::map<uint32_t, CRoutePipe*> byId;
    for (const PipeCase& c : pipeCases) {
        pipes.push_back(std::make_unique<CRoutePipe>(c.nId, c.bSendResult));
        records.push_back(new CGuestPipe(pipes.back().get(), bridge));
        ASSERT_TRUE(CGuestBridgeProbe::Set(bridge).Insert(records.back()));
        byId[static_cast<uint32_t>(c.nId)] = pipes.back().get();
    }

    uint8_t message[12] = {0, 0, 0, 0, 1, 0, 0, 0, 7, 7, 7, 7};
    std::map<CRoutePipe*, int> expectedSends;
    for (uint32_t nChannel : WordsAround({11, 12, 5000, 9999, 10000, 10001, 0x7FFFFFFF, 0x0001000D, 0x4000000E})) {
        std::memcpy(message, &nChannel, sizeof(nChannel));
        const auto it = byId.find(nChannel);
        const bool bInRange = nChannel >= 11 && nChannel <= 9999;
        CRoutePipe* pTarget = (it != byId.end() && bInRange) ? it->second : nullptr;
        const int nSendsBefore = pTarget != nullptr ? pTarget->nSends : 0;
        const bool bRouted = bridge.Route(message, sizeof(message));
        if (pTarget != nullptr) {
            ++expectedSends[pTarget];
            ASSERT_EQ(pTarget->nSends, nSendsBefore + 1) << "channel " << nChannel;
            ASSERT_EQ(pTarget->nLastChannel, nChannel);
            ASSERT_EQ(pTarget->nLastLength, sizeof(message));
            ASSERT_EQ(bRouted, nChannel != 12) << "channel " << nChannel << ": Send's result comes back";
        } else {
            ASSERT_FALSE(bRouted) << "channel " << nChannel;
        }
    }
    for (size_t i = 0; i < pipes.size(); ++i) {
        EXPECT_EQ(pipes[i]->nSends, pipeCases[i].bRoutable ? expectedSends[pipes[i].get()] : 0)
            << "pipe " << pipeCases[i].nId;
        EXPECT_EQ(pipes[i]->nSends != 0, pipeCases[i].bRoutable) << "pipe " << pipeCases[i].nId;
    }

    // A message must hold its channel word; a null one is refused.
    struct LengthCase {
        const void* pMsg;
        uint32_t nLength;
        bool bRouted;
    } const lengthCases[] = {
        {nullptr, 0, false}, {nullptr, 12, false}, {message, 0, false}, {message, 3, false},
        {message, 4, true},  {message, 8, true},
    };
    const uint32_t nChannel = 11;
    std::memcpy(message, &nChannel, sizeof(nChannel));
    for (const LengthCase& c : lengthCases) {
        const int nBefore = byId[11]->nSends;
        EXPECT_EQ(bridge.Route(c.pMsg, c.nLength), c.bRouted) << c.nLength << " bytes";
        EXPECT_EQ(byId[11]->nSends, nBefore + (c.bRouted ? 1 : 0)) << c.nLength << " bytes";
    }

    for (CGuestPipe* pRecord : records) {
        CGuestBridgeProbe::Set(bridge).Erase(pRecord);
        delete pRecord;
    }
}

// ---------------------------------------------------------------------------------------------
// The Android guest's shutdown exchange

TEST(ChannelRouting, OnlyTheAndroidShutdownRequestFromTheUiReachesTheRenderer)
{
    CShutdownRenderer renderer;
    int nExpected = 0;
    auto check = [&](uint32_t nChannel, uint32_t nCmd) {
        const bool bRequest = nChannel == kChannelAndroid && nCmd == kShutdownRequest;
        TapUiFrame(nChannel, nCmd, &renderer);
        nExpected += bRequest ? 1 : 0;
        return renderer.nRequests == nExpected;
    };
    for (uint32_t nChannel : WordsAround({kChannelAndroid, kShutdownRequest})) {
        ASSERT_TRUE(check(nChannel, kShutdownRequest)) << "channel " << nChannel;
    }
    for (uint32_t nCmd : WordsAround({kChannelAndroid, kShutdownRequest})) {
        ASSERT_TRUE(check(kChannelAndroid, nCmd)) << "cmd " << nCmd;
    }
    // Channel and command swapped, and the answer's command: not a request.
    ASSERT_TRUE(check(kShutdownRequest, kChannelAndroid));
    ASSERT_TRUE(check(kChannelAndroid, kShutdownResponse));
    EXPECT_EQ(nExpected, 2);
    EXPECT_EQ(renderer.nLastValue, 0u);
    // Without a renderer the request is only routed.
    TapUiFrame(kChannelAndroid, kShutdownRequest, nullptr);
}

TEST(ChannelRouting, OnlyTheAndroidGuestsAnswerCountsAsTheShutdownResponse)
{
    CNoRouter router;
    CAndroidShutdown shutdown(router);
    // Every other pair leaves the exchange unanswered.
    for (uint32_t nChannel : WordsAround({kChannelAndroid, kShutdownResponse})) {
        if (nChannel != kChannelAndroid) {
            shutdown.WatchGuestMessage(nChannel, kShutdownResponse);
            ASSERT_FALSE(shutdown.HasResponse()) << "channel " << nChannel;
        }
    }
    for (uint32_t nCmd : WordsAround({kChannelAndroid, kShutdownResponse})) {
        if (nCmd != kShutdownResponse) {
            shutdown.WatchGuestMessage(kChannelAndroid, nCmd);
            ASSERT_FALSE(shutdown.HasResponse()) << "cmd " << nCmd;
        }
    }
    shutdown.WatchGuestMessage(kShutdownResponse, kChannelAndroid);
    ASSERT_FALSE(shutdown.HasResponse());
    shutdown.WatchGuestMessage(kChannelAndroid, kShutdownResponse);
    EXPECT_TRUE(shutdown.HasResponse());
}

TEST(ChannelRouting, AGuestMessageGoesToTheUiUnderItsPipesIdAndOnlyPipe11sAnswerIsNoted)
{
    // Whatever channel the guest wrote, the UI gets the pipe's id; the answer counts only from
    // the pipe of the Android guest.
    struct Case {
        int32_t nId;
        uint32_t nWrittenChannel;
        uint32_t nCmd;
        bool bResponse;
    } const cases[] = {
        {11, 11, kShutdownResponse, true},        {11, 0, kShutdownResponse, true},
        {11, 0xFFFFFFFF, kShutdownResponse, true}, {12, 11, kShutdownResponse, false},
        {9999, 11, kShutdownResponse, false},      {10011, 11, kShutdownResponse, false},
        {0x1000000B, 11, kShutdownResponse, false}, {11, 11, kShutdownRequest, false},
        {11, 11, 0x00010004, false},               {11, 11, 0x04000000, false},
    };
    for (const Case& c : cases) {
        CFakeUiSender ui;
        CGuestBridge bridge(ui);
        uint8_t message[16] = {};
        std::memcpy(message, &c.nWrittenChannel, 4);
        std::memcpy(message + 4, &c.nCmd, 4);
        std::memcpy(message + 8, "payload!", 8);
        static_cast<IGuestPipeOwner&>(bridge).OnGuestMessage(c.nId, message, sizeof(message));

        std::vector<uint8_t> received;
        ASSERT_TRUE(ui.NextMessage(received, 1000)) << "pipe " << c.nId;
        ASSERT_EQ(received.size(), sizeof(message));
        uint32_t nChannel = 0;
        std::memcpy(&nChannel, received.data(), 4);
        EXPECT_EQ(nChannel, static_cast<uint32_t>(c.nId));
        EXPECT_EQ(std::memcmp(received.data() + 4, message + 4, 12), 0);
        EXPECT_EQ(bridge.HasShutdownResponse(), c.bResponse) << "pipe " << c.nId << " cmd " << c.nCmd;
    }
}

// ---------------------------------------------------------------------------------------------
// What a guest pipe's Recv hands out

namespace {

// A guest pipe whose Recv hands out the buffers it was given, then ends; it counts each buffer's
// releases.
class CScriptedPipe : public IFastPipe {
public:
    CScriptedPipe(int32_t nId, std::vector<FastPipeBuffer*> script) : m_nId(nId), m_script(std::move(script)) {}

    int32_t __thiscall GetId() override { return m_nId; }
    bool __thiscall Recv(FastPipeBuffer** ppBuffer) override
    {
        if (m_nNext == m_script.size()) {
            return false;
        }
        *ppBuffer = m_script[m_nNext++];
        return true;
    }
    void __thiscall Unused2() override { ADD_FAILURE(); }
    void __thiscall ReleaseBuffer(FastPipeBuffer* pBuffer) override { ++releases[pBuffer]; }
    bool __thiscall Send(const void*, uint32_t) override { ADD_FAILURE(); return false; }
    void __thiscall Close() override { ++nCloses; }

    std::map<FastPipeBuffer*, int> releases;
    int nCloses = 0;

private:
    const int32_t m_nId;
    std::vector<FastPipeBuffer*> m_script;
    size_t m_nNext = 0;
};

class CRecordingOwner : public IGuestPipeOwner {
public:
    void OnGuestMessage(int32_t nId, uint8_t* pData, uint32_t nLength) override
    {
        forwarded.push_back({nId, pData, nLength});
    }
    void OnGuestPipeEnded(CGuestPipe& record) override
    {
        ++nEnded;
        record.ClosePipe();
    }

    struct Forwarded {
        int32_t nId;
        uint8_t* pData;
        uint32_t nLength;
    };
    std::vector<Forwarded> forwarded;
    int nEnded = 0;
};

}  // namespace

TEST(GuestMessages, OnlyMessagesWithDataAndAChannelAndACommandAreForwardedAndEveryBufferIsReleasedOnce)
{
    uint8_t data[32] = {};
    // A message with data for every length up to past a command, the same without data, and no
    // buffer at all.
    std::vector<FastPipeBuffer> buffers;
    for (uint32_t nLength : {0u, 1u, 3u, 4u, 7u, 8u, 9u, 12u, 31u, 32u}) {
        buffers.push_back({data, nLength});
        buffers.push_back({nullptr, nLength});
    }
    buffers.push_back({nullptr, 0xFFFFFFFF});
    std::vector<FastPipeBuffer*> script;
    for (FastPipeBuffer& buffer : buffers) {
        script.push_back(&buffer);
    }
    script.insert(script.begin() + 5, nullptr);
    script.push_back(nullptr);

    CScriptedPipe pipe(4242, script);
    CRecordingOwner owner;
    TestPipes::CLogCapture log;
    ASSERT_TRUE(log.Active());
    // Run on this thread: the record destroys itself when the pipe ends.
    (new CGuestPipe(&pipe, owner))->threadForwardProc();

    std::vector<uint32_t> forwardedLengths;
    for (const CRecordingOwner::Forwarded& f : owner.forwarded) {
        EXPECT_EQ(f.nId, 4242);
        EXPECT_EQ(f.pData, data);
        forwardedLengths.push_back(f.nLength);
    }
    EXPECT_EQ(forwardedLengths, (std::vector<uint32_t>{8, 9, 12, 31, 32}));
    for (FastPipeBuffer& buffer : buffers) {
        EXPECT_EQ(pipe.releases[&buffer], 1) << (buffer.pData ? "data, " : "no data, ") << buffer.nLength << " bytes";
    }
    EXPECT_EQ(pipe.releases.count(nullptr), 0u) << "no buffer is nothing to release";
    EXPECT_EQ(owner.nEnded, 1);
    EXPECT_EQ(pipe.nCloses, 1);

    const std::string text = log.Text();
    EXPECT_EQ(TestPipes::CountOccurrences(text, "Recv reported a message but gave no buffer"), 2u) << text;
    // Without data: every length but 0 is worth a line.
    EXPECT_EQ(TestPipes::CountOccurrences(text, "without data dropped"), 10u) << text;
    EXPECT_EQ(TestPipes::CountOccurrences(text, "guest pipe 4242: message of"), 5u + 10u) << text;
}
