// uisim.exe: the simulated UI process as a command-line tool (see UiSession.h and UiScript.h).

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "LiveConsole.h"
#include "UiSession.h"

int main(int argc, char** argv)
{
    // Plain "\n" line ends, also when the transcript goes to a file or a pipe.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Steps typed at a console: uisim edits the line itself and keeps the transcript off it. The
    // console lives as long as the process, since the reader thread may still wait in it.
    static std::unique_ptr<CLiveConsole> s_pConsole;
    if (std::find(args.begin(), args.end(), "--live") != args.end()) {
        s_pConsole = CLiveConsole::Open();
    }
    if (!s_pConsole) {
        return RunUiTool(args, std::cin, std::cout, std::cerr);
    }
    const int nCode = RunUiTool(args, s_pConsole->In(), s_pConsole->Out(), std::cerr);
    s_pConsole->Close();
    std::fflush(nullptr);
    // Ends here, past any reader thread still waiting in the console for a line.
    ExitProcess(static_cast<UINT>(nCode));
}
