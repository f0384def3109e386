#include "commands/ManagerEffects.h"

#include <cstring>

#include "channel/PipeMsg.h"

uint32_t WriteHostBuffer(HostBufferSpan hostBuffer, const ManagerCommand& command)
{
    if (hostBuffer.pBytes == nullptr || hostBuffer.nSize <= 0) {
        return 0;
    }
    // Compared unsigned: a message of 2 GiB or more must not turn into a negative count.
    const uint32_t nCount = command.nBytes < static_cast<uint32_t>(hostBuffer.nSize)
                                ? command.nBytes
                                : static_cast<uint32_t>(hostBuffer.nSize);
    if (nCount != 0) {
        std::memcpy(hostBuffer.pBytes, command.pBytes, nCount);
    }
    return nCount;
}

bool StoreActiveAppName(QvGlobal& global, const char* szName)
{
    char* szField = global.szActiveAppName;
    const size_t nRoom = sizeof(global.szActiveAppName) - 1;
    size_t nLength = strnlen(szName, nRoom + 1);
    const bool bCut = nLength > nRoom;
    if (bCut) {
        nLength = nRoom;
    }
    std::memcpy(szField, szName, nLength);
    szField[nLength] = '\0';
    global.nActiveAppWord1 = 0;
    global.nActiveAppWord2 = 0;
    return bCut;
}

InitPushSettings ApplyInitPushSettings(QvGlobal& global, const ManagerCommand& command)
{
    auto w = [&command](EInitPushWord eWord) { return command.words[eWord]; };
    const uint32_t nIdx = w(eInitPushIdx);
    if (command.nLength < kInitPushLength) {
        return {nIdx, nIdx};
    }
    global.bFlag324 = w(eInitPushFlag324) != 0 ? 1 : 0;
    global.bFlag340 = w(eInitPushFlag340) != 0 ? 1 : 0;
    global.bDisableAstc = w(eInitPushDisableAstc) != 0 ? 1 : 0;
    global.nWord344 = w(eInitPushWord344);
    return {nIdx, (w(eInitPushIdxHigh) << 24) | nIdx};
}

float RenderWindowScale(uint32_t nWord)
{
    return static_cast<float>(static_cast<int32_t>(nWord));
}

bool ApplyRecordCommand(const ManagerCommand& command, QvGlobal& global, HostBufferSpan hostBuffer,
                        PfnActiveAppInfo pfnActiveAppInfo, RecordEffect& effect)
{
    effect = RecordEffect();
    const uint32_t nWord = command.words[0];
    switch (command.nCmd) {
    case eCmdHostBufferWrite:
        effect.nHostBytes = WriteHostBuffer(hostBuffer, command);
        return true;
    case eCmdSelectActiveApp:
        global.nActiveAppSelection = nWord;
        if (nWord != 0) {
            const char* szInfo = pfnActiveAppInfo != nullptr ? pfnActiveAppInfo() : nullptr;
            effect.bNameCut = StoreActiveAppName(global, szInfo != nullptr ? szInfo : "");
        }
        return true;
    case eCmdSetActiveAppName:
        effect.bNameCut = StoreActiveAppName(global, command.szText);
        return true;
    case eCmdFlagActiveApp:
        if (global.szActiveAppName[0] != '\0') {
            global.bActiveAppFlag = 1;
        }
        return true;
    case eCmdSetFlag324:
        global.bFlag324 = static_cast<uint8_t>(nWord);
        return true;
    case eCmdSetFlag328:
        global.bFlag328 = static_cast<uint8_t>(nWord);
        return true;
    default:
        return false;
    }
}
