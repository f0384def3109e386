// eCmdInitPush: publishes the UI's rendering settings and the render callbacks in the shared
// configuration and starts the render library.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "channel/Diagnostics.h"
#include "commands/ManagerCommand.h"
#include "commands/ManagerEffects.h"
#include "commands/RenderCallbacks.h"
#include "commands/RenderSession.h"
#include "platform/QvUtils.h"

namespace {

constexpr DWORD kModulePathChars = 1024;

enum class EGlPaths {
    Written,
    TooLong,        // a path would not fit its field, or the executable's own path was cut
    Unconvertible,  // the folder has characters that the ANSI code page cannot hold
};

// The folder of the executable as 8-bit text, only when every character of it converts: a
// character replaced by '?' or by a look-alike would name some other folder.
EGlPaths ConvertFolder(const wchar_t* szWide, char* szOut, int nOutSize)
{
    if (*szWide == L'\0') {
        *szOut = '\0';
        return EGlPaths::Written;
    }
    // UTF-8 as the ANSI code page holds every character but a broken surrogate; the other code
    // pages say whether they had to put in a default.
    const UINT nCodePage = ::GetACP();
    BOOL bUsedDefault = FALSE;
    const int nBytes = nCodePage == CP_UTF8
        ? ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, szWide, -1, szOut, nOutSize, nullptr, nullptr)
        : ::WideCharToMultiByte(nCodePage, WC_NO_BEST_FIT_CHARS, szWide, -1, szOut, nOutSize, nullptr, &bUsedDefault);
    if (nBytes == 0) {
        return ::GetLastError() == ERROR_INSUFFICIENT_BUFFER ? EGlPaths::TooLong : EGlPaths::Unconvertible;
    }
    return bUsedDefault ? EGlPaths::Unconvertible : EGlPaths::Written;
}

// Writes the three GL library paths next to the executable.
EGlPaths WriteGlPaths(QvConfig& config)
{
    // Wide, and cut at its last backslash as wide text: in a double-byte code page a trail byte
    // can be a backslash too.
    wchar_t szWideDir[kModulePathChars] = {};
    DWORD dwLength = ::GetModuleFileNameW(nullptr, szWideDir, kModulePathChars);
    if (dwLength >= kModulePathChars) {
        return EGlPaths::TooLong;
    }
    if (dwLength != 0) {
        if (wchar_t* pSlash = std::wcsrchr(szWideDir, L'\\')) {
            *pSlash = L'\0';
        }
    }
    char szDir[sizeof(config.szEglPath)] = {};
    const EGlPaths eFolder = ConvertFolder(szWideDir, szDir, sizeof(szDir));
    if (eFolder != EGlPaths::Written) {
        return eFolder;
    }
    struct {
        char* szField;
        const char* szFile;
    } const paths[] = {
        {config.szEglPath, "EGL.dll"},
        {config.szGlesCmPath, "GLES_CM.dll"},
        {config.szGlesV2Path, "GLES_V2.dll"},
    };
    for (const auto& path : paths) {
        int nWritten = std::snprintf(path.szField, sizeof(config.szEglPath), "%s\\%s", szDir, path.szFile);
        if (nWritten < 0 || static_cast<size_t>(nWritten) >= sizeof(config.szEglPath)) {
            return EGlPaths::TooLong;
        }
    }
    return EGlPaths::Written;
}

}  // namespace

bool CRenderSession::InitPush(const ManagerCommand& command)
{
    const uint32_t nLength = command.nLength;
    auto w = [&command](EInitPushWord eWord) { return command.words[eWord]; };

    // The utilities library is closed code: no record costs this push, not the VM. A later
    // push asks again.
    const QvConfig* pCurrent = qvGetConfig();
    if (pCurrent == nullptr) {
        Diagnostics::kLog.Alert("CmdInitPush qvGetConfig returned no configuration, push ignored\n");
        return false;
    }
    QvConfig config;
    std::memcpy(&config, pCurrent, sizeof(config));

    if (nLength != kInitPushLength) {
        Diagnostics::kLog.Info("CmdInitPush size error!!!!!!!");
    }
    const InitPushSettings settings = ApplyInitPushSettings(g_qvGlobal, command);
    const uint32_t nIdx = settings.idx;
    if (nLength >= kInitPushLength) {
        Diagnostics::kLog.Info("g_qvGlobal.bDisableAstc = %d", static_cast<int>(g_qvGlobal.bDisableAstc));
    }
    config.idxCombined = settings.idxCombined;
    config.idx = nIdx;
    config.bUseClientArrays = 0;
    config.pfnRenderValue = &OnRenderValue;
    config.pfnRenderValue64 = &OnRenderValue64;
    config.pfnActiveAppWords = &OnActiveAppWords;
    config.pfnRenderFloats = &OnRenderFloats;

    const EGlPaths eGlPaths = WriteGlPaths(config);
    if (eGlPaths != EGlPaths::Written) {
        // A cut or altered path would name some other file: publish none rather than a wrong one.
        std::memset(config.szEglPath, 0, sizeof(config.szEglPath));
        std::memset(config.szGlesCmPath, 0, sizeof(config.szGlesCmPath));
        std::memset(config.szGlesV2Path, 0, sizeof(config.szGlesV2Path));
        Diagnostics::kLog.Alert(eGlPaths == EGlPaths::TooLong
                                ? "CmdInitPush GL library paths do not fit, left empty\n"
                                : "CmdInitPush GL library paths do not fit the ANSI code page, left empty\n");
    }

    Diagnostics::kLog.Info("recv eCmdInitPush idx=%d, bUseClientArrays=%s\n", static_cast<int>(nIdx),
                           config.bUseClientArrays ? "true" : "false");
    // The configuration with the paths and callbacks is in place before the library exists.
    qvSetConfig(&config);

    const DWORD dwStart = ::GetTickCount();
    emugl::RenderLib* pNewLib = initLibrary();
    if (pNewLib == nullptr) {
        Diagnostics::kLog.Alert("initLibrary to init RenderLib failed");
        // No renderer may outlive the library that made it.
        m_pRenderer.Reset();
        m_pRenderLib.Reset(nullptr);
    } else {
        // The previous library goes now, while its renderer is still referenced; the previous
        // renderer goes when the new reference replaces it.
        m_pRenderLib.Reset(pNewLib);
        m_pRenderLib->configure(1);
        MsvcSharedRefRaw newRenderer = {};
        m_pRenderLib->initRenderer(&newRenderer, w(eInitPushRendererArg1), w(eInitPushRendererArg2), 1, 0);
        m_pRenderer.Adopt(newRenderer);
    }
    Diagnostics::kLog.Info("m_pRenderLib->initRenderer finish! spend %d ms.\n",
                           static_cast<int>(::GetTickCount() - dwStart));

    m_hRenderWindow = w(eInitPushRenderWindow);
    return true;
}
