/*
 * Judges the server end of an open pipe by two facts, its session and its user.
 * IsPipeServerTrusted gathers both and IsTrustedPipeServer decides on them. A session that cannot
 * be read refuses the server, whereas a user that cannot be read does not do so by itself.
 */
#include "channel/PipeServerTrust.h"

#include "common/ScopedHandle.h"

namespace {

// The TOKEN_USER written to pBuffer points to a SID stored in the same buffer, so the SID lives
// only as long as the buffer does.
bool ReadTokenUser(HANDLE hProcess, void* pBuffer, DWORD dwSize)
{
    HANDLE hRawToken = nullptr;
    if (!::OpenProcessToken(hProcess, TOKEN_QUERY, &hRawToken)) {
        return false;
    }
    CScopedKernelHandle hToken(hRawToken);
    DWORD dwNeeded = 0;
    return ::GetTokenInformation(hToken.Get(), TokenUser, pBuffer, dwSize, &dwNeeded) != FALSE;
}

}  // namespace

bool IsPipeServerTrusted(HANDLE hPipe)
{
    ULONG nServerPid = 0;
    if (!::GetNamedPipeServerProcessId(hPipe, &nServerPid)) {
        return false;
    }
    bool bSameSession = IsPipeServerInThisSession(hPipe, SystemSessionQueries());

    // Stays Unreadable unless both users are read; only a completed comparison can give Different.
    EServerUser eUser = EServerUser::Unreadable;
    // Aligned for the pointer in TOKEN_USER; a SID takes at most 68 bytes, so both fit in 256.
    alignas(8) unsigned char serverUser[256];
    alignas(8) unsigned char ownUser[256];
    CScopedKernelHandle hServer(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, nServerPid));
    if (hServer.IsValid() && ReadTokenUser(hServer.Get(), serverUser, sizeof(serverUser)) &&
        ReadTokenUser(::GetCurrentProcess(), ownUser, sizeof(ownUser))) {
        bool bEqual = ::EqualSid(reinterpret_cast<TOKEN_USER*>(serverUser)->User.Sid,
                                 reinterpret_cast<TOKEN_USER*>(ownUser)->User.Sid) != FALSE;
        eUser = bEqual ? EServerUser::Same : EServerUser::Different;
    }
    return IsTrustedPipeServer(bSameSession, eUser);
}

bool IsTrustedPipeServer(bool bSameSession, EServerUser eUser)
{
    // An elevated UI of the same user may have a token this process cannot open: accepted.
    return bSameSession && eUser != EServerUser::Different;
}

const SessionQueries& SystemSessionQueries()
{
    // Built on the first call and shared by later ones, so the returned reference stays valid
    // after the call.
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
    // Reached only if the server's session was read; a failure here gives false as well.
    return queries.pfnGetNamedPipeServerSessionId(hPipe, &nServerSession) &&
           queries.pfnProcessIdToSessionId(queries.pfnGetCurrentProcessId(), &dwOwnSession) &&
           nServerSession == dwOwnSession;
}
