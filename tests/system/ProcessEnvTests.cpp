// The process preparation at start-up, seen from outside: the real library in the simulated VM
// host under Wine. Suites whose name starts with "Isolated" change the marker file or Wine's
// registry; they run in a Wine prefix of their own, one at a time, so that no other test's host
// sees their changes.
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TestRegistryKey.h"
#include "TestRuns.h"
#include "UiPeer.h"
#include "UiWire.h"
#include "WideText.h"
#include "common/ScopedHandle.h"
#include "plugin/ProcessEnvSettings.h"

namespace {

constexpr const char* kTrustedBinaries[] = {"vmhost.exe", "vmhost_nvonly.exe",
                                            "host_manager.dll", "qvutils.dll",
                                            "libOpenglRender.dll"};

std::wstring ProgramFolder()
{
    std::vector<wchar_t> buffer(32768);
    const DWORD nLength =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    const std::wstring strPath(buffer.data(), nLength);
    return strPath.substr(0, strPath.find_last_of(L"\\/"));
}

std::string HexOfLittleEndian(uint32_t nValue)
{
    char sz[9];
    std::snprintf(sz, sizeof(sz), "%02x%02x%02x%02x", nValue & 0xff, (nValue >> 8) & 0xff,
                  (nValue >> 16) & 0xff, nValue >> 24);
    return sz;
}

// A folder of the test's own under the temporary folder, removed with everything in it.
class CTempFolder {
public:
    // strTail: the end of the folder's name.
    explicit CTempFolder(const std::wstring& strTail = std::wstring())
    {
        static unsigned s_nNext = 0;
        wchar_t szTemp[MAX_PATH + 1] = {};
        GetTempPathW(MAX_PATH, szTemp);
        m_strPath = std::wstring(szTemp) + L"hm-processenv-" +
                    std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++s_nNext) + strTail;
        m_bCreated = CreateDirectoryW(m_strPath.c_str(), nullptr) != FALSE;
    }
    ~CTempFolder()
    {
        for (const std::wstring& strName : m_files) {
            DeleteFileW((m_strPath + L"\\" + strName).c_str());
        }
        RemoveDirectoryW(m_strPath.c_str());
    }
    CTempFolder(const CTempFolder&) = delete;
    CTempFolder& operator=(const CTempFolder&) = delete;

    bool IsCreated() const { return m_bCreated; }
    const std::wstring& Path() const { return m_strPath; }

    // Copies strSource (relative to the test program's folder) in under strName.
    bool CopyIn(const std::wstring& strSource, const std::wstring& strName)
    {
        m_files.push_back(strName);
        return CopyFileW((ProgramFolder() + L"\\" + strSource).c_str(),
                         (m_strPath + L"\\" + strName).c_str(), FALSE) != FALSE;
    }
    // The host with the library and its peers, but no crash reporter.
    bool CopyHostWithoutReporter()
    {
        for (const char* szName : kTrustedBinaries) {
            if (!CopyIn(WideOf(szName), WideOf(szName))) {
                return false;
            }
        }
        return true;
    }

private:
    std::wstring m_strPath;
    bool m_bCreated = false;
    std::vector<std::wstring> m_files;
};

// Launches the host, loads the library and connects as its UI; false with an account of what
// happened instead.
::testing::AssertionResult StartHost(CUiPeer& peer, bool bConnect = true)
{
    if (!peer.Launch() || !peer.WaitLine("vmhost ready ") || !peer.Host("load") ||
        (bConnect && !peer.AcceptHost()) || !peer.WaitLine("vmhost loaded ")) {
        return ::testing::AssertionFailure() << peer.LastError() << "\n" << peer.Transcript();
    }
    return ::testing::AssertionSuccess();
}

// The bytes of g_qvGlobal at nOffset, as the shared utilities library reports them.
std::string ReadGlobal(CUiPeer& peer, unsigned nOffset, unsigned nLength)
{
    const std::string strAnswer = "qv global " + std::to_string(nOffset) + " ";
    if (!peer.Host("qv global read " + std::to_string(nOffset) + " " + std::to_string(nLength))) {
        return "(not sent)";
    }
    auto line = peer.WaitLine(strAnswer);
    return line ? line->strText.substr(strAnswer.size()) : "(no answer) " + peer.LastError();
}

// What the host reports of its two GPU-preference exports.
std::string ReadGpuVariables(CUiPeer& peer)
{
    if (!peer.Host("gpu")) {
        return "(not sent)";
    }
    auto line = peer.WaitLine("vmhost gpu ");
    return line ? line->strText : "(no answer) " + peer.LastError();
}

// ---------------------------------------------------------------------------------------------
// GPU-preference marker

// Where the marker lives: the current user's roaming application data.
std::wstring GpuMarkerFolder()
{
    wchar_t szAppData[MAX_PATH + 1] = {};
    SHGetSpecialFolderPathW(nullptr, szAppData, CSIDL_APPDATA, TRUE);
    return std::wstring(szAppData) + L"\\quovira";
}
std::wstring GpuMarkerPath() { return GpuMarkerFolder() + L"\\disable_auto_select_gpu"; }
// Where a marker that was there before the tests waits for them to end.
std::wstring KeptGpuMarkerPath() { return GpuMarkerPath() + L".kept-by-system-tests"; }

bool PathExists(const std::wstring& strPath) { return GetFileAttributesW(strPath.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A marker that exists before a test is a setting of the UI application (on Windows, the real
// user's): it is moved aside, file or folder with whatever it holds, and put back afterwards, and
// a folder that existed before is there again. Moved, not copied, so that an interrupted run
// leaves it under a name that says where it belongs; a test refuses to run while that name exists.
class CKeptGpuMarker {
public:
    explicit CKeptGpuMarker(std::wstring strAside = KeptGpuMarkerPath())
        : m_strAside(std::move(strAside)), m_bFolderExisted(PathExists(GpuMarkerFolder()))
    {
        if (PathExists(m_strAside)) {
            m_strError = "a GPU-preference marker kept aside by an interrupted run is still at " +
                         Utf8Of(m_strAside) + ": move it back to " + Utf8Of(GpuMarkerPath()) +
                         " (or delete it) and run again";
            return;
        }
        if (PathExists(GpuMarkerPath())) {
            if (!MoveFileExW(GpuMarkerPath().c_str(), m_strAside.c_str(), 0)) {
                m_strError = "the GPU-preference marker at " + Utf8Of(GpuMarkerPath()) +
                             " could not be moved aside (error " + std::to_string(GetLastError()) + "); not run";
                return;
            }
            m_bKept = true;
        }
        m_bReady = true;
    }
    ~CKeptGpuMarker()
    {
        if (m_bKept && !MoveFileExW(m_strAside.c_str(), GpuMarkerPath().c_str(), 0)) {
            ADD_FAILURE() << "the GPU-preference marker kept at " << Utf8Of(m_strAside)
                          << " could not be put back (error " << GetLastError() << ")";
        }
        if (m_bFolderExisted) {
            CreateDirectoryW(GpuMarkerFolder().c_str(), nullptr);
        }
    }
    CKeptGpuMarker(const CKeptGpuMarker&) = delete;
    CKeptGpuMarker& operator=(const CKeptGpuMarker&) = delete;

    bool Ready() const { return m_bReady; }
    const std::string& Error() const { return m_strError; }

private:
    const std::wstring m_strAside;
    const bool m_bFolderExisted;
    bool m_bKept = false;
    bool m_bReady = false;
    std::string m_strError;
};

// The marker tests run with any marker that was there before kept aside.
class IsolatedGpuMarker : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_kept.Ready()) << m_kept.Error(); }

private:
    CKeptGpuMarker m_kept;
};

// The marker, made as a file or a folder and removed again.
class CGpuMarker {
public:
    enum class EKind { eNone, eFile, eFolder };

    explicit CGpuMarker(EKind eKind) : m_strFolder(GpuMarkerFolder()), m_strMarker(GpuMarkerPath())
    {
        Remove();  // a marker made by an interrupted test would decide the outcome
        if (eKind == EKind::eNone) {
            return;
        }
        CreateDirectoryW(m_strFolder.c_str(), nullptr);
        if (eKind == EKind::eFolder) {
            CreateDirectoryW(m_strMarker.c_str(), nullptr);
        } else {
            CScopedFileHandle hFile(CreateFileW(m_strMarker.c_str(), GENERIC_WRITE, 0, nullptr,
                                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        }
    }
    ~CGpuMarker() { Remove(); }
    CGpuMarker(const CGpuMarker&) = delete;
    CGpuMarker& operator=(const CGpuMarker&) = delete;

    bool Exists() const { return PathExists(m_strMarker); }
    std::string Path() const { return Utf8Of(m_strMarker); }

private:
    void Remove()
    {
        DeleteFileW(m_strMarker.c_str());
        RemoveDirectoryW(m_strMarker.c_str());
        RemoveDirectoryW(m_strFolder.c_str());
    }

    const std::wstring m_strFolder;
    const std::wstring m_strMarker;
};

// A marker planted before the tests, a file with bytes of its own, is there again afterwards with
// those bytes, however the tests made and removed theirs; a marker still kept aside from an
// interrupted run stops the tests with a message that says where it is. (The fixture keeps any
// marker of the machine's own aside meanwhile; the keeper under test uses a name of its own.)
HM_TEST_RUNS(IsolatedGpuMarker, "*", "isolated");
TEST_F(IsolatedGpuMarker, AMarkerThatExistedBeforeIsPutBackWhole)
{
    const std::wstring strAside = GpuMarkerPath() + L".kept-by-the-keeper-test";
    const std::string strPlanted = "planted by the test";
    CreateDirectoryW(GpuMarkerFolder().c_str(), nullptr);
    {
        CScopedFileHandle hFile(CreateFileW(GpuMarkerPath().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(hFile.IsValid()) << Utf8Of(GpuMarkerPath());
        DWORD nWritten = 0;
        ASSERT_TRUE(WriteFile(hFile.Get(), strPlanted.data(), static_cast<DWORD>(strPlanted.size()), &nWritten, nullptr));
    }
    {
        CKeptGpuMarker kept(strAside);
        ASSERT_TRUE(kept.Ready()) << kept.Error();
        { CGpuMarker absent(CGpuMarker::EKind::eNone); EXPECT_FALSE(absent.Exists()); }
        { CGpuMarker folder(CGpuMarker::EKind::eFolder); EXPECT_TRUE(folder.Exists()); }
        {
            CKeptGpuMarker second(strAside);  // as if the first run had been interrupted
            EXPECT_FALSE(second.Ready());
            EXPECT_NE(std::string::npos, second.Error().find("kept aside by an interrupted run")) << second.Error();
        }
    }
    std::string strFound(64, '\0');
    {
        CScopedFileHandle hFile(CreateFileW(GpuMarkerPath().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(hFile.IsValid()) << "the planted marker is gone: " << Utf8Of(GpuMarkerPath());
        DWORD nRead = 0;
        ASSERT_TRUE(ReadFile(hFile.Get(), strFound.data(), static_cast<DWORD>(strFound.size()), &nRead, nullptr));
        strFound.resize(nRead);
    }
    EXPECT_EQ(strPlanted, strFound);
    EXPECT_FALSE(PathExists(strAside));
    DeleteFileW(GpuMarkerPath().c_str());
    RemoveDirectoryW(GpuMarkerFolder().c_str());
}

TEST_F(IsolatedGpuMarker, ZeroesOnlyTheExportedVariablesWhenTheMarkerExists)
{
    using EKind = CGpuMarker::EKind;
    const struct {
        EKind eMarker;
        const char* szExe;
        const char* szAfter;
    } rows[] = {
        {EKind::eNone, "vmhost.exe", "vmhost gpu nv=1 amd=1"},
        {EKind::eFile, "vmhost.exe", "vmhost gpu nv=0 amd=0"},
        {EKind::eFolder, "vmhost.exe", "vmhost gpu nv=0 amd=0"},
        {EKind::eNone, "vmhost_nvonly.exe", "vmhost gpu nv=1 amd=none"},
        {EKind::eFile, "vmhost_nvonly.exe", "vmhost gpu nv=0 amd=none"},
        {EKind::eFolder, "vmhost_nvonly.exe", "vmhost gpu nv=0 amd=none"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.szExe) + " with marker " +
                     (row.eMarker == EKind::eNone ? "absent" :
                      row.eMarker == EKind::eFile ? "file" : "folder"));
        CGpuMarker marker(row.eMarker);
        ASSERT_EQ(row.eMarker != EKind::eNone, marker.Exists()) << marker.Path();

        CUiPeerOptions options;
        options.strExe = row.szExe;
        CUiPeer peer(options);
        ASSERT_TRUE(peer.Launch()) << peer.LastError();
        // The variables start at 1, so that any write shows.
        const bool bNvOnly = std::string(row.szExe) == "vmhost_nvonly.exe";
        EXPECT_EQ(bNvOnly ? "vmhost gpu nv=1 amd=none" : "vmhost gpu nv=1 amd=1",
                  ReadGpuVariables(peer));
        ASSERT_TRUE(peer.Host("load") && peer.AcceptHost() && peer.WaitLine("vmhost loaded "))
            << peer.LastError() << "\n" << peer.Transcript();
        EXPECT_EQ(row.szAfter, ReadGpuVariables(peer)) << peer.Transcript();
    }
}

// An executable whose GPU-preference exports are const has them in a read-only section: with
// the marker present, start-up leaves both as they are, says so once for each, and the host
// lives on.
TEST_F(IsolatedGpuMarker, LeavesReadOnlyExportsAloneAndSaysSo)
{
    CGpuMarker marker(CGpuMarker::EKind::eFile);
    ASSERT_TRUE(marker.Exists()) << marker.Path();
    CUiPeerOptions options;
    options.strExe = "vmhost_constgpu.exe";
    CUiPeer peer(options);
    ASSERT_TRUE(peer.Launch()) << peer.LastError();
    ASSERT_TRUE(peer.Host("load") && peer.AcceptHost() && peer.WaitLine("vmhost loaded "))
        << peer.LastError() << "\n" << peer.Transcript();
    EXPECT_EQ("vmhost gpu nv=1 amd=1", ReadGpuVariables(peer)) << peer.Transcript();
    for (const char* szName : {"NvOptimusEnablement", "AmdPowerXpressRequestHighPerformance"}) {
        const std::string strLine =
            std::string("log 1 host_manager ") + szName + " is read-only, left as it is\\n";
        EXPECT_EQ(1u, peer.LinesWithPrefix(strLine).size()) << strLine << "\n" << peer.Transcript();
    }
    EXPECT_FALSE(peer.HasExited()) << peer.Transcript();
}

// ---------------------------------------------------------------------------------------------
// Registry presence probes

HM_TEST_RUNS(IsolatedRegistryProbes, "*", "isolated");
TEST(IsolatedRegistryProbes, EachPresentKeySetsItsByteAndAnAbsentOneLeavesIt)
{
    const struct {
        bool bProtocolKey;
        bool bInstallKey;
        const char* szPreset;  // bytes 352 and 353 before the library loads
        const char* szAfter;
    } rows[] = {
        {false, false, "0000", "0000"},
        {true, false, "0000", "0100"},
        {false, true, "0000", "0001"},
        {true, true, "7f7f", "0101"},
        {false, false, "0101", "0101"},  // a byte already 1 stays 1
        {false, true, "7f00", "7f01"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("protocol key ") + (row.bProtocolKey ? "present" : "absent") +
                     ", install key " + (row.bInstallKey ? "present" : "absent") + ", preset " +
                     row.szPreset);
        // Left-overs of an interrupted run would decide the outcome.
        ASSERT_FALSE(KeyExists(HKEY_CLASSES_ROOT, ProcessEnv::kUiProtocolKeyPath));
        ASSERT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, ProcessEnv::kUiInstallKeyPath));
        {
            std::vector<std::unique_ptr<CTestRegistryKey>> keys;
            if (row.bProtocolKey) {
                keys.push_back(std::make_unique<CTestRegistryKey>(
                    HKEY_CLASSES_ROOT, ProcessEnv::kUiProtocolKeyPath));
            }
            if (row.bInstallKey) {
                keys.push_back(std::make_unique<CTestRegistryKey>(
                    HKEY_LOCAL_MACHINE, ProcessEnv::kUiInstallKeyPath));
            }
            for (const auto& pKey : keys) {
                ASSERT_TRUE(pKey->IsCreated());
            }

            CUiPeer peer;
            ASSERT_TRUE(peer.Launch()) << peer.LastError();
            ASSERT_TRUE(peer.Host(std::string("qv global write 352 ") + row.szPreset));
            ASSERT_TRUE(peer.WaitLine("qv ok")) << peer.Transcript();
            ASSERT_TRUE(peer.Host("load") && peer.AcceptHost() && peer.WaitLine("vmhost loaded "))
                << peer.LastError() << "\n" << peer.Transcript();
            EXPECT_EQ(row.szAfter, ReadGlobal(peer, 352, 2)) << peer.Transcript();
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Crash reporter

// The crash events of a host that has finished loading, unescaped.
std::vector<std::string> CrashEvents(CUiPeer& peer)
{
    std::vector<std::string> events;
    if (!peer.Barrier()) {
        events.push_back("(no barrier) " + peer.LastError());
        return events;
    }
    for (const CHostLine& line : peer.LinesWithPrefix("crash ")) {
        events.push_back(UnescapeEventText(line.strText));
    }
    return events;
}

// The executable's path, as the host reports it on start-up.
std::string HostExePath(CUiPeer& peer)
{
    for (const CHostLine& line : peer.LinesWithPrefix("vmhost ready ")) {
        const std::string strText = UnescapeEventText(line.strText);
        const size_t nAt = strText.find(" exe=");
        if (nAt != std::string::npos) {
            return strText.substr(nAt + 5);
        }
    }
    return "(no vmhost ready line)";
}

TEST(CrashReporter, GetsItsThreeCallsWithTheHostExecutablesPath)
{
    CUiPeer peer;
    ASSERT_TRUE(StartHost(peer));
    const std::string strExe = HostExePath(peer);
    // The host's own path, not the library's.
    ASSERT_GE(strExe.size(), 11u);
    EXPECT_EQ("\\vmhost.exe", strExe.substr(strExe.size() - 11));
    const std::vector<std::string> expected = {
        "crash InitBugReport QvVavEruziviz 2.0 QvVavEruziviz",
        "crash SetShowReportUI 1",
        "crash SetRestartExePath " + strExe,
    };
    EXPECT_EQ(expected, CrashEvents(peer)) << peer.Transcript();
}

// Each variant lacks one export; the calls stop at the first one missing.
TEST(CrashReporter, StopsAtTheFirstMissingExport)
{
    const struct {
        const char* szVariant;
        std::vector<std::string> expected;
    } rows[] = {
        {"noinit", {}},
        {"noshowui", {"crash InitBugReport QvVavEruziviz 2.0 QvVavEruziviz"}},
        {"norestart",
         {"crash InitBugReport QvVavEruziviz 2.0 QvVavEruziviz", "crash SetShowReportUI 1"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.szVariant);
        CTempFolder folder;
        ASSERT_TRUE(folder.IsCreated());
        ASSERT_TRUE(folder.CopyHostWithoutReporter());
        ASSERT_TRUE(folder.CopyIn(L"..\\variants\\" + WideOf(row.szVariant) + L"\\crashreport.dll",
                                  L"crashreport.dll"));
        CUiPeerOptions options;
        options.strExe = Utf8Of(folder.Path() + L"\\vmhost.exe");
        CUiPeer peer(options);
        ASSERT_TRUE(StartHost(peer));
        EXPECT_EQ(row.expected, CrashEvents(peer)) << peer.Transcript();
        peer.EndHost();
    }
}

// Without a reporter beside the executable, start-up goes on silently; one in the working folder
// is not taken, as a planted copy must not be.
TEST(CrashReporter, IsLookedForOnlyBesideTheExecutable)
{
    CTempFolder hostFolder;
    CTempFolder workFolder;
    ASSERT_TRUE(hostFolder.IsCreated() && workFolder.IsCreated());
    ASSERT_TRUE(hostFolder.CopyHostWithoutReporter());
    ASSERT_TRUE(workFolder.CopyIn(L"crashreport.dll", L"crashreport.dll"));
    CUiPeerOptions options;
    options.strExe = Utf8Of(hostFolder.Path() + L"\\vmhost.exe");
    options.strWorkDir = Utf8Of(workFolder.Path());
    CUiPeer peer(options);
    ASSERT_TRUE(StartHost(peer));
    EXPECT_EQ(std::vector<std::string>(), CrashEvents(peer)) << peer.Transcript();
    // Construction went on: the channel works.
    EXPECT_EQ(0u, peer.LinesWithPrefix("error").size()) << peer.Transcript();
    peer.EndHost();
    EXPECT_EQ(0u, peer.LinesWithPrefix("error").size()) << peer.Transcript();
}

// ---------------------------------------------------------------------------------------------
// The GL library paths, from the executable's folder

// The paths are published as 8-bit text in the ANSI code page: a folder whose name that code
// page holds is published as it is, one with a character it lacks is not published at all
// (a '?' in its place would name another folder), and the push says so and goes on.
TEST(GlLibraryPaths, PublishedOnlyWhenTheFolderConvertsWhole)
{
    const struct {
        const char* szName;
        const wchar_t* szTail;
        bool bPublished;
    } rows[] = {
        {"plain", L"", true},
        {"in the code page", L"-\u00e9", true},
        {"outside the code page", L"-\u0416\u4e2d", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.szName);
        CTempFolder folder(row.szTail);
        ASSERT_TRUE(folder.IsCreated());
        ASSERT_TRUE(folder.CopyHostWithoutReporter());
        CUiPeerOptions options;
        options.strExe = Utf8Of(folder.Path() + L"\\vmhost.exe");
        CUiPeer peer(options);
        ASSERT_TRUE(StartHost(peer));
        ASSERT_TRUE(peer.Link().SendMsg(
            UiWire::CMsgBuilder().Words({10000, 1, 0, 0, 0, 640, 480}).Zeros(36).Take()))
            << peer.LastError();
        const auto published = peer.WaitLine("qv setConfig ");
        ASSERT_TRUE(published) << peer.LastError();

        std::string strFolder;
        if (row.bPublished) {
            char szFolder[MAX_PATH * 2] = {};
            BOOL bUsedDefault = FALSE;
            ASSERT_NE(0, WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, folder.Path().c_str(), -1, szFolder,
                                             sizeof(szFolder), nullptr, &bUsedDefault));
            ASSERT_FALSE(bUsedDefault) << "this row needs a folder the code page holds";
            strFolder = szFolder;
        }
        const std::string strText = UnescapeEventText(published->strText);
        for (const char* szFile : {"GLES_CM.dll", "GLES_V2.dll", "EGL.dll"}) {
            const std::string strPath = row.bPublished ? strFolder + "\\" + szFile : std::string();
            const char* szField = szFile[0] == 'E' ? "egl" : szFile[5] == 'C' ? "gles_cm" : "gles_v2";
            EXPECT_NE(std::string::npos, strText.find(std::string(" ") + szField + "=\"" + strPath + "\""))
                << szField << " in " << strText;
        }
        const std::string strLost =
            "log 1 host_manager CmdInitPush GL library paths do not fit the ANSI code page, left empty\\n";
        ASSERT_TRUE(peer.Barrier()) << peer.LastError();
        EXPECT_EQ(row.bPublished ? 0u : 1u, peer.LinesWithPrefix(strLost).size()) << peer.Transcript();
        // The push went on: the render library started.
        EXPECT_TRUE(peer.WaitLine("render initRenderer done ")) << peer.LastError();
        peer.EndHost();
    }
}

// ---------------------------------------------------------------------------------------------
// Display refresh rate

TEST(DisplayFrequency, TheCurrentModesRateReachesTheSharedRecord)
{
    DEVMODEW mode = {};
    mode.dmSize = sizeof(mode);
    ASSERT_TRUE(EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &mode));
    // A rate of 0 would leave the field as preset; Wine reports a real one.
    ASSERT_NE(0u, mode.dmDisplayFrequency);

    CUiPeer peer;
    ASSERT_TRUE(peer.Launch()) << peer.LastError();
    ASSERT_TRUE(peer.Host("qv global write 348 a5a5a5a5"));
    ASSERT_TRUE(peer.WaitLine("qv ok")) << peer.Transcript();
    ASSERT_TRUE(peer.Host("load") && peer.AcceptHost() && peer.WaitLine("vmhost loaded "))
        << peer.LastError() << "\n" << peer.Transcript();
    EXPECT_EQ(HexOfLittleEndian(mode.dmDisplayFrequency), ReadGlobal(peer, 348, 4))
        << "the test process sees " << mode.dmDisplayFrequency << " Hz\n" << peer.Transcript();
}

// ---------------------------------------------------------------------------------------------
// Debug console

// A pipe-name suffix with a separator makes the channel print a diagnostic on standard output
// and give up connecting; start-up then completes without a UI.
constexpr const char* kBadSuffix = "no\\such";

::testing::AssertionResult StartWithBadSuffix(CUiPeer& peer, bool bConsole)
{
    if (!peer.Launch() || (bConsole && !(peer.Host("qv config write 16 01") &&
                                         peer.WaitLine("qv ok"))) ||
        !peer.Host("load") || !peer.WaitLine("vmhost loaded ") || !peer.Barrier()) {
        return ::testing::AssertionFailure() << peer.LastError() << "\n" << peer.Transcript();
    }
    return ::testing::AssertionSuccess();
}

CUiPeerOptions BadSuffixOptions()
{
    CUiPeerOptions options;
    options.ePipeNameEnv = CUiPeerOptions::EPipeNameEnv::Given;
    options.strPipeNameValue = kBadSuffix;
    return options;
}

// The first line of the library's own standard output that names the bad suffix. Those lines
// come on a pipe of their own, so they are waited for, not taken as ordered with the events.
std::optional<CHostLine> WaitSuffixDiagnostic(CUiPeer& peer, DWORD nMs)
{
    return peer.WaitLineIf(
        [](const CHostLine& line) {
            return !line.bEvent && line.strText.find(kBadSuffix) != std::string::npos;
        },
        "a diagnostic naming the pipe-name suffix", nMs, CUiPeer::EFrom::Start);
}

constexpr DWORD kNoDiagnosticWaitMs = 1500;

// The rows of another process's console screen, blanks at their ends removed. The caller gives
// up its own console for the read: a process can be attached to one console only.
std::vector<std::string> ReadConsoleRows(DWORD nProcessId, std::string& strError)
{
    std::vector<std::string> rows;
    FreeConsole();
    if (!AttachConsole(nProcessId)) {
        strError = "AttachConsole failed: " + std::to_string(GetLastError());
        return rows;
    }
    CScopedFileHandle hScreen(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                    nullptr));
    CONSOLE_SCREEN_BUFFER_INFO info = {};
    if (!hScreen.IsValid() || !GetConsoleScreenBufferInfo(hScreen.Get(), &info)) {
        strError = "the console's screen cannot be read: " + std::to_string(GetLastError());
    } else {
        std::vector<wchar_t> row(info.dwSize.X > 0 ? info.dwSize.X : 1);
        for (SHORT y = 0; y < info.dwSize.Y; ++y) {
            DWORD nRead = 0;
            ReadConsoleOutputCharacterW(hScreen.Get(), row.data(), static_cast<DWORD>(row.size()),
                                        COORD{0, y}, &nRead);
            std::wstring strRow(row.data(), nRead);
            strRow.erase(strRow.find_last_not_of(L' ') + 1);
            rows.push_back(Utf8Of(strRow));
        }
    }
    hScreen.Reset();
    FreeConsole();
    return rows;
}

// With the console, standard output is reopened onto it: the diagnostic leaves the host's own
// output, while the events, written to a handle of their own, still arrive.
TEST(DebugConsole, TakesOverTheLibrarysStandardOutput)
{
    for (bool bConsole : {false, true}) {
        SCOPED_TRACE(bConsole ? "bDebugConsole set" : "bDebugConsole clear");
        CUiPeer peer(BadSuffixOptions());
        ASSERT_TRUE(StartWithBadSuffix(peer, bConsole));
        const auto diagnostic = WaitSuffixDiagnostic(peer, bConsole ? kNoDiagnosticWaitMs
                                                                    : kDefaultWaitMs);
        EXPECT_EQ(!bConsole, diagnostic.has_value())
            << (diagnostic ? diagnostic->strText : peer.LastError()) << "\n" << peer.Transcript();
        EXPECT_EQ(1u, peer.LinesWithPrefix("log 1 host_manager connect UI-Process WinPipe failed")
                          .size())
            << peer.Transcript();
        peer.EndHost();
    }
}

TEST(DebugConsole, ShowsTheChannelsDiagnostics)
{
    // Reading the host's console means leaving this process's own; when that is where this
    // program's output goes (run by hand in a terminal), the rest of its output would be lost.
    if (GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) == FILE_TYPE_CHAR) {
        GTEST_SKIP() << "standard output is a console; run this test through ctest";
    }
    // What the diagnostic says, from a host without a console.
    std::string strReference;
    {
        CUiPeer peer(BadSuffixOptions());
        ASSERT_TRUE(StartWithBadSuffix(peer, false));
        const auto diagnostic = WaitSuffixDiagnostic(peer, kDefaultWaitMs);
        ASSERT_TRUE(diagnostic) << peer.LastError() << "\n" << peer.Transcript();
        strReference = diagnostic->strText;
    }
    CUiPeer peer(BadSuffixOptions());
    ASSERT_TRUE(StartWithBadSuffix(peer, true));
    std::string strError;
    const std::vector<std::string> rows = ReadConsoleRows(peer.ProcessId(), strError);
    ASSERT_TRUE(strError.empty()) << strError;
    size_t nFound = 0;
    std::string strScreen;
    for (const std::string& strRow : rows) {
        nFound += strRow == strReference;
        strScreen += strRow.empty() ? "" : strRow + "\n";
    }
    EXPECT_EQ(1u, nFound) << "looked for: " << strReference << "\nthe console shows:\n"
                          << strScreen;
}

}  // namespace
