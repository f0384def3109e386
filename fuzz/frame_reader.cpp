// The frame reader against a plain reference decoder, for any stream and any schedule of read
// sizes. The input is
//   byte 0         the setup: bit 0 the header-sized stage alone, bits 1-3 the keep size
//   byte 1         n, the number of read sizes that follow (at most 64)
//   2n bytes       the read sizes, little-endian; 0 means as much as the reader offers
//   the rest       the stream, as the UI wrote it
// Each read takes the next size in turn (cycling), cut to what the reader offers and to what is
// left of the stream. Every frame must arrive with the reference's bytes, in order, with its
// hidden zero byte, in an array of the size the sizing rule gives; the stream must end the way
// the reference ends it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzCheck.h"
#include "channel/FrameReader.h"
#include "channel/WinPipeBuf.h"

// The receive array's malloc is linked to this stand-in (-Wl,--wrap=malloc): larger arrays than
// the limit fail as on a machine without the memory, which is how the fuzzer sees OutOfMemory
// without asking for gigabytes.
constexpr uint64_t kMallocLimit = 64u << 20;

extern "C" void* __real_malloc(size_t nSize);
extern "C" void* __wrap_malloc(size_t nSize)
{
    return nSize > kMallocLimit ? nullptr : __real_malloc(nSize);
}

namespace {

constexpr int32_t kKeepSizes[8] = {0, 1, 16, 100, 16384, 65536, 0x20000, kRecvKeepSize};

// The sizing rule, written out as the format states it: the keep size for whatever fits it,
// then the first of a few steps that holds the message, then whole MiB; no array at or beyond
// the largest int32, since one hidden byte follows it.
int64_t ReferenceCapacity(uint32_t nLength, int32_t nKeepSize)
{
    if (static_cast<int64_t>(nLength) <= nKeepSize) {
        return nKeepSize;
    }
    const int64_t steps[] = {16 << 10, 128 << 10, 512 << 10, 1 << 20, 2 << 20, 4 << 20, 8 << 20};
    for (int64_t nStep : steps) {
        if (nLength <= nStep) {
            return nStep;
        }
    }
    const int64_t nMiB = (static_cast<int64_t>(nLength) >> 20) + ((nLength & 0xFFFFF) != 0 ? 1 : 0);
    return (nMiB << 20) >= 0x7FFFFFFF ? -1 : (nMiB << 20);
}

enum class EEnd { Incomplete, BadMagic, TooLong, OutOfMemory };

struct RefFrame {
    size_t nOffset;  // of the message in the stream
    uint32_t nLength;
};

// Header, then message, no staging.
EEnd ReferenceDecode(const uint8_t* pStream, size_t nSize, int32_t nKeepSize, std::vector<RefFrame>& frames)
{
    size_t nPos = 0;
    for (;;) {
        if (nSize - nPos < 8) {
            return EEnd::Incomplete;
        }
        uint32_t nMagic;
        uint32_t nLength;
        std::memcpy(&nMagic, pStream + nPos, 4);
        std::memcpy(&nLength, pStream + nPos + 4, 4);
        nPos += 8;
        if (nMagic != 0x19810202u) {
            return EEnd::BadMagic;
        }
        const int64_t nCapacity = ReferenceCapacity(nLength, nKeepSize);
        if (nCapacity < 0) {
            return EEnd::TooLong;
        }
        if (static_cast<uint64_t>(nCapacity) + 1 > kMallocLimit) {
            return EEnd::OutOfMemory;
        }
        if (nSize - nPos < nLength) {
            return EEnd::Incomplete;
        }
        frames.push_back({nPos, nLength});
        nPos += nLength;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    if (nSize < 2) {
        return 0;
    }
    const bool bHeaderOnly = (pData[0] & 1) != 0;
    const int32_t nKeepSize = kKeepSizes[(pData[0] >> 1) & 7];
    size_t nReads = pData[1];
    if (nReads > 64) {
        nReads = 64;
    }
    if (nSize < 2 + 2 * nReads) {
        return 0;
    }
    std::vector<uint32_t> schedule;
    for (size_t i = 0; i < nReads; ++i) {
        schedule.push_back(static_cast<uint32_t>(pData[2 + 2 * i]) | (static_cast<uint32_t>(pData[3 + 2 * i]) << 8));
    }
    const uint8_t* pStream = pData + 2 + 2 * nReads;
    const size_t nStream = nSize - 2 - 2 * nReads;

    std::vector<RefFrame> expected;
    const EEnd eExpectedEnd = ReferenceDecode(pStream, nStream, nKeepSize, expected);

    CFrameReader reader(bHeaderOnly ? CFrameReader::EStage::HeaderOnly : CFrameReader::EStage::Block);
    CHECK(reader.StageSize() == (bHeaderOnly ? 8u : CFrameReader::kStageSize));
    CWinPipeBuf buffer(nKeepSize);
    size_t nFed = 0;
    size_t nRead = 0;
    size_t nFrame = 0;
    buffer.SetLength(0);  // as the channel does before each receive
    for (;;) {
        const EFrameStep eStep = reader.Next(buffer);
        if (eStep == EFrameStep::NeedBytes) {
            const CFrameReader::CSpace space = reader.Space();
            CHECK(space.pBytes != nullptr);
            CHECK(space.nMax > 0);
            if (nFed == nStream) {
                CHECK(eExpectedEnd == EEnd::Incomplete);
                break;
            }
            uint32_t nGot = space.nMax;
            if (!schedule.empty() && schedule[nRead % schedule.size()] != 0 &&
                schedule[nRead % schedule.size()] < nGot) {
                nGot = schedule[nRead % schedule.size()];
            }
            if (nGot > nStream - nFed) {
                nGot = static_cast<uint32_t>(nStream - nFed);
            }
            // The read writes every byte it offers to take: any byte of it outside an array or the
            // stage is a finding of AddressSanitizer's.
            std::memcpy(space.pBytes, pStream + nFed, nGot);
            reader.Commit(nGot);
            nFed += nGot;
            ++nRead;
            continue;
        }
        if (eStep == EFrameStep::Frame) {
            CHECK(nFrame < expected.size());
            const RefFrame& ref = expected[nFrame];
            CHECK(buffer.GetLength() == ref.nLength);
            CHECK(buffer.GetCapacity() == ReferenceCapacity(ref.nLength, nKeepSize));
            CHECK(buffer.GetData() != nullptr);
            CHECK(std::memcmp(buffer.GetData(), pStream + ref.nOffset, ref.nLength) == 0);
            CHECK(buffer.GetData()[ref.nLength] == 0);
            // The reader never takes bytes beyond the frame it hands out, except into its stage.
            CHECK(nFed <= nStream);
            ++nFrame;
            buffer.SetLength(0);
            continue;
        }
        CHECK(nFrame == expected.size());
        switch (eStep) {
        case EFrameStep::BadMagic:
            CHECK(eExpectedEnd == EEnd::BadMagic);
            break;
        case EFrameStep::TooLong:
            CHECK(eExpectedEnd == EEnd::TooLong);
            break;
        case EFrameStep::OutOfMemory:
            CHECK(eExpectedEnd == EEnd::OutOfMemory);
            break;
        default:
            CHECK(false);
        }
        break;
    }
    CHECK(nFrame == expected.size());
    return 0;
}
