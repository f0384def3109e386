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

#include "QvRecords.h"
#include "SimQv.h"
#include "TextFormat.h"
#include "common/CriticalSection.h"

namespace {

class CEventChannel {
public:
    void SetSink(HANDLE hSink)
    {
        CLockGuard guard(m_csWrite);
        m_hSink = hSink;
    }

    // strLine holds the escaped text; the line end is added here. One WriteFile per line, so that
    // a TerminateProcess right after the call loses nothing and lines never interleave.
    void WriteLine(std::string& strLine)
    {
        strLine.push_back('\n');
        CLockGuard guard(m_csWrite);
        if (m_hSink == nullptr || m_hSink == INVALID_HANDLE_VALUE) {
            return;  // no sink yet: events are dropped
        }
        const char* p = strLine.data();
        size_t nLeft = strLine.size();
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

void AppendEscaped(std::string& strOut, const char* p, size_t n)
{
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '\n') {
            strOut += "\\n";
        } else if (c == '\\') {
            strOut += "\\\\";
        } else if (c < 0x20 || c >= 0x7f) {
            strOut += "\\x";
            strOut.push_back(kHex[c >> 4]);
            strOut.push_back(kHex[c & 0xf]);
        } else {
            strOut.push_back(static_cast<char>(c));
        }
    }
}

void EmitText(const char* p, size_t n)
{
    std::string strLine;
    strLine.reserve(n + 16);
    AppendEscaped(strLine, p, n);
    s_channel.WriteLine(strLine);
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
        std::string strText;
        va_list args;
        va_start(args, szFormat);
        FormatV(strText, szFormat, args);
        va_end(args);
        EmitText(strText.data(), strText.size());
    } catch (const std::bad_alloc&) {
    }
}

void __cdecl LogWrite(bool bFlag, const char* szTag, const char* szFormat, ...)
{
    try {
        std::string strText;
        va_list args;
        va_start(args, szFormat);
        FormatV(strText, szFormat, args);
        va_end(args);

        std::string strLine = bFlag ? "log 1 " : "log 0 ";
        const char* szShownTag = szTag != nullptr ? szTag : "(null)";
        AppendEscaped(strLine, szShownTag, std::strlen(szShownTag));
        strLine.push_back(' ');
        AppendEscaped(strLine, strText.data(), strText.size());
        s_channel.WriteLine(strLine);
    } catch (const std::bad_alloc&) {
    }
}

}  // extern "C"
