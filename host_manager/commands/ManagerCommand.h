// The decoding of channel 10000's commands from the UI: which bytes each command needs and where
// its arguments lie, in one table, apart from what the commands do. Plain C++, so that it is
// built into the library and natively into a fuzz target from the same file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "channel/PipeMsg.h"

// How a command's arguments are laid out after its channel and command words.
enum class EManagerArgs : uint8_t {
    None,   // nothing
    Words,  // little-endian words at the row's offsets
    Text,   // one text from offset 8, ended by a zero byte within the message or its hidden byte
    Bytes,  // every byte from offset 8 to the message's end
};

constexpr uint32_t kMaxManagerWords = 9;

struct ManagerCommandLayout {
    uint32_t nCmd;
    // Shorter messages are refused: channel, command and the words the command cannot do without.
    // A word beyond it that the message does not hold reads as 0.
    uint32_t nRequiredLength;
    EManagerArgs eArgs;
    uint8_t nWords;
    uint8_t offsets[kMaxManagerWords];  // of the words, in the order of the decoded command's words
};

// The table: one row for every command the UI sends on channel 10000.
const ManagerCommandLayout* ManagerCommandLayouts(size_t& nCount);
// The row of nCmd, or null for a command that the UI does not send.
const ManagerCommandLayout* FindManagerCommandLayout(uint32_t nCmd);

// eCmdInitPush's words, in the order of its row. A message of less than kInitPushLength bytes
// is still executed with the words it holds.
enum EInitPushWord : uint8_t {
    eInitPushRenderWindow,
    eInitPushRendererArg1,
    eInitPushRendererArg2,
    eInitPushIdx,
    eInitPushFlag324,
    eInitPushFlag340,
    eInitPushDisableAstc,
    eInitPushWord344,
    eInitPushIdxHigh,
};
constexpr uint32_t kInitPushLength = 64;

// A command ready to be executed.
struct ManagerCommand {
    uint32_t nCmd = 0;
    uint32_t nLength = 0;                    // of the whole message
    uint32_t words[kMaxManagerWords] = {};   // Words: as the row's offsets give them
    const char* szText = nullptr;            // Text: terminated within the message or its hidden byte
    const uint8_t* pBytes = nullptr;         // Bytes: nBytes from offset 8
    uint32_t nBytes = 0;
};

enum class EManagerDecode {
    Command,       // the command is decoded
    NoHeader,      // fewer than the channel and command words
    Unknown,       // no row for the command
    TooShort,      // less than the row's required length
    Unterminated,  // a text without its zero byte within the message and the hidden byte
};

// Decodes one message of channel 10000. pMsg holds nLength bytes and the hidden byte after them;
// nothing beyond is read. command.nCmd and nLength are set whatever the answer, once the message
// has a command word.
EManagerDecode DecodeManagerCommand(const uint8_t* pMsg, uint32_t nLength, ManagerCommand& command);
