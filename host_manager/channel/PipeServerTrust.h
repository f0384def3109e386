// Whether the server of a UI pipe may be trusted as the UI. The pipes are named objects that any
// process of the machine could create first; only a server in this process's session, running as
// this process's user where that can be read, is taken as the UI.
#pragma once

#include <windows.h>

// The whole check on an open client end.
bool IsPipeServerTrusted(HANDLE hPipe);

// The decision on what the check found. Pure, so it can be tested on its own.
enum class EServerUser { Same, Different, Unreadable };
bool IsTrustedPipeServer(bool bSameSession, EServerUser eUser);

// The same-session half, with the system calls it makes in a table that tests replace. The
// server's session comes from the pipe itself: asking for it by the server's process id needs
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
