/*
 * Keeps a table that ties words to tests and answers two command-line options from it. Declare
 * fills the table while static objects are initialised; HandleArguments later walks the tests
 * registered with GoogleTest, collects the words of each by name, and either prints them or turns
 * the matches into a GoogleTest filter. The walk runs no test.
 */
#include "TestRuns.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <vector>

namespace TestRuns {

namespace {

struct Declaration {
    std::string strSuite;
    std::string strTests;
    std::string strWords;
};

// Filled by the declarations' static initialisers, before main.
std::vector<Declaration>& Declarations()
{
    // Built on first use, because Declare is called from static initialisers of other source
    // files, whose order relative to this one is not fixed. KnownWords does the same.
    static std::vector<Declaration> s_declarations;
    return s_declarations;
}

const std::set<std::string>& KnownWords()
{
    static const std::set<std::string> s_words = {"serial", "reliability", "heapcheck", "isolated",
                                                  "shared-pipe-name"};
    return s_words;
}

// '*' stands for any run of characters, itself included.
bool Matches(const char* szPattern, const char* szText)
{
    if (*szPattern == '\0') {
        return *szText == '\0';
    }
    if (*szPattern == '*') {
        return Matches(szPattern + 1, szText) || (*szText != '\0' && Matches(szPattern, szText + 1));
    }
    return *szPattern == *szText && Matches(szPattern + 1, szText + 1);
}

// A parameterised suite is named "<instantiation>/<fixture>".
bool SuiteMatches(const std::string& strDeclared, const std::string& strSuite)
{
    if (strSuite == strDeclared) {
        return true;
    }
    // The size test comes first so that the subtractions cannot wrap and a character exists before
    // the suffix. "StormTest" fits "Fault/StormTest" (compared from 6, '/' at 5) but not
    // "BigStormTest".
    return strSuite.size() > strDeclared.size() &&
           strSuite.compare(strSuite.size() - strDeclared.size(), strDeclared.size(), strDeclared) == 0 &&
           strSuite[strSuite.size() - strDeclared.size() - 1] == '/';
}

// The words of every declaration that picks the test, in declaration order, space-separated.
std::string WordsOf(const ::testing::TestInfo& test)
{
    std::string strWords;
    for (const Declaration& d : Declarations()) {
        if (SuiteMatches(d.strSuite, test.test_suite_name()) && Matches(d.strTests.c_str(), test.name())) {
            strWords += (strWords.empty() ? "" : " ") + d.strWords;
        }
    }
    return strWords;
}

bool HasWord(const std::string& strWords, const std::string& strWord)
{
    // Compares whole words, so "pipe" is not found in "shared-pipe-name".
    std::istringstream words(strWords);
    for (std::string w; words >> w;) {
        if (w == strWord) {
            return true;
        }
    }
    return false;
}

template <typename TVisit>
void ForEachTest(TVisit visit)
{
    // Parameterised tests are registered only by InitGoogleTest, so an earlier walk would miss
    // them.
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) {
            visit(*suite.GetTestInfo(j));
        }
    }
}

}  // namespace

// The constant result lets HM_TEST_RUNS make the call as the initialiser of a static bool.
bool Declare(const char* szSuite, const char* szTests, const char* szWords)
{
    std::istringstream words(szWords);
    for (std::string w; words >> w;) {
        if (KnownWords().count(w) == 0) {
            // A mistyped word would quietly run a test the wrong way: the program refuses to start.
            std::fprintf(stderr, "HM_TEST_RUNS(%s, \"%s\"): unknown word '%s'\n", szSuite, szTests, w.c_str());
            std::exit(2);
        }
    }
    Declarations().push_back({szSuite, szTests, szWords});
    return true;
}

// True means the program should end with nExitCode. False means the tests should run, also after
// --hm_runs has set a filter; nExitCode is then untouched.
bool HandleArguments(int argc, char** argv, int& nExitCode)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--hm_list_runs") == 0) {
            // One line per test that a declaration picks: its full name, then its words.
            ForEachTest([](const ::testing::TestInfo& test) {
                const std::string strWords = WordsOf(test);
                if (!strWords.empty()) {
                    std::printf("%s.%s %s\n", test.test_suite_name(), test.name(), strWords.c_str());
                }
            });
            std::fflush(stdout);
            nExitCode = 0;
            return true;
        }
        if (std::strncmp(argv[i], "--hm_runs=", 10) == 0) {
            const std::string strWord = argv[i] + 10;
            std::string strFilter;
            ForEachTest([&](const ::testing::TestInfo& test) {
                if (HasWord(WordsOf(test), strWord)) {
                    strFilter += (strFilter.empty() ? "" : ":") + std::string(test.test_suite_name()) + "." +
                                 test.name();
                }
            });
            // An empty filter would select no test, so an unmatched word ends with code 2 instead.
            if (strFilter.empty()) {
                std::fprintf(stderr, "--hm_runs=%s: no test is declared with that word\n", strWord.c_str());
                nExitCode = 2;
                return true;
            }
            // The loop goes on, so a later --hm_runs replaces this filter.
            GTEST_FLAG_SET(filter, strFilter);
        }
    }
    return false;
}

}  // namespace TestRuns
