// The receive thread: the only reader of the UI channel. Every frame is handled completely, in
// the order the UI sent it, before the next one is read.
#include "commands/CommandLoop.h"

#include <cstring>

#include "channel/PipeMsg.h"
#include "channel/WinPipe.h"
#include "commands/MessageWords.h"
#include "common/ThreadPriority.h"
#include "guest/AndroidShutdown.h"
#include "guest/GuestBridge.h"
#include "platform/QvUtils.h"

namespace {

// Messages of up to this size all land in one array of this size.
constexpr int32_t kRecvKeepSize = 0x90000;

// The bytes each command needs: channel, command and its argument words.
uint32_t RequiredLength(uint32_t nCmd)
{
    switch (nCmd) {
    case eCmdRenderWindow:
        return 28;  // w8 .. w24
    case eCmdRenderSixWords:
        return 32;  // w8 .. w28
    case eCmdRenderTwoWords:
        return 16;  // w8, w12
    case eCmdSelectActiveApp:
    case eCmdSetFlag324:
    case eCmdSetFlag328:
        return 12;  // w8
    default:
        return 8;   // texts end at the message's end at the latest; the rest take nothing
    }
}

// Copies a text into szActiveAppName, cut to fit with its terminator; true when it was cut.
bool StoreActiveAppName(const char* szName)
{
    char* szField = g_qvGlobal.szActiveAppName;
    const size_t nRoom = sizeof(g_qvGlobal.szActiveAppName) - 1;
    size_t nLength = strnlen(szName, nRoom + 1);
    bool bCut = nLength > nRoom;
    if (bCut) {
        nLength = nRoom;
    }
    std::memcpy(szField, szName, nLength);
    szField[nLength] = '\0';
    g_qvGlobal.nActiveAppWord1 = 0;
    g_qvGlobal.nActiveAppWord2 = 0;
    return bCut;
}

}  // namespace

CCommandLoop::CCommandLoop(CWinPipe& winPipe, CGuestBridge& bridge, void* pHostBuffer, int32_t nHostBufferSize,
                           const CommandLoopHooks& hooks)
    : m_winPipe(winPipe),
      m_bridge(bridge),
      m_pHostBuffer(pHostBuffer),
      m_nHostBufferSize(nHostBufferSize),
      m_hooks(hooks),
      m_recvThread(this)
{
}

void CCommandLoop::WaitReceiveThread() const
{
    if (HANDLE hRecvThread = m_recvThread.GetHandle()) {
        ::WaitForSingleObject(hRecvThread, INFINITE);
    }
}

void CCommandLoop::ReleaseRenderLibrary()
{
    // The renderer always goes before the library that made it.
    m_pRenderer.Reset();
    m_pRenderLib.Reset(nullptr);
}

DWORD CCommandLoop::threadRecvProc()
{
    // "qv_vm_thread_priority", read during construction; every thread that moves traffic
    // takes it when it starts.
    ApplyThreadPriority(g_qvGlobal.nVmThreadPriority);
    CWinPipeBuf buffer(kRecvKeepSize);
    uint32_t hRenderWindow = 0;

    while (m_winPipe.RecvFrame(buffer) == ERecvResult::Frame) {
        uint8_t* pMsg = buffer.GetData();
        uint32_t nLength = buffer.GetLength();
        if (nLength < kPipeMsgMinLength) {
            LogWrite(false, kLogTag, "CPipeMgr::threadRecvProc message of %u bytes dropped\n", nLength);
            continue;
        }
        uint32_t nChannel = ReadWord(pMsg, nLength, 0);
        if (nChannel == eChannelHostManager) {
            DispatchManagerCommand(pMsg, nLength, hRenderWindow);
            continue;
        }
        CAndroidShutdown::TapUiFrame(nChannel, ReadWord(pMsg, nLength, 4), m_pRenderer.Get());
        // A frame that no guest pipe takes is dropped.
        m_bridge.Route(pMsg, nLength);
    }

    LogWrite(false, kLogTag, "WinPipe Recv failed! connect closed.\n");
    RunUiLossSequence();
    buffer.Free();
    return 0;
}

void CCommandLoop::DispatchManagerCommand(uint8_t* pMsg, uint32_t nLength, uint32_t& hRenderWindow)
{
    const uint32_t nCmd = ReadWord(pMsg, nLength, 4);
    auto w = [pMsg, nLength](uint32_t nOffset) { return ReadWord(pMsg, nLength, nOffset); };
    // The receive buffer keeps a zero byte after every message, so a text argument is always
    // terminated within the message or right after it.
    const char* szText = reinterpret_cast<const char*>(pMsg + 8);

    if (nLength < RequiredLength(nCmd)) {
        LogWrite(false, kLogTag, "CPipeMgr::threadRecvProc cmd %d too short: %u bytes\n", static_cast<int>(nCmd), nLength);
        return;
    }
    switch (nCmd) {
    case eCmdInitPush:
        HandleInitPush(pMsg, nLength, hRenderWindow);
        break;
    case eCmdRenderWindow:
    case eCmdRenderSixWords:
    case eCmdRenderTwoWords:
        if (!m_pRenderer) {
            LogWrite(false, kLogTag, "CPipeMgr::threadRecvProc cmd %d ignored: no renderer\n", static_cast<int>(nCmd));
        } else if (nCmd == eCmdRenderWindow) {
            m_pRenderer->setRenderWindow(hRenderWindow, w(8), w(12), w(16), w(20), w(16), w(20), 1.0f,
                static_cast<float>(static_cast<int32_t>(w(24))), 0);
        } else if (nCmd == eCmdRenderSixWords) {
            m_pRenderer->applySixWords(w(8), w(12), w(16), w(20), w(24), w(28));
        } else {
            m_pRenderer->applyTwoWords(w(8), w(12));
        }
        break;
    case eCmdHostBufferWrite: {
        int32_t nCount = static_cast<int32_t>(nLength - 8);
        if (nCount > m_nHostBufferSize) {
            nCount = m_nHostBufferSize;
        }
        if (m_pHostBuffer != nullptr && nCount > 0) {
            std::memcpy(m_pHostBuffer, pMsg + 8, static_cast<size_t>(nCount));
        }
        break;
    }
    case eCmdSetActiveAppInfo:
        qvSetActiveAppInfo(szText);
        break;
    case eCmdSelectActiveApp:
        g_qvGlobal.nActiveAppSelection = w(8);
        if (w(8) != 0) {
            const char* szInfo = qvGetActiveAppInfo(nullptr);
            if (StoreActiveAppName(szInfo != nullptr ? szInfo : "")) {
                LogWrite(false, kLogTag, "CPipeMgr::threadRecvProc active app name cut to 255 characters\n");
            }
        }
        break;
    case eCmdSetActiveAppName:
        if (StoreActiveAppName(szText)) {
            LogWrite(false, kLogTag, "CPipeMgr::threadRecvProc active app name cut to 255 characters\n");
        }
        break;
    case eCmdFlagActiveApp:
        if (g_qvGlobal.szActiveAppName[0] != '\0') {
            g_qvGlobal.bActiveAppFlag = 1;
        }
        break;
    case eCmdSetFlag324:
        g_qvGlobal.bFlag324 = static_cast<uint8_t>(w(8));
        break;
    case eCmdSetFlag328:
        g_qvGlobal.bFlag328 = static_cast<uint8_t>(w(8));
        break;
    case eCmdSetExtrData:
        qvSetExtrData(szText);
        break;
    default:
        LogWrite(false, kLogTag, "CPipeMgr::threadRecvProc unknown cmd %d", static_cast<int>(nCmd));
        break;
    }
}
