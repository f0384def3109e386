// Messages and frames of the UI channel as the UI peer builds and reads them: an 8-byte header
// (magic 0x19810202, length of the message) and the message (channel, cmd, arguments), all
// 32-bit little-endian words unless a command says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "UiWire.h"

// The frame layout and the builders are the UI-side kit's (sim/common/UiWire.h), which the bench
// and the unit tests share.
using UiWire::CMsgBuilder;
using UiWire::kChannelHostManager;
using UiWire::kFrameHeaderSize;
using UiWire::kFrameMagic;
using UiWire::MakeFrame;
using UiWire::MakeMessage;
using UiWire::WordBytes;

// One frame as the UI received it.
struct CUiFrame {
    uint32_t nMagic = 0;
    uint32_t nLength = 0;  // the header's length field; message.size() equals it
    std::vector<uint8_t> message;

    CUiFrame() = default;
    explicit CUiFrame(const UiWire::CFrameView& view)
        : nMagic(view.header.nMagic),
          nLength(view.header.nLength),
          message(view.pMessage, view.pMessage + view.header.nLength)
    {
    }

    bool HasWord(size_t nIndex) const { return message.size() >= (nIndex + 1) * 4; }
    // The nIndex-th 32-bit word of the message; 0 beyond its end (check HasWord or nLength).
    uint32_t Word(size_t nIndex) const;
    uint32_t Channel() const { return Word(0); }
    uint32_t Cmd() const { return Word(1); }
    // The message from byte 8 on.
    std::vector<uint8_t> Args() const;
    // For people: length, channel, cmd and the argument bytes (the first 64 of them).
    std::string Describe() const;
};
