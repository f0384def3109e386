// DPI awareness of the process: per-monitor where Shcore.dll offers it, system-wide on large
// screens without it.
#include "plugin/ProcessEnv.h"

#include "common/ScopedHandle.h"

namespace ProcessEnv {
namespace {

typedef HRESULT(WINAPI* PFN_SET_PROCESS_DPI_AWARENESS)(int nAwareness);
typedef HRESULT(WINAPI* PFN_GET_DPI_FOR_MONITOR)(HMONITOR hMonitor, int nKind, UINT* pnDpiX,
                                                 UINT* pnDpiY);
typedef BOOL(WINAPI* PFN_SET_PROCESS_DPI_AWARE)();

constexpr int kMdtEffectiveDpi = 0;

// Holds Shcore.dll and the two exports between OpenShcore and CloseShcore. SetProcessDpiAwareness
// and GetDpiForMonitor call their pointers unchecked, so they may run only after OpenShcore has
// returned eReady and before CloseShcore.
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
        // Shcore.dll stays loaded on this path, so the caller still has to call CloseShcore.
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
        // Queries the monitor that FindPrimaryMonitor stored, so that call has to succeed first.
        return m_pfnGetDpiForMonitor(m_hMonitor, kMdtEffectiveDpi, &nDpiX, &nDpiY) == S_OK;
    }

    void CloseShcore() override
    {
        // The pointers lead into the module, so they are cleared before it is released.
        m_pfnSetProcessDpiAwareness = nullptr;
        m_pfnGetDpiForMonitor = nullptr;
        m_shcore.Reset();
    }

    int GetScreenWidth() override { return ::GetSystemMetrics(SM_CXSCREEN); }

    void SetProcessDpiAware() override
    {
        // The scoped reference lasts until the function returns, which keeps the export callable
        // throughout.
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

}  // namespace

bool NeedsUnawareRequest(UINT nDpiX, UINT nDpiY)
{
    // For example, 96 x 96 and 193 x 96 give true, while 144 x 144, 192 x 192 and 96 x 120 give
    // false.
    return (nDpiX == 96 && nDpiY == 96) || nDpiX > 192 || nDpiY > 192;
}

void RunDpiAwareness(IDpiPlatform& platform)
{
    switch (platform.OpenShcore()) {
    case IDpiPlatform::EShcore::eMissing:
        // Systems without Shcore know only system DPI awareness, asked for on large screens.
        if (platform.GetScreenWidth() >= kSystemDpiAwareMinWidth) {
            // Reached from a width of 2561 up; a 2560-pixel screen requests nothing.
            platform.SetProcessDpiAware();
        }
        return;
    case IDpiPlatform::EShcore::eIncomplete:
        // With either export absent no awareness is requested, not even the system-wide kind, but
        // the loaded library still has to be released.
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
        // The test short-circuits: if the query fails, the zeros are never judged and per-monitor
        // awareness stays requested. At 144 x 144 it stays as well; at 240 x 240 the unaware
        // request follows.
        if (platform.GetDpiForMonitor(nDpiX, nDpiY) && NeedsUnawareRequest(nDpiX, nDpiY)) {
            // The platform may refuse this once per-monitor awareness is set; either is fine.
            platform.SetProcessDpiAwareness(kProcessDpiUnaware);
        }
    }
    // Also reached when no monitor was found, so every path that loaded the library releases it.
    platform.CloseShcore();
}

void SetupDpiAwareness()
{
    CSystemDpiPlatform platform;
    RunDpiAwareness(platform);
}

}  // namespace ProcessEnv
