// eCmdInitPush: publishes the UI's rendering settings in the shared configuration and starts
// the render library.
#include <cstdio>
#include <cstring>
#include <new>

#include "commands/GpuInfoSenders.h"
#include "commands/MessageWords.h"
#include "plugin/PipeMgr.h"
#include "plugin/RenderCallbacks.h"
#include "platform/QvUtils.h"

namespace {

constexpr uint32_t kInitPushLength = 64;

// Message offsets of the words the handler reads.
constexpr uint32_t kOffRenderWindow = 8;
constexpr uint32_t kOffRendererArg1 = 20;
constexpr uint32_t kOffRendererArg2 = 24;
constexpr uint32_t kOffIdx = 36;
constexpr uint32_t kOffFlag324 = 44;
constexpr uint32_t kOffFlag340 = 48;
constexpr uint32_t kOffDisableAstc = 52;
constexpr uint32_t kOffWord344 = 56;
constexpr uint32_t kOffIdxHigh = 60;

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

void CPipeMgr::HandleInitPush(const uint8_t* pMsg, uint32_t nLength, uint32_t& hRenderWindow)
{
    auto w = [pMsg, nLength](uint32_t nOffset) { return ReadWord(pMsg, nLength, nOffset); };

    QvConfig config;
    std::memcpy(&config, qvGetConfig(), sizeof(config));

    if (nLength != kInitPushLength) {
        LogWrite(false, kLogTag, "CmdInitPush size error!!!!!!!");
    }
    const uint32_t nIdx = w(kOffIdx);
    if (nLength >= kInitPushLength) {
        g_qvGlobal.bFlag324 = w(kOffFlag324) != 0 ? 1 : 0;
        g_qvGlobal.bFlag340 = w(kOffFlag340) != 0 ? 1 : 0;
        g_qvGlobal.bDisableAstc = w(kOffDisableAstc) != 0 ? 1 : 0;
        g_qvGlobal.nWord344 = w(kOffWord344);
        config.idxCombined = (w(kOffIdxHigh) << 24) | nIdx;
        LogWrite(false, kLogTag, "g_qvGlobal.bDisableAstc = %d", static_cast<int>(g_qvGlobal.bDisableAstc));
    } else {
        config.idxCombined = nIdx;
    }

    config.idx = nIdx;
    config.bUseClientArrays = 0;
    config.pfnRenderValue = &OnRenderValue;
    config.pfnRenderValue64 = &OnRenderValue64;
    config.pfnActiveAppWords = &OnActiveAppWords;
    config.pfnRenderFloats = &OnRenderFloats;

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
        m_pRenderLib->initRenderer(&newRenderer, w(kOffRendererArg1), w(kOffRendererArg2), 1, 0);
        m_pRenderer.Adopt(newRenderer);
    }
    LogWrite(false, kLogTag, "m_pRenderLib->initRenderer finish! spend %d ms.\n",
             static_cast<int>(::GetTickCount() - dwStart));

    hRenderWindow = w(kOffRenderWindow);
    StartGpuInfoThread();
}

void CPipeMgr::StartGpuInfoThread()
{
    if (!GpuInfoSenders().TryTake()) {
        LogWrite(true, kLogTag, "eCmdInitPush: GPU description skipped, %d still wait for the UI to read\n",
                 static_cast<int>(GpuInfoSenders().Max()));
        return;
    }
    auto* pThread = new (std::nothrow) TThread<CPipeMgr>(this);
    if (pThread == nullptr) {
        GpuInfoSenders().Give();
        LogWrite(true, kLogTag, "CPipeMgr GPU description thread not started: out of memory\n");
        return;
    }
    m_pGpuInfoThread.store(pThread);
    if (!pThread->Start(&CPipeMgr::threadGpuInfoProc)) {
        TThread<CPipeMgr>* pExpected = pThread;
        m_pGpuInfoThread.compare_exchange_strong(pExpected, nullptr);
        delete pThread;
        GpuInfoSenders().Give();
    }
}
