// Channel 10000: a message is decoded by the command table, refused with a log line, or executed.
#include "commands/CommandLoop.h"

#include <cstring>

#include "channel/Diagnostics.h"
#include "commands/GpuDescriptions.h"
#include "commands/ManagerCommand.h"
#include "commands/ManagerEffects.h"
#include "commands/RenderSession.h"
#include "platform/QvUtils.h"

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
            Diagnostics::kRecvLog.Info("active app name cut to 255 characters\n");
        }
        break;  // every command with a row in the table is executed above or by the record's room
    }
    }
}
