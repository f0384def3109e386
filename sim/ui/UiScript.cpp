// Parsing the steps of a UI script, and building the messages that its send steps name; see
// UiScript.h.

#include "UiScript.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ControlLine.h"
#include "HexText.h"

namespace {

// The first word of each message BuildCommandMessage makes, and the channel ParseExpectFrame wants
// for a frame that is not a guest one. As PutWord lays it down, 10000 (0x2710) becomes the bytes
// 10 27 00 00.
constexpr uint32_t kManagerChannel = 10000;

// '\r' counts as blank so that a line ending in CR LF leaves no stray character on its last word.
// '\n' is not here because ParseScript has already cut the text at it.
bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// Appends the word low byte first, whatever the byte order of the machine: 0x12345678 goes in as
// 78 56 34 12. The message builders below depend on this for the header, the arguments and the
// numeric fields.
void PutWord(std::vector<uint8_t>& bytes, uint32_t nWord)
{
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<uint8_t>(nWord >> (8 * i)));
    }
}

// An integer that fits a 32-bit word, signed or unsigned.
bool ParseWord(const std::string& strText, uint32_t& nWord)
{
    int64_t n = 0;
    // The wider type lets both ranges through, from -2147483648 to 4294967295, and the test must
    // come before the cast, which would silently drop the high bits. nWord is left alone on
    // failure.
    if (!ParseInteger(strText, n) || n < INT32_MIN || n > static_cast<int64_t>(UINT32_MAX)) {
        return false;
    }
    // The conversion wraps modulo 2^32, so -1 and 0xFFFFFFFF given as numbers yield the same word.
    nWord = static_cast<uint32_t>(n);
    return true;
}

// Takes 0 to kMaxStepMs inclusive. Negative times are refused before the cast, which would turn -1
// into a wait of about 49 days.
bool ParseMs(const std::string& strText, uint32_t& nMs)
{
    int64_t n = 0;
    if (!ParseInteger(strText, n) || n < 0 || n > kMaxStepMs) {
        return false;
    }
    nMs = static_cast<uint32_t>(n);
    return true;
}

// Hex bytes, blanks between them allowed ("02 02 81 19" or "02028119").
bool ParseHexWords(const std::vector<CScriptWord>& words, size_t nFirst, size_t nEnd,
                   std::vector<uint8_t>& bytes, std::string& strError)
{
    for (size_t i = nFirst; i < nEnd; ++i) {
        std::vector<uint8_t> piece;
        // A lone "-" is refused whatever ParseHex makes of it, so each word of a raw message has
        // to be real hex digits.
        if (!ParseHex(words[i].strText, piece) || words[i].strText == "-") {
            strError = "bad hex bytes '" + words[i].strText +
                       "' (two hex digits per byte, as in 02 02 81 19)";
            return false;
        }
        // Every word is decoded by itself, so a byte cannot be split over two words: "0 2" is not
        // the byte 02.
        bytes.insert(bytes.end(), piece.begin(), piece.end());
    }
    return true;
}

// Joins the names in index order, which is also the order in which positional values fill them, so
// the error messages and the help show the user how to write the command. Aliases are not listed.
std::string FieldNames(const CCommandInfo& command)
{
    std::string strNames;
    for (size_t i = 0; i < command.nFields; ++i) {
        strNames += (i == 0 ? "" : ", ") + std::string(command.pFields[i].szName);
    }
    return strNames.empty() ? "none" : strNames;
}

// The index of the field named strName (or by its alias); -1 when there is none.
int FieldIndex(const CCommandInfo& command, const std::string& strName)
{
    for (size_t i = 0; i < command.nFields; ++i) {
        const CFieldDef& def = command.pFields[i];
        // szAlias may be null, so it is tested before the comparison. The comparison is exact,
        // including case, and the first matching field wins.
        if (strName == def.szName || (def.szAlias != nullptr && strName == def.szAlias)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Appends one field to message in the layout its kind asks for. A field without a value is still
// written, as zero or empty text, so that the fields after it keep their offsets; a Bytes field
// without a value adds nothing. On failure strError begins with the field's name, and
// BuildCommandMessage puts the command's name before that.
bool EncodeField(const CFieldDef& def, const std::optional<std::string>& value,
                 std::vector<uint8_t>& message, std::string& strError)
{
    const std::string strValue = value.value_or("");
    const std::string strWhere = std::string(def.szName) + ": ";
    switch (def.eKind) {
    case EFieldKind::Word:
    case EFieldKind::HexWord:
    case EFieldKind::SignedWord:
    // The four kinds share one encoding of four bytes. Even LowByte takes a whole word here, and
    // its value is not limited to 255.
    case EFieldKind::LowByte: {
        uint32_t nWord = 0;
        if (value && !ParseWord(strValue, nWord)) {
            strError = strWhere + "'" + strValue + "' is not a 32-bit number";
            return false;
        }
        PutWord(message, nWord);
        return true;
    }
    case EFieldKind::Float: {
        float f = 0;
        if (value) {
            // strtof sets errno on a range error but does not clear it on success, so an old value
            // would make a good number look bad.
            errno = 0;
            char* pEnd = nullptr;
            f = std::strtof(strValue.c_str(), &pEnd);
            // The test for empty text is needed because strtof then leaves pEnd at the terminator,
            // and the last test alone would accept it as 0. That last test refuses trailing
            // characters, as in "1.5x".
            if (strValue.empty() || errno != 0 || *pEnd != '\0') {
                strError = strWhere + "'" + strValue + "' is not a float";
                return false;
            }
        }
        uint32_t nBits = 0;
        // Copies the bit pattern instead of converting the number: 1.0 becomes 0x3F800000 and goes
        // out as 00 00 80 3F.
        std::memcpy(&nBits, &f, sizeof(nBits));
        PutWord(message, nBits);
        return true;
    }
    case EFieldKind::Word64: {
        int64_t n = 0;
        if (value && !ParseInteger(strValue, n)) {
            strError = strWhere + "'" + strValue + "' is not a number";
            return false;
        }
        // Low half first, then the high half, which keeps the eight bytes little-endian:
        // 0x100000002 is sent as the word 2 followed by the word 1. The step through uint64_t
        // makes the shift fill with zeros for negative numbers.
        PutWord(message, static_cast<uint32_t>(static_cast<uint64_t>(n)));
        PutWord(message, static_cast<uint32_t>(static_cast<uint64_t>(n) >> 32));
        return true;
    }
    case EFieldKind::Text:
        // The length varies with the text, so the offset of a field after this one depends on it.
        // The terminator is written for an absent value too, as a single zero byte.
        message.insert(message.end(), strValue.begin(), strValue.end());
        message.push_back(0);
        return true;
    case EFieldKind::Text128: {
        // Cut to 127 characters and terminated, as the host's own sender does.
        const size_t nText = strValue.size() < 127 ? strValue.size() : 127;
        message.insert(message.end(), strValue.begin(), strValue.begin() + nText);
        // Fills the field to exactly 128 bytes and leaves at least one zero: 5 characters get 123
        // zeros, 200 characters are cut to 127 and get one.
        message.insert(message.end(), 128 - nText, 0);
        return true;
    }
    case EFieldKind::Zero512:
    case EFieldKind::Bytes: {
        std::vector<uint8_t> bytes;
        if (value && !ParseHex(strValue, bytes)) {
            strError = strWhere + "'" + strValue + "' is not hex bytes";
            return false;
        }
        if (def.eKind == EFieldKind::Zero512) {
            if (bytes.size() > 512) {
                strError = strWhere + "at most 512 bytes";
                return false;
            }
            // Pads to the fixed size after the check above, since resize would otherwise cut
            // longer input without a word. One byte given means 511 zeros after it.
            bytes.resize(512, 0);
        }
        message.insert(message.end(), bytes.begin(), bytes.end());
        return true;
    }
    }
    return true;
}

// Reads the value of a len= word, from 0 to 67108864 inclusive. The limit keeps a typing error
// from making ApplyLength allocate gigabytes. A second len= on the line replaces the first.
bool TakeLength(const CScriptWord& word, std::optional<uint32_t>& nLength, std::string& strError)
{
    int64_t n = 0;
    if (!ParseInteger(word.Value(), n) || n < 0 || n > (64 << 20)) {
        strError = "len: '" + word.Value() + "' is not a length (0 to 64 MiB)";
        return false;
    }
    nLength = static_cast<uint32_t>(n);
    return true;
}

// Has to run after the whole message is built, because it works on the total size, header
// included. With a header and one word (12 bytes), len=16 adds four zeros, len=10 cuts the
// argument in half and len=4 leaves just the channel. Without len= the message keeps its natural
// size.
void ApplyLength(const std::optional<uint32_t>& nLength, std::vector<uint8_t>& message)
{
    if (nLength) {
        message.resize(*nLength, 0);
    }
}

// "within <ms>" at the end of an expect step; removes it from words.
bool TakeWithin(std::vector<CScriptWord>& words, uint32_t nDefault, uint32_t& nMs,
                std::string& strError)
{
    // The default is set first, so a step without "within" already has its time.
    nMs = nDefault;
    // The word must be unquoted, so that a quoted "within" stays part of the text an expect log or
    // expect event step looks for.
    if (words.size() >= 2 && !words[words.size() - 2].bQuoted &&
        words[words.size() - 2].strText == "within") {
        if (!ParseMs(words.back().strText, nMs)) {
            strError = "within: '" + words.back().strText + "' is not a time in ms (0 to " +
                       std::to_string(kMaxStepMs) + ")";
            return false;
        }
        // Dropping the two words lets the callers treat what remains as if no time had been given.
        // "expect log within 500" is left with two words, and the caller then reports the missing
        // text.
        words.resize(words.size() - 2);
    }
    return true;
}

// Puts one blank between the words, however many stood in the line; blanks inside quotes survive
// because they are part of a word. The result is empty when there is no word at nFirst, which
// ParseExpect uses to find a missing text.
std::string JoinTexts(const std::vector<CScriptWord>& words, size_t nFirst)
{
    std::string strText;
    for (size_t i = nFirst; i < words.size(); ++i) {
        strText += (i == nFirst ? "" : " ") + words[i].strText;
    }
    return strText;
}

// The command word of send and expect frame: a name of the index or a code.
bool ResolveCommand(const std::string& strWord, const CCommandInfo*& pCommand, uint32_t& nCode,
                    std::string& strError)
{
    // Names are tried before numbers. A code that is in the index gets its entry as well, so
    // "send" by code takes the same fields as by name.
    pCommand = FindCommandByName(strWord);
    if (pCommand != nullptr) {
        nCode = pCommand->nCode;
        return true;
    }
    if (ParseWord(strWord, nCode)) {
        // May yield null with a result of true: the code is valid but has no entry. Callers must
        // test pCommand before they use its fields.
        pCommand = FindCommand(nCode);
        return true;
    }
    strError = "unknown command name '" + strWord + "' (eCmdInitPush ... eCmdSetExtrData, " +
               "or a code)";
    return false;
}

// Like ResolveCommand, but for the command word of a guest message, and without handing back an
// entry: guest arguments are given as plain words and have no field names here.
bool ResolveGuestCmd(const std::string& strWord, uint32_t& nCmd, std::string& strError)
{
    if (const CCommandInfo* pGuest = FindGuestCommandByName(strWord)) {
        nCmd = pGuest->nCode;
        return true;
    }
    if (ParseWord(strWord, nCmd)) {
        return true;
    }
    strError = "cmd: '" + strWord +
               "' is neither a number nor eCmdAndroidShutdownRequest / eCmdAndroidShutdownReponse";
    return false;
}

// Fills step.bytes with the finished message. There are three forms: raw bytes taken as they
// stand, a guest message put together here, and a command of the manager channel left to
// BuildCommandMessage. The keywords raw and guest count only when unquoted.
bool ParseSend(std::vector<CScriptWord>& words, CScriptStep& step, std::string& strError)
{
    if (words.size() < 2) {
        strError = "send: what? a command name or code, 'guest <id>' or 'raw <hex>'";
        return false;
    }
    const std::string& strWhat = words[1].strText;
    if (strWhat == "raw" && !words[1].bQuoted) {
        step.eKind = EStepKind::SendRaw;
        if (words.size() < 3) {
            strError = "send raw: no bytes";
            return false;
        }
        return ParseHexWords(words, 2, words.size(), step.bytes, strError);
    }
    step.eKind = EStepKind::Send;
    if (strWhat == "guest" && !words[1].bQuoted) {
        uint32_t nChannel = 0;
        if (words.size() < 3 || !ParseWord(words[2].strText, nChannel)) {
            strError = "send guest: the guest channel id must follow (send guest 11 cmd=5 ...)";
            return false;
        }
        // The parts are gathered first and laid down after the loop, since cmd=, hex=, len= and
        // plain words may come in any order. Plain words keep their order among themselves, and so
        // do several hex= pieces; a repeated cmd= or len= replaces the earlier one.
        std::optional<uint32_t> nCmd;
        std::optional<uint32_t> nLength;
        std::vector<uint32_t> argWords;
        std::vector<uint8_t> tail;
        for (size_t i = 3; i < words.size(); ++i) {
            const CScriptWord& word = words[i];
            if (word.IsNamed() && word.Name() == "cmd") {
                uint32_t n = 0;
                if (!ResolveGuestCmd(word.Value(), n, strError)) {
                    return false;
                }
                nCmd = n;
            } else if (word.IsNamed() && word.Name() == "hex") {
                std::vector<uint8_t> bytes;
                if (!ParseHex(word.Value(), bytes)) {
                    strError = "hex: '" + word.Value() + "' is not hex bytes";
                    return false;
                }
                tail.insert(tail.end(), bytes.begin(), bytes.end());
            } else if (word.IsNamed() && word.Name() == "len") {
                if (!TakeLength(word, nLength, strError)) {
                    return false;
                }
            } else if (word.IsNamed()) {
                strError = "send guest: unknown '" + word.Name() + "=' (cmd=, hex=, len=)";
                return false;
            } else {
                uint32_t n = 0;
                if (!ParseWord(word.strText, n)) {
                    strError = "send guest: '" + word.strText + "' is not a 32-bit word";
                    return false;
                }
                argWords.push_back(n);
            }
        }
        // Can be judged only after the loop, as cmd= may be the last word of the line.
        if (!nCmd) {
            strError = "send guest: cmd=<n> is missing";
            return false;
        }
        // The order on the wire is fixed: channel, command, words, then hex bytes. "send guest 11
        // hex=ab cmd=5 7" gives 0b 00 00 00, 05 00 00 00, 07 00 00 00 and ab, 13 bytes in all.
        PutWord(step.bytes, nChannel);
        PutWord(step.bytes, *nCmd);
        for (uint32_t n : argWords) {
            PutWord(step.bytes, n);
        }
        step.bytes.insert(step.bytes.end(), tail.begin(), tail.end());
        ApplyLength(nLength, step.bytes);
        return true;
    }
    const CCommandInfo* pCommand = nullptr;
    uint32_t nCode = 0;
    if (!ResolveCommand(strWhat, pCommand, nCode, strError)) {
        return false;
    }
    // The size check at the top guarantees two words, so the range is valid and is empty when no
    // values follow the command.
    const std::vector<CScriptWord> values(words.begin() + 2, words.end());
    return BuildCommandMessage(pCommand, nCode, values, step.bytes, strError);
}

// Builds the pattern that CFrameMatch::Matches later compares with a decoded message. ParseExpect
// has already taken a closing "within <ms>" off the words, so none is expected here.
bool ParseExpectFrame(std::vector<CScriptWord>& words, CScriptStep& step, std::string& strError)
{
    CFrameMatch& match = step.match;
    if (words.size() < 3) {
        strError = "expect frame: which? a command name or code, or 'guest <id>'";
        return false;
    }
    size_t nNext = 3;
    const CCommandInfo* pCommand = nullptr;
    if (words[2].strText == "guest" && !words[2].bQuoted) {
        match.bGuest = true;
        if (words.size() < 4 || !ParseWord(words[3].strText, match.nChannel)) {
            strError = "expect frame guest: the guest channel id must follow";
            return false;
        }
        match.strWhat = "guest " + words[3].strText;
        nNext = 4;
    } else {
        uint32_t nCode = 0;
        if (!ResolveCommand(words[2].strText, pCommand, nCode, strError)) {
            return false;
        }
        match.nChannel = kManagerChannel;
        match.nCmd = nCode;
        match.strWhat = words[2].strText;
    }
    for (size_t i = nNext; i < words.size(); ++i) {
        const CScriptWord& word = words[i];
        if (!word.IsNamed()) {
            // The guest command may be given bare, but just as the first word after the channel
            // id: "expect frame guest 11 5" means the same as cmd=5. An unnamed word in another
            // place is an error.
            if (match.bGuest && !match.nCmd && i == nNext) {
                uint32_t nCmd = 0;
                if (!ResolveGuestCmd(word.strText, nCmd, strError)) {
                    return false;
                }
                match.nCmd = nCmd;
                continue;
            }
            strError = "expect frame: '" + word.strText + "' should be <field>=<value>";
            return false;
        }
        const std::string strName = word.Name();
        // Tested before the field names, so len= works for guest frames, for codes outside the
        // index and for indexed commands alike.
        if (strName == "len") {
            if (!TakeLength(word, match.nLength, strError)) {
                return false;
            }
        } else if (match.bGuest && strName == "cmd") {
            uint32_t nCmd = 0;
            if (!ResolveGuestCmd(word.Value(), nCmd, strError)) {
                return false;
            }
            match.nCmd = nCmd;
        } else if (match.bGuest) {
            strError = "expect frame guest: unknown '" + strName + "=' (cmd=, len=)";
            return false;
        } else if (pCommand == nullptr) {
            // nCmd can be read without a test because the branch for frames that are not guest
            // ones has set it above.
            strError = "expect frame: cmd " + std::to_string(*match.nCmd) +
                       " is not in the index, so it has no fields to compare (len= only)";
            return false;
        } else {
            const int nField = FieldIndex(*pCommand, strName);
            if (nField < 0) {
                strError = std::string(pCommand->szName) + " has no field '" + strName +
                           "' (fields: " + FieldNames(*pCommand) + ")";
                return false;
            }
            // Stores the name from the index, not the one typed, so an alias in the script still
            // finds the field when Matches looks it up. The value stays as text and is not checked
            // here, so a mistyped number is not reported as a script error.
            match.fields.emplace_back(pCommand->pFields[nField].szName, word.Value());
        }
    }
    return true;
}

// Sets the step's kind and time and hands frames on to ParseExpectFrame. Where a "within" is
// allowed it is taken off first, because the checks that follow count or join the remaining words.
bool ParseExpect(std::vector<CScriptWord>& words, CScriptStep& step, std::string& strError)
{
    const std::string strWhat = words.size() >= 2 ? words[1].strText : "";
    if (strWhat == "frame") {
        step.eKind = EStepKind::ExpectFrame;
        // The order matters: the && stops at a bad time, and otherwise ParseExpectFrame sees the
        // shortened words.
        return TakeWithin(words, kDefaultExpectMs, step.nMs, strError) &&
               ParseExpectFrame(words, step, strError);
    }
    if (strWhat == "noframe") {
        step.eKind = EStepKind::ExpectNoFrame;
        // The time is required here and has no default, since it is how long the silence must last
        // and not a limit on waiting.
        if (words.size() != 3 || !ParseMs(words[2].strText, step.nMs)) {
            strError = "expect noframe: give the time in ms (expect noframe 500)";
            return false;
        }
        return true;
    }
    if (strWhat == "log" || strWhat == "event") {
        step.eKind = strWhat == "log" ? EStepKind::ExpectLog : EStepKind::ExpectEvent;
        if (!TakeWithin(words, kDefaultExpectMs, step.nMs, strError)) {
            return false;
        }
        step.strArgument = JoinTexts(words, 2);
        if (step.strArgument.empty()) {
            strError = "expect " + strWhat + ": give the text to look for, in quotes";
            return false;
        }
        return true;
    }
    if (strWhat == "box") {
        step.eKind = EStepKind::ExpectBox;
        if (!TakeWithin(words, kDefaultExpectMs, step.nMs, strError)) {
            return false;
        }
        step.strArgument = JoinTexts(words, 2);
        if (step.strArgument.empty()) {
            strError = "expect box: give the box's caption, in quotes";
            return false;
        }
        return true;
    }
    if (strWhat == "exit") {
        step.eKind = EStepKind::ExpectExit;
        if (!TakeWithin(words, kDefaultExitMs, step.nMs, strError)) {
            return false;
        }
        // The code is read as a 32-bit word, so "expect exit -1" stores 4294967295.
        if (words.size() != 3 || !ParseWord(words[2].strText, step.nExitCode)) {
            strError = "expect exit: give the exit code (expect exit 1)";
            return false;
        }
        return true;
    }
    strError = "expect: '" + strWhat + "' is none of frame, noframe, log, event, exit, box";
    return false;
}

// The text of the line after its first word, without a comment; kept as written.
std::string RestOfLine(const std::string& strLine)
{
    // Works on the raw line instead of the split words, so quotes, backslashes and runs of blanks
    // reach the control line unchanged.
    std::string strRest = strLine.substr(OffsetAfterWords(strLine, 1, IsBlank));
    for (size_t j = 0; j < strRest.size(); ++j) {
        // A '#' inside a word, as in a#b, is kept; it starts a comment at the beginning of the
        // rest or after a blank.
        if (strRest[j] == '#' && (j == 0 || IsBlank(strRest[j - 1]))) {
            strRest.erase(j);
            break;
        }
    }
    // Comes after the cut, which leaves the blanks that stood before the comment.
    while (!strRest.empty() && IsBlank(strRest.back())) {
        strRest.pop_back();
    }
    return strRest;
}

}  // namespace

// Splits a line into words, resolving quotes and escapes and noting where a name= ends. An empty
// line or a pure comment succeeds with no words. On failure words may hold those read before the
// error.
bool SplitScriptLine(const std::string& strLine, std::vector<CScriptWord>& words,
                     std::string& strError)
{
    words.clear();
    size_t i = 0;
    while (i < strLine.size()) {
        while (i < strLine.size() && IsBlank(strLine[i])) {
            ++i;
        }
        // Looked at only where a word would start, so a '#' later in a word is an ordinary
        // character.
        if (i >= strLine.size() || strLine[i] == '#') {
            break;
        }
        CScriptWord word;
        bool bInQuotes = false;
        for (; i < strLine.size() && (bInQuotes || !IsBlank(strLine[i])); ++i) {
            const char c = strLine[i];
            if (c == '"') {
                // Quotes may open and close in the middle of a word: a"b c"d is the one word ab
                // cd. A pair with nothing inside still yields an empty word, marked as quoted.
                bInQuotes = !bInQuotes;
                // Lets later steps tell a quoted "raw", "guest" or "within" from the keyword.
                word.bQuoted = true;
            } else if (bInQuotes && c == '\\') {
                if (i + 1 >= strLine.size()) {
                    // A backslash at the very end leaves bInQuotes set, so the line is reported
                    // below as having an open quote.
                    break;
                }
                const char e = strLine[++i];
                if (e == '"' || e == '\\') {
                    word.strText.push_back(e);
                } else if (e == 'n') {
                    word.strText.push_back('\n');
                } else if (e == 't') {
                    word.strText.push_back('\t');
                } else if (e == 'x' && i + 2 < strLine.size() &&
                           HexDigitValue(strLine[i + 1]) >= 0 &&
                           HexDigitValue(strLine[i + 2]) >= 0) {
                    word.strText.push_back(static_cast<char>(HexDigitValue(strLine[i + 1]) * 16 +
                                                             HexDigitValue(strLine[i + 2])));
                    i += 2;
                } else {
                    strError = std::string("unknown escape \\") + e +
                               " in quotes (\\\" \\\\ \\n \\t \\xhh)";
                    return false;
                }
            } else {
                // Marks the first unquoted '=' and no later one, so in text="a=b" the name ends at
                // offset 4 and the second '=' belongs to the value. Outside quotes a backslash
                // also lands here and is kept as it is.
                if (c == '=' && !bInQuotes && !word.IsNamed()) {
                    word.nEquals = word.strText.size();
                }
                word.strText.push_back(c);
            }
        }
        if (bInQuotes) {
            strError = "a quote is not closed";
            return false;
        }
        words.push_back(std::move(word));
    }
    return true;
}

// Says whether a message fits the pattern. A command or length that was not given fits everything,
// so "expect frame guest 11" takes whatever frame comes on that channel, while the channel and the
// guest flag must agree. Each listed field has to be present in the message and match its wanted
// text.
bool CFrameMatch::Matches(const CDecodedMessage& message) const
{
    if (!message.bHasHeader || message.nChannel != nChannel || message.bGuest != bGuest) {
        return false;
    }
    if ((nCmd && message.nCmd != *nCmd) || (nLength && message.nLength != *nLength)) {
        return false;
    }
    for (const auto& wanted : fields) {
        const CDecodedField* pField = message.Field(wanted.first);
        if (pField == nullptr || !FieldValueMatches(*pField, wanted.second)) {
            return false;
        }
    }
    return true;
}

// Builds a message for the manager channel: the two header words, then the arguments. With an
// entry the fields are encoded from values, without one the values must be plain words. message is
// cleared first and may be half filled when the result is false, so it must not be used then.
bool BuildCommandMessage(const CCommandInfo* pCommand, uint32_t nCode,
                         const std::vector<CScriptWord>& values, std::vector<uint8_t>& message,
                         std::string& strError)
{
    message.clear();
    PutWord(message, kManagerChannel);
    PutWord(message, nCode);
    std::optional<uint32_t> nLength;
    if (pCommand == nullptr) {
        // A code outside the index: plain words, for the cases the host must ignore.
        for (const CScriptWord& value : values) {
            if (value.IsNamed() && value.Name() == "len") {
                if (!TakeLength(value, nLength, strError)) {
                    return false;
                }
                continue;
            }
            uint32_t nWord = 0;
            if (value.IsNamed() || !ParseWord(value.strText, nWord)) {
                strError = "cmd " + std::to_string(nCode) +
                           " is not in the index: give its arguments as 32-bit words";
                return false;
            }
            PutWord(message, nWord);
        }
        ApplyLength(nLength, message);
        return true;
    }

    // One slot for each field of the command; an empty one means the field was not given, and
    // EncodeField then writes its default.
    std::vector<std::optional<std::string>> fieldValues(pCommand->nFields);
    size_t nPositional = 0;
    for (const CScriptWord& value : values) {
        if (value.IsNamed() && value.Name() == "len") {
            if (!TakeLength(value, nLength, strError)) {
                return false;
            }
            continue;
        }
        size_t nField = 0;
        if (value.IsNamed()) {
            const int nIndex = FieldIndex(*pCommand, value.Name());
            if (nIndex < 0) {
                strError = std::string(pCommand->szName) + " has no field '" + value.Name() +
                           "' (fields: " + FieldNames(*pCommand) + ")";
                return false;
            }
            nField = static_cast<size_t>(nIndex);
        } else {
            // Unnamed values count for themselves from field 0, whatever named ones stand between
            // them. In "b=3 5" the 5 goes to the first field, not to the one after b.
            nField = nPositional++;
            // nPositional is already one ahead here, so for a command with two fields the third
            // value is reported as "3 given". The check must precede the access to fieldValues.
            if (nField >= pCommand->nFields) {
                strError = std::string(pCommand->szName) + " takes " +
                           std::to_string(pCommand->nFields) + " value" +
                           (pCommand->nFields == 1 ? "" : "s") + " (" + FieldNames(*pCommand) +
                           "), " + std::to_string(nPositional) + " given";
                return false;
            }
        }
        // Catches a field named twice, once by its alias perhaps, and also one filled both by
        // position and by name.
        if (fieldValues[nField]) {
            strError = std::string(pCommand->szName) + ": field '" +
                       pCommand->pFields[nField].szName + "' is given twice";
            return false;
        }
        fieldValues[nField] = value.IsNamed() ? value.Value() : value.strText;
    }
    // Runs over the fields in index order and not in the order of the line, which gives the
    // message its fixed layout. Values are checked here, so a bad number shows up after unknown or
    // repeated names.
    for (size_t i = 0; i < pCommand->nFields; ++i) {
        if (!EncodeField(pCommand->pFields[i], fieldValues[i], message, strError)) {
            strError = std::string(pCommand->szName) + " " + strError;
            return false;
        }
    }
    ApplyLength(nLength, message);
    return true;
}

// Parses one line into a step. A result of true with an empty step means a blank line or a
// comment, so callers must test step before they use it. On false, strError tells why and step
// stays empty.
bool ParseScriptLine(const std::string& strLine, std::optional<CScriptStep>& step,
                     std::string& strError)
{
    step.reset();
    std::vector<CScriptWord> words;
    // Runs for every kind of step, so a host line or a note with an open quote or an unknown
    // escape is refused too.
    if (!SplitScriptLine(strLine, words, strError)) {
        return false;
    }
    if (words.empty()) {
        return true;
    }
    CScriptStep parsed;
    parsed.strText = strLine;
    while (!parsed.strText.empty() && IsBlank(parsed.strText.back())) {
        parsed.strText.pop_back();
    }
    // There is at least one word, so the search finds a character and the erase removes just the
    // leading blanks.
    parsed.strText.erase(0, parsed.strText.find_first_not_of(" \t"));
    // A quoted first word becomes an empty command and ends in the "unknown command" branch, which
    // still shows the text as written.
    const std::string strCommand = words[0].bQuoted ? std::string() : words[0].strText;
    bool bParsed = false;
    if (strCommand == "send") {
        bParsed = ParseSend(words, parsed, strError);
    } else if (strCommand == "expect") {
        bParsed = ParseExpect(words, parsed, strError);
    } else if (strCommand == "host") {
        parsed.eKind = EStepKind::Host;
        // Takes the raw line, whereas a note is joined from its words and so loses its quotes and
        // repeated blanks.
        parsed.strArgument = RestOfLine(strLine);
        bParsed = !parsed.strArgument.empty();
        if (!bParsed) {
            strError = "host: give the control line (host pipe open 11 11)";
        }
    } else if (strCommand == "note") {
        parsed.eKind = EStepKind::Note;
        parsed.strArgument = JoinTexts(words, 1);
        bParsed = true;
    } else if (strCommand == "wait") {
        parsed.eKind = EStepKind::Wait;
        bParsed = words.size() == 2 && ParseMs(words[1].strText, parsed.nMs);
        if (!bParsed) {
            strError = "wait: give the time in ms (wait 500)";
        }
    } else if (strCommand == "load" || strCommand == "disappear" || strCommand == "help" ||
               strCommand == "quit") {
        parsed.eKind = strCommand == "load"        ? EStepKind::Load
                       : strCommand == "disappear" ? EStepKind::Disappear
                       : strCommand == "help"      ? EStepKind::Help
                                                   : EStepKind::Quit;
        parsed.nMs = kDefaultExpectMs;
        bParsed = words.size() == 1;
        if (!bParsed) {
            strError = strCommand + " takes nothing after it";
        }
    } else {
        strError = "unknown command '" + words[0].strText +
                   "' (the steps are send, host, load, expect, wait, disappear, note)";
    }
    if (!bParsed) {
        return false;
    }
    // Done last, so that a step that failed halfway never reaches the caller.
    step = std::move(parsed);
    return true;
}

// Parses a whole script and goes on after a bad line, so one run reports every line in error. The
// steps returned then lack those lines, which makes it necessary to look at errors before running
// them. Messages are added to errors, which is not cleared, so several scripts can share one list.
std::vector<CScriptStep> ParseScript(const std::string& strText, const std::string& strSource,
                                     std::vector<std::string>& errors)
{
    std::vector<CScriptStep> steps;
    int nLine = 0;
    size_t nStart = 0;
    while (nStart < strText.size()) {
        size_t nEnd = strText.find('\n', nStart);
        if (nEnd == std::string::npos) {
            // The last line may lack its newline. nStart then becomes one more than the size,
            // which ends the loop; a newline at the very end does not add an empty line.
            nEnd = strText.size();
        }
        const std::string strLine = strText.substr(nStart, nEnd - nStart);
        nStart = nEnd + 1;
        // Counts blank and comment lines too, so the number agrees with an editor, starting at 1.
        ++nLine;
        std::optional<CScriptStep> step;
        std::string strError;
        if (!ParseScriptLine(strLine, step, strError)) {
            errors.push_back(strSource + ":" + std::to_string(nLine) + ": " + strError);
            continue;
        }
        if (step) {
            step->strSource = strSource;
            step->nLine = nLine;
            steps.push_back(std::move(*step));
        }
    }
    return steps;
}

std::string ScriptStepsHelp()
{
    std::string strHelp = R"(Steps, one per line ('#' starts a comment, "quotes" hold blanks):
  send <command> [<value>...] [<field>=<value>...] [len=<n>]
        a command of channel 10000 by name or code; values fill its fields in order
        or by name, fields not given are 0:  send eCmdSetFlag324 0x1FF
        send eCmdInitPush hwnd=0x10020 arg1=1280 arg2=720 idx=3
  send guest <id> cmd=<n> [<word>...] [hex=<bytes>]   a message for a guest channel
  send raw <hex>...          bytes as they stand, header included: send raw 02 02 81 19 ...
  host <control line>        for the simulated VM host: host pipe open 11 11
  load                       host load, then wait until the host has opened both pipes
  expect frame <command> [<field>=<value>...] [within <ms>]
  expect frame guest <id> [cmd=<n>]   the next such frame from the host
  expect noframe <ms>        no frame from the host for that long
  expect log "<text>"        a later LogWrite line of the host containing the text
  expect event "<text>"      a later line of the host or its simulated peers with the text
  expect exit <code>         the host process ends with that code (within 30 s)
  expect box "<caption>"     the host shows a message box so captioned; uisim shows its text
                             and presses OK
  wait <ms>                  let time pass
  disappear                  close both server ends of the UI pipes, as if the UI had died
  note <text>                a line of your own in the transcript
  help | quit                (at the terminal) this list | end the session
Commands of channel 10000 (code, name, direction: fields):
)";
    // The commands come from the index, so a new entry shows up here without a change. The steps
    // above and the guest line below are fixed text and must be kept in step with the parser by
    // hand.
    for (const CCommandInfo& command : CommandIndex()) {
        strHelp += "  " + std::to_string(command.nCode) + " " + command.szName + " " +
                   DirectionText(command.eDirection) + ": " + FieldNames(command) + "\n";
    }
    strHelp += "On guest channel 11: 3 eCmdAndroidShutdownRequest (arg), 4 eCmdAndroidShutdownReponse.\n";
    return strHelp;
}
