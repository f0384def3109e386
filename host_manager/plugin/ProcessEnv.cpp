#include "plugin/ProcessEnv.h"

#include <windows.h>
#include <shlobj.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <initializer_list>
#include <io.h>

#include "common/ScopedHandle.h"
#include "common/WritableMemory.h"
#include "platform/QvUtils.h"
#include "plugin/ProcessEnvSettings.h"

namespace ProcessEnv {
namespace {

// Big enough for every folder the shell or the loader hands out here; a longer one is refused
// rather than cut short.
constexpr size_t kPathChars = 1024;

// GetProcAddress's result as the function type the export really has. The detour through
// void(*)() keeps GCC's function-cast check quiet for a cast that is meant.
template <typename T>
T LookupExport(HMODULE hModule, const char* szName)
{
    return reinterpret_cast<T>(reinterpret_cast<void (*)()>(::GetProcAddress(hModule, szName)));
}

// A system library by its full path in the system folder, so that no copy planted in the
// executable's folder or the current directory is ever picked up.
HMODULE LoadSystemLibrary(const wchar_t* szTail)
{
    wchar_t szFolder[kPathChars] = {};
    const UINT nFolder = ::GetSystemDirectoryW(szFolder, kPathChars);
    wchar_t szPath[kPathChars];
    if (nFolder == 0 || nFolder >= kPathChars ||
        !ConcatPath(szPath, kPathChars, szFolder, nFolder, szTail)) {
        return nullptr;
    }
    return ::LoadLibraryW(szPath);
}

typedef HRESULT(WINAPI* PFN_SET_PROCESS_DPI_AWARENESS)(int nAwareness);
typedef HRESULT(WINAPI* PFN_GET_DPI_FOR_MONITOR)(HMONITOR hMonitor, int nKind, UINT* pnDpiX,
                                                 UINT* pnDpiY);
typedef BOOL(WINAPI* PFN_SET_PROCESS_DPI_AWARE)();

constexpr int kMdtEffectiveDpi = 0;

class CSystemDpiPlatform final : public IDpiPlatform {
public:
    EShcore OpenShcore() override
    {
        m_shcore.Reset(LoadSystemLibrary(L"\\Shcore.dll"));
        if (!m_shcore.IsValid()) {
            return EShcore::eMissing;
        }
        m_pfnSetProcessDpiAwareness =
            LookupExport<PFN_SET_PROCESS_DPI_AWARENESS>(m_shcore.Get(), "SetProcessDpiAwareness");
        m_pfnGetDpiForMonitor =
            LookupExport<PFN_GET_DPI_FOR_MONITOR>(m_shcore.Get(), "GetDpiForMonitor");
        if (m_pfnSetProcessDpiAwareness == nullptr || m_pfnGetDpiForMonitor == nullptr) {
            return EShcore::eIncomplete;
        }
        return EShcore::eReady;
    }

    bool FindPrimaryMonitor() override
    {
        m_hMonitor = ::MonitorFromWindow(::GetDesktopWindow(), MONITOR_DEFAULTTOPRIMARY);
        return m_hMonitor != nullptr;
    }

    void SetProcessDpiAwareness(int nAwareness) override
    {
        m_pfnSetProcessDpiAwareness(nAwareness);
    }

    bool GetDpiForMonitor(UINT& nDpiX, UINT& nDpiY) override
    {
        return m_pfnGetDpiForMonitor(m_hMonitor, kMdtEffectiveDpi, &nDpiX, &nDpiY) == S_OK;
    }

    void CloseShcore() override
    {
        m_pfnSetProcessDpiAwareness = nullptr;
        m_pfnGetDpiForMonitor = nullptr;
        m_shcore.Reset();
    }

    int GetScreenWidth() override { return ::GetSystemMetrics(SM_CXSCREEN); }

    void SetProcessDpiAware() override
    {
        CScopedModule user32(LoadSystemLibrary(L"\\user32.dll"));
        if (!user32.IsValid()) {
            return;
        }
        auto pfnSetProcessDpiAware =
            LookupExport<PFN_SET_PROCESS_DPI_AWARE>(user32.Get(), "SetProcessDPIAware");
        if (pfnSetProcessDpiAware != nullptr) {
            pfnSetProcessDpiAware();
        }
    }

private:
    CScopedModule m_shcore;
    PFN_SET_PROCESS_DPI_AWARENESS m_pfnSetProcessDpiAwareness = nullptr;
    PFN_GET_DPI_FOR_MONITOR m_pfnGetDpiForMonitor = nullptr;
    HMONITOR m_hMonitor = nullptr;
};

typedef void(__cdecl* PFN_INIT_BUG_REPORT)(const wchar_t* szAppName, const wchar_t* szVersion,
                                           const wchar_t* szProductName);
typedef void(__cdecl* PFN_SET_SHOW_REPORT_UI)(int nShow);
typedef void(__cdecl* PFN_SET_RESTART_EXE_PATH)(const wchar_t* szExePath);

// Sets the registry probe's byte when the key opens; a key that does not open leaves it as the
// shared record holds it.
void ProbeKey(HKEY hRoot, const wchar_t* szPath, REGSAM access, uint8_t& bFound)
{
    HKEY hKey = nullptr;
    if (::RegOpenKeyExW(hRoot, szPath, 0, access, &hKey) == ERROR_SUCCESS) {
        CScopedRegKey key(hKey);  // closed at once: only the key's presence matters
        bFound = 1;
    }
}

}  // namespace

bool ConcatPath(wchar_t* pszOut, size_t nOutChars, const wchar_t* szHead, size_t nHeadChars,
                const wchar_t* szTail)
{
    if (nOutChars == 0) {
        return false;
    }
    const size_t nTail = std::wcslen(szTail);
    if (nHeadChars >= nOutChars || nTail >= nOutChars - nHeadChars) {
        pszOut[0] = L'\0';
        return false;
    }
    std::wmemcpy(pszOut, szHead, nHeadChars);
    std::wmemcpy(pszOut + nHeadChars, szTail, nTail + 1);
    return true;
}

void ApplyGpuPreferenceMarker()
{
    // An unresolved folder leaves this empty, and the marker is then looked for at the root of
    // the current drive.
    wchar_t szAppData[kPathChars] = {};
    ::SHGetSpecialFolderPathW(nullptr, szAppData, CSIDL_APPDATA, FALSE);

    wchar_t szMarker[kPathChars + 64];
    if (!ConcatPath(szMarker, sizeof(szMarker) / sizeof(szMarker[0]), szAppData,
                    std::wcslen(szAppData), L"\\quovira\\disable_auto_select_gpu")) {
        return;
    }
    // Mode 0 tests existence only, so a directory of that name counts as well.
    if (::_waccess(szMarker, 0) != 0) {
        return;
    }

    // The hybrid-graphics drivers read these exported variables of the executable; 0 leaves
    // the choice of GPU to the system instead of forcing the high-performance one.
    HMODULE hExe = ::GetModuleHandleW(nullptr);
    for (const char* szName : {"NvOptimusEnablement", "AmdPowerXpressRequestHighPerformance"}) {
        FARPROC pVariable = ::GetProcAddress(hExe, szName);
        if (pVariable == nullptr) {
            continue;
        }
        auto* pValue = reinterpret_cast<volatile uint32_t*>(reinterpret_cast<uintptr_t>(pVariable));
        // An executable that declares the variable const has it in a read-only section, where
        // the store would fault.
        if (!IsWritableMemory(const_cast<const uint32_t*>(pValue), sizeof(*pValue))) {
            LogWrite(true, kLogTag, "%s is read-only, left as it is\n", szName);
            continue;
        }
        *pValue = 0;
    }
}

void OpenDebugConsole()
{
    const QvConfig* pConfig = qvGetConfig();
    if (pConfig == nullptr || pConfig->bDebugConsole == 0) {
        return;
    }
    ::FreeConsole();
    ::AllocConsole();
    // The results are not examined: on failure the streams stay wherever they then point.
    (void)std::freopen("CONOUT$", "w+t", stdout);
    (void)std::freopen("CONOUT$", "w+t", stderr);
}

void ReleaseDebugConsole()
{
    ::FreeConsole();
}

bool NeedsUnawareRequest(UINT nDpiX, UINT nDpiY)
{
    return (nDpiX == 96 && nDpiY == 96) || nDpiX > 192 || nDpiY > 192;
}

void RunDpiAwareness(IDpiPlatform& platform)
{
    switch (platform.OpenShcore()) {
    case IDpiPlatform::EShcore::eMissing:
        // Systems without Shcore know only system DPI awareness, asked for on large screens.
        if (platform.GetScreenWidth() >= kSystemDpiAwareMinWidth) {
            platform.SetProcessDpiAware();
        }
        return;
    case IDpiPlatform::EShcore::eIncomplete:
        platform.CloseShcore();
        return;
    case IDpiPlatform::EShcore::eReady:
        break;
    }

    if (platform.FindPrimaryMonitor()) {
        // Per-monitor first, so that the query reports the monitor's real effective DPI.
        platform.SetProcessDpiAwareness(kProcessPerMonitorDpiAware);
        UINT nDpiX = 0;
        UINT nDpiY = 0;
        if (platform.GetDpiForMonitor(nDpiX, nDpiY) && NeedsUnawareRequest(nDpiX, nDpiY)) {
            // The platform may refuse this once per-monitor awareness is set; either is fine.
            platform.SetProcessDpiAwareness(kProcessDpiUnaware);
        }
    }
    platform.CloseShcore();
}

void SetupDpiAwareness()
{
    CSystemDpiPlatform platform;
    RunDpiAwareness(platform);
}

void SetupCrashReporter()
{
    // The reporter is looked for only beside the executable, never on the search path.
    wchar_t szExe[kPathChars] = {};
    const DWORD nExe = ::GetModuleFileNameW(nullptr, szExe, kPathChars);
    if (nExe == 0 || nExe >= kPathChars) {
        return;
    }
    const wchar_t* pLastSlash = std::wcsrchr(szExe, L'\\');
    wchar_t szLibrary[kPathChars];
    if (pLastSlash == nullptr ||
        !ConcatPath(szLibrary, kPathChars, szExe, static_cast<size_t>(pLastSlash - szExe),
                    L"\\crashreport.dll")) {
        return;
    }

    // Never freed: the reporter has to stay for the rest of the process's life to catch its
    // crashes.
    HMODULE hReporter = ::LoadLibraryW(szLibrary);
    if (hReporter == nullptr) {
        return;
    }
    auto pfnInitBugReport = LookupExport<PFN_INIT_BUG_REPORT>(hReporter, "InitBugReport");
    if (pfnInitBugReport == nullptr) {
        return;
    }
    pfnInitBugReport(L"QvVavEruziviz", L"2.0", L"QvVavEruziviz");

    auto pfnSetShowReportUI = LookupExport<PFN_SET_SHOW_REPORT_UI>(hReporter, "SetShowReportUI");
    if (pfnSetShowReportUI == nullptr) {
        return;
    }
    pfnSetShowReportUI(1);

    auto pfnSetRestartExePath =
        LookupExport<PFN_SET_RESTART_EXE_PATH>(hReporter, "SetRestartExePath");
    if (pfnSetRestartExePath == nullptr) {
        return;
    }
    // One character more than the call may fill, so the text is terminated on every version.
    wchar_t szRestartPath[MAX_PATH + 1] = {};
    ::GetModuleFileNameW(nullptr, szRestartPath, MAX_PATH);
    pfnSetRestartExePath(szRestartPath);
}

void ReadDisplayFrequency()
{
    DEVMODEW mode = {};
    static_assert(sizeof(mode) == 220, "DEVMODEW as the display driver interface defines it");
    mode.dmSize = sizeof(mode);
    if (::EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &mode) &&
        mode.dmDisplayFrequency != 0) {
        g_qvGlobal.nDisplayFrequency = mode.dmDisplayFrequency;
    }
}

void ProbeRegistryKeys()
{
    ProbeKey(HKEY_CLASSES_ROOT, kUiProtocolKeyPath, kUiProtocolKeyAccess,
             g_qvGlobal.bClassesRootKeyFound);
    ProbeKey(HKEY_LOCAL_MACHINE, kUiInstallKeyPath, kUiInstallKeyAccess,
             g_qvGlobal.bLocalMachineKeyFound);
}

}  // namespace ProcessEnv
