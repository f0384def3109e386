/*
 * Compares the session of a pipe's server with this process's own, through a replaceable table of
 * system calls.
 */
#include "channel/PipeServerSession.h"

const SessionQueries& SystemSessionQueries()
{
    static const SessionQueries s_queries = {
        &::GetNamedPipeServerSessionId,
        &::ProcessIdToSessionId,
        &::GetCurrentProcessId,
    };
    return s_queries;
}

bool IsPipeServerInThisSession(HANDLE hPipe, const SessionQueries& queries)
{
    ULONG nServerSession = 0;
    DWORD dwOwnSession = 0;
    // Both ids start at 0 and would compare equal, so a failed call must end the chain first.
    return queries.pfnGetNamedPipeServerSessionId(hPipe, &nServerSession) &&
           queries.pfnProcessIdToSessionId(queries.pfnGetCurrentProcessId(), &dwOwnSession) &&
           nServerSession == dwOwnSession;
}
