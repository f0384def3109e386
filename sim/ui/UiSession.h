// uisim, the simulated UI as a tool: it creates the UI pipes, starts the simulated VM host, runs
// the steps of a script (UiScript.h) and prints one transcript of everything that happens: every
// frame with its direction, channel, command and decoded fields, the host's log lines and the
// events of the simulated peers, in the order of their arrival, and a closing summary.
//
// One thread does all of it: between steps and while a step waits, it reads frames from the
// host and takes the host's lines from the peer, so nothing shares the link between threads.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FrameDecoder.h"
#include "UiPeer.h"
#include "UiScript.h"

struct CUiToolOptions {
    bool bHex = false;      // the bytes of every frame under its line
    bool bVerbose = false;  // every step as it starts
    std::optional<std::string> suffix;  // the pipe-name suffix; unset, a fresh one
};

class CUiSession {
public:
    CUiSession(std::ostream& out, CUiToolOptions options);
    ~CUiSession();
    CUiSession(const CUiSession&) = delete;
    CUiSession& operator=(const CUiSession&) = delete;

    // The UI's pipes, the host started with pipeName set, and its first line awaited.
    bool Start();
    // One step; false when it failed, with the failure in the transcript.
    bool RunStep(const CScriptStep& step);
    // Reads frames and lines for a while, as between the lines typed at the terminal.
    void Idle(uint32_t nMs);
    bool QuitRequested() const { return m_bQuit; }
    // Ends the host if it still runs, prints what is left and the summary; strSteps is its last
    // line (how the steps went).
    void Finish(const std::string& strSteps);
    // Prints a line of the tool's own right away.
    void Say(const std::string& strWho, const std::string& strText);

private:
    enum class ELineKind { Log, Event, Output };
    struct CHostRecord {
        ELineKind eKind;
        double tSeconds;
        std::string strText;  // unescaped; for a log line only the logged text
    };
    struct CReceived {
        double tSeconds;
        CDecodedMessage decoded;
    };
    struct CEntry {
        double tSeconds;
        uint64_t nSeq;
        std::string strWho;
        std::string strText;
    };

    void Add(double tSeconds, const std::string& strWho, const std::string& strText);
    void Flush(bool bAll);
    void Pump(uint32_t nMs);
    void CollectLines();
    void CheckExit();
    bool Reading();
    void StopReading(const std::string& strWhy);
    void RecordReceived(const CUiFrame& frame, double tSeconds);
    bool Fail(const CScriptStep& step, const std::string& strWhy);
    std::string HexLine(const std::vector<uint8_t>& bytes) const;

    bool Send(const CScriptStep& step);
    bool SendRaw(const CScriptStep& step);
    bool Load(const CScriptStep& step);
    bool ExpectFrame(const CScriptStep& step);
    bool ExpectNoFrame(const CScriptStep& step);
    bool ExpectLine(const CScriptStep& step);
    bool ExpectExit(const CScriptStep& step);
    bool ExpectBox(const CScriptStep& step);
    void Disappear();

    std::ostream& m_out;
    const CUiToolOptions m_options;
    std::unique_ptr<CUiPeer> m_pPeer;
    std::vector<CEntry> m_pending;  // waiting to be printed in time order
    uint64_t m_nSeq = 0;

    std::vector<CHostRecord> m_hostLines;
    size_t m_nPeerLinesTaken = 0;
    size_t m_nLogCursor = 0;    // next host line an "expect log" looks at
    size_t m_nEventCursor = 0;  // next host line an "expect event" looks at
    std::vector<CReceived> m_received;
    size_t m_nFrameCursor = 0;

    bool m_bReading = false;
    bool m_bReadingStopped = false;
    bool m_bDisappeared = false;
    double m_tDisappeared = -1;
    bool m_bExitSeen = false;
    uint32_t m_nExitCode = 0;
    double m_tExit = -1;
    std::string m_strExitControl;  // the control line that asked the host to exit, if any
    bool m_bEndedByTool = false;
    bool m_bQuit = false;

    uint64_t m_nFramesSent = 0;
    uint64_t m_nBytesSent = 0;
    uint64_t m_nManagerFramesSent = 0;
    uint64_t m_nFramesReceived = 0;
    uint64_t m_nBytesReceived = 0;
    uint64_t m_nManagerFramesReceived = 0;
};

// The scripted session that uisim runs when no script is given.
const char* SessionScript();

// The whole tool: options, the script or the terminal, the transcript. Returns the process's
// exit code: 0 when every step passed, 1 when one failed, 2 for a usage or script error.
int RunUiTool(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
              std::ostream& err);
