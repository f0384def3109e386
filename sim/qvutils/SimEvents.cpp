// The event channel of the simulated peers, and LogWrite, which reports on it.
//
// Every event is one line: its text with control characters escaped, then "\n". Escapes: a line
// feed becomes the two characters \n, a backslash becomes \\, and every other byte below 0x20 or
// from 0x7f up becomes \xhh (two lowercase hex digits). So a Windows path C:\vm\EGL.dll appears
// in an event as C:\\vm\\EGL.dll, and a reader undoes exactly these three rules.
//
// LogWrite(flag, tag, format, ...) gives the event "log <0|1> <tag> <text>".

#define QVUTILS_API __declspec(dllexport)
#define SIMQV_API __declspec(dllexport)

#include "SimEvents.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "SimQv.h"
#include "common/CriticalSection.h"
#include "platform/QvUtils.h"

namespace {

// Formatted texts longer than this are cut and marked, so that a runaway format cannot exhaust
// memory; everything a test sends fits many times over.
constexpr size_t kMaxFormatted = 1u << 20;

class CEventChannel {
public:
    void SetSink(HANDLE hSink)
    {
        CLockGuard guard(m_csWrite);
        m_hSink = hSink;
    }

    // sLine holds the escaped text; the line end is added here. One WriteFile per line, so that
    // a TerminateProcess right after the call loses nothing and lines never interleave.
    void WriteLine(std::string& sLine)
    {
        sLine.push_back('\n');
        CLockGuard guard(m_csWrite);
        if (m_hSink == nullptr || m_hSink == INVALID_HANDLE_VALUE) {
            return;  // no sink yet: events are dropped
        }
        const char* p = sLine.data();
        size_t nLeft = sLine.size();
        while (nLeft > 0) {
            DWORD nChunk = nLeft > 0x10000000u ? 0x10000000u : static_cast<DWORD>(nLeft);
            DWORD nWritten = 0;
            if (!::WriteFile(m_hSink, p, nChunk, &nWritten, nullptr) || nWritten == 0) {
                return;  // the reader is gone; nobody is left to tell
            }
            p += nWritten;
            nLeft -= nWritten;
        }
    }

private:
    CCriticalSection m_csWrite;  // guards m_hSink and keeps each line's bytes together
    HANDLE m_hSink = nullptr;    // owned by whoever set it
};

CEventChannel s_channel;

}  // namespace

void AppendEscaped(std::string& sOut, const char* p, size_t n)
{
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '\n') {
            sOut += "\\n";
        } else if (c == '\\') {
            sOut += "\\\\";
        } else if (c < 0x20 || c >= 0x7f) {
            sOut += "\\x";
            sOut.push_back(kHex[c >> 4]);
            sOut.push_back(kHex[c & 0xf]);
        } else {
            sOut.push_back(static_cast<char>(c));
        }
    }
}

void FormatV(std::string& sOut, const char* szFormat, va_list args)
{
    if (szFormat == nullptr) {
        sOut = "(null format)";
        return;
    }
    char szSmall[1024];
    va_list argsCopy;
    va_copy(argsCopy, args);
    int nNeeded = std::vsnprintf(szSmall, sizeof(szSmall), szFormat, argsCopy);
    va_end(argsCopy);
    if (nNeeded < 0) {
        sOut = "(format error)";
        return;
    }
    if (static_cast<size_t>(nNeeded) < sizeof(szSmall)) {
        sOut.assign(szSmall, static_cast<size_t>(nNeeded));
        return;
    }
    size_t nKeep = static_cast<size_t>(nNeeded) < kMaxFormatted ? static_cast<size_t>(nNeeded) : kMaxFormatted;
    sOut.assign(nKeep + 1, '\0');
    std::vsnprintf(&sOut[0], nKeep + 1, szFormat, args);
    sOut.resize(nKeep);
    if (nKeep < static_cast<size_t>(nNeeded)) {
        sOut += "...[cut " + std::to_string(static_cast<size_t>(nNeeded) - nKeep) + " bytes]";
    }
}

void EmitText(const char* p, size_t n)
{
    std::string sLine;
    sLine.reserve(n + 16);
    AppendEscaped(sLine, p, n);
    s_channel.WriteLine(sLine);
}

extern "C" {

void __cdecl SimSetEventSink(HANDLE hSink)
{
    s_channel.SetSink(hSink);
}

void __cdecl SimEmit(const char* szFormat, ...)
{
    // No exception may leave the module: its callers are built without them.
    try {
        std::string sText;
        va_list args;
        va_start(args, szFormat);
        FormatV(sText, szFormat, args);
        va_end(args);
        EmitText(sText.data(), sText.size());
    } catch (const std::bad_alloc&) {
    }
}

void __cdecl LogWrite(bool bFlag, const char* szTag, const char* szFormat, ...)
{
    try {
        std::string sText;
        va_list args;
        va_start(args, szFormat);
        FormatV(sText, szFormat, args);
        va_end(args);

        std::string sLine = bFlag ? "log 1 " : "log 0 ";
        const char* szShownTag = szTag != nullptr ? szTag : "(null)";
        AppendEscaped(sLine, szShownTag, std::strlen(szShownTag));
        sLine.push_back(' ');
        AppendEscaped(sLine, sText.data(), sText.size());
        s_channel.WriteLine(sLine);
    } catch (const std::bad_alloc&) {
    }
}

}  // extern "C"
