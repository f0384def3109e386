// The crash reporter beside the executable, started for the rest of the process's life.
#include "plugin/ProcessEnv.h"

#include <cwchar>

namespace ProcessEnv {
namespace {

typedef void(__cdecl* PFN_INIT_BUG_REPORT)(const wchar_t* szAppName, const wchar_t* szVersion,
                                           const wchar_t* szProductName);
typedef void(__cdecl* PFN_SET_SHOW_REPORT_UI)(int nShow);
typedef void(__cdecl* PFN_SET_RESTART_EXE_PATH)(const wchar_t* szExePath);

}  // namespace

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

}  // namespace ProcessEnv
