// Byte-level helpers shared by the simulated VM host and the UI test library: little-endian words,
// the FNV-1a digest that stands in for long byte strings in events, and the layout of the messages
// that "pipe flood" queues on a guest pipe, so the UI side can check that every one arrived whole,
// once and in order.
//
// A flood message of nSize bytes (nSize >= kFloodHeaderSize), little-endian words:
//   offset 0  channel: kFloodChannelGarbage; the library replaces it with the pipe's id
//   offset 4  cmd:     kFloodCmd (1000)
//   offset 8  the sequence number: per pipe, from 0, continued across flood commands
//   offset 12 and on: byte j of the message is FloodByte(nSeed, nSeq, j), nSeed = FloodSeed(key)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "UiWire.h"

constexpr uint32_t kFloodChannelGarbage = 0xC0DEFEEDu;
constexpr uint32_t kFloodCmd = 1000;
constexpr uint32_t kFloodHeaderSize = 12;

// FNV-1a, 32 bits; nHash continues an earlier digest.
inline uint32_t Fnv1a(const void* pData, size_t nSize, uint32_t nHash = 2166136261u)
{
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    for (size_t i = 0; i < nSize; ++i) {
        nHash = (nHash ^ p[i]) * 16777619u;
    }
    return nHash;
}

inline uint8_t FloodSeed(const std::string& strKey)
{
    uint8_t nSeed = 0x5A;
    for (unsigned char c : strKey) {
        nSeed = static_cast<uint8_t>(nSeed * 31 + c);
    }
    return nSeed;
}

inline uint8_t FloodByte(uint8_t nSeed, uint32_t nSeq, size_t nOffset)
{
    return static_cast<uint8_t>(nSeed + nSeq * 13u + nOffset);
}

// Little-endian words, as on the UI channel's wire.
using UiWire::GetWordLe;
using UiWire::PutWordLe;

// Fills p[0..nSize) with flood message nSeq; nSize must be at least kFloodHeaderSize.
inline void FillFloodMessage(uint8_t* p, size_t nSize, uint8_t nSeed, uint32_t nSeq)
{
    PutWordLe(p, kFloodChannelGarbage);
    PutWordLe(p + 4, kFloodCmd);
    PutWordLe(p + 8, nSeq);
    for (size_t j = kFloodHeaderSize; j < nSize; ++j) {
        p[j] = FloodByte(nSeed, nSeq, j);
    }
}

// Checks the bytes after the channel word, which the library is allowed to rewrite. Returns the
// offset of the first wrong byte, or nSize when the message is intact.
inline size_t FirstFloodMismatch(const uint8_t* p, size_t nSize, uint8_t nSeed, uint32_t nSeq)
{
    if (nSize < kFloodHeaderSize) {
        return 0;
    }
    if (GetWordLe(p + 4) != kFloodCmd) {
        return 4;
    }
    if (GetWordLe(p + 8) != nSeq) {
        return 8;
    }
    for (size_t j = kFloodHeaderSize; j < nSize; ++j) {
        if (p[j] != FloodByte(nSeed, nSeq, j)) {
            return j;
        }
    }
    return nSize;
}
