// Channel 10000: a message is decoded by the command table, refused with a log line, or executed.
#include "commands/CommandLoop.h"

#include <cstring>

#include "channel/Diagnostics.h"
#include "commands/GpuDescriptions.h"
#include "commands/ManagerCommand.h"
#include "commands/RenderSession.h"
#include "platform/QvUtils.h"

namespace {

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

void CCommandLoop::ExecuteManagerMessage(const uint8_t* pMsg, uint32_t nLength)
{
    ManagerCommand command;
    switch (DecodeManagerCommand(pMsg, nLength, command)) {
    case EManagerDecode::Command:
        DispatchManagerCommand(command);
        break;
    case EManagerDecode::NoHeader:
        Diagnostics::kRecvLog.Info("message of %u bytes dropped\n", nLength);
        break;
    case EManagerDecode::Unknown:
        Diagnostics::kRecvLog.Info("unknown cmd %d", static_cast<int>(command.nCmd));
        break;
    case EManagerDecode::TooShort:
        Diagnostics::kRecvLog.Info("cmd %d too short: %u bytes\n",
                                   static_cast<int>(command.nCmd), nLength);
        break;
    case EManagerDecode::Unterminated:
        Diagnostics::kRecvLog.Info("cmd %d text not terminated\n",
                                   static_cast<int>(command.nCmd));
        break;
    }
}

void CCommandLoop::DispatchManagerCommand(const ManagerCommand& command)
{
    const uint32_t nCmd = command.nCmd;
    const uint32_t* w = command.words;
    switch (nCmd) {
    case eCmdInitPush:
        // Last, once the render library that the description is about has been started.
        if (m_renderSession.InitPush(command)) {
            m_gpuDescriptions.Push();
        }
        break;
    case eCmdRenderWindow:
    case eCmdRenderSixWords:
    case eCmdRenderTwoWords:
        m_renderSession.ApplyRendererCommand(command);
        break;
    case eCmdHostBufferWrite: {
        int32_t nCount = static_cast<int32_t>(command.nBytes);
        if (nCount > m_nHostBufferSize) {
            nCount = m_nHostBufferSize;
        }
        if (m_pHostBuffer != nullptr && nCount > 0) {
            std::memcpy(m_pHostBuffer, command.pBytes, static_cast<size_t>(nCount));
        }
        break;
    }
    case eCmdSetActiveAppInfo:
        qvSetActiveAppInfo(command.szText);
        break;
    case eCmdSelectActiveApp:
        g_qvGlobal.nActiveAppSelection = w[0];
        if (w[0] != 0) {
            const char* szInfo = qvGetActiveAppInfo(nullptr);
            if (StoreActiveAppName(szInfo != nullptr ? szInfo : "")) {
                Diagnostics::kRecvLog.Info("active app name cut to 255 characters\n");
            }
        }
        break;
    case eCmdSetActiveAppName:
        if (StoreActiveAppName(command.szText)) {
            Diagnostics::kRecvLog.Info("active app name cut to 255 characters\n");
        }
        break;
    case eCmdFlagActiveApp:
        if (g_qvGlobal.szActiveAppName[0] != '\0') {
            g_qvGlobal.bActiveAppFlag = 1;
        }
        break;
    case eCmdSetFlag324:
        g_qvGlobal.bFlag324 = static_cast<uint8_t>(w[0]);
        break;
    case eCmdSetFlag328:
        g_qvGlobal.bFlag328 = static_cast<uint8_t>(w[0]);
        break;
    case eCmdSetExtrData:
        qvSetExtrData(command.szText);
        break;
    default:
        break;  // every command with a row in the table has its case above
    }
}
