// The GPU description built from the utilities library's texts, which come from the GPU driver
// and may be of any length. The input is
//   bytes 0-2   per text: its length (0-255), or 0xFF for none (a null pointer)
//   the rest    the texts' bytes, one after the other (cut short where the input ends)
// A text shorter than the field's 127 characters lies in an allocation of exactly its bytes and a
// zero byte; a longer one in exactly its bytes, with no zero byte at all, so that reading past the
// 127th character is a finding of AddressSanitizer's. Every field must hold the text up to its
// first zero byte or its 127th character, zeros after it; the reserved tail all zero.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzCheck.h"
#include "channel/GpuDescription.h"

namespace {

constexpr size_t kField = 128;

void CheckField(const char (&field)[kField], const std::vector<uint8_t>* pText)
{
    size_t nKept = 0;
    if (pText != nullptr) {
        while (nKept < pText->size() && nKept < kField - 1 && (*pText)[nKept] != 0) {
            ++nKept;
        }
    }
    for (size_t i = 0; i < kField; ++i) {
        const uint8_t nExpected = i < nKept ? (*pText)[i] : 0;
        CHECK(static_cast<uint8_t>(field[i]) == nExpected);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    if (nSize < 3) {
        return 0;
    }
    std::vector<uint8_t> texts[3];
    bool bNull[3];
    size_t nPos = 3;
    std::unique_ptr<char[]> storage[3];
    for (int t = 0; t < 3; ++t) {
        bNull[t] = pData[t] == 0xFF;
        if (bNull[t]) {
            continue;
        }
        size_t nLength = pData[t];
        if (nLength > nSize - nPos) {
            nLength = nSize - nPos;
        }
        texts[t].assign(pData + nPos, pData + nPos + nLength);
        nPos += nLength;
        // Terminated only while it is shorter than the field's 127 characters.
        const bool bTerminate = nLength < kField - 1;
        storage[t].reset(new char[nLength + (bTerminate ? 1 : 0)]);
        if (nLength != 0) {
            std::memcpy(storage[t].get(), texts[t].data(), nLength);
        }
        if (bTerminate) {
            storage[t][nLength] = 0;
        }
    }

    GpuInfoMsg msg;
    std::memset(&msg, 0xA5, sizeof(msg));
    Notifications::BuildGpuInfo(msg, storage[0].get(), storage[1].get(), storage[2].get());
    CHECK(msg.channel == eChannelHostManager);
    CHECK(msg.cmd == eCmdGpuInfo);
    CheckField(msg.szVendor, bNull[0] ? nullptr : &texts[0]);
    CheckField(msg.szRenderer, bNull[1] ? nullptr : &texts[1]);
    CheckField(msg.szVersion, bNull[2] ? nullptr : &texts[2]);
    for (uint8_t nByte : msg.reserved) {
        CHECK(nByte == 0);
    }
    return 0;
}
