// Reading the little-endian words of a received message, never past its end.
#pragma once

#include <cstdint>
#include <cstring>

// The word at nOffset; words that lie beyond the message count as 0.
inline uint32_t ReadWord(const uint8_t* pMsg, uint32_t nLength, uint32_t nOffset)
{
    if (nOffset > nLength || nLength - nOffset < 4) {
        return 0;
    }
    uint32_t nWord;
    std::memcpy(&nWord, pMsg + nOffset, sizeof(nWord));
    return nWord;
}
