// The manager's notifications to the UI, seen on the UI pipe: the four callbacks that the
// library publishes for the render library (called by the simulated render library from threads
// of its own), and the GPU description that follows every eCmdInitPush.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "ManagerChannel.h"
#include "TestRuns.h"

namespace {

// A frame as it stood on the wire: header, then message.
std::string WireHex(const CUiFrame& frame)
{
    return HexOf(WordBytes({frame.nMagic, frame.nLength})) + HexOf(frame.message);
}

class Notifications : public ManagerChannelTest {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartConnected()); }
};

// ---------------------------------------------------------------------------------------------
// The callbacks

HM_TEST_RUNS(Notifications, "*", "heapcheck");
TEST_F(Notifications, EachCallbackSendsOneFrameWithItsExactBytes)
{
    ASSERT_TRUE(Push());
    SetGlobal(316, "0102030405060708");
    const struct {
        const char* szFire;
        const char* szFired;
        std::string strWire;
    } cases[] = {
        {"value 7", "value", "02028119" "0c000000" "10270000" "04000000" "07000000"},
        {"value 0xFFFFFFFF", "value", "02028119" "0c000000" "10270000" "04000000" "ffffffff"},
        {"value64 0x0123456789ABCDEF", "value64", "02028119" "10000000" "10270000" "09000000" "efcdab8967452301"},
        {"appwords", "appwords", "02028119" "10000000" "10270000" "0d000000" "01020304" "05060708"},
        {"floats 1.0 0.5", "floats", "02028119" "10000000" "10270000" "11000000" "0000803f" "0000003f"},
        {"floats -2.5 0", "floats", "02028119" "10000000" "10270000" "11000000" "000020c0" "00000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szFire);
        ASSERT_TRUE(Peer().Host(std::string("render fire ") + c.szFire));
        const auto frame = Peer().RecvFrame();
        ASSERT_TRUE(frame) << Peer().LastError();
        EXPECT_EQ(c.strWire, WireHex(*frame)) << frame->Describe();
        ASSERT_HOST_LINE(fired, Peer(), "render fired ", kDefaultWaitMs, CUiPeer::EFrom::Start);
        EXPECT_EQ(std::string("render fired ") + c.szFired, fired->strText);
    }
    EXPECT_TRUE(ErrorLines().empty()) << Transcript();
}

// The words are read when the callback runs: a new name zeroes them, and what was written into
// them afterwards is what the next call sends.
TEST_F(Notifications, ActiveAppWordsAreReadAtTheMomentOfTheCall)
{
    ASSERT_TRUE(Push());
    SetGlobal(316, "aaaaaaaabbbbbbbb");
    ASSERT_TRUE(Command(kCmdSetActiveAppName, CMsgBuilder().Text("com.example.next").Take()));
    ASSERT_TRUE(Sync());
    const std::string strHeader = "0202811910000000102700000d000000";
    for (const std::string& strWords : {std::string("0000000000000000"), std::string("efbeadde0df0ad0b")}) {
        if (strWords != "0000000000000000") {
            SetGlobal(316, strWords);
        }
        ASSERT_TRUE(Peer().Host("render fire appwords"));
        const auto frame = Peer().RecvFrame();
        ASSERT_TRUE(frame) << Peer().LastError();
        EXPECT_EQ(strHeader + strWords, WireHex(*frame)) << frame->Describe();
        ASSERT_TRUE(Peer().WaitLine("render fired appwords", kDefaultWaitMs, CUiPeer::EFrom::Start))
            << Peer().LastError();
    }
}

// ---------------------------------------------------------------------------------------------
// The GPU description

struct GpuInfoCase {
    const char* szName;
    std::vector<std::string> controls;  // "qv gpu ..." lines before the push
    std::string strVendor;              // the three 128-byte fields as hex
    std::string strRenderer;
    std::string strVersion;
};

void PrintTo(const GpuInfoCase& c, std::ostream* pOut)
{
    *pOut << c.szName;
}

// A text in its 128-byte field.
std::string Field(const std::string& strText)
{
    return HexText(strText) + Repeat("00", 128 - strText.size());
}

class GpuInfoTest : public Notifications, public ::testing::WithParamInterface<GpuInfoCase> {};

// One 904-byte frame after the renderer start: each text cut to 127 characters and zero-filled to
// its field's end, the reserved bytes zero; the texts are fetched vendor, renderer, version.
HM_TEST_RUNS(GpuInfoTest, "*", "heapcheck");
TEST_P(GpuInfoTest, FollowsThePushWithTheThreeTextsInTheirFields)
{
    const GpuInfoCase& c = GetParam();
    for (const std::string& strLine : c.controls) {
        EXPECT_EQ("qv ok", Control(strLine, "qv ok"));
    }
    const size_t nMark = Mark();
    ASSERT_TRUE(Peer().Link().SendMsg(CInitPush().Message()));
    const auto frame = Peer().RecvFrame();
    ASSERT_TRUE(frame) << Peer().LastError();
    EXPECT_EQ(kFrameMagic, frame->nMagic);
    ASSERT_EQ(904u, frame->nLength) << frame->Describe();
    ASSERT_EQ(904u, frame->message.size());
    const std::string strMessage = HexOf(frame->message);
    EXPECT_EQ(HexOf(WordBytes({10000, kCmdGpuInfo})), strMessage.substr(0, 16));
    EXPECT_EQ(c.strVendor, strMessage.substr(2 * 8, 256));
    EXPECT_EQ(c.strRenderer, strMessage.substr(2 * 136, 256));
    EXPECT_EQ(c.strVersion, strMessage.substr(2 * 264, 256));
    EXPECT_EQ(Repeat("00", 512), strMessage.substr(2 * 392));

    ASSERT_TRUE(Sync());
    std::vector<std::string> fetched;
    bool bAfterTiming = false;
    for (const std::string& s : LinesSince(nMark)) {
        if (s.rfind(kTimingLogPrefix, 0) == 0) {
            bAfterTiming = true;
        } else if (s.rfind("qv getRaw", 0) == 0) {
            EXPECT_TRUE(bAfterTiming) << s << " before the renderer had started";
            fetched.push_back(s);
        }
    }
    EXPECT_EQ((std::vector<std::string>{"qv getRawVendor", "qv getRawRenderer", "qv getRawVersion"}), fetched)
        << Transcript();
    EXPECT_TRUE(Peer().ExpectNoFrame(300)) << "a second frame";
    EXPECT_TRUE(ErrorLines().empty()) << Transcript();
}

INSTANTIATE_TEST_SUITE_P(
    Notifications, GpuInfoTest,
    ::testing::Values(
        GpuInfoCase{"PlainTexts", {}, Field("Sim Vendor"), Field("Sim Renderer"), Field("Sim GL 4.6")},
        GpuInfoCase{"LongVendorIsCutAndEmptyVersionIsZero",
                    {"qv gpu vendor repeat V 200", "qv gpu version"},
                    Field(std::string(127, 'V')), Field("Sim Renderer"), Repeat("00", 128)},
        GpuInfoCase{"TextsOf127And128Characters",
                    {"qv gpu vendor repeat A 127", "qv gpu renderer repeat B 128"},
                    Field(std::string(127, 'A')), Field(std::string(127, 'B')), Field("Sim GL 4.6")},
        GpuInfoCase{"NullTextsGiveZeroedFields",
                    {"qv gpu renderer null", "qv gpu vendor null", "qv gpu version null"},
                    Repeat("00", 128), Repeat("00", 128), Repeat("00", 128)}),
    [](const ::testing::TestParamInfo<GpuInfoCase>& info) { return std::string(info.param.szName); });

// Every push sends a description of its own, with the texts of that moment.
TEST_F(Notifications, EveryPushSendsItsOwnDescription)
{
    ASSERT_TRUE(Push());
    EXPECT_EQ("qv ok", Control("qv gpu vendor Second Vendor", "qv ok"));
    ASSERT_TRUE(Peer().Link().SendMsg(CInitPush().Message()));
    const auto frame = Peer().RecvFrame();
    ASSERT_TRUE(frame) << Peer().LastError();
    ASSERT_EQ(904u, frame->message.size()) << frame->Describe();
    EXPECT_EQ(Field("Second Vendor"), HexOf(frame->message).substr(16, 256));
    EXPECT_TRUE(Peer().ExpectNoFrame(300)) << "a second frame";
}

}  // namespace
