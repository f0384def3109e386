// What the library asks of the VM host's guest pipes (README, "The VM host's interface"): the
// routing walk holds the registry across the host's GetId and Send, and a pipe's end calls its
// Close under the same lock. A slow Send is therefore a cost for all routing, never a loss.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "HexText.h"
#include "ManagerChannel.h"

namespace {

constexpr DWORD kSendDelayMs = 250;

class HostContract : public ManagerChannelTest {};

// Frames for a pipe whose Send takes 250 ms and for another one, sent in turn: each waits for the
// one before it, whichever pipe that was for, and every frame reaches its pipe whole and in the
// UI's order. Stop, taken while the walk is inside a slow Send, waits for none of the queue and
// ends the process through the watchdog as always.
TEST_F(HostContract, ASlowSendDelaysAllRoutingLosesNothingAndStopStillEndsTheProcess)
{
    ASSERT_NO_FATAL_FAILURE(StartConnected());
    for (const char* szLine : {"pipe open a 21 normal", "pipe open b 22 normal"}) {
        ASSERT_TRUE(Peer().Host(szLine));
    }
    ASSERT_TRUE(Peer().WaitLine("pipe a connected result=1", kDefaultWaitMs, CUiPeer::EFrom::Start));
    ASSERT_TRUE(Peer().WaitLine("pipe b connected result=1", kDefaultWaitMs, CUiPeer::EFrom::Start));
    ASSERT_TRUE(Peer().Host("pipe senddelay a " + std::to_string(kSendDelayMs)));

    // a1 b1 a2 b2 ...: each message carries its number.
    constexpr uint32_t kRounds = 4;
    std::vector<std::string> expected;
    for (uint32_t n = 1; n <= 2 * kRounds; ++n) {
        const uint32_t nChannel = n % 2 == 1 ? 21 : 22;
        const std::vector<uint8_t> message = WordBytes({nChannel, 7, n});
        ASSERT_TRUE(Peer().Link().SendMsg(message)) << Peer().LastError();
        expected.push_back(std::string("pipe ") + (nChannel == 21 ? "a" : "b") + " send 12 " + HexOf(message));
    }
    for (const std::string& strSend : expected) {
        ASSERT_TRUE(Peer().WaitLine(strSend, kDefaultWaitMs, CUiPeer::EFrom::Start)) << Transcript();
    }
    std::vector<std::string> sends;
    for (const CHostLine& line : Peer().LinesWithPrefix("pipe ")) {
        if (line.strText.find(" send ") != std::string::npos) {
            sends.push_back(line.strText);
        }
    }
    EXPECT_EQ(expected, sends) << "every frame once, in the UI's order";

    // A long queue for the slow pipe, then Stop while the walk is inside one of its sends.
    constexpr uint32_t kQueued = 20;
    for (uint32_t n = 0; n < kQueued; ++n) {
        ASSERT_TRUE(Peer().Link().SendMsg(WordBytes({21, 8, n}))) << Peer().LastError();
    }
    ASSERT_TRUE(Peer().WaitLine("pipe a send 12 15000000080000000", kDefaultWaitMs, CUiPeer::EFrom::Start));
    ASSERT_TRUE(Peer().Host("call stop"));
    ASSERT_HOST_LINE(stopped, Peer(), "call stop result=", kDefaultWaitMs, CUiPeer::EFrom::Start);
    const std::optional<DWORD> exitCode = Peer().WaitExit(15000);
    ASSERT_TRUE(exitCode) << Transcript();
    EXPECT_EQ(1u, *exitCode);
    // The watchdog's 5 s from Stop; generous, the machine is shared.
    EXPECT_LT(Peer().ExitTime() - stopped->tSeconds, 8.0) << Transcript();
    // The queue behind the send under way was not worked off before the end.
    EXPECT_LT(Peer().LinesWithPrefix("pipe a send 12 15000000080000000").size(), kQueued) << Transcript();
    EXPECT_EQ(std::vector<std::string>(), ErrorLines()) << Transcript();
}

}  // namespace
