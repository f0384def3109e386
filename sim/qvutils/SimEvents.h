// Inside the simulated qvutils.dll: the pieces of the event channel that its other parts use.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

// Appends p[0..n) to strOut with the event escapes (\n, \\, \xhh).
void AppendEscaped(std::string& strOut, const char* p, size_t n);
// printf-style formatting of any length (very long texts are cut and marked).
void FormatV(std::string& strOut, const char* szFormat, va_list args);
// Escapes p[0..n) and writes it as one event line.
void EmitText(const char* p, size_t n);
