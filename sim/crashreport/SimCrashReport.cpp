// The simulated crash reporter: records its three calls on the event channel.
//   crash InitBugReport <app> <version> <app2>
//   crash SetShowReportUI <n>
//   crash SetRestartExePath <path>
// Wide texts are shown as UTF-8 (bytes from 0x7f up then appear escaped); a null text as (null).
// Built once per variant: SIMCRASH_NO_INIT, SIMCRASH_NO_SHOWUI or SIMCRASH_NO_RESTART leaves out
// that export, for the library's handling of a reporter that lacks it.

#include <windows.h>

#include <string>

#include "SimQv.h"
#include "WideText.h"

namespace {

std::string Utf8Of(const wchar_t* szText)
{
    return szText != nullptr ? ::Utf8Of(szText) : "(null)";
}

}  // namespace

extern "C" {

#ifndef SIMCRASH_NO_INIT
__declspec(dllexport) void __cdecl InitBugReport(const wchar_t* szApp, const wchar_t* szVersion, const wchar_t* szApp2)
{
    try {
        SimEmit("crash InitBugReport %s %s %s", Utf8Of(szApp).c_str(), Utf8Of(szVersion).c_str(),
            Utf8Of(szApp2).c_str());
    } catch (...) {
        SimEmit("error crash: InitBugReport: out of memory");
    }
}
#endif

#ifndef SIMCRASH_NO_SHOWUI
__declspec(dllexport) void __cdecl SetShowReportUI(int nShow)
{
    SimEmit("crash SetShowReportUI %d", nShow);
}
#endif

#ifndef SIMCRASH_NO_RESTART
__declspec(dllexport) void __cdecl SetRestartExePath(const wchar_t* szPath)
{
    try {
        SimEmit("crash SetRestartExePath %s", Utf8Of(szPath).c_str());
    } catch (...) {
        SimEmit("error crash: SetRestartExePath: out of memory");
    }
}
#endif

}  // extern "C"
