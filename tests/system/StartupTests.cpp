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
    bool bSetPipeName;  // pipeName=<unique suffix>; otherwise unset, and the suffix is empty
};

void PrintTo(const PipeNameCase& c, std::ostream* pOut)
{
    *pOut << c.szName;
}

class PipeNameTest : public HostTest, public ::testing::WithParamInterface<PipeNameCase> {};

// The host writes on "-read-" and reads "-write-": a guest pipe's announcement arrives on the
// first, and a UI frame for that guest on the second reaches the guest.
HM_TEST_RUNS(PipeNameTest, "*/SharedPipeNameUnset", "shared-pipe-name");
TEST_P(PipeNameTest, HostConnectsBothPipesAndUsesEachInItsDirection)
{
    CUiPeerOptions options;
    if (!GetParam().bSetPipeName) {
        options.suffix = "";
        options.ePipeNameEnv = CUiPeerOptions::EPipeNameEnv::Unset;
    }
    ASSERT_NO_FATAL_FAILURE(Start(options));
    Peer().Host("env pipeName");
    ASSERT_HOST_LINE(env, Peer(), "vmhost env pipeName");
    EXPECT_EQ(GetParam().bSetPipeName ? "vmhost env pipeName=" + Peer().Suffix()
                                      : std::string("vmhost env pipeName unset"),
              env->strText);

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

INSTANTIATE_TEST_SUITE_P(Startup, PipeNameTest,
                         ::testing::Values(PipeNameCase{"UniqueSuffix", true},
                                           PipeNameCase{"SharedPipeNameUnset", false}),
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

// ---------------------------------------------------------------------------------------------
// Thread priority from the environment

struct PriorityCase {
    const char* szName;
    const char* szValue;  // null: the variable is unset
    int nStored;          // 0: nothing stored and nothing logged
};

void PrintTo(const PriorityCase& c, std::ostream* pOut)
{
    *pOut << c.szName;
}

class ThreadPriorityTest : public HostTest, public ::testing::WithParamInterface<PriorityCase> {};

TEST_P(ThreadPriorityTest, ANonzeroLevelIsStoredAndLoggedAndNothingElseIs)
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
}

INSTANTIATE_TEST_SUITE_P(Startup, ThreadPriorityTest,
                         ::testing::Values(PriorityCase{"Two", "2", 2},
                                           PriorityCase{"BlankMinusOne", " -1", -1},
                                           PriorityCase{"ThreeThenLetter", "3x", 3},
                                           PriorityCase{"Zero", "0", 0},
                                           PriorityCase{"Empty", "", 0},
                                           PriorityCase{"Letters", "abc", 0},
                                           PriorityCase{"Unset", nullptr, 0}),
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
