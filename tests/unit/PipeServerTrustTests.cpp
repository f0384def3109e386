// The trust in a UI pipe's server: the decision on what the check found, and the same-session
// check over a table of answers and once against a real local pipe.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "TestPipes.h"
#include "channel/PipeServerTrust.h"

namespace {

constexpr DWORD kOwnPid = 100;
constexpr DWORD kOwnSession = 1;

// What the fake system answers; one test at a time uses it.
struct FakeSystem {
    bool bPipeSessionReadable = true;
    ULONG nPipeSession = kOwnSession;
    bool bOwnSessionReadable = true;
};
FakeSystem g_fake;

BOOL WINAPI FakeServerSessionId(HANDLE, PULONG pnSessionId)
{
    if (!g_fake.bPipeSessionReadable) {
        ::SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    *pnSessionId = g_fake.nPipeSession;
    return TRUE;
}

// A medium-integrity process cannot get the query right on an elevated server: a process-based
// query of any session but this process's own fails.
BOOL WINAPI FakeProcessIdToSessionId(DWORD nProcessId, DWORD* pnSessionId)
{
    if (nProcessId != kOwnPid || !g_fake.bOwnSessionReadable) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    *pnSessionId = kOwnSession;
    return TRUE;
}

DWORD WINAPI FakeCurrentProcessId()
{
    return kOwnPid;
}

const SessionQueries kFakeQueries = {&FakeServerSessionId, &FakeProcessIdToSessionId, &FakeCurrentProcessId};

TEST(PipeServerSession, TakenFromThePipeNotFromTheServerProcess)
{
    const struct {
        const char* szName;
        FakeSystem fake;
        bool bSameSession;
    } rows[] = {
        {"the pipe reports this session", {true, kOwnSession, true}, true},
        {"the pipe reports another session", {true, kOwnSession + 1, true}, false},
        {"the pipe's session cannot be read", {false, kOwnSession, true}, false},
        {"this process's session cannot be read", {true, kOwnSession, false}, false},
    };
    for (const auto& row : rows) {
        g_fake = row.fake;
        EXPECT_EQ(row.bSameSession, IsPipeServerInThisSession(nullptr, kFakeQueries)) << row.szName;
    }
    g_fake = FakeSystem();
}

// The system's answer for a pipe whose server is this very process.
TEST(PipeServerSession, ALocalPipeIsInThisSession)
{
    const std::string strName = "\\\\.\\pipe\\" + TestPipes::UniqueSuffix("session");
    const CScopedFileHandle hServer(::CreateNamedPipeA(strName.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096,
                                                       4096, 0, nullptr));
    ASSERT_NE(INVALID_HANDLE_VALUE, hServer.Get()) << ::GetLastError();
    const CScopedFileHandle hClient(::CreateFileA(strName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                  OPEN_EXISTING, 0, nullptr));
    EXPECT_NE(INVALID_HANDLE_VALUE, hClient.Get()) << ::GetLastError();
    if (hClient.IsValid()) {
        EXPECT_TRUE(IsPipeServerInThisSession(hClient.Get(), SystemSessionQueries()));
    }
}

}  // namespace

// The decision.
TEST(PipeServerTrust, OnlyThisSessionAndNeverAnotherUser)
{
    struct Case {
        bool bSameSession;
        EServerUser eUser;
        bool bTrusted;
    };
    const Case cases[] = {
        {true, EServerUser::Same, true},
        {true, EServerUser::Unreadable, true},  // an elevated UI of the same user
        {true, EServerUser::Different, false},
        {false, EServerUser::Same, false},
        {false, EServerUser::Unreadable, false},
        {false, EServerUser::Different, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.bTrusted, IsTrustedPipeServer(c.bSameSession, c.eUser))
            << "same session " << c.bSameSession << ", user " << static_cast<int>(c.eUser);
    }
}
