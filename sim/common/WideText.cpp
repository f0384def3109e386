/*
 * Each conversion calls its Win32 function twice, first without a buffer to measure the result,
 * then to fill a string of exactly that size.
 */
#include "WideText.h"

#include <windows.h>

std::wstring WideOf(const std::string& strUtf8)
{
    // The Win32 call treats a source length of 0 as an error.
    if (strUtf8.empty()) {
        return std::wstring();
    }
    // The explicit length carries embedded NULs through and leaves the terminator uncounted; with
    // flags 0, malformed bytes become U+FFFD.
    const int nChars = MultiByteToWideChar(CP_UTF8, 0, strUtf8.c_str(),
                                           static_cast<int>(strUtf8.size()), nullptr, 0);
    std::wstring strWide(nChars > 0 ? nChars : 0, L'\0');
    if (nChars > 0) {
        MultiByteToWideChar(CP_UTF8, 0, strUtf8.c_str(), static_cast<int>(strUtf8.size()),
                            &strWide[0], nChars);
    }
    return strWide;
}

std::string Utf8Of(const std::wstring& strWide)
{
    if (strWide.empty()) {
        return std::string();
    }
    // Counts bytes: a surrogate pair, two wide units, takes four.
    const int nBytes = WideCharToMultiByte(CP_UTF8, 0, strWide.c_str(),
                                           static_cast<int>(strWide.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string strUtf8(nBytes > 0 ? nBytes : 0, '\0');
    if (nBytes > 0) {
        WideCharToMultiByte(CP_UTF8, 0, strWide.c_str(), static_cast<int>(strWide.size()),
                            &strUtf8[0], nBytes, nullptr, nullptr);
    }
    return strUtf8;
}
