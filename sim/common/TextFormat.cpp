/*
 * Turns a printf-style format into a std::string of the size it needs: FormatV measures the text
 * in a first pass and writes a long one in a second, and Printf wraps it for variadic callers.
 */
#include "TextFormat.h"

#include <cstdio>

namespace {

constexpr size_t kMaxFormatted = 1u << 20;

}  // namespace

void FormatV(std::string& strOut, const char* szFormat, va_list args)
{
    if (szFormat == nullptr) {
        strOut = "(null format)";
        return;
    }
    char szSmall[1024];
    va_list argsCopy;
    // The first pass uses up its argument list, so it gets the copy and args stays fresh for the
    // second.
    va_copy(argsCopy, args);
    int nNeeded = std::vsnprintf(szSmall, sizeof(szSmall), szFormat, argsCopy);
    va_end(argsCopy);
    if (nNeeded < 0) {
        strOut = "(format error)";
        return;
    }
    if (static_cast<size_t>(nNeeded) < sizeof(szSmall)) {
        strOut.assign(szSmall, static_cast<size_t>(nNeeded));
        return;
    }
    // The extra byte holds vsnprintf's terminator and resize drops it again. A result of 1,048,580
    // bytes keeps 1,048,576 and ends in "...[cut 4 bytes]".
    size_t nKeep = static_cast<size_t>(nNeeded) < kMaxFormatted ? static_cast<size_t>(nNeeded) : kMaxFormatted;
    strOut.assign(nKeep + 1, '\0');
    std::vsnprintf(&strOut[0], nKeep + 1, szFormat, args);
    strOut.resize(nKeep);
    if (nKeep < static_cast<size_t>(nNeeded)) {
        strOut += "...[cut " + std::to_string(static_cast<size_t>(nNeeded) - nKeep) + " bytes]";
    }
}

std::string Printf(const char* szFormat, ...)
{
    std::string strText;
    va_list args;
    va_start(args, szFormat);
    FormatV(strText, szFormat, args);
    va_end(args);
    return strText;
}
