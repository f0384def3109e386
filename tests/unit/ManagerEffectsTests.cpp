// The commands' effects on the global record and the host buffer, as the DLL's compiler builds
// them: each case starts from a record and a buffer full of a pattern, with guard bytes around
// the buffer, and names every byte the command may change; all others must be as they were.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "commands/ManagerCommand.h"
#include "commands/ManagerEffects.h"
#include "platform/QvGlobal.h"
#include "ManagerCommands.h"

namespace {

constexpr size_t kGuard = 16;
constexpr uint8_t kGuardByte = 0xA5;

std::vector<uint8_t> WordBytes(std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> bytes;
    for (uint32_t n : words) {
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<uint8_t>(n >> (8 * i)));
        }
    }
    return bytes;
}

std::vector<uint8_t> Message(uint32_t nCmd, const std::vector<uint8_t>& args)
{
    std::vector<uint8_t> msg = WordBytes({10000, nCmd});
    for (uint8_t b : args) {
        msg.push_back(b);
    }
    return msg;
}

std::vector<uint8_t> TextBytes(const std::string& strText)
{
    std::vector<uint8_t> bytes(strText.begin(), strText.end());
    bytes.push_back(0);
    return bytes;
}

const char* g_szInfo = nullptr;
const char* Info()
{
    return g_szInfo;
}

// Runs one message on a patterned record and buffer; answers whether it was a record command.
struct CEffectRun {
    QvGlobal before;
    QvGlobal after;
    std::vector<uint8_t> hostBefore;
    std::vector<uint8_t> hostAfter;
    RecordEffect effect;
    bool bApplied = false;
    InitPushSettings settings = {};
};

CEffectRun Execute(const std::vector<uint8_t>& msg, int32_t nHostSize, bool bNullHost = false)
{
    CEffectRun run;
    auto* pRecord = reinterpret_cast<uint8_t*>(&run.before);
    for (size_t i = 0; i < sizeof(QvGlobal); ++i) {
        pRecord[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    run.after = run.before;
    const size_t nHost = nHostSize > 0 ? static_cast<size_t>(nHostSize) : 0;
    run.hostBefore.assign(nHost + 2 * kGuard, kGuardByte);
    for (size_t i = 0; i < nHost; ++i) {
        run.hostBefore[kGuard + i] = static_cast<uint8_t>(i + 1);
    }
    run.hostAfter = run.hostBefore;

    std::vector<uint8_t> storage = msg;
    storage.push_back(0);  // the receive buffer's hidden byte
    ManagerCommand command;
    EXPECT_EQ(DecodeManagerCommand(storage.data(), static_cast<uint32_t>(msg.size()), command), EManagerDecode::Command);
    const HostBufferSpan host = {bNullHost ? nullptr : run.hostAfter.data() + kGuard, nHostSize};
    if (command.nCmd == kCmdInitPush) {
        run.settings = ApplyInitPushSettings(run.after, command);
    } else {
        run.bApplied = ApplyRecordCommand(command, run.after, host, Info, run.effect);
    }
    return run;
}

// The record's bytes that differ from before, as [offset, value] pairs.
std::vector<std::pair<size_t, uint8_t>> Changes(const QvGlobal& before, const QvGlobal& after)
{
    std::vector<std::pair<size_t, uint8_t>> changes;
    const auto* pBefore = reinterpret_cast<const uint8_t*>(&before);
    const auto* pAfter = reinterpret_cast<const uint8_t*>(&after);
    for (size_t i = 0; i < sizeof(QvGlobal); ++i) {
        if (pBefore[i] != pAfter[i]) {
            changes.emplace_back(i, pAfter[i]);
        }
    }
    return changes;
}

}  // namespace

TEST(ManagerEffects, TheHostBufferTakesTheBytesCutToItsSizeAndNothingAroundIt)
{
    struct Case {
        int32_t nHostSize;
        bool bNullHost;
        size_t nData;
        uint32_t nCopied;
    } const cases[] = {
        {100, false, 0, 0},   {100, false, 1, 1},    {100, false, 99, 99}, {100, false, 100, 100},
        {100, false, 101, 100}, {100, false, 5000, 100}, {1, false, 3, 1},   {0, false, 50, 0},
        {-1, false, 50, 0},   {100, true, 50, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> data(c.nData);
        for (size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<uint8_t>(0x80 ^ i);
        }
        const CEffectRun run = Execute(Message(kCmdHostBufferWrite, data), c.nHostSize, c.bNullHost);
        std::vector<uint8_t> expected = run.hostBefore;
        std::memcpy(expected.data() + kGuard, data.data(), c.nCopied);
        EXPECT_TRUE(run.bApplied);
        EXPECT_EQ(run.effect.nHostBytes, c.nCopied) << c.nHostSize << "-byte buffer, " << c.nData << " bytes";
        EXPECT_EQ(run.hostAfter, expected) << c.nHostSize << "-byte buffer, " << c.nData << " bytes";
        EXPECT_TRUE(Changes(run.before, run.after).empty());
    }
}

TEST(ManagerEffects, TheNameIsCutTo255CharactersTerminatedAndClearsOnlyItsWords)
{
    struct Case {
        size_t nLength;
        bool bCut;
    } const cases[] = {{0, false}, {1, false}, {254, false}, {255, false}, {256, true}, {700, true}};
    for (const Case& c : cases) {
        const std::string strName(c.nLength, 'n');
        for (bool bSelect : {false, true}) {
            g_szInfo = strName.c_str();
            const CEffectRun run = bSelect ? Execute(Message(kCmdSelectActiveApp, WordBytes({7})), 8)
                                    : Execute(Message(kCmdSetActiveAppName, TextBytes(strName)), 8);
            const size_t nKept = c.nLength < 255 ? c.nLength : 255;
            QvGlobal expected = run.before;
            std::memset(expected.szActiveAppName, 'n', nKept);
            expected.szActiveAppName[nKept] = '\0';
            expected.nActiveAppWord1 = 0;
            expected.nActiveAppWord2 = 0;
            if (bSelect) {
                expected.nActiveAppSelection = 7;
            }
            EXPECT_EQ(run.effect.bNameCut, c.bCut) << c.nLength;
            EXPECT_EQ(Changes(run.before, run.after), Changes(run.before, expected))
                << c.nLength << (bSelect ? " selected" : " set");
        }
    }
    // No selection asks for no name; a null name is an empty one.
    g_szInfo = nullptr;
    CEffectRun run = Execute(Message(kCmdSelectActiveApp, WordBytes({0})), 8);
    EXPECT_EQ(Changes(run.before, run.after), (std::vector<std::pair<size_t, uint8_t>>{{0, 0}, {1, 0}, {2, 0}, {3, 0}}));
    run = Execute(Message(kCmdSelectActiveApp, WordBytes({1})), 8);
    EXPECT_EQ(run.after.szActiveAppName[0], '\0');
}

TEST(ManagerEffects, FlagsKeepTheirLowByteAndInitPushSetsItsOwnOnlyFromAWholeMessage)
{
    CEffectRun run = Execute(Message(kCmdSetFlag324, WordBytes({0x12345678})), 8);
    EXPECT_EQ(Changes(run.before, run.after), (std::vector<std::pair<size_t, uint8_t>>{{324, 0x78}}));
    run = Execute(Message(kCmdSetFlag328, WordBytes({0xFFFFFF00})), 8);
    EXPECT_EQ(Changes(run.before, run.after), (std::vector<std::pair<size_t, uint8_t>>{{328, 0x00}}));
    // The record's name starts with a byte that is not 0, so the flag goes up.
    run = Execute(Message(kCmdFlagActiveApp, {}), 8);
    EXPECT_EQ(Changes(run.before, run.after), (std::vector<std::pair<size_t, uint8_t>>{{12, 1}}));

    // w8 .. w60: the index at w36, the flags at w44 .. w52, the word at w56, the high byte at w60.
    const std::vector<uint8_t> words = WordBytes({1, 2, 3, 4, 5, 6, 7, 0x00000123, 9, 2, 0, 0x100, 0xCAFEF00D, 0xAB});
    run = Execute(Message(kCmdInitPush, words), 8);
    EXPECT_EQ(run.settings.idx, 0x123u);
    EXPECT_EQ(run.settings.idxCombined, 0xAB000123u);
    QvGlobal expected = run.before;
    expected.bFlag324 = 1;
    expected.bFlag340 = 0;
    expected.bDisableAstc = 1;
    expected.nWord344 = 0xCAFEF00D;
    EXPECT_EQ(Changes(run.before, run.after), Changes(run.before, expected));
    for (size_t nArgs : {52u, 55u, 28u, 0u}) {
        run = Execute(Message(kCmdInitPush, std::vector<uint8_t>(words.begin(), words.begin() + nArgs)), 8);
        EXPECT_TRUE(Changes(run.before, run.after).empty()) << nArgs;
        EXPECT_EQ(run.settings.idx, nArgs >= 32 ? 0x123u : 0u) << nArgs;
        EXPECT_EQ(run.settings.idxCombined, run.settings.idx) << nArgs;
    }
}

TEST(ManagerEffects, TheWindowsLastWordIsTheNearestFloatOfItsSignedValue)
{
    struct Case {
        uint32_t nWord;
        float fScale;
    } const cases[] = {
        {0, 0.0f},           {1, 1.0f},           {0xFFFFFFFF, -1.0f},        {100, 100.0f},
        {0x00FFFFFF, 16777215.0f}, {0x01000001, 16777216.0f}, {0x01000003, 16777220.0f},
        {0x7FFFFFFF, 2147483648.0f}, {0x80000000, -2147483648.0f},
    };
    for (const Case& c : cases) {
        volatile float fScale = RenderWindowScale(c.nWord);  // stored, as it is passed on
        EXPECT_EQ(fScale, c.fScale) << c.nWord;
    }
}
