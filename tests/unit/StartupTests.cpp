// The start-up settings' rules on their own: which pipe-name suffixes are used as given, and
// which thread priorities are levels that a traffic thread takes.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "channel/WinPipe.h"
#include "common/ThreadPriority.h"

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
