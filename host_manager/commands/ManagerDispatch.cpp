// Channel 10000: a message is decoded by the command table, refused with a log line, or executed.
#include "commands/CommandLoop.h"

#include <cstring>

#include "commands/ManagerCommand.h"
#include "commands/ManagerEffects.h"
#include "platform/QvUtils.h"

void CCommandLoop::ExecuteManagerMessage(const uint8_t* pMsg, uint32_t nLength, uint32_t& hRenderWindow)
{
    ManagerCommand command;
    switch (DecodeManagerCommand(pMsg, nLength, command)) {
    case EManagerDecode::Command:
        DispatchManagerCommand(command, hRenderWindow);
        break;
    case EManagerDecode::NoHeader:
        LogWrite(false, kLogTag, "CPipeMgr::threadRecvProc message of %u bytes dropped\n", nLength);
        break;
    case EManagerDecode::Unknown:
        LogWrite(false, kLogTag, "CPipeMgr::threadRecvProc unknown cmd %d", static_cast<int>(command.nCmd));
        break;
    case EManagerDecode::TooShort:
        LogWrite(false, kLogTag, "CPipeMgr::threadRecvProc cmd %d too short: %u bytes\n",
                 static_cast<int>(command.nCmd), nLength);
        break;
    case EManagerDecode::Unterminated:
        LogWrite(false, kLogTag, "CPipeMgr::threadRecvProc cmd %d text not terminated\n",
                 static_cast<int>(command.nCmd));
        break;
    }
}

void CCommandLoop::DispatchManagerCommand(const ManagerCommand& command, uint32_t& hRenderWindow)
{
    const uint32_t nCmd = command.nCmd;
    const uint32_t* w = command.words;
    switch (nCmd) {
    case eCmdInitPush:
        HandleInitPush(command, hRenderWindow);
        break;
    case eCmdRenderWindow:
    case eCmdRenderSixWords:
    case eCmdRenderTwoWords:
        if (!m_pRenderer) {
            LogWrite(false, kLogTag, "CPipeMgr::threadRecvProc cmd %d ignored: no renderer\n", static_cast<int>(nCmd));
        } else if (nCmd == eCmdRenderWindow) {
            // w8 .. w24 of the message; the renderer takes w16 and w20 twice.
            m_pRenderer->setRenderWindow(hRenderWindow, w[0], w[1], w[2], w[3], w[2], w[3], 1.0f,
                RenderWindowScale(w[4]), 0);
        } else if (nCmd == eCmdRenderSixWords) {
            m_pRenderer->applySixWords(w[0], w[1], w[2], w[3], w[4], w[5]);
        } else {
            m_pRenderer->applyTwoWords(w[0], w[1]);
        }
        break;
    case eCmdSetActiveAppInfo:
        qvSetActiveAppInfo(command.szText);
        break;
    case eCmdSetExtrData:
        qvSetExtrData(command.szText);
        break;
    default: {
        // The rest only write the shared record and the host's buffer.
        RecordEffect effect;
        const HostBufferSpan hostBuffer = {static_cast<uint8_t*>(m_pHostBuffer), m_nHostBufferSize};
        const PfnActiveAppInfo pfnActiveAppInfo = [] { return qvGetActiveAppInfo(nullptr); };
        if (ApplyRecordCommand(command, g_qvGlobal, hostBuffer, pfnActiveAppInfo, effect) && effect.bNameCut) {
            LogWrite(false, kLogTag, "CPipeMgr::threadRecvProc active app name cut to 255 characters\n");
        }
        break;  // every command with a row in the table is executed above or by the record's room
    }
    }
}
