/*
 * Reads words, the argument bytes and a printable summary out of a received frame's message. Sizes
 * are checked against the bytes really held, so a message too short for channel and cmd yields 0
 * for a missing word and no arguments.
 */
#include "UiMessages.h"

#include <cstdio>
#include <cstring>

#include "HexText.h"

uint32_t CUiFrame::Word(size_t nIndex) const
{
    return HasWord(nIndex) ? UiWire::GetWordLe(message.data() + nIndex * 4) : 0;
}

std::vector<uint8_t> CUiFrame::Args() const
{
    if (message.size() <= 8) {
        return {};
    }
    return std::vector<uint8_t>(message.begin() + 8, message.end());
}

std::string CUiFrame::Describe() const
{
    std::string strText = "frame length=" + std::to_string(nLength);
    if (nMagic != kFrameMagic) {
        char szMagic[32];
        snprintf(szMagic, sizeof(szMagic), " magic=0x%08x", static_cast<unsigned>(nMagic));
        strText += szMagic;
    }
    if (HasWord(0)) {
        strText += " channel=" + std::to_string(Channel());
    }
    if (HasWord(1)) {
        strText += " cmd=" + std::to_string(Cmd());
    }
    const size_t nArgs = message.size() > 8 ? message.size() - 8 : 0;
    if (nArgs != 0) {
        const size_t nShown = nArgs < 64 ? nArgs : 64;
        strText += " args=" + HexOf(message.data() + 8, nShown) + (nShown < nArgs ? "..." : "");
    } else if (message.size() < 8) {
        // Under 8 bytes there is no whole cmd, so the entire message is dumped, channel bytes
        // included.
        strText += " bytes=" + (message.empty() ? std::string("-") : HexOf(message));
    }
    return strText;
}
