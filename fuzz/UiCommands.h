// The commands of channel 10000 as the UI builds them, written apart from the library's table:
// each command's fields in the order the UI puts them after the channel and command words, as
// the UI's decoder (sim/ui/FrameDecoder.cpp) and the seeds (fuzz/make-seeds.py) list them. The
// fuzz targets take every expected offset from here, so a wrong row in the library's table is
// a finding instead of being the oracle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace UiCommands {

enum class EField : uint8_t {
    Word,   // a little-endian 32-bit word
    Text,   // a zero-terminated text to the message's end
    Bytes,  // every byte to the message's end
};

// kNoSlot: a word the library does not use.
constexpr int8_t kNoSlot = -1;

struct Field {
    const char* szName;
    EField eKind;
    // The place of the word in the decoded command's words, in the order the library's commands
    // take them (eCmdInitPush: window, the renderer's two, the index, the three flags, the
    // record's word, the index's high byte; every other command: its words in wire order).
    int8_t nSlot;
};

struct Command {
    uint32_t nCmd;
    const char* szName;
    // true when a message without some of the words is still executed, the missing ones as 0
    // (eCmdInitPush); otherwise every word must be there.
    bool bWordsOptional;
    const Field* pFields;
    size_t nFields;
};

constexpr Field kInitPush[] = {
    {"hwnd", EField::Word, 0},       {"w12", EField::Word, kNoSlot},    {"w16", EField::Word, kNoSlot},
    {"arg1", EField::Word, 1},       {"arg2", EField::Word, 2},         {"w28", EField::Word, kNoSlot},
    {"w32", EField::Word, kNoSlot},  {"idx", EField::Word, 3},          {"w40", EField::Word, kNoSlot},
    {"flag324", EField::Word, 4},    {"flag340", EField::Word, 5},      {"disableAstc", EField::Word, 6},
    {"word344", EField::Word, 7},    {"idxHigh", EField::Word, 8},
};
constexpr Field kRenderWindow[] = {
    {"w8", EField::Word, 0}, {"w12", EField::Word, 1}, {"w16", EField::Word, 2},
    {"w20", EField::Word, 3}, {"w24", EField::Word, 4},
};
constexpr Field kSixWords[] = {
    {"w8", EField::Word, 0},  {"w12", EField::Word, 1}, {"w16", EField::Word, 2},
    {"w20", EField::Word, 3}, {"w24", EField::Word, 4}, {"w28", EField::Word, 5},
};
constexpr Field kTwoWords[] = {{"w8", EField::Word, 0}, {"w12", EField::Word, 1}};
constexpr Field kData[] = {{"data", EField::Bytes, kNoSlot}};
constexpr Field kText[] = {{"text", EField::Text, kNoSlot}};
constexpr Field kSelection[] = {{"selection", EField::Word, 0}};
constexpr Field kValue[] = {{"value", EField::Word, 0}};

template <size_t N>
constexpr size_t Count(const Field (&)[N])
{
    return N;
}

constexpr Command kCommands[] = {
    {1, "eCmdInitPush", true, kInitPush, Count(kInitPush)},
    {2, "eCmdRenderWindow", false, kRenderWindow, Count(kRenderWindow)},
    {3, "eCmdHostBufferWrite", false, kData, Count(kData)},
    {6, "eCmdRenderSixWords", false, kSixWords, Count(kSixWords)},
    {7, "eCmdSetActiveAppInfo", false, kText, Count(kText)},
    {8, "eCmdRenderTwoWords", false, kTwoWords, Count(kTwoWords)},
    {10, "eCmdSelectActiveApp", false, kSelection, Count(kSelection)},
    {11, "eCmdSetActiveAppName", false, kText, Count(kText)},
    {12, "eCmdFlagActiveApp", false, nullptr, 0},
    {14, "eCmdSetFlag324", false, kValue, Count(kValue)},
    {15, "eCmdSetFlag328", false, kValue, Count(kValue)},
    {18, "eCmdSetExtrData", false, kText, Count(kText)},
};

constexpr uint32_t kArgsOffset = 8;  // after the channel and command words

inline const Command* Find(uint32_t nCmd)
{
    for (const Command& command : kCommands) {
        if (command.nCmd == nCmd) {
            return &command;
        }
    }
    return nullptr;
}

// The offset of field i: the fields before it are words.
inline uint32_t OffsetOf(size_t i)
{
    return kArgsOffset + 4 * static_cast<uint32_t>(i);
}

// The offset of the named field; the command must have it.
inline uint32_t OffsetOf(const Command& command, const char* szName)
{
    for (size_t i = 0; i < command.nFields; ++i) {
        if (std::strcmp(command.pFields[i].szName, szName) == 0) {
            return OffsetOf(i);
        }
    }
    std::abort();
}

// The shortest message the library executes: the channel and command words, and every word
// unless they are optional.
inline uint32_t RequiredLength(const Command& command)
{
    uint32_t nLength = kArgsOffset;
    if (!command.bWordsOptional) {
        for (size_t i = 0; i < command.nFields; ++i) {
            if (command.pFields[i].eKind == EField::Word) {
                nLength += 4;
            }
        }
    }
    return nLength;
}

inline uint32_t Le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// The word at nOffset of a message of nLength bytes; 0 when the message does not hold it all.
inline uint32_t WordAt(const uint8_t* pMsg, uint32_t nLength, uint32_t nOffset)
{
    return nOffset + 4u <= nLength ? Le32(pMsg + nOffset) : 0;
}

}  // namespace UiCommands
