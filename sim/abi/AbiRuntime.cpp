// The runtime pieces a platform-ABI peer needs with no C++ standard library: operator new and
// delete over the process heap, the marker the platform's linker expects from code that uses
// floating point, and the helpers of AbiRuntime.h.
#include "AbiRuntime.h"

extern "C" {
// The platform compiler references this symbol from every object that uses floating point; its
// runtime library defines it. These peers link no such runtime.
int _fltused = 0;
}

// The array form and each delete end up here or in the plain delete below, so one heap pair serves
// them all and a block may be freed through either form.
void* operator new(size_t nSize)
{
    return ::HeapAlloc(::GetProcessHeap(), 0, nSize != 0 ? nSize : 1);
}

void* operator new[](size_t nSize)
{
    return ::operator new(nSize);
}

void operator delete(void* p) noexcept
{
    if (p != nullptr) {
        ::HeapFree(::GetProcessHeap(), 0, p);
    }
}

void operator delete(void* p, size_t) noexcept
{
    ::operator delete(p);
}

void operator delete[](void* p) noexcept
{
    ::operator delete(p);
}

void operator delete[](void* p, size_t) noexcept
{
    ::operator delete(p);
}

// Closing the handle does not stop the thread; it only gives up the means to wait for it. So pArg
// must stay valid for as long as pfnProc uses it. On false pfnProc has not run, and pArg is still
// the caller's to clean up.
bool AbiStartThread(DWORD(WINAPI* pfnProc)(void*), void* pArg)
{
    HANDLE hThread = ::CreateThread(nullptr, 0, pfnProc, pArg, 0, nullptr);
    if (hThread == nullptr) {
        return false;
    }
    ::CloseHandle(hThread);
    return true;
}

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Returns -1 for a non-digit. It knows no base, so 'a' gives 10 even in a decimal number and the
// caller must compare with its own base.
int HexDigit(char c)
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

bool SameText(const char* a, const char* b)
{
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    // Equal here means both ended together: "ab" against "abc" stops at '\0' and 'c' and differs.
    return *a == *b;
}

}  // namespace

// The words are pointers into szLine, so the line must outlive this object's use. A word gets its
// terminator when the next round blanks out what follows it: "a  b" becomes a, two NULs, b.
void CAbiWords::Split(char* szLine)
{
    nCount = 0;
    char* p = szLine;
    while (*p != '\0' && nCount < kMax) {
        while (IsBlank(*p)) {
            *p++ = '\0';
        }
        if (*p == '\0') {
            break;
        }
        apWord[nCount++] = p;
        while (*p != '\0' && !IsBlank(*p)) {
            ++p;
        }
    }
}

bool CAbiWords::Is(int i, const char* szWord) const
{
    return SameText(At(i), szWord);
}

// Needs the line before Split has put NULs into it, as the scan ends at the first NUL. With fewer
// than nWords words it returns the end of the line.
const char* AbiTextAfterWords(const char* szLine, int nWords)
{
    const char* p = szLine;
    for (int n = 0; n < nWords; ++n) {
        while (IsBlank(*p)) {
            ++p;
        }
        while (*p != '\0' && !IsBlank(*p)) {
            ++p;
        }
    }
    while (IsBlank(*p)) {
        ++p;
    }
    return p;
}

bool AbiParseU64(const char* szText, uint64_t& nValue)
{
    int nBase = 10;
    const char* p = szText;
    // A bare "0x" stays decimal and then fails at the 'x'.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && p[2] != '\0') {
        nBase = 16;
        p += 2;
    }
    if (*p == '\0') {
        return false;
    }
    uint64_t n = 0;
    for (; *p != '\0'; ++p) {
        const int nDigit = HexDigit(*p);
        if (nDigit < 0 || nDigit >= nBase) {
            return false;
        }
        const uint64_t nNext = n * nBase + nDigit;
        if ((nNext - nDigit) / nBase != n) {
            return false;  // more than 64 bits
        }
        n = nNext;
    }
    // Stored only on success; a refused text leaves the caller's value alone.
    nValue = n;
    return true;
}

bool AbiParseU32(const char* szText, uint32_t& nValue)
{
    uint64_t n = 0;
    if (!AbiParseU64(szText, n) || n > 0xFFFFFFFFu) {
        return false;
    }
    nValue = static_cast<uint32_t>(n);
    return true;
}

bool AbiParseI32(const char* szText, int32_t& nValue)
{
    const bool bNegative = szText[0] == '-';
    uint64_t n = 0;
    if (!AbiParseU64(bNegative ? szText + 1 : szText, n) || n > (bNegative ? 0x80000000u : 0x7FFFFFFFu)) {
        return false;
    }
    // Negating in 64 bits lets the lowest value through: 0x80000000 becomes 0xFFFFFFFF80000000,
    // whose low half is -2147483648.
    nValue = bNegative ? static_cast<int32_t>(0 - n) : static_cast<int32_t>(n);
    return true;
}

bool AbiParseHex(const char* szText, uint8_t* pBytes, uint32_t nMax, uint32_t& nLength)
{
    nLength = 0;
    if (SameText(szText, "-")) {
        return true;
    }
    const char* p = szText;
    while (*p != '\0') {
        if (IsBlank(*p)) {
            ++p;
            continue;
        }
        const int nHigh = HexDigit(p[0]);
        // The second digit is read only after a valid first, so an odd digit at the end meets the
        // NUL and is refused.
        const int nLow = nHigh >= 0 ? HexDigit(p[1]) : -1;
        // The limit is tested only when another byte is present, so exactly nMax bytes pass, even
        // with trailing blanks. On failure the bytes before the bad spot are already in pBytes and
        // counted in nLength.
        if (nLow < 0 || nLength == nMax) {
            return false;
        }
        pBytes[nLength++] = static_cast<uint8_t>(nHigh * 16 + nLow);
        p += 2;
    }
    return nLength != 0;
}

void AbiHexOf(const void* pData, uint32_t nLength, char* szOut)
{
    static const char kDigits[] = "0123456789abcdef";
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    if (nLength == 0) {
        szOut[0] = '-';
        szOut[1] = '\0';
        return;
    }
    for (uint32_t i = 0; i < nLength; ++i) {
        // High half first: 0x3f gives '3', then 'f'.
        szOut[2 * i] = kDigits[p[i] >> 4];
        szOut[2 * i + 1] = kDigits[p[i] & 15];
    }
    szOut[2 * nLength] = '\0';
}
