// The byte helpers that the unit and system tests share: a pattern of bytes that shows a shifted
// or dropped byte, and bytes as hex text for comparisons and failure messages. Words and
// messages are built by the UI-side kit (UiWire::WordBytes, UiWire::MakeMessage).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "HexText.h"

// n bytes that repeat only every 251 and are never 0 (so a text made of them ends where the test
// puts its terminator); nSeed tells two patterns of one length apart.
inline std::vector<uint8_t> Pattern(size_t n, uint8_t nSeed = 0)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<uint8_t>((i * 7 + nSeed) % 251 + 1);
    }
    return bytes;
}

// Bytes as two lowercase hex digits each, "-" for none (as the peers' events write them).
inline std::string Hex(const void* pData, size_t nSize)
{
    return nSize == 0 ? std::string("-") : HexOf(pData, nSize);
}

inline std::string Hex(const std::vector<uint8_t>& bytes)
{
    return Hex(bytes.data(), bytes.size());
}
