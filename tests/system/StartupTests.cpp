// Start-up of the manager inside the host: the UI pipes it connects, the order and the waiting,
// a connection that fails, the thread-priority setting and a second manager in one process.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "HexText.h"
#include "HostTest.h"
#include "TestRuns.h"

namespace {

constexpr const char* kConnectFailedLog = "log 1 host_manager connect UI-Process WinPipe failed\\n";

// ---------------------------------------------------------------------------------------------
// Pipe names

struct PipeNameCase {
    const char* szName;
    bool bSetPipeName;   // pipeName=<unique suffix><szTail>; otherwise unset, and the suffix is empty
    const char* szTail;  // UTF-8
    size_t nPadTo = 0;   // the suffix padded with 'p' to this many characters
};

void PrintTo(const PipeNameCase& c, std::ostream* pOut)
{
    *pOut << c.szName;
}

class PipeNameTest : public HostTest, public ::testing::WithParamInterface<PipeNameCase> {};

HM_TEST_RUNS(PipeNameTest, "*/SharedPipeNameUnset", "shared-pipe-name");
// The host writes on "-read-" and reads "-write-": a guest pipe's announcement arrives on the
// first, and a UI frame for that guest on the second reaches the guest. A name is used as the UI
// gave it, also outside the ANSI code page and up to the longest that the platform allows.
TEST_P(PipeNameTest, HostConnectsBothPipesAndUsesEachInItsDirection)
{
    const PipeNameCase& c = GetParam();
    CUiPeerOptions options;
    if (!c.bSetPipeName) {
        options.suffix = "";
        options.ePipeNameEnv = CUiPeerOptions::EPipeNameEnv::Unset;
    } else {
        std::string strSuffix = CUiPeer::MakeUniqueSuffix() + c.szTail;
        if (strSuffix.size() < c.nPadTo) {
            strSuffix.append(c.nPadTo - strSuffix.size(), 'p');
        }
        options.suffix = strSuffix;
    }
    ASSERT_NO_FATAL_FAILURE(Start(options));
    Peer().Host("env pipeName");
    ASSERT_HOST_LINE(env, Peer(), "vmhost env pipeName");
    EXPECT_EQ(c.bSetPipeName ? "vmhost env pipeName=" + Peer().Suffix() : std::string("vmhost env pipeName unset"),
              UnescapeEventText(env->strText));

    ASSERT_NO_FATAL_FAILURE(LoadAndAccept());

    Peer().Host("pipe open g 11");
    ASSERT_HOST_LINE(connected, Peer(), "pipe g connected ");
    EXPECT_EQ("pipe g connected result=1", connected->strText);
    const std::optional<CUiFrame> announced = Peer().RecvFrame();
    ASSERT_TRUE(announced) << Peer().LastError();
    EXPECT_EQ(12u, announced->nLength);
    EXPECT_EQ(WordBytes({10000, 5, 11}), announced->message) << announced->Describe();

    ASSERT_TRUE(Peer().SendFrame(11, 42, WordBytes({7}))) << Peer().LastError();
    ASSERT_HOST_LINE(sent, Peer(), "pipe g send ");
    EXPECT_EQ("pipe g send 12 0b0000002a00000007000000", sent->strText);
}

// The longest suffix: "\\.\pipe\qv-winpipe-write-" and 230 characters make the 256 that the
// platform documents for a pipe's whole name.
constexpr size_t kLongestSuffix = 230;

INSTANTIATE_TEST_SUITE_P(Startup, PipeNameTest,
                         ::testing::Values(PipeNameCase{"UniqueSuffix", true, ""},
                                           PipeNameCase{"InTheAnsiCodePage", true, "-\xc3\xa9"},
                                           PipeNameCase{"OutsideTheAnsiCodePage", true, "-\xd0\x96\xe4\xb8\xad"},
                                           PipeNameCase{"LongestSuffix", true, "-", kLongestSuffix},
                                           PipeNameCase{"SharedPipeNameUnset", false, ""}),
                         [](const ::testing::TestParamInfo<PipeNameCase>& info) {
                             return std::string(info.param.szName);
                         });

// ---------------------------------------------------------------------------------------------
// A UI that creates its pipes late

struct LateUiCase {
    const char* szName;
    unsigned fAtStart;  // the pipes that exist when the host loads the library
};

void PrintTo(const LateUiCase& c, std::ostream* pOut)
{
    *pOut << c.szName;
}

class LateUiTest : public HostTest, public ::testing::WithParamInterface<LateUiCase> {};

// OnLoad returns only when both pipes exist. The host opens "-read-" first: while it is missing,
// "-write-" is never touched. Waiting costs the host little CPU: a loop that polls the pipe
// system without pausing spends about half a second of its own CPU per second under Wine.
TEST_P(LateUiTest, OnLoadReturnsOnlyOnceBothPipesExistAndWaitsCheaply)
{
    const unsigned fAtStart = GetParam().fAtStart;
    CUiPeerOptions options;
    options.fCreatePipes = fAtStart;
    ASSERT_NO_FATAL_FAILURE(Start(options));
    const long nCpuBefore = CpuTimeMs();

    Peer().Host("load");
    Sleep(2000);
    EXPECT_TRUE(Peer().LinesWithPrefix("vmhost loaded").empty()) << Peer().Transcript();
    CUiLink& link = Peer().Link();
    EXPECT_EQ((fAtStart & kUiReadPipe) != 0, link.IsConnected(kUiReadPipe));
    EXPECT_FALSE(link.IsConnected(kUiWritePipe)) << "-write- was opened before -read- existed";

    ASSERT_TRUE(Peer().CreatePipes()) << Peer().LastError();
    ASSERT_TRUE(link.WaitConnected(kUiReadPipe)) << Peer().LastError();
    ASSERT_TRUE(link.WaitConnected(kUiWritePipe)) << Peer().LastError();
    ASSERT_HOST_LINE(loaded, Peer(), "vmhost loaded ");
    ExpectHandlerDelivered(loaded->strText);

    const long nCpuAfter = CpuTimeMs();
    EXPECT_LT(nCpuAfter - nCpuBefore, 500) << "ms of the host's own CPU time while it waited";
}

INSTANTIATE_TEST_SUITE_P(Startup, LateUiTest,
                         ::testing::Values(LateUiCase{"NoPipe", 0},
                                           LateUiCase{"OnlyReadPipe", kUiReadPipe},
                                           LateUiCase{"OnlyWritePipe", kUiWritePipe}),
                         [](const ::testing::TestParamInfo<LateUiCase>& info) {
                             return std::string(info.param.szName);
                         });

// ---------------------------------------------------------------------------------------------
// A connection that fails

// A suffix with a backslash names no pipe of this UI (it would be a path below the pipe
// system's root): the library gives up at once, logs one line, and OnLoad still returns.
class ConnectFailureTest : public HostTest {};

TEST_F(ConnectFailureTest, ASuffixWithABackslashFailsWithOneLogLineAndLoadReturns)
{
    CUiPeerOptions options;
    options.suffix = CUiPeer::MakeUniqueSuffix() + "\\x";
    ASSERT_NO_FATAL_FAILURE(Start(options));

    Peer().Host("load");
    ASSERT_HOST_LINE(failed, Peer(), kConnectFailedLog);
    ASSERT_HOST_LINE(loaded, Peer(), "vmhost loaded ");
    ExpectHandlerDelivered(loaded->strText);
    ASSERT_TRUE(Peer().Barrier()) << Peer().LastError();
    EXPECT_EQ(1u, Peer().LinesWithPrefix(kConnectFailedLog).size()) << Peer().Transcript();
    // Where the pipe system allowed the UI to create such pipes, the host still left them alone.
    for (EUiPipe ePipe : {kUiReadPipe, kUiWritePipe}) {
        if (Peer().Link().IsCreated(ePipe)) {
            EXPECT_FALSE(Peer().Link().IsConnected(ePipe)) << Peer().PipeName(ePipe);
        }
    }
}

// A name that the platform would shorten (its name rules drop trailing dots and blanks) names
// another UI's pipes, and a name longer than any pipe's can never be created by a UI: each is
// refused like the name with a backslash. The UI here offers the pipes of the shorter name, or
// of the very name where the pipe system of the test run allows it, and the host leaves them
// alone.
struct RefusedNameCase {
    const char* szName;
    const char* szHostTail;  // pipeName is the UI's suffix and this
    const char* szUiTail;    // the UI's pipes: its suffix and this
    bool bUniqueBase = true;  // the UI's suffix is a unique one; otherwise empty
    size_t nPadTo = 0;        // the common part padded with 'p' to this many characters
};

void PrintTo(const RefusedNameCase& c, std::ostream* pOut)
{
    *pOut << c.szName;
}

class RefusedNameTest : public HostTest, public ::testing::WithParamInterface<RefusedNameCase> {};

HM_TEST_RUNS(RefusedNameTest, "*/SharedPipeNameDotDot", "shared-pipe-name");
TEST_P(RefusedNameTest, FailsWithOneLogLineAndNeverReachesTheShorterNamesPipes)
{
    const RefusedNameCase& c = GetParam();
    std::string strBase = c.bUniqueBase ? CUiPeer::MakeUniqueSuffix() + "-" : std::string();
    if (strBase.size() < c.nPadTo) {
        strBase.append(c.nPadTo - strBase.size(), 'p');
    }
    CUiPeerOptions options;
    options.suffix = strBase + c.szUiTail;
    options.ePipeNameEnv = CUiPeerOptions::EPipeNameEnv::Given;
    options.strPipeNameValue = strBase + c.szHostTail;
    ASSERT_NO_FATAL_FAILURE(Start(options));
    ASSERT_TRUE(Peer().Link().IsCreated(kUiReadPipe) && Peer().Link().IsCreated(kUiWritePipe)) << Peer().LastError();

    Peer().Host("load");
    ASSERT_HOST_LINE(failed, Peer(), kConnectFailedLog);
    ASSERT_HOST_LINE(loaded, Peer(), "vmhost loaded ");
    ExpectHandlerDelivered(loaded->strText);
    ASSERT_TRUE(Peer().Barrier()) << Peer().LastError();
    EXPECT_EQ(1u, Peer().LinesWithPrefix(kConnectFailedLog).size()) << Peer().Transcript();
    for (EUiPipe ePipe : {kUiReadPipe, kUiWritePipe}) {
        EXPECT_FALSE(Peer().Link().IsConnected(ePipe)) << Peer().PipeName(ePipe);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Startup, RefusedNameTest,
    ::testing::Values(RefusedNameCase{"TrailingDot", "x.", "x"}, RefusedNameCase{"TwoTrailingDots", "x..", "x"},
                      RefusedNameCase{"TrailingBlank", "x ", "x"}, RefusedNameCase{"DotThenBlank", "x. ", "x"},
                      RefusedNameCase{"SharedPipeNameDotDot", "..", "", false},
                      RefusedNameCase{"OneLongerThanTheLongest", "x", "x", true, kLongestSuffix}),
    [](const ::testing::TestParamInfo<RefusedNameCase>& info) { return std::string(info.param.szName); });

// ---------------------------------------------------------------------------------------------
// Thread priority from the environment

struct PriorityCase {
    const char* szName;
    const char* szValue;  // null: the variable is unset
    int nStored;          // 0: nothing stored and no level logged
    bool bRefused;        // a number that is not a level: one line says it was ignored
};

void PrintTo(const PriorityCase& c, std::ostream* pOut)
{
    *pOut << c.szName;
}

class ThreadPriorityTest : public HostTest, public ::testing::WithParamInterface<PriorityCase> {};

// Only the levels that SetThreadPriority takes for a thread reach the shared record, which the
// receive and forwarding threads read; anything else leaves it as if the variable were unset.
TEST_P(ThreadPriorityTest, ALevelIsStoredAndLoggedAndAnythingElseLeavesTheRecordAlone)
{
    const PriorityCase& c = GetParam();
    CUiPeerOptions options;
    if (c.szValue != nullptr) {
        options.env.emplace_back("qv_vm_thread_priority", c.szValue);
    } else {
        options.unsetEnv.push_back("qv_vm_thread_priority");
    }
    ASSERT_NO_FATAL_FAILURE(Start(options));
    ASSERT_NO_FATAL_FAILURE(LoadAndAccept());

    Peer().Host("qv global read 356 4");
    ASSERT_HOST_LINE(field, Peer(), "qv global 356 ", kDefaultWaitMs, CUiPeer::EFrom::Start);
    const uint32_t nStored = static_cast<uint32_t>(c.nStored);
    EXPECT_EQ("qv global 356 " + HexOf(WordBytes({nStored})), field->strText);

    const std::vector<CHostLine> logged = Peer().LinesWithPrefix("log 0 host_manager vm-tid");
    if (c.nStored != 0) {
        ASSERT_EQ(1u, logged.size()) << Peer().Transcript();
        EXPECT_EQ("log 0 host_manager vm-tid level=" + std::to_string(c.nStored),
                  logged[0].strText);
    } else {
        EXPECT_TRUE(logged.empty()) << Peer().Transcript();
    }
    std::vector<std::string> refused;
    for (const CHostLine& line : Peer().LinesWithPrefix("log 1 host_manager vm-tid")) {
        refused.push_back(line.strText);
    }
    EXPECT_EQ(c.bRefused ? std::vector<std::string>{"log 1 host_manager vm-tid level \"" + std::string(c.szValue) +
                                                      "\" is not a thread priority level, ignored\\n"}
                         : std::vector<std::string>{},
              refused);
}

INSTANTIATE_TEST_SUITE_P(Startup, ThreadPriorityTest,
                         ::testing::Values(PriorityCase{"Two", "2", 2, false},
                                           PriorityCase{"BlankMinusOne", " -1", -1, false},
                                           PriorityCase{"TwoThenLetter", "2x", 2, false},
                                           PriorityCase{"Idle", "-15", -15, false},
                                           PriorityCase{"TimeCritical", "15", 15, false},
                                           PriorityCase{"Zero", "0", 0, false},
                                           PriorityCase{"Empty", "", 0, false},
                                           PriorityCase{"Letters", "abc", 0, false},
                                           PriorityCase{"Unset", nullptr, 0, false},
                                           // Levels of the real-time class only.
                                           PriorityCase{"ThreeThenLetter", "3x", 0, true},
                                           PriorityCase{"MinusSeven", "-7", 0, true},
                                           // No level at all; a mode switch; a saturated value.
                                           PriorityCase{"Sixteen", "16", 0, true},
                                           PriorityCase{"BackgroundModeBegin", "65536", 0, true},
                                           PriorityCase{"BeyondTheLong", "2147483648", 0, true}),
                         [](const ::testing::TestParamInfo<PriorityCase>& info) {
                             return std::string(info.param.szName);
                         });

// ---------------------------------------------------------------------------------------------
// A second manager in the same process

class SecondManagerTest : public HostTest {};

// The second OnLoad shows the box before it connects, and once the box is dismissed it goes
// through the whole start-up on the second instance of the UI pipes.
TEST_F(SecondManagerTest, ShowsTheBoxThenStartsUpOnTheSecondPipeInstances)
{
    CUiPeerOptions options;
    options.nMaxInstances = 2;
    ASSERT_NO_FATAL_FAILURE(Start(options));
    Peer().Host("load");
    ASSERT_TRUE(Peer().AcceptHost()) << Peer().LastError();
    ASSERT_HOST_LINE(first, Peer(), "vmhost loaded ");
    ExpectHandlerDelivered(first->strText);

    CUiLink& second = Peer().AddLink();
    Peer().Host("load2");
    const HWND hBox = FindMessageBox(Peer().ProcessId(), "Error", kDefaultWaitMs);
    ASSERT_NE(nullptr, hBox) << "no \"Error\" box.\n" << Peer().Transcript();
    EXPECT_EQ("CPipeMgr::CPipeMgr s_pPipeMgr != NULL", MessageBoxText(hBox));
    EXPECT_FALSE(second.IsConnected(kUiReadPipe)) << "connected before the box was dismissed";
    EXPECT_TRUE(Peer().LinesWithPrefix("vmhost loaded2").empty()) << Peer().Transcript();
    ASSERT_TRUE(DismissMessageBox(hBox, kDefaultWaitMs));

    ASSERT_TRUE(second.AcceptHost()) << Peer().LastError();
    ASSERT_HOST_LINE(loaded2, Peer(), "vmhost loaded2 ");
    ExpectHandlerDelivered(loaded2->strText);
    EXPECT_NE(EventField(first->strText, "handler"), EventField(loaded2->strText, "handler"));
    EXPECT_EQ(0, CountMessageBoxes(Peer().ProcessId(), "Error"));
}

}  // namespace
