// The main of the unit and the system test programs: GoogleTest's, with the answers about how
// each test runs (TestRuns.h).
#include <gtest/gtest.h>

#include "TestRuns.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    int nExitCode = 0;
    if (TestRuns::HandleArguments(argc, argv, nExitCode)) {
        return nExitCode;
    }
    return RUN_ALL_TESTS();
}
