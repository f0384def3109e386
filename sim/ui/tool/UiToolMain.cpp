// uisim.exe: the simulated UI process as a command-line tool (see UiSession.h and UiScript.h).

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "UiSession.h"

int main(int argc, char** argv)
{
    // Plain "\n" line ends, also when the transcript goes to a file or a pipe.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    const std::vector<std::string> args(argv + 1, argv + argc);
    return RunUiTool(args, std::cin, std::cout, std::cerr);
}
