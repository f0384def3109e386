// The command index and the decoding of frames for people; see FrameDecoder.h.

#include "FrameDecoder.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "TextFormat.h"
#include "UiWire.h"

namespace {

using UiWire::kFrameHeaderSize;
// Size of the two 32-bit words that DecodeMessage reads at offsets 0 and 4. Every argument offset
// in this file starts here, and DecodeFields subtracts from a length only after it is known to be
// at least this large.
constexpr size_t kMsgHeaderSize = UiWire::kMessageArgsOffset;  // channel and cmd
constexpr uint32_t kManagerChannel = UiWire::kChannelHostManager;
// These three limits shorten only the hex dumps in the output. Decoding and the sizes reported
// still cover all bytes present.
constexpr size_t kShownArgBytes = 16;
constexpr size_t kShownFieldBytes = 32;
constexpr size_t kShownErrorBytes = 24;

using UiWire::GetWordLe;

// Entries stand in wire order without gaps, because DecodeFields steps from one to the next by
// field size alone. A name like w12 gives the byte offset within the message: hwnd is at 8, w12 at
// 12, w16 at 16. Inserting or reordering an entry shifts every field after it. The 14 words make
// 56 bytes of arguments, 64 with channel and cmd.
const CFieldDef kInitPushFields[] = {
    {"hwnd", "hRenderWindow", EFieldKind::HexWord},
    {"w12", nullptr, EFieldKind::Word},
    {"w16", nullptr, EFieldKind::Word},
    {"arg1", "initRendererArg1", EFieldKind::Word},
    {"arg2", "initRendererArg2", EFieldKind::Word},
    {"w28", nullptr, EFieldKind::Word},
    {"w32", nullptr, EFieldKind::Word},
    {"idx", nullptr, EFieldKind::Word},
    {"w40", nullptr, EFieldKind::Word},
    {"flag324", "bFlag324", EFieldKind::Word},
    {"flag340", "bFlag340", EFieldKind::Word},
    {"disableAstc", "bDisableAstc", EFieldKind::Word},
    {"word344", "nWord344", EFieldKind::Word},
    {"idxHigh", nullptr, EFieldKind::Word},
};
const CFieldDef kRenderWindowFields[] = {
    {"w8", nullptr, EFieldKind::Word},  {"w12", nullptr, EFieldKind::Word},
    {"w16", nullptr, EFieldKind::Word}, {"w20", nullptr, EFieldKind::Word},
    {"w24", nullptr, EFieldKind::SignedWord},
};
// A Bytes or Text entry takes everything left in the message, so it has to be the last one of its
// table.
const CFieldDef kDataFields[] = {{"data", nullptr, EFieldKind::Bytes}};
const CFieldDef kValueFields[] = {{"value", nullptr, EFieldKind::Word}};
const CFieldDef kIdFields[] = {{"id", nullptr, EFieldKind::SignedWord}};
const CFieldDef kSixWordsFields[] = {
    {"w8", nullptr, EFieldKind::Word},  {"w12", nullptr, EFieldKind::Word},
    {"w16", nullptr, EFieldKind::Word}, {"w20", nullptr, EFieldKind::Word},
    {"w24", nullptr, EFieldKind::Word}, {"w28", nullptr, EFieldKind::Word},
};
const CFieldDef kTextFields[] = {{"text", nullptr, EFieldKind::Text}};
const CFieldDef kTwoWordsFields[] = {
    {"w8", nullptr, EFieldKind::Word},
    {"w12", nullptr, EFieldKind::Word},
};
const CFieldDef kValue64Fields[] = {{"value", nullptr, EFieldKind::Word64}};
const CFieldDef kSelectionFields[] = {{"selection", nullptr, EFieldKind::Word}};
const CFieldDef kNameFields[] = {{"name", nullptr, EFieldKind::Text}};
const CFieldDef kAppWordsFields[] = {
    {"word1", "nActiveAppWord1", EFieldKind::Word},
    {"word2", "nActiveAppWord2", EFieldKind::Word},
};
// LowByte still occupies a full 4-byte word on the wire; the kind changes only how the value is
// shown.
const CFieldDef kFlagFields[] = {{"value", nullptr, EFieldKind::LowByte}};
// Fixed at 3 * 128 + 512 = 896 bytes of arguments, 904 with channel and cmd.
const CFieldDef kGpuInfoFields[] = {
    {"vendor", nullptr, EFieldKind::Text128},
    {"renderer", nullptr, EFieldKind::Text128},
    {"version", nullptr, EFieldKind::Text128},
    {"reserved", nullptr, EFieldKind::Zero512},
};
const CFieldDef kFloatsFields[] = {
    {"first", nullptr, EFieldKind::Float},
    {"second", nullptr, EFieldKind::Float},
};
const CFieldDef kShutdownRequestFields[] = {{"arg", nullptr, EFieldKind::Word}};

// Takes the array by reference so that its length is deduced at compile time; a plain pointer does
// not compile here.
template <size_t N>
constexpr size_t Count(const CFieldDef (&)[N])
{
    return N;
}

// Expands to two initializers, the table and its length, so the two cannot drift apart. A command
// without arguments writes nullptr, 0 instead.
#define FIELDS(a) a, Count(a)

// The table is const, so the pointers that FindIn and FindNameIn hand out into it stay valid and
// can be kept in decoded messages. Both return the first match, so codes and names have to be
// unique within one table.
const std::vector<CCommandInfo> s_commands = {
    {1, "eCmdInitPush", EDirection::UiToHost, FIELDS(kInitPushFields)},
    {2, "eCmdRenderWindow", EDirection::UiToHost, FIELDS(kRenderWindowFields)},
    {3, "eCmdHostBufferWrite", EDirection::UiToHost, FIELDS(kDataFields)},
    {4, "eCmdRenderValue", EDirection::HostToUi, FIELDS(kValueFields)},
    {5, "eCmdGuestPipeConnected", EDirection::HostToUi, FIELDS(kIdFields)},
    {6, "eCmdRenderSixWords", EDirection::UiToHost, FIELDS(kSixWordsFields)},
    {7, "eCmdSetActiveAppInfo", EDirection::UiToHost, FIELDS(kTextFields)},
    {8, "eCmdRenderTwoWords", EDirection::UiToHost, FIELDS(kTwoWordsFields)},
    {9, "eCmdRenderValue64", EDirection::HostToUi, FIELDS(kValue64Fields)},
    {10, "eCmdSelectActiveApp", EDirection::UiToHost, FIELDS(kSelectionFields)},
    {11, "eCmdSetActiveAppName", EDirection::UiToHost, FIELDS(kNameFields)},
    {12, "eCmdFlagActiveApp", EDirection::UiToHost, nullptr, 0},
    {13, "eCmdActiveAppWords", EDirection::HostToUi, FIELDS(kAppWordsFields)},
    {14, "eCmdSetFlag324", EDirection::UiToHost, FIELDS(kFlagFields)},
    {15, "eCmdSetFlag328", EDirection::UiToHost, FIELDS(kFlagFields)},
    {16, "eCmdGpuInfo", EDirection::HostToUi, FIELDS(kGpuInfoFields)},
    {17, "eCmdRenderFloats", EDirection::HostToUi, FIELDS(kFloatsFields)},
    {18, "eCmdSetExtrData", EDirection::UiToHost, FIELDS(kTextFields)},
};

// On channel 11 the request goes from the host side to the guest, the response from the guest
// to the UI.
const std::vector<CCommandInfo> s_guestCommands = {
    {kCmdAndroidShutdownRequest, "eCmdAndroidShutdownRequest", EDirection::UiToHost,
     FIELDS(kShutdownRequestFields)},
    {kCmdAndroidShutdownReponse, "eCmdAndroidShutdownReponse", EDirection::HostToUi, nullptr, 0},
};

#undef FIELDS

// Bytes that a field occupies on the wire. Text and Bytes give 0 because their size depends on the
// message; callers tell them apart with IsVariable.
size_t FieldSize(EFieldKind eKind)
{
    switch (eKind) {
    case EFieldKind::Word:
    case EFieldKind::HexWord:
    case EFieldKind::SignedWord:
    case EFieldKind::LowByte:
    case EFieldKind::Float:
        return 4;
    case EFieldKind::Word64:
        return 8;
    case EFieldKind::Text128:
        return 128;
    case EFieldKind::Zero512:
        return 512;
    case EFieldKind::Text:
    case EFieldKind::Bytes:
        return 0;
    }
    return 0;
}

bool IsVariable(EFieldKind eKind)
{
    return eKind == EFieldKind::Text || eKind == EFieldKind::Bytes;
}

// %g when it reads back as the same float, otherwise all the digits a float has.
std::string FloatText(float f)
{
    std::string strText = Printf("%g", static_cast<double>(f));
    // For 0.1f the short form reads back as the same float and stays "0.1". For 16777216 it is
    // 1.67772e+07, which reads back as 16777200, so nine digits are used instead. A NaN never
    // equals itself and also takes the second form, which is still a NaN text.
    if (std::strtof(strText.c_str(), nullptr) != f) {
        strText = Printf("%.9g", static_cast<double>(f));
    }
    return strText;
}

// Decodes one field at p with nLeft bytes of the message left; false when it does not fit.
bool DecodeField(const CFieldDef& def, const uint8_t* p, size_t nLeft, CDecodedField& field,
                 size_t& nTaken)
{
    field.strName = def.szName;
    const size_t nSize = FieldSize(def.eKind);
    // Each fixed-size read below relies on this check. Variable kinds pass even with nothing left:
    // an empty Text becomes an empty, unterminated string and empty Bytes a count of 0.
    if (!IsVariable(def.eKind) && nLeft < nSize) {
        return false;
    }
    nTaken = nSize;
    switch (def.eKind) {
    case EFieldKind::Word:
        field.strValue = Printf("%" PRIu32, GetWordLe(p));
        break;
    case EFieldKind::HexWord:
        field.strValue = Printf("0x%08" PRIx32, GetWordLe(p));
        break;
    case EFieldKind::SignedWord:
        field.strValue = Printf("%" PRId32, static_cast<int32_t>(GetWordLe(p)));
        break;
    case EFieldKind::LowByte: {
        const uint32_t nWord = GetWordLe(p);
        // Single digits are shown in decimal and larger words in hex: 5 gives "5", 10 gives "0xa".
        // A word of 0x1234 is shown whole, with the note "low byte 0x34".
        field.strValue = nWord > 9 ? Printf("0x%" PRIx32, nWord) : Printf("%" PRIu32, nWord);
        if (nWord > 0xFF) {
            field.strNote = Printf("low byte 0x%02x", static_cast<unsigned>(nWord & 0xFF));
        }
        break;
    }
    case EFieldKind::Float: {
        float f = 0;
        // Copied rather than read through a cast pointer, since p may be unaligned for a float and
        // the bytes are not a float object.
        std::memcpy(&f, p, sizeof(f));
        field.strValue = FloatText(f);
        break;
    }
    case EFieldKind::Word64: {
        // The low word comes first on the wire. The kind does not say whether the 64 bits are an
        // integer or a double, so the note gives both: 0x3ff0000000000000 reads as
        // 4607182418800017408 or as 1.
        const uint64_t n = static_cast<uint64_t>(GetWordLe(p)) |
                           static_cast<uint64_t>(GetWordLe(p + 4)) << 32;
        double d = 0;
        std::memcpy(&d, p, sizeof(d));
        field.strValue = Printf("0x%016" PRIx64, n);
        field.strNote = Printf("%" PRIu64 " as an integer, %g as a double", n, d);
        break;
    }
    case EFieldKind::Text:
    case EFieldKind::Text128: {
        // Text may run to the end of the message, Text128 only to the end of its 128 bytes. The
        // terminator is searched within that bound, so text that fills the field is never read
        // past it.
        const size_t nField = def.eKind == EFieldKind::Text ? nLeft : nSize;
        const void* pEnd = std::memchr(p, '\0', nField);
        const size_t nText = pEnd != nullptr ? static_cast<const uint8_t*>(pEnd) - p : nField;
        field.strValue.assign(reinterpret_cast<const char*>(p), nText);
        field.bText = true;
        if (pEnd == nullptr) {
            field.strNote = "not terminated";
        } else if (def.eKind == EFieldKind::Text128) {
            // Reports the first nonzero byte behind the terminator of a fixed field. The index
            // counts from the start of the field: "AB", a zero, then "X" names byte 3.
            for (size_t i = nText; i < nField; ++i) {
                if (p[i] != 0) {
                    field.strNote = Printf("byte %u after the terminator is 0x%02x",
                                           static_cast<unsigned>(i), p[i]);
                    break;
                }
            }
        }
        // The whole field is consumed, not just the text before the terminator. Whatever follows
        // the zero in a Text field therefore does not turn up as excess bytes in DecodeFields.
        nTaken = nField;
        break;
    }
    case EFieldKind::Zero512:
        for (size_t i = 0; i < nSize; ++i) {
            if (p[i] != 0) {
                // The early return is still a success: nTaken was set to the full block above, so
                // the caller's offset stays right.
                field.strValue = Printf("nonzero at +%u", static_cast<unsigned>(i));
                return true;
            }
        }
        field.strValue = "zero";
        break;
    case EFieldKind::Bytes:
        // At most 32 bytes are shown, so the note carries the true count.
        field.strValue = SpacedHex(p, nLeft, kShownFieldBytes);
        field.strNote = Printf("%u bytes", static_cast<unsigned>(nLeft));
        nTaken = nLeft;
        break;
    }
    return true;
}

// Walks the command's field table over the message and adds the fields to decoded, with at most
// one problem for a length that does not fit. nLength has to be at least kMsgHeaderSize, or the
// unsigned subtraction below wraps; DecodeMessage checks that before calling.
void DecodeFields(const CCommandInfo& command, const uint8_t* pMessage, size_t nLength,
                  CDecodedMessage& decoded)
{
    size_t nOffset = kMsgHeaderSize;
    std::string strMissing;
    for (size_t i = 0; i < command.nFields; ++i) {
        CDecodedField field;
        size_t nTaken = 0;
        if (!DecodeField(command.pFields[i], pMessage + nOffset, nLength - nOffset, field,
                         nTaken)) {
            strMissing += (strMissing.empty() ? "" : ", ") + std::string(command.pFields[i].szName);
            // Leaves nothing for the fields that follow, so later fixed fields are listed as
            // missing too instead of being decoded from the wrong offset. With 12 bytes,
            // eCmdRenderTwoWords yields w8 and then "short: 12 B, the command has 16; missing
            // w12".
            nOffset = nLength;
            continue;
        }
        // A reserved block is worth a word only when it is not as it should be.
        if (command.pFields[i].eKind != EFieldKind::Zero512 || field.strValue != "zero") {
            decoded.fields.push_back(std::move(field));
        }
        nOffset += nTaken;
    }
    if (!strMissing.empty()) {
        decoded.problems.push_back(Printf("short: %u B, the command has %u; missing ",
                                          static_cast<unsigned>(nLength),
                                          static_cast<unsigned>(kMsgHeaderSize +
                                                                FixedArgsSize(command))) +
                                   strMissing);
    } else if (nOffset < nLength) {
        // Here nOffset is the command's full size, header included. A 14-byte eCmdRenderValue
        // gives "2 B beyond the command's 12". Commands that end in Text or Bytes don't get here,
        // because that field has consumed the rest.
        decoded.problems.push_back(Printf("%u B beyond the command's %u: ",
                                          static_cast<unsigned>(nLength - nOffset),
                                          static_cast<unsigned>(nOffset)) +
                                   SpacedHex(pMessage + nOffset, nLength - nOffset,
                                             kShownArgBytes));
    }
}

const CCommandInfo* FindIn(const std::vector<CCommandInfo>& commands, uint32_t nCode)
{
    for (const CCommandInfo& command : commands) {
        if (command.nCode == nCode) {
            return &command;
        }
    }
    return nullptr;
}

const CCommandInfo* FindNameIn(const std::vector<CCommandInfo>& commands,
                               const std::string& strName)
{
    for (const CCommandInfo& command : commands) {
        if (strName == command.szName) {
            return &command;
        }
    }
    return nullptr;
}

// Succeeds only if strtod consumes the entire text without a range error. dValue may have been
// written even when the result is false.
bool ParseDouble(const std::string& strText, double& dValue)
{
    if (strText.empty()) {
        return false;
    }
    errno = 0;
    char* pEnd = nullptr;
    dValue = std::strtod(strText.c_str(), &pEnd);
    return errno == 0 && *pEnd == '\0' && pEnd != strText.c_str();
}

}  // namespace

// Accepts decimal or 0x hex with an optional leading minus, and nothing before or after it. "010"
// is ten, while "+5", " 5" and a bare "0x" are refused. nValue is left untouched on failure.
bool ParseInteger(const std::string& strText, int64_t& nValue)
{
    if (strText.empty()) {
        return false;
    }
    const bool bNegative = strText[0] == '-';
    const char* p = strText.c_str() + (bNegative ? 1 : 0);
    const bool bHex = p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
    const char* pDigits = bHex ? p + 2 : p;
    // strtoull itself would also take blanks, signs and an octal 0 prefix.
    if (!(bHex ? isxdigit(static_cast<unsigned char>(*pDigits))
               : isdigit(static_cast<unsigned char>(*pDigits)))) {
        return false;
    }
    errno = 0;
    char* pEnd = nullptr;
    const unsigned long long n = std::strtoull(pDigits, &pEnd, bHex ? 16 : 10);
    if (errno != 0 || *pEnd != '\0' || (bNegative && n > (1ull << 63))) {
        return false;
    }
    // Positive input may use all 64 bits, and values from 2^63 up come out negative:
    // 0xffffffffffffffff becomes -1. FieldValueMatches converts both sides this way, so equal bit
    // patterns still compare equal.
    nValue = bNegative ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
    return true;
}

const char* DirectionText(EDirection eDirection)
{
    return eDirection == EDirection::UiToHost ? "UI->host" : "host->UI";
}

const CCommandInfo* FindCommand(uint32_t nCode)
{
    return FindIn(s_commands, nCode);
}

const CCommandInfo* FindCommandByName(const std::string& strName)
{
    return FindNameIn(s_commands, strName);
}

const std::vector<CCommandInfo>& CommandIndex()
{
    return s_commands;
}

// Guest commands have a table of their own, so a code means something only together with its
// channel. DecodeMessage picks the table by channel before it looks the code up.
const CCommandInfo* FindGuestCommand(uint32_t nCode)
{
    return FindIn(s_guestCommands, nCode);
}

const CCommandInfo* FindGuestCommandByName(const std::string& strName)
{
    return FindNameIn(s_guestCommands, strName);
}

// Counts arguments only, without channel and cmd, and a variable field adds 0: eCmdInitPush gives
// 56, eCmdSetActiveAppInfo gives 0.
size_t FixedArgsSize(const CCommandInfo& command)
{
    size_t nSize = 0;
    for (size_t i = 0; i < command.nFields; ++i) {
        nSize += FieldSize(command.pFields[i].eKind);
    }
    return nSize;
}

bool HasVariableLength(const CCommandInfo& command)
{
    // Only the last field is examined, which relies on variable fields standing last. Testing the
    // count first keeps the index from wrapping and the null table of a command without fields
    // from being read.
    return command.nFields != 0 && IsVariable(command.pFields[command.nFields - 1].eKind);
}

std::string SpacedHex(const uint8_t* p, size_t nSize, size_t nMax)
{
    static const char kDigits[] = "0123456789abcdef";
    const size_t nShown = nSize < nMax ? nSize : nMax;
    std::string strText;
    // Each byte needs two digits and all but the first a blank, and the cut mark adds four more:
    // 3n - 1 + 4 = 3n + 3.
    strText.reserve(nShown * 3 + 3);
    for (size_t i = 0; i < nShown; ++i) {
        if (i != 0) {
            strText.push_back(' ');
        }
        strText.push_back(kDigits[p[i] >> 4]);
        strText.push_back(kDigits[p[i] & 15]);
    }
    if (nShown < nSize) {
        strText += nShown != 0 ? " ..." : "...";
    }
    return strText;
}

std::string QuotedText(const char* p, size_t nSize)
{
    std::string strText = "\"";
    for (size_t i = 0; i < nSize; ++i) {
        // Without the unsigned type, bytes from 0x80 up could be negative and print as more than
        // two hex digits. Non-ASCII text comes out byte by byte, so C3 A9 becomes \xc3\xa9.
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '"' || c == '\\') {
            strText.push_back('\\');
            strText.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c >= 0x7F) {
            strText += Printf("\\x%02x", c);
        } else {
            strText.push_back(static_cast<char>(c));
        }
    }
    strText.push_back('"');
    return strText;
}

// Returns null for a field that was missing from a short message, and also for a reserved block
// that was all zero, since DecodeFields does not store it. The pointer refers into fields and
// lives no longer than that vector's contents.
const CDecodedField* CDecodedMessage::Field(const std::string& strName) const
{
    for (const CDecodedField& field : fields) {
        if (field.strName == strName) {
            return &field;
        }
    }
    return nullptr;
}

std::string CDecodedMessage::Format() const
{
    // This text leaves out problems, where DecodeMessage has put the hex of such a message;
    // DecodeFrame adds its own dump of those bytes.
    if (!bHasHeader) {
        return Printf("message of %u B, too short for channel and cmd",
                      static_cast<unsigned>(nLength));
    }
    std::string strText = Printf("ch %-5" PRIu32 "  ", nChannel) + strCommand +
                          Printf("  %u B", static_cast<unsigned>(nLength));
    for (const CDecodedField& field : fields) {
        strText += "  " + field.strName + "=" +
                   (field.bText ? QuotedText(field.strValue.data(), field.strValue.size())
                                : field.strValue);
        if (!field.strNote.empty()) {
            strText += " (" + field.strNote + ")";
        }
    }
    if (!strArgBytes.empty()) {
        strText += "  " + strArgBytes;
    }
    for (const std::string& strProblem : problems) {
        strText += "  [" + strProblem + "]";
    }
    return strText;
}

// Always returns a result: whatever is wrong with the message is collected in problems beside the
// parts that could be decoded. The direction serves only to judge the message and does not change
// how its fields are read.
CDecodedMessage DecodeMessage(const uint8_t* pMessage, size_t nLength, EDirection eDirection)
{
    CDecodedMessage decoded;
    decoded.nLength = nLength;
    if (nLength < kMsgHeaderSize) {
        decoded.problems.push_back("too short for channel and cmd: " +
                                   SpacedHex(pMessage, nLength, kShownArgBytes));
        return decoded;
    }
    decoded.bHasHeader = true;
    decoded.nChannel = GetWordLe(pMessage);
    decoded.nCmd = GetWordLe(pMessage + 4);
    const uint8_t* pArgs = pMessage + kMsgHeaderSize;
    const size_t nArgs = nLength - kMsgHeaderSize;

    if (decoded.nChannel == kManagerChannel) {
        decoded.pCommand = FindCommand(decoded.nCmd);
        if (decoded.pCommand == nullptr) {
            decoded.strCommand = Printf("cmd %" PRIu32 " (unknown)", decoded.nCmd);
            decoded.strArgBytes = SpacedHex(pArgs, nArgs, kShownArgBytes);
            return decoded;
        }
        decoded.strCommand = decoded.pCommand->szName;
        // A command going the wrong way is flagged but still decoded below, so its arguments
        // remain visible.
        if (decoded.pCommand->eDirection != eDirection) {
            decoded.problems.push_back(
                eDirection == EDirection::UiToHost
                    ? "a host-to-UI command, sent by the UI: the host does not handle it"
                    : "a UI-to-host command, sent by the host");
        }
        DecodeFields(*decoded.pCommand, pMessage, nLength, decoded);
        return decoded;
    }

    // Guest channels. The library knows two commands on channel 11 and reads nothing else.
    decoded.bGuest = true;
    // On other channels pCommand keeps its initial value, and the test below depends on that being
    // null.
    if (decoded.nChannel == kChannelAndroid) {
        decoded.pCommand = FindGuestCommand(decoded.nCmd);
    }
    if (decoded.pCommand != nullptr) {
        decoded.strCommand = std::string("guest ") + decoded.pCommand->szName;
        DecodeFields(*decoded.pCommand, pMessage, nLength, decoded);
    } else {
        decoded.strCommand = Printf("guest cmd %" PRIu32, decoded.nCmd);
        if (nArgs != 0) {
            decoded.strArgBytes = SpacedHex(pArgs, nArgs, kShownArgBytes);
        }
    }
    // The upper bound applies only towards the host: channel 10000 sent by the UI is flagged,
    // while the same id coming from the host is not.
    if (eDirection == EDirection::UiToHost &&
        (decoded.nChannel < 11 || decoded.nChannel > 9999)) {
        decoded.problems.push_back("not a guest channel (11 to 9999): the host drops it");
    } else if (eDirection == EDirection::HostToUi && decoded.nChannel < 11) {
        decoded.problems.push_back("no guest pipe can have this id");
    }
    return decoded;
}

CDecodedMessage DecodeMessage(const std::vector<uint8_t>& message, EDirection eDirection)
{
    return DecodeMessage(message.data(), message.size(), eDirection);
}

// For a malformed frame strError is the whole text; DecodeFrame has already worked into it
// whatever could be read of a cut-off message.
std::string CDecodedFrame::Format() const
{
    if (!bMalformed) {
        return message.Format();
    }
    return "malformed frame: " + strError;
}

// Decodes the frame at the start of pBytes and sets nConsumed to the distance to the next one.
// When that distance can't be known, it is all of nSize, which ends the loop in DecodeStream.
CDecodedFrame DecodeFrame(const uint8_t* pBytes, size_t nSize, EDirection eDirection)
{
    CDecodedFrame frame;
    // No bound on the length: a capture shows what the header announces, however much it is.
    const UiWire::CFrameCheck check = UiWire::CheckFrame(pBytes, nSize, UINT32_MAX);
    if (!check.bHeader) {
        frame.bMalformed = true;
        frame.nConsumed = nSize;
        frame.strError = Printf("short: %u B, a frame header has %u",
                                static_cast<unsigned>(nSize), static_cast<unsigned>(kFrameHeaderSize));
        if (nSize != 0) {
            frame.strError += ": " + SpacedHex(pBytes, nSize, kShownErrorBytes);
        }
        return frame;
    }
    frame.nMagic = check.header.nMagic;
    frame.nLength = check.header.nLength;
    if (check.eCheck == UiWire::EFrameCheck::BadMagic) {
        // Without the magic nothing says where the next frame begins: the rest is taken with it.
        frame.bMalformed = true;
        frame.nConsumed = nSize;
        frame.strError = Printf("wrong magic 0x%08" PRIx32 " (a frame begins 02 02 81 19), %u B: ",
                                frame.nMagic, static_cast<unsigned>(nSize)) +
                         SpacedHex(pBytes, nSize, kShownErrorBytes);
        return frame;
    }
    const uint8_t* pMessage = pBytes + kFrameHeaderSize;
    if (check.eCheck == UiWire::EFrameCheck::NeedMore) {
        // NeedMore comes only after a complete header, so this can't wrap. What did arrive is
        // decoded anyway and, if it holds at least channel and cmd, appended to the error; the
        // message's own "short" problem may then appear in it as well.
        const size_t nPresent = nSize - kFrameHeaderSize;
        frame.bMalformed = true;
        frame.nConsumed = nSize;
        frame.strError = Printf("cut off: the header announces %" PRIu32 " B, %u follow",
                                frame.nLength, static_cast<unsigned>(nPresent));
        frame.message = DecodeMessage(pMessage, nPresent, eDirection);
        if (frame.message.bHasHeader) {
            frame.strError += "; " + frame.message.Format();
        }
        return frame;
    }
    frame.nConsumed = kFrameHeaderSize + frame.nLength;
    frame.message = DecodeMessage(pMessage, frame.nLength, eDirection);
    // Malformed, yet the announced length still marks the frame's end. nConsumed covers only this
    // frame, so DecodeStream goes on with the next one.
    if (!frame.message.bHasHeader) {
        frame.bMalformed = true;
        frame.strError = Printf("length %" PRIu32 " is too short for channel and cmd (8 B)",
                                frame.nLength);
        if (frame.nLength != 0) {
            frame.strError += ": " + SpacedHex(pMessage, frame.nLength, kShownErrorBytes);
        }
    }
    return frame;
}

std::vector<CDecodedFrame> DecodeStream(const uint8_t* pBytes, size_t nSize,
                                        EDirection eDirection)
{
    std::vector<CDecodedFrame> frames;
    size_t nOffset = 0;
    // Ends because each pass consumes at least a frame header or all the bytes left, and
    // DecodeFrame is never called here with zero bytes.
    while (nOffset < nSize) {
        CDecodedFrame frame = DecodeFrame(pBytes + nOffset, nSize - nOffset, eDirection);
        // A frame whose header is bad or cut off has taken the rest of the bytes with it.
        nOffset += frame.nConsumed;
        frames.push_back(std::move(frame));
    }
    return frames;
}

// Compares by meaning rather than spelling, trying integers, then floating point, then the literal
// text. Text fields are excluded first, so the text "1" does not match "0x1".
bool FieldValueMatches(const CDecodedField& field, const std::string& strWanted)
{
    if (field.bText) {
        return field.strValue == strWanted;
    }
    int64_t nHave = 0;
    int64_t nWant = 0;
    // Integers come before doubles so that 64-bit values are compared exactly instead of being
    // rounded. The field text "0x0000000a" matches a wanted "10".
    if (ParseInteger(field.strValue, nHave) && ParseInteger(strWanted, nWant)) {
        if (nHave == nWant) {
            return true;
        }
        // -1 names the same 32-bit word as 0xffffffff.
        const bool bBothWords = nHave >= INT32_MIN && nHave <= static_cast<int64_t>(UINT32_MAX) &&
                                nWant >= INT32_MIN && nWant <= static_cast<int64_t>(UINT32_MAX);
        // Once both sides are integers, the answer is settled here. The range test keeps the casts
        // from cutting off high bits: without it 0x100000001 would match 1.
        return bBothWords && static_cast<uint32_t>(nHave) == static_cast<uint32_t>(nWant);
    }
    double dHave = 0;
    double dWant = 0;
    if (ParseDouble(field.strValue, dHave) && ParseDouble(strWanted, dWant)) {
        // Comparing as floats lets a wanted value be written with other digits than FloatText
        // prints: a field shown as 0.333333343 matches "0.33333333", though the two differ as
        // doubles.
        return static_cast<float>(dHave) == static_cast<float>(dWant) || dHave == dWant;
    }
    // Reached by values that are not numbers on both sides, such as "zero" or a row of hex bytes,
    // which have to be spelled exactly as DecodeField writes them.
    return field.strValue == strWanted;
}
