// The DPI-awareness sequence against a recording platform, the bounded path joining used for
// every path the process preparation builds, and the registry presence probes run many times
// (suites whose name starts with "Isolated" change Wine's registry and run in a Wine prefix of
// their own, one at a time).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HandleCount.h"
#include "TestRegistryKey.h"
#include "TestRuns.h"
#include "platform/QvUtils.h"
#include "plugin/ProcessEnv.h"
#include "plugin/ProcessEnvSettings.h"

namespace {

using ProcessEnv::IDpiPlatform;

// Plays the platform with fixed answers and records every request, in order.
class CRecordingDpiPlatform final : public IDpiPlatform {
public:
    EShcore eShcore = EShcore::eReady;
    bool bMonitor = true;
    bool bQueryOk = true;
    UINT nDpiX = 96;
    UINT nDpiY = 96;
    int nScreenWidth = 1920;
    std::vector<std::string> calls;

    EShcore OpenShcore() override
    {
        calls.push_back("open-shcore");
        return eShcore;
    }
    bool FindPrimaryMonitor() override
    {
        calls.push_back("monitor");
        return bMonitor;
    }
    void SetProcessDpiAwareness(int nAwareness) override
    {
        calls.push_back("awareness " + std::to_string(nAwareness));
    }
    bool GetDpiForMonitor(UINT& nX, UINT& nY) override
    {
        calls.push_back("query");
        // A failed query reports 96 x 96, which would ask for unaware if it were acted on.
        nX = bQueryOk ? nDpiX : 96;
        nY = bQueryOk ? nDpiY : 96;
        return bQueryOk;
    }
    void CloseShcore() override { calls.push_back("close-shcore"); }
    int GetScreenWidth() override
    {
        calls.push_back("width");
        return nScreenWidth;
    }
    void SetProcessDpiAware() override { calls.push_back("system-aware"); }
};

std::string Join(const std::vector<std::string>& parts)
{
    std::string s;
    for (const std::string& p : parts) {
        s += (s.empty() ? "" : ", ") + p;
    }
    return s;
}

struct DpiRow {
    UINT nDpiX;
    UINT nDpiY;
    bool bUnaware;  // whether the per-monitor request is followed by the unaware one
};

TEST(DpiAwareness, DecisionTableRequestsInOrder)
{
    const DpiRow rows[] = {
        {96, 96, true},    {120, 120, false}, {144, 144, false}, {192, 192, false},
        {96, 120, false},  {120, 96, false},  {193, 193, true},  {240, 96, true},
        {96, 288, true},   {192, 193, true},  {193, 192, true},  {0, 0, false},
    };
    for (const DpiRow& row : rows) {
        CRecordingDpiPlatform platform;
        platform.nDpiX = row.nDpiX;
        platform.nDpiY = row.nDpiY;
        ProcessEnv::RunDpiAwareness(platform);

        std::vector<std::string> expected = {"open-shcore", "monitor", "awareness 2", "query"};
        if (row.bUnaware) {
            expected.push_back("awareness 0");
        }
        expected.push_back("close-shcore");
        EXPECT_EQ(Join(expected), Join(platform.calls))
            << "dpi (" << row.nDpiX << ", " << row.nDpiY << ")";
        EXPECT_EQ(row.bUnaware, ProcessEnv::NeedsUnawareRequest(row.nDpiX, row.nDpiY))
            << "dpi (" << row.nDpiX << ", " << row.nDpiY << ")";
    }
}

TEST(DpiAwareness, WithoutShcoreOnlyScreensWiderThan2560AskForSystemAwareness)
{
    const struct {
        int nWidth;
        const char* szExpected;
    } rows[] = {
        {1920, "open-shcore, width"},
        {2560, "open-shcore, width"},
        {2561, "open-shcore, width, system-aware"},
        {3840, "open-shcore, width, system-aware"},
    };
    for (const auto& row : rows) {
        CRecordingDpiPlatform platform;
        platform.eShcore = IDpiPlatform::EShcore::eMissing;
        platform.nScreenWidth = row.nWidth;
        ProcessEnv::RunDpiAwareness(platform);
        EXPECT_EQ(row.szExpected, Join(platform.calls)) << "width " << row.nWidth;
    }
}

// Shcore that loads but cannot be used is unloaded, and the user32 path is not taken even on a
// wide screen.
TEST(DpiAwareness, UnusableShcoreMakesNoRequest)
{
    CRecordingDpiPlatform incomplete;
    incomplete.eShcore = IDpiPlatform::EShcore::eIncomplete;
    incomplete.nScreenWidth = 3840;
    ProcessEnv::RunDpiAwareness(incomplete);
    EXPECT_EQ("open-shcore, close-shcore", Join(incomplete.calls));

    CRecordingDpiPlatform noMonitor;
    noMonitor.bMonitor = false;
    noMonitor.nScreenWidth = 3840;
    ProcessEnv::RunDpiAwareness(noMonitor);
    EXPECT_EQ("open-shcore, monitor, close-shcore", Join(noMonitor.calls));

    CRecordingDpiPlatform queryFails;
    queryFails.bQueryOk = false;
    queryFails.nScreenWidth = 3840;
    ProcessEnv::RunDpiAwareness(queryFails);
    EXPECT_EQ("open-shcore, monitor, awareness 2, query, close-shcore", Join(queryFails.calls));
}

TEST(ConcatPath, JoinsWithinCapacityAndRefusesWhatDoesNotFit)
{
    const struct {
        const wchar_t* szHead;
        size_t nHeadChars;
        const wchar_t* szTail;
        size_t nOutChars;
        bool bOk;
        const wchar_t* szExpected;
    } rows[] = {
        {L"C:\\vm\\host.exe", 5, L"\\crashreport.dll", 64, true, L"C:\\vm\\crashreport.dll"},
        {L"C:\\Users\\a", 10, L"\\q", 13, true, L"C:\\Users\\a\\q"},  // exactly fits
        {L"C:\\Users\\a", 10, L"\\q", 12, false, L""},                // no room for the end
        {L"C:\\Users\\a", 10, L"", 10, false, L""},
        {L"", 0, L"\\quovira", 9, true, L"\\quovira"},
        {L"C:\\", 3, L"", 1, false, L""},
    };
    for (const auto& row : rows) {
        std::vector<wchar_t> out(row.nOutChars + 4, L'#');
        const bool bOk =
            ProcessEnv::ConcatPath(out.data(), row.nOutChars, row.szHead, row.nHeadChars, row.szTail);
        EXPECT_EQ(row.bOk, bOk) << "capacity " << row.nOutChars;
        EXPECT_EQ(std::wstring(row.szExpected), std::wstring(out.data()))
            << "capacity " << row.nOutChars;
        for (size_t i = row.nOutChars; i < out.size(); ++i) {
            EXPECT_EQ(L'#', out[i]) << "written past the capacity at " << i;
        }
    }
}

// Both probes run many times, first with neither key present, then with both: the probe opens a
// present key and must close it again (it runs once per manager, and a VM host may construct
// managers for as long as it runs). Probes of absent keys give the baseline: they have no key to
// leave open, and Wine itself keeps one more handle for every open of HKEY_CLASSES_ROOT's 32-bit
// view, found or not (Windows keeps none). A key left open shows as one more handle per present
// key and probe.
HM_TEST_RUNS(IsolatedRegistryProbes, "*", "isolated");
TEST(IsolatedRegistryProbes, ProbesOfPresentKeysKeepNoMoreHandlesThanProbesOfAbsentOnes)
{
    constexpr long kProbes = 500;
    // The handles the process has gained over kProbes probes, and whether each key was found.
    const auto probeMany = [](bool& bProtocolFound, bool& bInstallFound) {
        g_qvGlobal.bClassesRootKeyFound = 0;
        g_qvGlobal.bLocalMachineKeyFound = 0;
        // The first probe opens what the registry then keeps for the process (the roots' handles).
        ProcessEnv::ProbeRegistryKeys();
        const long nBefore = CountOpenHandles();
        for (long i = 0; i < kProbes; ++i) {
            ProcessEnv::ProbeRegistryKeys();
        }
        bProtocolFound = g_qvGlobal.bClassesRootKeyFound == 1;
        bInstallFound = g_qvGlobal.bLocalMachineKeyFound == 1;
        return CountOpenHandles() - nBefore;
    };

    // Left-overs of an interrupted run would decide the outcome.
    ASSERT_FALSE(KeyExists(HKEY_CLASSES_ROOT, ProcessEnv::kUiProtocolKeyPath));
    ASSERT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, ProcessEnv::kUiInstallKeyPath));
    bool bProtocolFound = true;
    bool bInstallFound = true;
    const long nAbsentGrowth = probeMany(bProtocolFound, bInstallFound);
    ASSERT_FALSE(bProtocolFound || bInstallFound);

    CTestRegistryKey protocolKey(HKEY_CLASSES_ROOT, ProcessEnv::kUiProtocolKeyPath);
    CTestRegistryKey installKey(HKEY_LOCAL_MACHINE, ProcessEnv::kUiInstallKeyPath);
    ASSERT_TRUE(protocolKey.IsCreated());
    ASSERT_TRUE(installKey.IsCreated());
    const long nPresentGrowth = probeMany(bProtocolFound, bInstallFound);
    // Both keys were found, so both were opened: otherwise there would be nothing to leak.
    ASSERT_TRUE(bProtocolFound && bInstallFound);
    EXPECT_EQ(nAbsentGrowth, nPresentGrowth)
        << "handles gained over " << kProbes << " probes: " << nAbsentGrowth << " with both keys absent, "
        << nPresentGrowth << " with both present";
}

}  // namespace
