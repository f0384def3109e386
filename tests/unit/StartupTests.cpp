// The start-up settings' rules on their own: which pipe-name suffixes are used as given, and
// which thread priorities are levels that a traffic thread takes.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "TestPipes.h"
#include "channel/WinPipe.h"
#include "common/ThreadPriority.h"

using namespace TestPipes;

namespace {

const char* NameOf(EPipeSuffix e)
{
    switch (e) {
    case EPipeSuffix::Usable:
        return "Usable";
    case EPipeSuffix::Separator:
        return "Separator";
    case EPipeSuffix::TrailingDotOrBlank:
        return "TrailingDotOrBlank";
    case EPipeSuffix::TooLong:
        return "TooLong";
    }
    return "?";
}

}  // namespace

// The longer of the two names, "\\.\pipe\qv-winpipe-write-" and the suffix, may have 256
// characters; the platform drops trailing dots and blanks from a name's end, nothing else.
TEST(PipeSuffix, UsedAsGivenOnlyWhenNoRuleOfTheNameSpaceChangesIt)
{
    const struct {
        std::wstring strSuffix;
        EPipeSuffix eExpected;
    } cases[] = {
        {L"", EPipeSuffix::Usable},
        {L"abc", EPipeSuffix::Usable},
        {L"a.b", EPipeSuffix::Usable},
        {L" a", EPipeSuffix::Usable},
        {L".a", EPipeSuffix::Usable},
        {L"\u0416\u4e2d", EPipeSuffix::Usable},
        {std::wstring(230, L'x'), EPipeSuffix::Usable},
        {std::wstring(231, L'x'), EPipeSuffix::TooLong},
        {L"a\\b", EPipeSuffix::Separator},
        {L"a/b", EPipeSuffix::Separator},
        {std::wstring(231, L'x') + L"\\", EPipeSuffix::Separator},
        {L"a.", EPipeSuffix::TrailingDotOrBlank},
        {L"a ", EPipeSuffix::TrailingDotOrBlank},
        {L"a. ", EPipeSuffix::TrailingDotOrBlank},
        {L".", EPipeSuffix::TrailingDotOrBlank},
        {L"..", EPipeSuffix::TrailingDotOrBlank},
        {L" ", EPipeSuffix::TrailingDotOrBlank},
        {L"a\t", EPipeSuffix::Usable},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(NameOf(c.eExpected), NameOf(CheckPipeSuffix(c.strSuffix.c_str())))
            << "suffix of " << c.strSuffix.size() << " characters ending in U+" << std::hex
            << (c.strSuffix.empty() ? 0 : static_cast<unsigned>(c.strSuffix.back()));
    }
}

// A thread takes a level and keeps its priority for anything else, also for a value that
// reached the shared record from elsewhere (a mode switch, a level of the real-time class).
TEST(ThreadPriority, OnlyTheDocumentedLevelsReachTheThread)
{
    const struct {
        int32_t nValue;
        bool bLevel;
    } cases[] = {
        {-15, true}, {-2, true}, {-1, true}, {0, true}, {1, true}, {2, true}, {15, true},
        {-16, false}, {-7, false}, {-3, false}, {3, false}, {6, false}, {16, false},
        {0x10000, false}, {0x20000, false}, {INT32_MAX, false}, {INT32_MIN, false},
    };
    const int nBefore = ::GetThreadPriority(::GetCurrentThread());
    for (const auto& c : cases) {
        EXPECT_EQ(c.bLevel, IsThreadPriorityLevel(c.nValue)) << c.nValue;
        ASSERT_TRUE(::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL));
        ApplyThreadPriority(c.nValue);
        const int nExpected = c.bLevel && c.nValue != 0 ? c.nValue : THREAD_PRIORITY_BELOW_NORMAL;
        EXPECT_EQ(nExpected, ::GetThreadPriority(::GetCurrentThread())) << c.nValue;
    }
    ::SetThreadPriority(::GetCurrentThread(), nBefore);
}

// The server of a UI pipe that fails the trust check is a squatter: the connection gives up at
// once, on the first pipe, rather than waiting for the real UI, and start-up goes on without a
// channel. (Which servers pass is the decision table of PipeServerTrust: a server of this
// session whose token cannot be read, as an elevated UI's, does.)
namespace {

std::atomic<int> g_nTrustChecks{0};
bool g_bTrustServer = false;

bool FakeTrustCheck(HANDLE)
{
    ++g_nTrustChecks;
    return g_bTrustServer;
}

}  // namespace

TEST(ChannelConnect, AServerThatFailsTheTrustCheckEndsTheConnectionAtOnce)
{
    for (bool bTrusted : {true, false}) {
        SCOPED_TRACE(bTrusted ? "trusted" : "squatting");
        CLogCapture log;
        ASSERT_TRUE(log.Active());
        CUiPipes ui("trust");
        ASSERT_TRUE(ui.CreateBoth());
        g_nTrustChecks.store(0);
        g_bTrustServer = bTrusted;
        const PFN_IS_PIPE_SERVER_TRUSTED pfnSaved = g_pfnIsPipeServerTrusted;
        g_pfnIsPipeServerTrusted = &FakeTrustCheck;
        CWinPipe pipe;
        std::string sPrinted;
        bool bReturned = false;
        {
            CStdoutCapture capture;
            CTestThread connector([&] { pipe.Connect(ui.sSuffix.c_str()); });
            bReturned = connector.WaitDone(5000);
            sPrinted = capture.Stop();
        }
        g_pfnIsPipeServerTrusted = pfnSaved;
        ASSERT_TRUE(bReturned) << "Connect kept waiting";
        EXPECT_EQ(bTrusted, pipe.IsWriteOpen());
        EXPECT_EQ(bTrusted, pipe.IsReadOpen());
        EXPECT_EQ(bTrusted ? 2 : 1, g_nTrustChecks.load()) << "checks: both pipes, or the first only";
        EXPECT_EQ(bTrusted ? 0u : 1u, CountOccurrences(sPrinted, "CWinPipe::ConnectRaw: pipe server not trusted: "))
            << sPrinted;
        EXPECT_EQ(bTrusted ? 0u : 1u, CountOccurrences(log.Text(), kConnectFailedEvent)) << log.Text();
    }
}
