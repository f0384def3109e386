// Reading the words of a test control line ("gpu vendor repeat x 200", "global write 16 01ff",
// "fire value 7 threads 4 count 100"). Header-only, shared by the simulated peers.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

class CArgReader {
public:
    explicit CArgReader(const char* szLine) : m_p(szLine != nullptr ? szLine : "") {}

    // The next word (spaces and tabs separate words); empty at the end of the line.
    std::string Word()
    {
        SkipBlanks();
        const char* pStart = m_p;
        while (*m_p != '\0' && !IsBlank(*m_p)) {
            ++m_p;
        }
        return std::string(pStart, m_p);
    }

    // Everything after the one space that follows the last word read, blanks included; empty
    // when the line ends there. Used for texts, which may be empty or hold spaces.
    std::string Rest()
    {
        if (*m_p == ' ') {
            ++m_p;
        }
        std::string strRest(m_p);
        m_p += strRest.size();
        return strRest;
    }

    bool AtEnd()
    {
        SkipBlanks();
        return *m_p == '\0';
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
    static bool IsBlank(char c) { return c == ' ' || c == '\t'; }
    void SkipBlanks()
    {
        while (IsBlank(*m_p)) {
            ++m_p;
        }
    }

    const char* m_p;
};
