// The library's two outlets for what went wrong or what it did: log lines, which go to the
// utilities library's LogWrite under this library's tag, and printed diagnostics, which go to
// standard output. Each outlet is named for the place whose texts it writes, and carries that
// place's prefix, so that no caller types a prefix or the tag. The texts are the ones the UI's
// and the host's developers know; they are kept as they are, byte for byte.
#pragma once

#include <cstdarg>

// Log lines, each after its logger's prefix. Info lines carry LogWrite's flag off, Alert lines
// carry it on (a session that ends or loses something). The text is formatted here and handed
// over as the argument of "%s", so nothing in it (a path, a guest's number) is ever read as a
// format directive by the utilities library; a text of any length is written whole.
class CLog {
public:
    constexpr explicit CLog(const char* szPrefix) : m_szPrefix(szPrefix) {}

    __attribute__((format(printf, 2, 3))) void Info(const char* szFormat, ...) const;
    __attribute__((format(printf, 2, 3))) void Alert(const char* szFormat, ...) const;

private:
    void Write(bool bFlag, const char* szFormat, va_list args) const;

    const char* const m_szPrefix;
};

// Printed diagnostics, each as "<place>: <text>", flushed at once: the exit watchdog's
// TerminateProcess would drop anything still buffered.
class CPrinter {
public:
    constexpr explicit CPrinter(const char* szPlace) : m_szPlace(szPlace) {}

    __attribute__((format(printf, 2, 3))) void Print(const char* szFormat, ...) const;

private:
    const char* const m_szPlace;
};

namespace Diagnostics {

// The loggers, by the place their texts name.
inline constexpr CLog kLog{""};                                 // texts that name no place
inline constexpr CLog kRecvLog{"CPipeMgr::threadRecvProc "};   // the receive thread's commands
inline constexpr CLog kInitPushLog{"eCmdInitPush: "};          // the GPU descriptions it asks for
inline constexpr CLog kManagerLog{"CPipeMgr "};                // the manager's own threads

// The printers, by the function their texts name.
inline constexpr CPrinter kManagerPrinter{"CPipeMgr::CPipeMgr"};
inline constexpr CPrinter kConnectPrinter{"CWinPipe::Connect"};
inline constexpr CPrinter kConnectRawPrinter{"CWinPipe::ConnectRaw"};
inline constexpr CPrinter kSendPrinter{"CWinPipe::SendRaw"};
inline constexpr CPrinter kRecvPrinter{"CWinPipe::RecvRaw"};
inline constexpr CPrinter kFramePrinter{"CWinPipe::RecvFrame"};

// Why the UI channel has no pipes: the one log line of every way a connection fails.
void LogUiConnectFailed();

}  // namespace Diagnostics
