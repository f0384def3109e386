// Texts formatted printf-style, and the pieces of records that the peers' events show.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

// printf-style formatting of any length into strOut. A text longer than 1 MiB is cut and marked,
// so that a runaway format cannot exhaust memory; everything a test sends fits many times over.
void FormatV(std::string& strOut, const char* szFormat, va_list args);

// The same, as a value.
std::string Printf(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));

// The length of the text in a fixed-size field: up to its first NUL, or the whole field.
inline size_t FieldLength(const char* p, size_t nField)
{
    size_t n = 0;
    while (n < nField && p[n] != '\0') {
        ++n;
    }
    return n;
}

// A function's address as the 32-bit word that the events print (0x%08X).
template <typename T>
unsigned AddressOf(T pfn)
{
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(pfn));
}
