// Inside the simulated qvutils.dll: the pieces of the event channel that its other parts use.
#pragma once

#include <cstddef>
#include <string>

// Appends p[0..n) to strOut with the event escapes (\n, \\, \xhh).
void AppendEscaped(std::string& strOut, const char* p, size_t n);
// Escapes p[0..n) and writes it as one event line.
void EmitText(const char* p, size_t n);
