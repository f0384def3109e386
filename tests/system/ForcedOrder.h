// Forced orders at the library's boundary, seen from outside: the simulated VM host runs with its
// import rig, so that a test can hold the library's thread starts and its channel's system calls,
// and every peer offers named holds on the calls it implements (SimHolds.cpp). A row of a table
// is a list of steps that holds one thread at a named point, makes the host's other calls while
// it waits, and releases it; the row then says in which order the outcomes must have come and
// which must never come. Every hold is bounded by the peers and every wait here by its time, so
// a row that goes wrong fails with the hold's name, never hangs.
//
// Steps (one string each):
//   arm <point> [<count> [<skip>]]   arm a hold (and wait until the host says it is armed)
//   held <point>                     a thread has reached the hold and waits there
//   release <point>                  let it go
//   host <control line>              a control line of the VM host, not waited for
//   see <prefix>                     a host line with this prefix comes (any not yet consumed)
//   quiet <prefix>                   no such line comes within a short window: the moment in
//                                    which the wrong order would show
//   barrier                          every event before this point has arrived
//   push <link>                      eCmdInitPush on link 1 or 2 (not waited for)
//   frame <link> <channel> <cmd>     the next frame on that link has this channel and command
//   noframe <link>                   no frame comes on that link within a short window
//   route <channel> <hex>            a UI frame for a guest channel, its message after the
//                                    channel word
//   second                           a second manager: its OnLoad's box dismissed, its link up
//   exit <code>                      the host process ends with this exit code
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "HexText.h"
#include "ManagerChannel.h"
#include "MessageBoxes.h"
#include "UiMessages.h"
#include "UiPeer.h"

struct COrderRow {
    const char* szName;
    std::vector<std::string> steps;
    // Prefixes of host lines whose first occurrences must come in this order.
    std::vector<std::string> order;
    // Prefixes of host lines that must never come.
    std::vector<std::string> never;
};

inline void PrintTo(const COrderRow& row, std::ostream* pOut)
{
    *pOut << row.szName;
}

inline std::string RowName(const ::testing::TestParamInfo<COrderRow>& info)
{
    return info.param.szName;
}

class ForcedOrderTest : public ManagerChannelTest {
protected:
    // How long a window of "quiet" and "noframe" lasts: long enough for a wrong order to show
    // (the library polls its pipes every 10 ms), no part of any outcome.
    static constexpr DWORD kWindowMs = 400;
    static constexpr DWORD kHeldWaitMs = 15000;

    // The host with the import rig, both UI links' pipes ready for a second manager, the library
    // loaded and connected.
    void StartRigged()
    {
        CUiPeerOptions options;
        options.nMaxInstances = 2;
        ASSERT_NO_FATAL_FAILURE(Start(options));
        ASSERT_EQ("vmhost rig on", Control("rig on", "vmhost rig on"));
        // A hold that the row forgets fails well inside the test's own time.
        ASSERT_EQ("hold limit 20000", Control("hold limit 20000", "hold limit "));
        ASSERT_NO_FATAL_FAILURE(LoadAndAccept());
        ASSERT_TRUE(Peer().WaitLine("vmhost rig installed", kDefaultWaitMs, CUiPeer::EFrom::Start))
            << Transcript();
        ASSERT_NO_FATAL_FAILURE(WaitThreadsStarted());
    }

    // Every thread that the library has made so far has reached its start, so that a hold at
    // thread:run armed now catches the next one.
    void WaitThreadsStarted()
    {
        for (int nTry = 0; nTry < 500; ++nTry) {
            const std::string strLine = Control("rig threads", "vmhost rig threads ");
            const std::optional<std::string> created = EventField(strLine, "created");
            if (created && created == EventField(strLine, "started")) {
                return;
            }
            Sleep(10);
        }
        FAIL() << "the library's threads never all started\n" << Transcript();
    }

    // Runs the row's steps and checks its outcomes, and that no peer reported an error (a call
    // after Close, a hold never released, a misused render object).
    void RunRow(const COrderRow& row)
    {
        const size_t nMark = Mark();
        for (const std::string& strStep : row.steps) {
            ASSERT_NO_FATAL_FAILURE(RunStep(strStep)) << "step \"" << strStep << "\"";
        }
        if (!Peer().HasExited()) {
            ASSERT_TRUE(Peer().Barrier()) << Peer().LastError();
        }
        ExpectOrder(nMark, row.order);
        for (const std::string& strNever : row.never) {
            for (const CHostLine& line : Peer().LinesWithPrefix(strNever)) {
                ADD_FAILURE() << "came, and must not: " << line.strText << "\n" << Transcript();
            }
        }
        EXPECT_EQ(std::vector<std::string>(), ErrorLines()) << Transcript();
    }

    void RunStep(const std::string& strStep)
    {
        std::istringstream words(strStep);
        std::string strKind;
        words >> strKind;
        std::string strRest;
        std::getline(words >> std::ws, strRest);
        if (strKind == "arm") {
            std::istringstream args(strRest);
            std::string strPoint;
            args >> strPoint;
            if (strPoint == "thread:run") {
                ASSERT_NO_FATAL_FAILURE(WaitThreadsStarted());
            }
            ASSERT_EQ("hold armed " + strPoint, Control("hold arm " + strRest, "hold armed " + strPoint));
        } else if (strKind == "held") {
            ASSERT_TRUE(Peer().WaitLine("hold reached " + strRest + " ", kHeldWaitMs, CUiPeer::EFrom::Start))
                << "hold " << strRest << " was never reached\n" << Transcript();
        } else if (strKind == "release") {
            ASSERT_NE("?", Control("hold release " + strRest, "hold released " + strRest + " "));
        } else if (strKind == "host") {
            ASSERT_TRUE(Peer().Host(strRest)) << Peer().LastError();
        } else if (strKind == "see") {
            ASSERT_TRUE(Peer().WaitLine(strRest, kHeldWaitMs, CUiPeer::EFrom::Start))
                << "\"" << strRest << "\" did not come\n" << Transcript();
        } else if (strKind == "quiet") {
            ASSERT_FALSE(Peer().WaitLine(strRest, kWindowMs, CUiPeer::EFrom::Start))
                << "\"" << strRest << "\" came while a thread was held\n" << Transcript();
        } else if (strKind == "barrier") {
            ASSERT_TRUE(Peer().Barrier()) << Peer().LastError();
        } else if (strKind == "push") {
            ASSERT_TRUE(LinkOf(strRest).SendMsg(CInitPush().Message())) << Peer().LastError();
        } else if (strKind == "frame") {
            std::istringstream args(strRest);
            std::string strLink;
            uint32_t nChannel = 0;
            uint32_t nCmd = 0;
            args >> strLink >> nChannel >> nCmd;
            const std::optional<CUiFrame> frame = LinkOf(strLink).RecvFrame();
            ASSERT_TRUE(frame) << "no frame " << nChannel << "/" << nCmd << " on link " << strLink << ": "
                               << Peer().LastError() << "\n" << Transcript();
            EXPECT_EQ(nChannel, frame->Channel()) << frame->Describe();
            EXPECT_EQ(nCmd, frame->Cmd()) << frame->Describe();
        } else if (strKind == "noframe") {
            ASSERT_TRUE(LinkOf(strRest).ExpectNoFrame(kWindowMs)) << Peer().LastError();
        } else if (strKind == "route") {
            std::istringstream args(strRest);
            uint32_t nChannel = 0;
            std::string strHex;
            args >> nChannel >> strHex;
            std::vector<uint8_t> message = WordBytes({nChannel});
            std::vector<uint8_t> rest;
            ASSERT_TRUE(ParseHex(strHex, rest)) << strHex;
            message.insert(message.end(), rest.begin(), rest.end());
            ASSERT_TRUE(Peer().Link().SendMsg(message)) << Peer().LastError();
        } else if (strKind == "exit") {
            const std::optional<DWORD> code = Peer().WaitExit(kHeldWaitMs);
            ASSERT_TRUE(code) << "the host did not end\n" << Transcript();
            EXPECT_EQ(static_cast<DWORD>(std::stoul(strRest)), *code) << Transcript();
        } else if (strKind == "second") {
            ASSERT_NO_FATAL_FAILURE(LoadSecond());
        } else {
            FAIL() << "unknown step";
        }
    }

    // The second OnLoad shows its box before it connects; once it is dismissed the manager
    // starts up on the second instance of the UI pipes.
    void LoadSecond()
    {
        CUiLink& second = Peer().AddLink();
        ASSERT_TRUE(Peer().Host("load2"));
        const HWND hBox = FindMessageBox(Peer().ProcessId(), "Error", kDefaultWaitMs);
        ASSERT_NE(nullptr, hBox) << "no box of the second OnLoad\n" << Transcript();
        ASSERT_TRUE(DismissMessageBox(hBox, kDefaultWaitMs));
        ASSERT_TRUE(second.AcceptHost()) << Peer().LastError();
        ASSERT_TRUE(Peer().WaitLine("vmhost loaded2 ", kDefaultWaitMs, CUiPeer::EFrom::Start)) << Transcript();
    }

    CUiLink& LinkOf(const std::string& strLink) { return Peer().Link(strLink == "2" ? 1 : 0); }

    // The first line since nMark with each prefix, in the order given.
    void ExpectOrder(size_t nMark, const std::vector<std::string>& order)
    {
        const std::vector<CHostLine> lines = Peer().Lines();
        std::optional<size_t> nPrevious;
        std::string strPrevious;
        for (const std::string& strPrefix : order) {
            size_t nAt = nMark;
            while (nAt < lines.size() && lines[nAt].strText.rfind(strPrefix, 0) != 0) {
                ++nAt;
            }
            if (nAt == lines.size()) {
                ADD_FAILURE() << "\"" << strPrefix << "\" never came\n" << Transcript();
                return;
            }
            if (nPrevious) {
                EXPECT_GT(nAt, *nPrevious) << "\"" << strPrefix << "\" came before \"" << strPrevious << "\"\n"
                                           << Transcript();
            }
            nPrevious = nAt;
            strPrevious = strPrefix;
        }
    }
};
