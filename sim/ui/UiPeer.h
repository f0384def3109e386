// The UI side of the system, for tests and tools: it creates the two UI pipes as their server,
// launches the simulated VM host (vmhost.exe) with the pipe suffix in its environment, drives the
// host over its control lines and reads its events, and speaks the frame protocol on the pipes.
//
// Every wait is bounded. A step that fails leaves a readable account in LastError(): what was
// awaited, and what lines or bytes were seen instead. The steps that tests assert on answer with
// an assertion result that carries that account, so a failed ASSERT_TRUE says why; a wait for a
// line or a frame answers with an empty optional.
//
// Threads: one thread drives a peer; a link may in addition be read on one thread while another
// writes it (each direction has its own event and state). The peer's own reader and exit-watcher
// threads only append to the line list.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "PeerHandle.h"
#include "UiMessages.h"
#include "UiServerPipe.h"

constexpr DWORD kDefaultWaitMs = 10000;

// What a step of the peer answers: success, or failure with the peer's last error.
using CPeerResult = ::testing::AssertionResult;

// The two UI pipes, named from the UI's side: the UI reads "-read-" (the host writes it) and
// writes "-write-" (the host reads it).
enum EUiPipe : unsigned {
    kUiReadPipe = 1,
    kUiWritePipe = 2,
    kUiBothPipes = 3,
};

// One line of the host's output: an event from its stdout, or a line that the library printed
// (the host moves the library's stdout to its stderr, so the two never tear into each other).
struct CHostLine {
    std::string strText;  // as written, event escapes kept (see UnescapeEventText)
    bool bEvent = false;  // an event of the host or a peer; otherwise the library's own stdout
    double tSeconds = 0;  // arrival, in seconds since the peer was created
};

// The rule that tells events from the library's stdout where both share one stream (a terminal):
// an event begins with one of the source words vmhost, log, qv, render, crash, pipe, call, hold,
// error, followed by a blank or the line's end.
bool IsEventLine(const std::string& strLine);
// Undoes the event escapes: \n, \\ and \xhh.
std::string UnescapeEventText(const std::string& strText);
// The value of the word name=value in an event line; empty when there is no such word.
std::optional<std::string> EventField(const std::string& strLine, const std::string& strName);

// One instance of each UI pipe: the connection of one manager.
class CUiLink {
public:
    CUiLink(std::string strSuffix, DWORD nMaxInstances, DWORD nBufferSize,
            std::string* pLastError);
    ~CUiLink();
    CUiLink(const CUiLink&) = delete;
    CUiLink& operator=(const CUiLink&) = delete;

    // Creates those of the pipes in fWhich that do not exist yet, each listening for the host.
    CPeerResult Create(unsigned fWhich = kUiBothPipes);
    bool IsCreated(EUiPipe ePipe) const;
    // Whether the host has opened the pipe; polls without waiting.
    bool IsConnected(EUiPipe ePipe);
    CPeerResult WaitConnected(EUiPipe ePipe, DWORD nMs = kDefaultWaitMs);
    // Both pipes connected within the time.
    CPeerResult AcceptHost(DWORD nMs = kDefaultWaitMs);

    // One frame, header and message in a single write.
    CPeerResult SendFrame(uint32_t nChannel, uint32_t nCmd, const std::vector<uint8_t>& args = {},
                          DWORD nMs = kDefaultWaitMs);
    CPeerResult SendMsg(const std::vector<uint8_t>& message, DWORD nMs = kDefaultWaitMs);
    // Raw bytes, for broken frames and frames split across writes.
    CPeerResult SendBytes(const void* pData, size_t nSize, DWORD nMs = kDefaultWaitMs);
    CPeerResult SendBytes(const std::vector<uint8_t>& bytes, DWORD nMs = kDefaultWaitMs)
    {
        return SendBytes(bytes.data(), bytes.size(), nMs);
    }

    // The next whole frame. Empty on a timeout (bytes read so far are kept for the next call),
    // a broken pipe or a header whose magic is wrong (then nothing is consumed).
    std::optional<CUiFrame> RecvFrame(DWORD nMs = kDefaultWaitMs);
    // Success when not a single byte arrives within the time.
    CPeerResult ExpectNoFrame(DWORD nMs);
    // Closes both server ends, as if the UI process had died.
    void Disappear();
    // Closes one server end only, as a UI that drops one of its pipes. Not while another thread
    // reads or writes that pipe.
    void ClosePipe(EUiPipe ePipe);

    uint64_t FramesSent() const { return m_nFramesSent; }
    uint64_t BytesSent() const { return m_nBytesSent; }
    uint64_t FramesReceived() const { return m_nFramesReceived; }
    uint64_t BytesReceived() const { return m_nBytesReceived; }
    size_t PendingBytes() const { return m_received.PendingBytes(); }

private:
    using EIo = UiWire::CServerPipe::EIo;

    UiWire::CServerPipe& Pipe(EUiPipe ePipe) { return ePipe == kUiReadPipe ? m_readPipe : m_writePipe; }
    const UiWire::CServerPipe& Pipe(EUiPipe ePipe) const
    {
        return ePipe == kUiReadPipe ? m_readPipe : m_writePipe;
    }
    // Reads what is there (at least one byte) into m_received.
    EIo ReadMore(size_t nWanted, DWORD nMs, DWORD& nError);
    std::string PendingText(size_t nMax = 64) const;
    CPeerResult Fail(const std::string& strWhat);

    const std::string m_strSuffix;
    const DWORD m_nMaxInstances;
    const DWORD m_nBufferSize;
    std::string* const m_pLastError;
    UiWire::CServerPipe m_readPipe;
    UiWire::CServerPipe m_writePipe;
    // Bytes received and not yet handed out as frames; the receiving thread's alone.
    UiWire::CFrameParser m_received;
    uint64_t m_nFramesSent = 0;
    uint64_t m_nBytesSent = 0;
    uint64_t m_nFramesReceived = 0;
    uint64_t m_nBytesReceived = 0;
};

struct CUiPeerOptions {
    // The pipe-name suffix; unset, a fresh one unique to this peer, so that parallel tests never
    // share a pipe. An empty suffix is shared by every such test: hold a resource lock.
    std::optional<std::string> suffix;
    // What the host's environment says about pipeName.
    enum class EPipeNameEnv { Suffix, Unset, Given };
    EPipeNameEnv ePipeNameEnv = EPipeNameEnv::Suffix;
    std::string strPipeNameValue;  // for Given
    // Further variables set in the host's environment (a value may be empty), and ones removed.
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> unsetEnv;
    // The host program, relative to this program's folder unless absolute, and its working
    // folder (empty: the program's own folder).
    std::string strExe = "vmhost.exe";
    std::string strWorkDir;
    // Which pipes exist from the start; the rest is made later with CreatePipes.
    unsigned fCreatePipes = kUiBothPipes;
    // Instances each pipe may have; a second manager needs 2 (see AddLink).
    DWORD nMaxInstances = 1;
    DWORD nPipeBufferSize = 65536;
};

class CUiPeer {
public:
    explicit CUiPeer(CUiPeerOptions options = CUiPeerOptions());
    // Ends a host that still runs (EndHost) and closes the pipes.
    ~CUiPeer();
    CUiPeer(const CUiPeer&) = delete;
    CUiPeer& operator=(const CUiPeer&) = delete;

    // A suffix no other peer uses, as the default one; for tests that build a name from it.
    static std::string MakeUniqueSuffix();
    const std::string& Suffix() const { return m_strSuffix; }
    static std::string PipeName(EUiPipe ePipe, const std::string& strSuffix);
    std::string PipeName(EUiPipe ePipe) const { return PipeName(ePipe, m_strSuffix); }

    // Pipes of every link.
    CPeerResult CreatePipes(unsigned fWhich = kUiBothPipes);
    CUiLink& Link(size_t nIndex = 0) { return *m_links.at(nIndex); }
    size_t LinkCount() const { return m_links.size(); }
    // Offers one more instance of both pipes, as a new link (for a second manager). Make it only
    // after the earlier links are connected: the host takes whichever instance is listening.
    CUiLink& AddLink();

    // The host process.
    CPeerResult Launch();
    bool IsLaunched() const { return m_hProcess != nullptr; }
    DWORD ProcessId() const { return m_nProcessId; }
    HANDLE ProcessHandle() const { return m_hProcess.get(); }
    // Sends one control line (without its line end).
    CPeerResult Host(const std::string& strLine);

    enum class EFrom {
        Cursor,  // after the last line a wait consumed: checks the order of events
        Start,   // any line not consumed yet
    };
    // The first line that starts with strPrefix, and marks it consumed.
    std::optional<CHostLine> WaitLine(const std::string& strPrefix, DWORD nMs = kDefaultWaitMs,
                                      EFrom eFrom = EFrom::Cursor);
    std::optional<CHostLine> WaitLineIf(const std::function<bool(const CHostLine&)>& pred,
                                        const std::string& strWhat, DWORD nMs = kDefaultWaitMs,
                                        EFrom eFrom = EFrom::Cursor);
    // Sends "echo <token>" and waits for its answer: every event the host emitted before it is
    // then in Lines().
    CPeerResult Barrier(DWORD nMs = kDefaultWaitMs);
    std::vector<CHostLine> Lines() const;
    // Every line so far (consumed or not) that starts with strPrefix.
    std::vector<CHostLine> LinesWithPrefix(const std::string& strPrefix) const;

    // The exit code, once the process has ended and its output is read to the end.
    std::optional<DWORD> WaitExit(DWORD nMs = kDefaultWaitMs);
    bool HasExited() const;
    // When the end of the process was seen, in seconds since the peer was created; negative
    // while it runs.
    double ExitTime() const;
    void Kill(UINT nCode = 0xDEAD);
    // "exit 0", then TerminateProcess when the host does not end within a few seconds.
    void EndHost();

    // Seconds since the peer was created, the clock of every timestamp here.
    double Now() const;
    // Control lines sent and output lines received, in order, with times and kinds.
    std::string Transcript() const;
    const std::string& LastError() const { return m_strLastError; }

    // Shortcuts for the first link.
    CPeerResult AcceptHost(DWORD nMs = kDefaultWaitMs) { return Link().AcceptHost(nMs); }
    CPeerResult SendFrame(uint32_t nChannel, uint32_t nCmd, const std::vector<uint8_t>& args = {},
                          DWORD nMs = kDefaultWaitMs)
    {
        return Link().SendFrame(nChannel, nCmd, args, nMs);
    }
    CPeerResult SendBytes(const std::vector<uint8_t>& bytes, DWORD nMs = kDefaultWaitMs)
    {
        return Link().SendBytes(bytes, nMs);
    }
    std::optional<CUiFrame> RecvFrame(DWORD nMs = kDefaultWaitMs)
    {
        return Link().RecvFrame(nMs);
    }
    CPeerResult ExpectNoFrame(DWORD nMs) { return Link().ExpectNoFrame(nMs); }
    // Every link disappears.
    void Disappear();

private:
    struct CLogEntry {
        bool bSent;  // a control line we sent; otherwise a line the host wrote
        bool bConsumed;
        CHostLine line;
    };

    bool CreateOutputPipe(CPeerHandle& hOurs, CPeerHandle& hChild);
    // Success, or failure with the last error.
    CPeerResult Failed() const { return ::testing::AssertionFailure() << m_strLastError; }
    void ReadOutput(HANDLE hPipe, bool bLibraryOutput);
    void WatchExit();
    std::wstring BuildEnvironment() const;
    void AddLine(std::string strText, bool bLibraryOutput);

    const CUiPeerOptions m_options;
    const std::string m_strSuffix;
    const LARGE_INTEGER m_tCreated;
    std::string m_strLastError;
    std::vector<std::unique_ptr<CUiLink>> m_links;

    CPeerHandle m_hProcess;
    DWORD m_nProcessId = 0;
    CPeerHandle m_hInput;          // our end of the host's stdin
    CPeerHandle m_hEvents;         // our end of the host's stdout (events), overlapped
    CPeerHandle m_hLibraryOutput;  // our end of the host's stderr (library printf), overlapped
    CPeerHandle m_hQuit;           // ends the readers and the exit watcher
    std::thread m_eventReader;
    std::thread m_outputReader;
    std::thread m_watcher;
    unsigned m_nBarriers = 0;

    mutable std::mutex m_mutex;  // guards every member below
    std::condition_variable m_changed;
    std::vector<CLogEntry> m_log;
    size_t m_nCursor = 0;  // index in m_log after the last consumed line
    int m_nOpenOutputs = 0;
    bool m_bOutputEnded = false;  // both outputs have ended
    bool m_bExited = false;
    DWORD m_nExitCode = 0;
    double m_tExit = -1;
};
