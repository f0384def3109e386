// The steps of a UI script, as uisim runs them from a file, from the terminal, or as its own
// scripted session. One step per line; words are separated by blanks, "double quotes" hold a
// text with blanks (escapes \" \\ \n \xhh), and '#' outside quotes starts a comment.
//
//   send <command> [<value>...] [<field>=<value>...] [len=<n>]
//                      a command of channel 10000 by name (eCmdSetFlag324) or code (42); values
//                      fill its fields in order, or by name (eCmdInitPush hwnd=0x10020 idx=3);
//                      fields not given are 0 or empty. len= cuts or zero-pads the message.
//   send guest <id> cmd=<n|name> [<word>...] [hex=<bytes>] [len=<n>]
//                      a message for guest channel <id>: channel, cmd, the words, the bytes
//   send raw <hex>...  bytes exactly as given, header included (02 02 81 19 ...)
//   host <line>        one control line for the simulated VM host, as it stands
//   load               "host load", then wait until the host has opened both pipes
//   expect frame <command> [<field>=<value>...] [len=<n>] [within <ms>]
//   expect frame guest <id> [cmd=<n|name>] [len=<n>] [within <ms>]
//                      the next frame from the host that matches (frames before it are passed)
//   expect noframe <ms>        no frame from the host within that time
//   expect log "<text>" [within <ms>]    a later LogWrite line of the host containing <text>
//   expect event "<text>" [within <ms>]  a later line of the host's own or its peers' output
//   expect exit <code> [within <ms>]     the host process ends with that code
//   expect box "<caption>" [within <ms>] the host shows a message box with that caption: its
//                      text goes into the transcript and uisim presses OK
//   wait <ms>          let the time pass (frames and lines keep being shown)
//   disappear          close both server ends of the UI pipes, as if the UI process had died
//   note <text>        print a line of the script's own in the transcript
//   help, quit         (from the terminal) list the steps; end the session
//
// Parsing needs no host: every error is found before anything runs, and names its line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FrameDecoder.h"

constexpr uint32_t kDefaultExpectMs = 10000;
constexpr uint32_t kDefaultExitMs = 30000;
constexpr uint32_t kMaxStepMs = 3600 * 1000;

// A word of a line, quotes removed; nEquals is where its first '=' outside quotes stands.
struct CScriptWord {
    std::string strText;
    size_t nEquals = std::string::npos;
    bool bQuoted = false;

    bool IsNamed() const { return nEquals != std::string::npos; }
    std::string Name() const { return strText.substr(0, nEquals); }
    std::string Value() const { return strText.substr(nEquals + 1); }
};

// The words of one line, without its comment; false with a reason for a quote that does not end
// or a bad escape.
bool SplitScriptLine(const std::string& strLine, std::vector<CScriptWord>& words,
                     std::string& strError);

struct CFrameMatch {
    bool bGuest = false;
    uint32_t nChannel = 0;
    std::optional<uint32_t> nCmd;
    std::string strWhat;  // as the script wrote it, for messages
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<uint32_t> nLength;

    bool Matches(const CDecodedMessage& message) const;
};

enum class EStepKind {
    Send,
    SendRaw,
    Host,
    Load,
    ExpectFrame,
    ExpectNoFrame,
    ExpectLog,
    ExpectEvent,
    ExpectExit,
    ExpectBox,
    Wait,
    Disappear,
    Note,
    Help,
    Quit,
};

struct CScriptStep {
    EStepKind eKind = EStepKind::Note;
    std::string strSource;  // file name, "<stdin>" or "<session>"
    int nLine = 0;
    std::string strText;       // the line as written, trimmed
    std::vector<uint8_t> bytes;  // Send: the message; SendRaw: the bytes
    std::string strArgument;     // Host: the control line; Note, expect log/event: the text;
                                 // expect box: the caption
    CFrameMatch match;           // ExpectFrame
    uint32_t nExitCode = 0;      // ExpectExit
    uint32_t nMs = 0;            // the step's time: its bound, or how long Wait and noframe last

    std::string Where() const { return strSource + ":" + std::to_string(nLine); }
};

// One line into at most one step (none for an empty or comment line). False with the problem,
// worded without the line's place, for a line that is not a step.
bool ParseScriptLine(const std::string& strLine, std::optional<CScriptStep>& step,
                     std::string& strError);

// A whole script. Every line that is not a step gives one error "<source>:<line>: <problem>";
// the steps are complete only when there is none.
std::vector<CScriptStep> ParseScript(const std::string& strText, const std::string& strSource,
                                     std::vector<std::string>& errors);

// The message of a command of channel 10000 built from the values of a send step (the words
// after the command); false with the problem.
bool BuildCommandMessage(const CCommandInfo* pCommand, uint32_t nCode,
                         const std::vector<CScriptWord>& values, std::vector<uint8_t>& message,
                         std::string& strError);

// The text of "help": the steps above and the command index, for people at the terminal.
std::string ScriptStepsHelp();
