// The same-session half of the trust in a UI pipe's server, with the system calls it makes in a
// table that tests replace.
#pragma once

#include <windows.h>

// The server's session comes from the pipe itself: asking for it by the server's process id needs
// the query right on that process, which a medium-integrity host cannot get on an elevated UI.
struct SessionQueries {
    BOOL(WINAPI* pfnGetNamedPipeServerSessionId)(HANDLE hPipe, PULONG pnSessionId);
    BOOL(WINAPI* pfnProcessIdToSessionId)(DWORD nProcessId, DWORD* pnSessionId);
    DWORD(WINAPI* pfnGetCurrentProcessId)();
};

// The system's own functions.
const SessionQueries& SystemSessionQueries();

// Whether the server end of hPipe runs in this process's session; false when either session
// cannot be read.
bool IsPipeServerInThisSession(HANDLE hPipe, const SessionQueries& queries);
