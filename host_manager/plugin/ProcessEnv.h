// Preparation of the VM host process during the manager's construction, one file for each step
// (GpuPreferenceMarker, DebugConsole, DpiAwareness, CrashReporter, DisplayFrequency,
// RegistryProbes). Each step absorbs its own failures and never stops construction.
#pragma once

#include <windows.h>

#include <cstddef>

namespace ProcessEnv {

// The GPU-preference marker file: when it exists, the executable's exported hybrid-graphics
// variables are set to 0.
void ApplyGpuPreferenceMarker();
// Opens a debug console when the shared configuration asks for one.
void OpenDebugConsole();
// The console is released at teardown whether or not one was opened.
void ReleaseDebugConsole();
void SetupDpiAwareness();
void SetupCrashReporter();
void ReadDisplayFrequency();
void ProbeRegistryKeys();

// What SetupDpiAwareness needs of the platform, so that its sequence can be run against a fake.
class IDpiPlatform {
public:
    enum class EShcore { eMissing, eIncomplete, eReady };

    // Loads Shcore.dll and looks up SetProcessDpiAwareness and GetDpiForMonitor.
    virtual EShcore OpenShcore() = 0;
    // The primary monitor, from the desktop window; false when there is none.
    virtual bool FindPrimaryMonitor() = 0;
    virtual void SetProcessDpiAwareness(int nAwareness) = 0;
    // The effective DPI of the monitor found; false unless the query returns S_OK.
    virtual bool GetDpiForMonitor(UINT& nDpiX, UINT& nDpiY) = 0;
    // Unloads a Shcore.dll that OpenShcore loaded.
    virtual void CloseShcore() = 0;
    virtual int GetScreenWidth() = 0;
    // user32's SetProcessDPIAware, looked up at run time; nothing when it cannot be found.
    virtual void SetProcessDpiAware() = 0;

protected:
    ~IDpiPlatform() = default;
};

constexpr int kProcessDpiUnaware = 0;
constexpr int kProcessPerMonitorDpiAware = 2;
// Without Shcore, only a screen wider than this asks for system DPI awareness.
constexpr int kSystemDpiAwareMinWidth = 2561;

// Whether the reported effective DPI asks to drop back to unaware after the per-monitor
// request: a 96 x 96 desktop needs no scaling, and above 192 on either axis the process is
// left to the platform's own scaling.
bool NeedsUnawareRequest(UINT nDpiX, UINT nDpiY);

// The whole sequence of SetupDpiAwareness over the given platform.
void RunDpiAwareness(IDpiPlatform& platform);

// What the steps share.

// Big enough for every folder the shell or the loader hands out here; a longer one is refused
// rather than cut short.
constexpr size_t kPathChars = 1024;

// Writes the first nHeadChars characters of szHead followed by szTail into pszOut, terminated;
// false, with pszOut empty, when the result and its terminator do not fit in nOutChars.
bool ConcatPath(wchar_t* pszOut, size_t nOutChars, const wchar_t* szHead, size_t nHeadChars,
                const wchar_t* szTail);

// A system library by its full path in the system folder, so that no copy planted in the
// executable's folder or the current directory is ever picked up; null when it cannot be loaded.
// szTail starts with a backslash.
HMODULE LoadSystemLibrary(const wchar_t* szTail);

// GetProcAddress's result as the function type the export really has. The detour through
// void(*)() keeps GCC's function-cast check quiet for a cast that is meant.
template <typename T>
T LookupExport(HMODULE hModule, const char* szName)
{
    return reinterpret_cast<T>(reinterpret_cast<void (*)()>(::GetProcAddress(hModule, szName)));
}

}  // namespace ProcessEnv
