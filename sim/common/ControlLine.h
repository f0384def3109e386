// The control lines of the simulated peers and the bench host ("pipe open a 5 normal", "qv global
// write 16 01ff", "render fire value 7 threads 4 count 100", "g2u 4 4096 1000"): the lines as
// they arrive on a stream, their words and their numbers. Blanks (spaces and tabs) separate
// words; a word never contains one. The word scanners work on views and allocate nothing, which
// the bench host relies on.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "HexText.h"

inline bool IsControlBlank(char c)
{
    return c == ' ' || c == '\t';
}

using PFN_IS_BLANK = bool (*)(char);

// The offset of the first character at or after nAt that is not a blank.
inline size_t SkipBlanks(std::string_view strLine, size_t nAt, PFN_IS_BLANK pfnIsBlank = IsControlBlank)
{
    while (nAt < strLine.size() && pfnIsBlank(strLine[nAt])) {
        ++nAt;
    }
    return nAt;
}

// The word that begins at the first non-blank at or after nAt, which is moved just past it;
// empty at the end of the line.
inline std::string_view NextWord(std::string_view strLine, size_t& nAt, PFN_IS_BLANK pfnIsBlank = IsControlBlank)
{
    nAt = SkipBlanks(strLine, nAt, pfnIsBlank);
    const size_t nStart = nAt;
    while (nAt < strLine.size() && !pfnIsBlank(strLine[nAt])) {
        ++nAt;
    }
    return strLine.substr(nStart, nAt - nStart);
}

// Where the text after the first nWords words and the blanks that follow them begins.
inline size_t OffsetAfterWords(std::string_view strLine, size_t nWords, PFN_IS_BLANK pfnIsBlank = IsControlBlank)
{
    size_t nAt = 0;
    for (size_t n = 0; n < nWords; ++n) {
        NextWord(strLine, nAt, pfnIsBlank);
    }
    return SkipBlanks(strLine, nAt, pfnIsBlank);
}

// The line split at blanks.
inline std::vector<std::string> SplitWords(const std::string& strLine)
{
    std::vector<std::string> words;
    size_t nAt = 0;
    for (std::string_view word; !(word = NextWord(strLine, nAt)).empty();) {
        words.emplace_back(word);
    }
    return words;
}

// The text after the first nWords words and the blanks that follow them, kept as it is.
inline std::string TextAfterWords(const std::string& strLine, size_t nWords)
{
    return strLine.substr(OffsetAfterWords(strLine, nWords));
}

// A decimal number with an optional sign, or 0x-hex, within [nMin, nMax]. Magnitudes above 2^40
// are refused before they could overflow.
inline bool ParseNumber(std::string_view strText, int64_t nMin, int64_t nMax, int64_t& nValue)
{
    size_t i = 0;
    bool bNegative = false;
    if (i < strText.size() && (strText[i] == '-' || strText[i] == '+')) {
        bNegative = strText[i] == '-';
        ++i;
    }
    int nBase = 10;
    if (strText.size() - i > 2 && strText[i] == '0' && (strText[i + 1] == 'x' || strText[i + 1] == 'X')) {
        nBase = 16;
        i += 2;
    }
    if (i >= strText.size()) {
        return false;
    }
    uint64_t nMagnitude = 0;
    for (; i < strText.size(); ++i) {
        const int nDigit = HexDigitValue(strText[i]);
        if (nDigit < 0 || nDigit >= nBase) {
            return false;
        }
        nMagnitude = nMagnitude * nBase + nDigit;
        if (nMagnitude > (uint64_t(1) << 40)) {
            return false;
        }
    }
    const int64_t nSigned = bNegative ? -static_cast<int64_t>(nMagnitude)
                                      : static_cast<int64_t>(nMagnitude);
    if (nSigned < nMin || nSigned > nMax) {
        return false;
    }
    nValue = nSigned;
    return true;
}

// Takes the complete lines out of strPending (what a stream has delivered so far) and hands each
// to take, without its "\n" or "\r\n"; the unfinished rest stays in strPending.
template <typename FTake>
void TakeLines(std::string& strPending, FTake take)
{
    size_t nStart = 0;
    for (size_t nEnd; (nEnd = strPending.find('\n', nStart)) != std::string::npos; nStart = nEnd + 1) {
        std::string strLine = strPending.substr(nStart, nEnd - nStart);
        if (!strLine.empty() && strLine.back() == '\r') {
            strLine.pop_back();
        }
        take(std::move(strLine));
    }
    strPending.erase(0, nStart);
}

// Reading a control line word by word, for the controls of the shared utilities and render
// libraries. Their numbers are whole words, unsigned, read by strtoull/strtof (so 0x-hex and a
// leading-zero octal are taken as the C library takes them), and span the full 64 bits.
class CArgReader {
public:
    explicit CArgReader(const char* szLine) : m_strLine(szLine != nullptr ? szLine : "") {}

    // The next word; empty at the end of the line.
    std::string Word() { return std::string(NextWord(m_strLine, m_nAt)); }

    // Everything after the one space that follows the last word read, blanks included; empty
    // when the line ends there. Used for texts, which may be empty or hold spaces.
    std::string Rest()
    {
        if (m_nAt < m_strLine.size() && m_strLine[m_nAt] == ' ') {
            ++m_nAt;
        }
        std::string strRest(m_strLine.substr(m_nAt));
        m_nAt = m_strLine.size();
        return strRest;
    }

    bool AtEnd()
    {
        m_nAt = SkipBlanks(m_strLine, m_nAt);
        return m_nAt == m_strLine.size();
    }

    // Whole-word numbers, decimal or with a 0x prefix; false for anything else or out of range.
    static bool ParseU32(const std::string& strWord, uint32_t& nOut)
    {
        uint64_t n = 0;
        if (!ParseU64(strWord, n) || n > 0xFFFFFFFFull) {
            return false;
        }
        nOut = static_cast<uint32_t>(n);
        return true;
    }

    static bool ParseU64(const std::string& strWord, uint64_t& nOut)
    {
        if (strWord.empty() || strWord[0] == '-' || strWord[0] == '+') {
            return false;
        }
        errno = 0;
        char* pEnd = nullptr;
        unsigned long long n = std::strtoull(strWord.c_str(), &pEnd, 0);
        if (errno != 0 || pEnd == strWord.c_str() || *pEnd != '\0') {
            return false;
        }
        nOut = n;
        return true;
    }

    static bool ParseFloat(const std::string& strWord, float& fOut)
    {
        if (strWord.empty()) {
            return false;
        }
        errno = 0;
        char* pEnd = nullptr;
        float f = std::strtof(strWord.c_str(), &pEnd);
        if (errno != 0 || pEnd == strWord.c_str() || *pEnd != '\0') {
            return false;
        }
        fOut = f;
        return true;
    }

private:
    const std::string_view m_strLine;  // the caller's text, up to its NUL
    size_t m_nAt = 0;                  // where the next word is looked for
};
