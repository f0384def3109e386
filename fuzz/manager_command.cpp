// The command decoder of channel 10000 against the commands as the UI builds them (UiCommands.h,
// written apart from the library's table) and the message's bounds. The input is
//   byte 0     bit 0: the hidden byte after the message is not zero (a caller that broke the
//              receive buffer's promise must be refused, not over-read)
//   the rest   the message
// The message lies in an allocation of exactly its length plus the hidden byte, so any read past
// them is a finding of AddressSanitizer's. Every field of the decoded command must agree with
// the UI's layout: refused when shorter than the words the command needs, every word the
// library uses from the place the UI puts it (0 beyond the message) and every other word 0,
// every text terminated within the message or its hidden byte, unterminated texts refused, the
// bytes of a byte command exactly the message's rest.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzCheck.h"
#include "UiCommands.h"
#include "commands/ManagerCommand.h"

using UiCommands::EField;

namespace {

// The library's table has a row for exactly the commands the UI sends.
bool SameCommands()
{
    size_t nCount = 0;
    const ManagerCommandLayout* pRows = ManagerCommandLayouts(nCount);
    CHECK(nCount == sizeof(UiCommands::kCommands) / sizeof(UiCommands::kCommands[0]));
    for (size_t i = 0; i < nCount; ++i) {
        CHECK(UiCommands::Find(pRows[i].nCmd) != nullptr);
        CHECK(FindManagerCommandLayout(pRows[i].nCmd) == &pRows[i]);
    }
    for (const UiCommands::Command& ui : UiCommands::kCommands) {
        CHECK(FindManagerCommandLayout(ui.nCmd) != nullptr);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    static const bool s_bSameCommands = SameCommands();
    CHECK(s_bSameCommands);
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
    if (nLength < UiCommands::kArgsOffset) {
        CHECK(eResult == EManagerDecode::NoHeader);
        return 0;
    }
    CHECK(command.nCmd == UiCommands::Le32(pMsg + 4));
    const UiCommands::Command* pUi = UiCommands::Find(command.nCmd);
    if (pUi == nullptr) {
        CHECK(eResult == EManagerDecode::Unknown);
        return 0;
    }
    CHECK(FindManagerCommandLayout(command.nCmd) != nullptr);
    if (nLength < UiCommands::RequiredLength(*pUi)) {
        CHECK(eResult == EManagerDecode::TooShort);
        return 0;
    }
    const bool bText = pUi->nFields == 1 && pUi->pFields[0].eKind == EField::Text;
    const bool bBytes = pUi->nFields == 1 && pUi->pFields[0].eKind == EField::Bytes;
    if (bText && std::memchr(pMsg + 8, 0, nLength - 8 + 1) == nullptr) {
        CHECK(eResult == EManagerDecode::Unterminated);
        return 0;
    }
    CHECK(eResult == EManagerDecode::Command);

    uint32_t expectedWords[kMaxManagerWords] = {};
    for (size_t i = 0; i < pUi->nFields; ++i) {
        const UiCommands::Field& field = pUi->pFields[i];
        if (field.eKind == EField::Word && field.nSlot != UiCommands::kNoSlot) {
            CHECK(static_cast<uint32_t>(field.nSlot) < kMaxManagerWords);
            expectedWords[field.nSlot] = UiCommands::WordAt(pMsg, nLength, UiCommands::OffsetOf(i));
        }
    }
    for (uint32_t w = 0; w < kMaxManagerWords; ++w) {
        CHECK(command.words[w] == expectedWords[w]);
    }
    if (bText) {
        CHECK(command.szText == reinterpret_cast<const char*>(pMsg + 8));
        CHECK(std::strlen(command.szText) <= nLength - 8);
    } else {
        CHECK(command.szText == nullptr);
    }
    if (bBytes) {
        CHECK(command.pBytes == pMsg + 8);
        CHECK(command.nBytes == nLength - 8);
    } else {
        CHECK(command.pBytes == nullptr && command.nBytes == 0);
    }
    return 0;
}
