// The terminal of a live session, when uisim's standard input and output are both a console:
// uisim edits the typed line itself, so that the transcript's lines, which arrive at any time,
// never land inside it. Before a batch of lines is printed, the prompt and the partial line are
// wiped; after it they are drawn again below it.
#pragma once

#include <windows.h>

#include <istream>
#include <memory>
#include <ostream>

class CLiveConsole {
public:
    // A console for both standard input and output, or null when either is a file or a pipe (then
    // the plain streams serve, and nobody's typing is drawn over).
    static std::unique_ptr<CLiveConsole> Open();
    // Prints what is still gathered and gives the console its own line editing back. The object
    // itself stays: a reader thread may still wait in it for a line that never comes.
    void Close();
    ~CLiveConsole();
    CLiveConsole(const CLiveConsole&) = delete;
    CLiveConsole& operator=(const CLiveConsole&) = delete;

    // The typed lines, and the transcript's output; both use this console.
    std::istream& In() { return m_in; }
    std::ostream& Out() { return m_out; }

private:
    class CState;
    class CInBuf;
    class COutBuf;

    CLiveConsole(HANDLE hIn, HANDLE hOut, DWORD dwOldInMode, UINT nOldOutputCp);

    HANDLE m_hIn;
    DWORD m_dwOldInMode;
    UINT m_nOldOutputCp;
    std::unique_ptr<CState> m_pState;
    std::unique_ptr<CInBuf> m_pInBuf;
    std::unique_ptr<COutBuf> m_pOutBuf;
    std::istream m_in;
    std::ostream m_out;
};
