#include "commands/ManagerCommand.h"

#include <cstring>

#include "commands/MessageWords.h"

namespace {

// Offsets count from the message's start: 0 is the channel, 4 the command, 8 the first argument.
constexpr ManagerCommandLayout kLayouts[] = {
    // The render window (w8), the renderer's size (w20, w24), the index and its high byte (w36,
    // w60), three flags and a word of the shared record (w44 .. w56).
    {eCmdInitPush, 8, EManagerArgs::Words, 9, {8, 20, 24, 36, 44, 48, 52, 56, 60}},
    {eCmdRenderWindow, 28, EManagerArgs::Words, 5, {8, 12, 16, 20, 24}},
    {eCmdHostBufferWrite, 8, EManagerArgs::Bytes, 0, {}},
    {eCmdRenderSixWords, 32, EManagerArgs::Words, 6, {8, 12, 16, 20, 24, 28}},
    {eCmdSetActiveAppInfo, 8, EManagerArgs::Text, 0, {}},
    {eCmdRenderTwoWords, 16, EManagerArgs::Words, 2, {8, 12}},
    {eCmdSelectActiveApp, 12, EManagerArgs::Words, 1, {8}},
    {eCmdSetActiveAppName, 8, EManagerArgs::Text, 0, {}},
    {eCmdFlagActiveApp, 8, EManagerArgs::None, 0, {}},
    {eCmdSetFlag324, 12, EManagerArgs::Words, 1, {8}},
    {eCmdSetFlag328, 12, EManagerArgs::Words, 1, {8}},
    {eCmdSetExtrData, 8, EManagerArgs::Text, 0, {}},
};

constexpr uint32_t kArgsOffset = 8;

}  // namespace

const ManagerCommandLayout* ManagerCommandLayouts(size_t& nCount)
{
    nCount = sizeof(kLayouts) / sizeof(kLayouts[0]);
    return kLayouts;
}

const ManagerCommandLayout* FindManagerCommandLayout(uint32_t nCmd)
{
    for (const ManagerCommandLayout& layout : kLayouts) {
        if (layout.nCmd == nCmd) {
            return &layout;
        }
    }
    return nullptr;
}

EManagerDecode DecodeManagerCommand(const uint8_t* pMsg, uint32_t nLength, ManagerCommand& command)
{
    command = ManagerCommand();
    command.nLength = nLength;
    if (nLength < kPipeMsgMinLength) {
        return EManagerDecode::NoHeader;
    }
    command.nCmd = ReadWord(pMsg, nLength, 4);
    const ManagerCommandLayout* pLayout = FindManagerCommandLayout(command.nCmd);
    if (pLayout == nullptr) {
        return EManagerDecode::Unknown;
    }
    if (nLength < pLayout->nRequiredLength) {
        return EManagerDecode::TooShort;
    }
    switch (pLayout->eArgs) {
    case EManagerArgs::None:
        break;
    case EManagerArgs::Words:
        for (uint32_t i = 0; i < pLayout->nWords; ++i) {
            command.words[i] = ReadWord(pMsg, nLength, pLayout->offsets[i]);
        }
        break;
    case EManagerArgs::Text: {
        // The receive buffer keeps a zero byte after every message, so the text ends within the
        // message or on that byte; a caller that broke that is refused rather than over-read.
        const char* szText = reinterpret_cast<const char*>(pMsg + kArgsOffset);
        if (std::memchr(szText, 0, nLength - kArgsOffset + 1) == nullptr) {
            return EManagerDecode::Unterminated;
        }
        command.szText = szText;
        break;
    }
    case EManagerArgs::Bytes:
        command.pBytes = pMsg + kArgsOffset;
        command.nBytes = nLength - kArgsOffset;
        break;
    }
    return EManagerDecode::Command;
}
