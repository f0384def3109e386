// The command decoder of channel 10000 against its table and the message's bounds. The input is
//   byte 0     bit 0: the hidden byte after the message is not zero (a caller that broke the
//              receive buffer's promise must be refused, not over-read)
//   the rest   the message
// The message lies in an allocation of exactly its length plus the hidden byte, so any read past
// them is a finding of AddressSanitizer's. Every answer must agree with the table: refused when
// shorter than the row's required length, every word where the row puts it (0 beyond the
// message), every text ended within the message or its hidden byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "FuzzCheck.h"
#include "commands/ManagerCommand.h"

namespace {

uint32_t Le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// The table itself: one row for each command the UI sends (the command index's "UI to host"),
// words only where the row says words, inside the required length unless the command reads
// missing words as 0 (eCmdInitPush).
bool TableIsSound()
{
    const std::set<uint32_t> uiCommands = {eCmdInitPush, eCmdRenderWindow, eCmdHostBufferWrite, eCmdRenderSixWords,
        eCmdSetActiveAppInfo, eCmdRenderTwoWords, eCmdSelectActiveApp, eCmdSetActiveAppName, eCmdFlagActiveApp,
        eCmdSetFlag324, eCmdSetFlag328, eCmdSetExtrData};
    size_t nCount = 0;
    const ManagerCommandLayout* pRows = ManagerCommandLayouts(nCount);
    std::set<uint32_t> seen;
    for (size_t i = 0; i < nCount; ++i) {
        const ManagerCommandLayout& row = pRows[i];
        CHECK(seen.insert(row.nCmd).second);
        CHECK(FindManagerCommandLayout(row.nCmd) == &row);
        CHECK(row.nRequiredLength >= 8);
        CHECK(row.nWords <= kMaxManagerWords);
        CHECK(row.eArgs == EManagerArgs::Words || row.nWords == 0);
        for (size_t w = 0; w < row.nWords; ++w) {
            CHECK(row.offsets[w] >= 8 && row.offsets[w] % 4 == 0);
            CHECK(row.nCmd == eCmdInitPush || row.offsets[w] + 4u <= row.nRequiredLength);
        }
    }
    CHECK(seen == uiCommands);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    static const bool s_bTableSound = TableIsSound();
    CHECK(s_bTableSound);
    if (nSize < 1) {
        return 0;
    }
    const bool bHiddenNotZero = (pData[0] & 1) != 0;
    const uint32_t nLength = static_cast<uint32_t>(nSize - 1);
    // Exactly the message and its hidden byte.
    std::vector<uint8_t> storage(pData + 1, pData + nSize);
    storage.push_back(bHiddenNotZero ? 'A' : 0);
    storage.shrink_to_fit();
    const uint8_t* pMsg = storage.data();

    ManagerCommand command;
    const EManagerDecode eResult = DecodeManagerCommand(pMsg, nLength, command);
    CHECK(command.nLength == nLength);
    if (nLength < 8) {
        CHECK(eResult == EManagerDecode::NoHeader);
        return 0;
    }
    CHECK(command.nCmd == Le32(pMsg + 4));
    const ManagerCommandLayout* pRow = FindManagerCommandLayout(command.nCmd);
    if (pRow == nullptr) {
        CHECK(eResult == EManagerDecode::Unknown);
        return 0;
    }
    if (nLength < pRow->nRequiredLength) {
        CHECK(eResult == EManagerDecode::TooShort);
        return 0;
    }
    if (pRow->eArgs == EManagerArgs::Text) {
        bool bTerminated = false;
        for (uint32_t i = 8; i <= nLength && !bTerminated; ++i) {
            bTerminated = pMsg[i] == 0;
        }
        if (!bTerminated) {
            CHECK(eResult == EManagerDecode::Unterminated);
            return 0;
        }
    }
    CHECK(eResult == EManagerDecode::Command);
    for (uint32_t w = 0; w < kMaxManagerWords; ++w) {
        uint32_t nExpected = 0;
        if (pRow->eArgs == EManagerArgs::Words && w < pRow->nWords && pRow->offsets[w] + 4u <= nLength) {
            nExpected = Le32(pMsg + pRow->offsets[w]);
        }
        CHECK(command.words[w] == nExpected);
    }
    if (pRow->eArgs == EManagerArgs::Text) {
        CHECK(command.szText == reinterpret_cast<const char*>(pMsg + 8));
        CHECK(std::strlen(command.szText) <= nLength - 8);
    } else {
        CHECK(command.szText == nullptr);
    }
    if (pRow->eArgs == EManagerArgs::Bytes) {
        CHECK(command.pBytes == pMsg + 8);
        CHECK(command.nBytes == nLength - 8);
    } else {
        CHECK(command.pBytes == nullptr && command.nBytes == 0);
    }
    return 0;
}
