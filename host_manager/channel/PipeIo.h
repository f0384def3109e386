// The system calls of the channel's overlapped I/O, in a table that tests replace: a write that
// completes short or a cancel that completes late cannot be caused through a real pipe under
// Wine, and the channel must still handle both as Windows documents them.
#pragma once

#include <windows.h>

struct PipeIo {
    BOOL(WINAPI* pfnReadFile)(HANDLE hFile, LPVOID pBuffer, DWORD nToRead, LPDWORD pnRead, LPOVERLAPPED pOverlapped);
    BOOL(WINAPI* pfnWriteFile)(HANDLE hFile, LPCVOID pBuffer, DWORD nToWrite, LPDWORD pnWritten,
                               LPOVERLAPPED pOverlapped);
    BOOL(WINAPI* pfnGetOverlappedResult)(HANDLE hFile, LPOVERLAPPED pOverlapped, LPDWORD pnTransferred, BOOL bWait);
    BOOL(WINAPI* pfnCancelIoEx)(HANDLE hFile, LPOVERLAPPED pOverlapped);
};

// The system's own functions.
const PipeIo& SystemPipeIo();
