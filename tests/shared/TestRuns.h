// How ctest runs a test, said where the test is declared, in words:
//   serial            runs alone, and with the longer time bound of the reliability suites
//   reliability       carries the "reliability" label too
//   heapcheck         runs once more in the heap-checked shards (--hm_runs=heapcheck)
//   isolated          runs in the Wine prefix of its own, one at a time (it changes the registry
//                     or the GPU-preference marker file)
//   shared-pipe-name  uses the empty pipe-name suffix, which such tests share: one at a time
// The test program tells ctest (--hm_list_runs, read by tests/TestRuns.cmake) and picks its own
// tests by a word (--hm_runs=WORD), so no list of test names elsewhere decides how a test runs.
//
//   HM_TEST_RUNS(StormTest, "*", "serial reliability heapcheck");
//   HM_TEST_RUNS(CallbacksDuringDestruction, "*/DestroyAfter300ms", "heapcheck");
//
// The first argument is the suite, or the fixture of a parameterised suite, whatever prefix its
// instantiation gives it; the pattern picks its tests by the rest of their name ("Name", or
// "Name/Row"), '*' standing for any run of characters.
#pragma once

#include <string>

namespace TestRuns {

bool Declare(const char* szSuite, const char* szTests, const char* szWords);

// For the test program's main: answers --hm_list_runs and --hm_runs=WORD; false when argv holds
// neither. After InitGoogleTest, which leaves these arguments alone.
bool HandleArguments(int argc, char** argv, int& nExitCode);

}  // namespace TestRuns

#define HM_TEST_RUNS_NAME2(line) s_bTestRuns##line
#define HM_TEST_RUNS_NAME(line) HM_TEST_RUNS_NAME2(line)
#define HM_TEST_RUNS(Suite, szTests, szWords) \
    static const bool HM_TEST_RUNS_NAME(__LINE__) = ::TestRuns::Declare(#Suite, szTests, szWords)
