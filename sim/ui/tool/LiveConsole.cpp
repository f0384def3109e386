#include "LiveConsole.h"

#include <mutex>
#include <streambuf>
#include <string>

namespace {

constexpr const char* kPrompt = "> ";
constexpr wchar_t kBackspace = 0x08;
constexpr wchar_t kDelete = 0x7F;
constexpr wchar_t kCtrlD = 0x04;
constexpr wchar_t kCtrlU = 0x15;
constexpr wchar_t kCtrlZ = 0x1A;

// The console hands over UTF-16 units, and a character outside the Basic Multilingual Plane comes
// as two of them, a surrogate pair: whatever converts, draws or erases the typed line takes a pair
// as one character.
bool IsHighSurrogate(wchar_t c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(wchar_t c)
{
    return c >= 0xDC00 && c <= 0xDFFF;
}

// The whole text at once, so that each pair becomes its one code point (a lone half, which no
// keyboard sends, becomes U+FFFD).
std::string Utf8Of(const std::wstring& strText)
{
    if (strText.empty()) {
        return std::string();
    }
    const int nText = static_cast<int>(strText.size());
    const int n = WideCharToMultiByte(CP_UTF8, 0, strText.data(), nText, nullptr, 0, nullptr, nullptr);
    if (n <= 0) {
        return std::string();
    }
    std::string strUtf8(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, strText.data(), nText, &strUtf8[0], n, nullptr, nullptr);
    return strUtf8;
}

}  // namespace

// The line being typed and the console's output, shared by the reader and the printer.
class CLiveConsole::CState {
public:
    explicit CState(HANDLE hOut) : m_hOut(hOut) {}

    // Prints text (whole lines) above the prompt line.
    void PrintAbove(const std::string& strText)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bPromptShown) {
            Wipe();
        }
        Write(strText);
        if (m_bReading) {
            DrawPrompt();
        }
    }

    // The reader waits for a line from here on: the prompt shows.
    void BeginLine()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bReading = true;
        m_typed.clear();
        DrawPrompt();
    }

    // One typed character; true, with the line in strLine, when it ends the line, and true with
    // bEnded for the end of input.
    bool Type(wchar_t c, std::string& strLine, bool& bEnded)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (c == L'\r' || c == L'\n') {
            strLine = Utf8Text();
            Write("\r\n");
            m_bPromptShown = false;
            m_bReading = false;
            return true;
        }
        if ((c == kCtrlD || c == kCtrlZ) && m_typed.empty()) {
            Write("\r\n");
            m_bPromptShown = false;
            m_bReading = false;
            bEnded = true;
            return true;
        }
        if (c == kBackspace || c == kDelete) {
            if (!m_typed.empty()) {
                // The last character, both halves of a pair.
                const bool bPair = m_typed.size() >= 2 && IsLowSurrogate(m_typed.back()) &&
                                   IsHighSurrogate(m_typed[m_typed.size() - 2]);
                m_typed.resize(m_typed.size() - (bPair ? 2 : 1));
                Redraw();
            }
        } else if (c == kCtrlU) {
            m_typed.clear();
            Redraw();
        } else if (c == L'\t' || c >= 0x20) {
            m_typed.push_back(c == L'\t' ? L' ' : c);
            // The first half of a pair is drawn with its second.
            if (!IsHighSurrogate(c)) {
                Redraw();
            }
        }
        return false;
    }

    // Once input has ended nothing is typed any more: later output needs no prompt.
    void EndReading()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bPromptShown) {
            Wipe();
        }
        m_bReading = false;
    }

private:
    std::string Utf8Text() const { return Utf8Of(m_typed); }

    // What fits on the prompt line: the end of a long line, so that it never wraps, which would
    // leave a piece behind when the line is wiped.
    std::wstring Visible() const
    {
        CONSOLE_SCREEN_BUFFER_INFO info = {};
        size_t nWidth = 80;
        if (GetConsoleScreenBufferInfo(m_hOut, &info) && info.dwSize.X > 8) {
            nWidth = static_cast<size_t>(info.dwSize.X);
        }
        const size_t nRoom = nWidth - 1 - std::char_traits<char>::length(kPrompt);
        if (m_typed.size() <= nRoom) {
            return m_typed;
        }
        size_t nFrom = m_typed.size() - nRoom;
        if (IsLowSurrogate(m_typed[nFrom])) {
            ++nFrom;  // not half a character at the left edge
        }
        return m_typed.substr(nFrom);
    }

    void DrawPrompt()
    {
        const std::wstring strVisible = Visible();
        Write(kPrompt + Utf8Of(strVisible));
        m_nShownChars = std::char_traits<char>::length(kPrompt) + strVisible.size();
        m_bPromptShown = true;
    }

    // Blanks over the prompt line, the cursor back at its start: plain characters only, which
    // any console draws alike.
    void Wipe()
    {
        Write("\r" + std::string(m_nShownChars, ' ') + "\r");
        m_bPromptShown = false;
    }

    void Redraw()
    {
        Wipe();
        DrawPrompt();
    }

    void Write(const std::string& strText)
    {
        DWORD dwWritten = 0;
        WriteFile(m_hOut, strText.data(), static_cast<DWORD>(strText.size()), &dwWritten, nullptr);
    }

    const HANDLE m_hOut;
    std::mutex m_mutex;  // guards everything below and every write to the console
    std::wstring m_typed;
    bool m_bReading = false;
    bool m_bPromptShown = false;
    size_t m_nShownChars = 0;
};

// Typed lines, one at a time, read key by key with the console's own line editing off.
class CLiveConsole::CInBuf : public std::streambuf {
public:
    CInBuf(HANDLE hIn, CState& state) : m_hIn(hIn), m_state(state) {}

protected:
    int_type underflow() override
    {
        if (gptr() < egptr()) {
            return traits_type::to_int_type(*gptr());
        }
        if (m_bEnded) {
            return traits_type::eof();
        }
        m_state.BeginLine();
        std::string strLine;
        for (;;) {
            wchar_t c = 0;
            DWORD dwRead = 0;
            if (!ReadConsoleW(m_hIn, &c, 1, &dwRead, nullptr)) {
                m_state.EndReading();
                m_bEnded = true;
                return traits_type::eof();
            }
            bool bEnded = false;
            if (dwRead == 1 && m_state.Type(c, strLine, bEnded)) {
                if (bEnded) {
                    m_bEnded = true;
                    return traits_type::eof();
                }
                break;
            }
        }
        m_line = strLine + "\n";
        setg(&m_line[0], &m_line[0], &m_line[0] + m_line.size());
        return traits_type::to_int_type(*gptr());
    }

private:
    const HANDLE m_hIn;
    CState& m_state;
    std::string m_line;
    bool m_bEnded = false;
};

// The transcript: gathered until a flush, then printed above the prompt in one piece.
class CLiveConsole::COutBuf : public std::streambuf {
public:
    explicit COutBuf(CState& state) : m_state(state) {}

protected:
    int_type overflow(int_type c) override
    {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            m_pending.push_back(traits_type::to_char_type(c));
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* p, std::streamsize n) override
    {
        m_pending.append(p, static_cast<size_t>(n));
        return n;
    }
    int sync() override
    {
        if (!m_pending.empty()) {
            m_state.PrintAbove(m_pending);
            m_pending.clear();
        }
        return 0;
    }

private:
    CState& m_state;
    std::string m_pending;
};

std::unique_ptr<CLiveConsole> CLiveConsole::Open()
{
    HANDLE hIn = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE hOut = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD dwInMode = 0;
    DWORD dwOutMode = 0;
    if (!GetConsoleMode(hIn, &dwInMode) || !GetConsoleMode(hOut, &dwOutMode)) {
        return nullptr;
    }
    // Key by key, echoed here; Ctrl+C still ends the process.
    if (!SetConsoleMode(hIn, ENABLE_PROCESSED_INPUT)) {
        return nullptr;
    }
    // Everything is written as UTF-8 bytes, the transcript and the typed line alike, so that the
    // console decodes whole characters (its own code page would take each byte for one).
    const UINT nOutputCp = GetConsoleOutputCP();
    SetConsoleOutputCP(CP_UTF8);
    return std::unique_ptr<CLiveConsole>(new CLiveConsole(hIn, hOut, dwInMode, nOutputCp));
}

CLiveConsole::CLiveConsole(HANDLE hIn, HANDLE hOut, DWORD dwOldInMode, UINT nOldOutputCp)
    : m_hIn(hIn),
      m_dwOldInMode(dwOldInMode),
      m_nOldOutputCp(nOldOutputCp),
      m_pState(std::make_unique<CState>(hOut)),
      m_pInBuf(std::make_unique<CInBuf>(hIn, *m_pState)),
      m_pOutBuf(std::make_unique<COutBuf>(*m_pState)),
      m_in(m_pInBuf.get()),
      m_out(m_pOutBuf.get())
{
}

void CLiveConsole::Close()
{
    m_out.flush();
    m_pState->EndReading();
    SetConsoleMode(m_hIn, m_dwOldInMode);
    SetConsoleOutputCP(m_nOldOutputCp);
}

CLiveConsole::~CLiveConsole()
{
    Close();
}
