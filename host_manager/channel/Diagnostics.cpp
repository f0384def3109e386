#include "channel/Diagnostics.h"

#include <cstdio>
#include <cstdlib>

#include "platform/QvUtils.h"

namespace {

// Every log line of this library carries this tag.
constexpr const char* kLogTag = "host_manager";

// A text formatted after its prefix, whole: most texts are a line and fit the room on the stack;
// a longer one is formatted again into a block of its size. Should even that block be refused,
// the part that fits stands in for the text rather than nothing.
class CFormattedText {
public:
    CFormattedText(const char* szPrefix, const char* szFormat, va_list args)
    {
        va_list again;
        va_copy(again, args);
        const int nPrefix = std::snprintf(m_szLine, sizeof(m_szLine), "%s", szPrefix);
        const size_t nAt = static_cast<size_t>(nPrefix) < sizeof(m_szLine) ? static_cast<size_t>(nPrefix)
                                                                            : sizeof(m_szLine) - 1;
        const int nText = std::vsnprintf(m_szLine + nAt, sizeof(m_szLine) - nAt, szFormat, args);
        if (nPrefix >= 0 && nText >= 0) {
            const size_t nNeeded = static_cast<size_t>(nPrefix) + static_cast<size_t>(nText) + 1;
            if (nNeeded > sizeof(m_szLine)) {
                m_szLong = static_cast<char*>(std::malloc(nNeeded));
                if (m_szLong != nullptr) {
                    std::snprintf(m_szLong, nNeeded, "%s", szPrefix);
                    std::vsnprintf(m_szLong + nPrefix, nNeeded - static_cast<size_t>(nPrefix), szFormat, again);
                }
            }
        }
        va_end(again);
    }
    CFormattedText(const CFormattedText&) = delete;
    CFormattedText& operator=(const CFormattedText&) = delete;
    ~CFormattedText() { std::free(m_szLong); }

    const char* Get() const { return m_szLong != nullptr ? m_szLong : m_szLine; }

private:
    static constexpr size_t kLineRoom = 512;
    char m_szLine[kLineRoom] = {};
    char* m_szLong = nullptr;
};

}  // namespace

void CLog::Info(const char* szFormat, ...) const
{
    va_list args;
    va_start(args, szFormat);
    Write(false, szFormat, args);
    va_end(args);
}

void CLog::Alert(const char* szFormat, ...) const
{
    va_list args;
    va_start(args, szFormat);
    Write(true, szFormat, args);
    va_end(args);
}

void CLog::Write(bool bFlag, const char* szFormat, va_list args) const
{
    const CFormattedText text(m_szPrefix, szFormat, args);
    LogWrite(bFlag, kLogTag, "%s", text.Get());
}

void CPrinter::Print(const char* szFormat, ...) const
{
    va_list args;
    va_start(args, szFormat);
    const CFormattedText text("", szFormat, args);
    va_end(args);
    // One call for the whole line, so that lines of two threads never interleave.
    std::printf("%s: %s", m_szPlace, text.Get());
    std::fflush(stdout);
}

namespace Diagnostics {

void LogUiConnectFailed()
{
    kLog.Alert("connect UI-Process WinPipe failed\n");
}

}  // namespace Diagnostics
