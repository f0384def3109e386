// UTF-8 text and the wide (UTF-16) text of the Win32 calls, converted both ways. A text that
// cannot be converted comes back empty.
#pragma once

#include <string>

std::wstring WideOf(const std::string& strUtf8);
std::string Utf8Of(const std::wstring& strWide);
