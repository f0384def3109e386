// eCmdInitPush: publishes the UI's rendering settings in the shared configuration and starts
// the render library.
#include "commands/CommandLoop.h"

#include <cstdio>
#include <cstring>

#include "commands/ManagerCommand.h"
#include "commands/ManagerEffects.h"
#include "platform/QvUtils.h"

namespace {

// Writes the three GL library paths next to the executable; false, with all three left empty,
// when a path would not fit its field or the executable's own path was cut.
bool WriteGlPaths(QvConfig& config)
{
    char szDir[1024] = {};
    DWORD dwLength = ::GetModuleFileNameA(nullptr, szDir, sizeof(szDir));
    if (dwLength >= sizeof(szDir)) {
        return false;
    }
    if (dwLength != 0) {
        if (char* pSlash = std::strrchr(szDir, '\\')) {
            *pSlash = '\0';
        }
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
            return false;
        }
    }
    return true;
}

}  // namespace

void CCommandLoop::HandleInitPush(const ManagerCommand& command, uint32_t& hRenderWindow)
{
    const uint32_t nLength = command.nLength;
    auto w = [&command](EInitPushWord eWord) { return command.words[eWord]; };

    QvConfig config;
    std::memcpy(&config, qvGetConfig(), sizeof(config));

    if (nLength != kInitPushLength) {
        LogWrite(false, kLogTag, "CmdInitPush size error!!!!!!!");
    }
    const InitPushSettings settings = ApplyInitPushSettings(g_qvGlobal, command);
    const uint32_t nIdx = settings.idx;
    if (nLength >= kInitPushLength) {
        LogWrite(false, kLogTag, "g_qvGlobal.bDisableAstc = %d", static_cast<int>(g_qvGlobal.bDisableAstc));
    }
    config.idxCombined = settings.idxCombined;
    config.idx = nIdx;
    config.bUseClientArrays = 0;
    config.pfnRenderValue = m_hooks.pfnRenderValue;
    config.pfnRenderValue64 = m_hooks.pfnRenderValue64;
    config.pfnActiveAppWords = m_hooks.pfnActiveAppWords;
    config.pfnRenderFloats = m_hooks.pfnRenderFloats;

    if (!WriteGlPaths(config)) {
        // A cut path would name some other file: publish none rather than a wrong one.
        std::memset(config.szEglPath, 0, sizeof(config.szEglPath));
        std::memset(config.szGlesCmPath, 0, sizeof(config.szGlesCmPath));
        std::memset(config.szGlesV2Path, 0, sizeof(config.szGlesV2Path));
        LogWrite(true, kLogTag, "CmdInitPush GL library paths do not fit, left empty\n");
    }

    LogWrite(false, kLogTag, "recv eCmdInitPush idx=%d, bUseClientArrays=%s\n", static_cast<int>(nIdx),
             config.bUseClientArrays ? "true" : "false");
    // The configuration with the paths and callbacks is in place before the library exists.
    qvSetConfig(&config);

    const DWORD dwStart = ::GetTickCount();
    emugl::RenderLib* pNewLib = initLibrary();
    if (pNewLib == nullptr) {
        LogWrite(true, kLogTag, "initLibrary to init RenderLib failed");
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
    LogWrite(false, kLogTag, "m_pRenderLib->initRenderer finish! spend %d ms.\n",
             static_cast<int>(::GetTickCount() - dwStart));

    hRenderWindow = w(eInitPushRenderWindow);
    StartGpuInfoThread();
}
