// The commands of channel 10000 executed on the records they write, against a model of what each
// command must do, written from the messages as the UI builds them (UiCommands.h) and the global
// record's layout by its byte offsets. The input is
//   byte 0     bits 0-2 the host buffer's size, bit 3 no host buffer, bit 4 qvGetActiveAppInfo
//              answers null
//   byte 1     the length of the text qvGetActiveAppInfo answers, in pairs of characters
//   the rest   messages, each a 16-bit little-endian length and that many bytes (cut to what is
//              left), decoded and executed one after the other on the same records
// The global record starts filled with a pattern and the host buffer lies between guard bytes;
// after every message the whole record, the buffer and its guards must equal the model's: the
// name terminated within its 256 bytes, and every byte the command may not touch as it was.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "UiCommands.h"
#include "commands/ManagerCommand.h"
#include "commands/ManagerEffects.h"

namespace {

constexpr int32_t kHostSizes[8] = {0, 1, 7, 64, 100, 256, 4096, -1};
constexpr size_t kGuard = 32;
constexpr uint8_t kGuardByte = 0xA5;

// The global record's fields by their offsets, as the record is laid out for every module that
// shares it.
constexpr size_t kRecordSize = 360;
constexpr size_t kSelection = 0;
constexpr size_t kActiveAppFlag = 12;
constexpr size_t kName = 60;
constexpr size_t kNameField = 256;
constexpr size_t kWord1 = 316;
constexpr size_t kWord2 = 320;
constexpr size_t kFlag324 = 324;
constexpr size_t kFlag328 = 328;
constexpr size_t kFlag340 = 340;
constexpr size_t kDisableAstc = 341;
constexpr size_t kWord344 = 344;

static_assert(sizeof(QvGlobal) == kRecordSize, "the record as the model knows it");

void PutWord(uint8_t* p, uint32_t n)
{
    std::memcpy(p, &n, 4);  // the record is the platform's, little-endian
}

// qvGetActiveAppInfo's stand-in: the text of this input, how often it was asked, and the
// selection the record held when it was (qvutils.dll may read it to answer).
const char* g_szActiveAppInfo = nullptr;
const QvGlobal* g_pGlobal = nullptr;
int g_nInfoCalls = 0;
uint32_t g_nSelectionSeen = 0;
const char* ActiveAppInfo()
{
    ++g_nInfoCalls;
    g_nSelectionSeen = g_pGlobal->nActiveAppSelection;
    return g_szActiveAppInfo;
}

struct Model {
    uint8_t record[kRecordSize];
    std::vector<uint8_t> host;  // the buffer with its guard bytes either side
    int32_t nHostSize;
    bool bHostNull;
};

// A name as the field must hold it: its bytes up to its zero or 255 of them, then one zero; the
// bytes after that zero are left as they were. Clears both active-app words. True when cut.
bool ModelName(Model& model, const char* szName)
{
    size_t n = 0;
    while (szName[n] != '\0' && n < kNameField - 1) {
        ++n;
    }
    std::memcpy(model.record + kName, szName, n);
    model.record[kName + n] = 0;
    PutWord(model.record + kWord1, 0);
    PutWord(model.record + kWord2, 0);
    return szName[n] != '\0';
}

// The highest power of two at or below |v|, v not 0.
double BinadeOf(double v)
{
    int nExp = 0;
    std::frexp(v, &nExp);
    return std::ldexp(1.0, nExp - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    if (nSize < 2) {
        return 0;
    }
    Model model;
    model.nHostSize = kHostSizes[pData[0] & 7];
    model.bHostNull = (pData[0] & 8) != 0;
    const size_t nHostBytes = model.nHostSize > 0 ? static_cast<size_t>(model.nHostSize) : 0;
    for (size_t i = 0; i < kRecordSize; ++i) {
        model.record[i] = static_cast<uint8_t>(i * 37 + 11);
    }
    model.host.assign(nHostBytes + 2 * kGuard, kGuardByte);
    for (size_t i = 0; i < nHostBytes; ++i) {
        model.host[kGuard + i] = static_cast<uint8_t>(i * 13 + 5);
    }
    // A text of any length, without a zero byte before its end.
    std::string strInfo(2 * static_cast<size_t>(pData[1]), '\0');
    for (size_t i = 0; i < strInfo.size(); ++i) {
        strInfo[i] = static_cast<char>(i % 255 + 1);
    }
    g_szActiveAppInfo = (pData[0] & 16) != 0 ? nullptr : strInfo.c_str();

    QvGlobal global;
    std::memcpy(&global, model.record, kRecordSize);
    g_pGlobal = &global;
    std::vector<uint8_t> host = model.host;
    const HostBufferSpan hostBuffer = {model.bHostNull ? nullptr : host.data() + kGuard, model.nHostSize};

    size_t nPos = 2;
    while (nPos + 2 <= nSize) {
        size_t nLength = pData[nPos] | (pData[nPos + 1] << 8);
        nPos += 2;
        if (nLength > nSize - nPos) {
            nLength = nSize - nPos;
        }
        // The message and the receive buffer's hidden zero byte, in an allocation of their own.
        std::vector<uint8_t> storage(pData + nPos, pData + nPos + nLength);
        storage.push_back(0);
        storage.shrink_to_fit();
        nPos += nLength;
        const uint8_t* pMsg = storage.data();
        const uint32_t nMsg = static_cast<uint32_t>(nLength);
        auto wordAt = [&](const UiCommands::Command& ui, const char* szField) {
            return UiCommands::WordAt(pMsg, nMsg, UiCommands::OffsetOf(ui, szField));
        };

        ManagerCommand command;
        const bool bDecoded = DecodeManagerCommand(pMsg, nMsg, command) == EManagerDecode::Command;
        const UiCommands::Command* pUi = bDecoded ? UiCommands::Find(command.nCmd) : nullptr;
        CHECK(!bDecoded || pUi != nullptr);

        // What the model says the command does.
        bool bExpectNameCut = false;
        uint32_t nExpectHostBytes = 0;
        int nExpectInfoCalls = 0;
        bool bRecordCommand = false;
        if (pUi != nullptr) {
            switch (pUi->nCmd) {
            case 3: {  // eCmdHostBufferWrite
                bRecordCommand = true;
                if (!model.bHostNull && model.nHostSize > 0) {
                    const size_t nData = nMsg - UiCommands::kArgsOffset;
                    nExpectHostBytes = static_cast<uint32_t>(nData < nHostBytes ? nData : nHostBytes);
                    std::memcpy(model.host.data() + kGuard, pMsg + UiCommands::kArgsOffset, nExpectHostBytes);
                }
                break;
            }
            case 10: {  // eCmdSelectActiveApp
                bRecordCommand = true;
                const uint32_t nSelection = wordAt(*pUi, "selection");
                PutWord(model.record + kSelection, nSelection);
                if (nSelection != 0) {
                    nExpectInfoCalls = 1;
                    bExpectNameCut = ModelName(model, g_szActiveAppInfo != nullptr ? g_szActiveAppInfo : "");
                }
                break;
            }
            case 11:  // eCmdSetActiveAppName
                bRecordCommand = true;
                bExpectNameCut = ModelName(model, reinterpret_cast<const char*>(pMsg + UiCommands::kArgsOffset));
                break;
            case 12:  // eCmdFlagActiveApp
                bRecordCommand = true;
                if (model.record[kName] != 0) {
                    model.record[kActiveAppFlag] = 1;
                }
                break;
            case 14:  // eCmdSetFlag324: the word's low byte
                bRecordCommand = true;
                model.record[kFlag324] = pMsg[UiCommands::OffsetOf(*pUi, "value")];
                break;
            case 15:  // eCmdSetFlag328
                bRecordCommand = true;
                model.record[kFlag328] = pMsg[UiCommands::OffsetOf(*pUi, "value")];
                break;
            case 1:  // eCmdInitPush: the settings of a whole message reach the record as 0 or 1
                if (nMsg >= 64) {
                    model.record[kFlag324] = wordAt(*pUi, "flag324") != 0 ? 1 : 0;
                    model.record[kFlag340] = wordAt(*pUi, "flag340") != 0 ? 1 : 0;
                    model.record[kDisableAstc] = wordAt(*pUi, "disableAstc") != 0 ? 1 : 0;
                    PutWord(model.record + kWord344, wordAt(*pUi, "word344"));
                }
                break;
            default:
                break;  // the rest reach other modules, not these records
            }
        }

        // The command loop's execution of the same message.
        if (bDecoded) {
            g_nInfoCalls = 0;
            RecordEffect effect;
            const bool bApplied = ApplyRecordCommand(command, global, hostBuffer, ActiveAppInfo, effect);
            CHECK(bApplied == bRecordCommand);
            CHECK(effect.bNameCut == bExpectNameCut);
            CHECK(effect.nHostBytes == nExpectHostBytes);
            CHECK(g_nInfoCalls == nExpectInfoCalls);
            if (nExpectInfoCalls != 0) {
                CHECK(g_nSelectionSeen == wordAt(*pUi, "selection"));
            }
            if (command.nCmd == 1) {
                const InitPushSettings settings = ApplyInitPushSettings(global, command);
                const uint32_t nIdx = wordAt(*pUi, "idx");
                CHECK(settings.idx == nIdx);
                CHECK(settings.idxCombined == (nMsg >= 64 ? (wordAt(*pUi, "idxHigh") << 24) | nIdx : nIdx));
            }
            if (command.nCmd == 2) {
                // The nearest float to the word taken as signed: exact below 2^24, within half
                // a step of the float's binade above.
                const double fWord = static_cast<int32_t>(wordAt(*pUi, "w24"));
                const double fScale = RenderWindowScale(command.words[4]);
                CHECK(std::floor(fScale) == fScale);
                if (fWord == 0) {
                    CHECK(fScale == 0);
                } else {
                    CHECK(std::fabs(fScale - fWord) <= BinadeOf(std::fabs(fWord)) / (1 << 24));
                }
            }
        }
        CHECK(std::memcmp(&global, model.record, kRecordSize) == 0);
        CHECK(host == model.host);
        if (bDecoded && (command.nCmd == 10 || command.nCmd == 11)) {
            CHECK(std::memchr(global.szActiveAppName, 0, sizeof(global.szActiveAppName)) != nullptr);
        }
    }
    return 0;
}
