// Frames of the UI channel decoded for people: the command index of the manager's channel 10000
// with the fields of every command, the guest channels (with the Android shutdown exchange on
// channel 11), and malformed frames reported as errors. Pure byte handling: no Windows calls, so
// it can decode a capture as well as a live stream.
//
// A decoded message reads, for example,
//     ch 10000  eCmdRenderValue  12 B  value=7
//     ch 10000  cmd 42 (unknown)  12 B  2a 00 00 00
//     ch 11     guest eCmdAndroidShutdownReponse  8 B
//     ch 20     guest cmd 9  16 B  2a 00 00 00 07 00 00 00
// Anything odd about a message (too short, too long, sent in the wrong direction) follows in
// brackets; nothing beyond the message's bytes is ever read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class EDirection {
    UiToHost,
    HostToUi,
};

const char* DirectionText(EDirection eDirection);  // "UI->host" or "host->UI"

enum class EFieldKind {
    Word,        // unsigned 32-bit, decimal
    HexWord,     // unsigned 32-bit, shown as 0x%08x (window handles)
    SignedWord,  // signed 32-bit
    LowByte,     // a 32-bit word of which the receiver keeps the low byte
    Float,       // IEEE 754 single precision
    Word64,      // 8 bytes, shown as 0x%016x
    Text,        // NUL-terminated 8-bit text, to the end of the message
    Text128,     // a 128-byte text field, always terminated by its sender
    Zero512,     // 512 reserved bytes that must be zero
    Bytes,       // the rest of the message as it is
};

struct CFieldDef {
    const char* szName;   // as shown, and as a script names it
    const char* szAlias;  // a longer name a script may use instead; null when none
    EFieldKind eKind;
};

struct CCommandInfo {
    uint32_t nCode;
    const char* szName;
    EDirection eDirection;
    const CFieldDef* pFields;  // the arguments from offset 8, in order
    size_t nFields;
};

// The 18 commands of channel 10000, by code; null for a code the index does not have.
const CCommandInfo* FindCommand(uint32_t nCode);
// By name (exact spelling, as eCmdInitPush); null when there is no such command.
const CCommandInfo* FindCommandByName(const std::string& strName);
const std::vector<CCommandInfo>& CommandIndex();

// The commands that the library itself knows on guest channel 11; null for any other code.
const CCommandInfo* FindGuestCommand(uint32_t nCode);
const CCommandInfo* FindGuestCommandByName(const std::string& strName);

constexpr uint32_t kChannelAndroid = 11;
constexpr uint32_t kCmdAndroidShutdownRequest = 3;
constexpr uint32_t kCmdAndroidShutdownReponse = 4;

// Bytes the fields occupy from offset 8; 0 when the last field runs to the end of the message.
size_t FixedArgsSize(const CCommandInfo& command);
bool HasVariableLength(const CCommandInfo& command);

struct CDecodedField {
    std::string strName;
    std::string strValue;  // a number, hex bytes, or for a text its bytes (shown quoted)
    std::string strNote;   // shown after the value in brackets, for people only
    bool bText = false;
};

struct CDecodedMessage {
    bool bHasHeader = false;  // channel and cmd are there (at least 8 bytes)
    uint32_t nChannel = 0;
    uint32_t nCmd = 0;
    size_t nLength = 0;
    bool bGuest = false;             // a guest channel rather than the manager's own
    const CCommandInfo* pCommand = nullptr;  // the known command, if any
    std::string strCommand;          // "eCmdInitPush", "cmd 42 (unknown)", "guest cmd 9", ...
    std::vector<CDecodedField> fields;
    std::string strArgBytes;         // leading argument bytes, where no fields describe them
    std::vector<std::string> problems;

    const CDecodedField* Field(const std::string& strName) const;
    std::string Format() const;
};

CDecodedMessage DecodeMessage(const uint8_t* pMessage, size_t nLength, EDirection eDirection);
CDecodedMessage DecodeMessage(const std::vector<uint8_t>& message, EDirection eDirection);

struct CDecodedFrame {
    bool bMalformed = false;  // the header is short or wrong, or the message is cut off
    std::string strError;     // why, for a malformed frame
    uint32_t nMagic = 0;
    uint32_t nLength = 0;     // the header's length field
    size_t nConsumed = 0;     // bytes of the input that this frame took (header and message)
    CDecodedMessage message;  // for a frame whose header is good, what of the message is there

    std::string Format() const;
};

// One frame at the start of the bytes: an 8-byte header (magic 0x19810202, message length) and
// the message.
CDecodedFrame DecodeFrame(const uint8_t* pBytes, size_t nSize, EDirection eDirection);
// Every frame of a stream, in order. A malformed header ends it: what follows is out of step,
// so it is reported once as part of that error and not decoded.
std::vector<CDecodedFrame> DecodeStream(const uint8_t* pBytes, size_t nSize,
                                        EDirection eDirection);

// A whole-word integer: decimal or 0x-hex, with an optional minus; a value up to 2^64 - 1 is
// kept as its bits.
bool ParseInteger(const std::string& strText, int64_t& nValue);
// "0a 0b 0c" for at most nMax bytes, then "..." when there were more.
std::string SpacedHex(const uint8_t* p, size_t nSize, size_t nMax);
// A text between double quotes, with \" \\ and \xhh for what is not printable.
std::string QuotedText(const char* p, size_t nSize);
// Whether a field's value as decoded equals a value written in a script: numbers compare by
// value (decimal, 0x-hex, negative, floats; a negative number equals its 32-bit two's
// complement), texts and hex bytes as they are.
bool FieldValueMatches(const CDecodedField& field, const std::string& strWanted);
