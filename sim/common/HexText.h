// Bytes as hex text and back, the way the control protocol and its events write them: two
// lowercase digits per byte, no separators; "-" stands for no bytes at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline std::string HexOf(const void* pData, size_t nSize)
{
    static const char kDigits[] = "0123456789abcdef";
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    std::string strHex(nSize * 2, '0');
    for (size_t i = 0; i < nSize; ++i) {
        strHex[2 * i] = kDigits[p[i] >> 4];
        strHex[2 * i + 1] = kDigits[p[i] & 15];
    }
    return strHex;
}

inline std::string HexOf(const std::vector<uint8_t>& bytes)
{
    return HexOf(bytes.data(), bytes.size());
}

inline int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Accepts an even number of hex digits, or "-" for none; anything else is rejected.
inline bool ParseHex(const std::string& strHex, std::vector<uint8_t>& bytes)
{
    bytes.clear();
    if (strHex == "-") {
        return true;
    }
    if (strHex.empty() || strHex.size() % 2 != 0) {
        return false;
    }
    bytes.reserve(strHex.size() / 2);
    for (size_t i = 0; i < strHex.size(); i += 2) {
        const int nHigh = HexDigitValue(strHex[i]);
        const int nLow = HexDigitValue(strHex[i + 1]);
        if (nHigh < 0 || nLow < 0) {
            bytes.clear();
            return false;
        }
        bytes.push_back(static_cast<uint8_t>(nHigh << 4 | nLow));
    }
    return true;
}

// Hex bytes with blanks (spaces, tabs) allowed between them but not inside one, as in
// "02 02 81 19" or "02028119"; at least one byte. Anything else is rejected.
inline bool ParseSpacedHex(const std::string& strHex, std::vector<uint8_t>& bytes)
{
    bytes.clear();
    int nHigh = -1;
    for (char c : strHex) {
        if (c == ' ' || c == '\t') {
            if (nHigh >= 0) {
                return false;  // a blank inside a byte
            }
            continue;
        }
        const int n = HexDigitValue(c);
        if (n < 0) {
            return false;
        }
        if (nHigh < 0) {
            nHigh = n;
        } else {
            bytes.push_back(static_cast<uint8_t>(nHigh * 16 + n));
            nHigh = -1;
        }
    }
    return nHigh < 0 && !bytes.empty();
}
