// The frame reader against a plain reference, for streams generated from frame lengths and any
// schedule of read sizes. The input describes the stream rather than holding it, so that frames
// of megabytes, frames at the staging block's edges and refused headers are a few input bytes
// away from any corpus:
//   byte 0         the setup: bit 0 the header-sized stage alone, bits 1-3 the keep size
//   byte 1         n, the number of read sizes that follow (at most 64)
//   2n bytes       the read sizes, little-endian: 0 a read that brings nothing, 0xFFFF as much
//                  as the reader offers, anything else at most that much
//   3 bytes each   the frames: a form byte (bits 0-3 a base length, bits 4-5 the shift of the
//                  offset, bit 6 a wrong magic, bit 7 bytes after a refused header), then a
//                  signed 16-bit offset, little-endian; the length is base + (offset << shift)
// Every message's bytes tell its frame and place apart. A header the reference refuses ends its
// stream there: the reader must refuse it too, leave the receive array as it was, drop what it
// staged after it, and then read the next stream (the frames that follow) from a fresh start.
// Each read takes the next size in turn (cycling), cut to what the reader offers and to what is
// left of the stream.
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

constexpr uint32_t kMagic = 0x19810202u;
constexpr uint32_t kHeaderSize = 8;
constexpr uint32_t kBlock = 0x10000;
constexpr int32_t kKeepSizes[8] = {0, 1, 16, 100, 16384, kBlock, 0x20000, kRecvKeepSize};
// The lengths a frame's length is an offset from: the sizing rule's steps, the staging block's
// edges, the keep size the channel uses, and the ends of the 32-bit range.
constexpr uint32_t kBaseLengths[16] = {0, 100, 16384, kBlock - kHeaderSize, kBlock, 0x20000, 0x80000, 0x90000,
    0x100000, 0x200000, 0x400000, 0x800000, 0x7FF00000, 0xFFF00000, 0xFFFFFFFF, 1000};
// What the generated streams hold at most, all together; a frame beyond it is cut, which ends the
// last stream in the middle of a message.
constexpr size_t kStreamBudget = 3u << 20;
constexpr uint16_t kReadAll = 0xFFFF;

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

enum class ERefusal { None, BadMagic, TooLong, OutOfMemory };

struct RefFrame {
    size_t nOffset;  // of the message in its stream
    uint32_t nLength;
};

// One stream: its frames, then either a refused header (and whatever follows it) or its end. Its
// bytes lie in one array that every run reuses, so a stream of megabytes faults in no new pages.
struct RefStream {
    size_t nBegin = 0;  // in the streams' bytes
    size_t nEnd = 0;
    std::vector<RefFrame> frames;  // offsets from the stream's start
    ERefusal eRefusal = ERefusal::None;
};

// The bytes of the messages: frame n's message is the pattern from n * 97 on, so each frame and
// each place within 251 bytes has bytes of its own, and a byte taken from the wrong frame or
// place does not compare equal. Kept as one table, so a message of megabytes is one copy.
const uint8_t* BodyBytes(size_t nFrame)
{
    static const std::vector<uint8_t> s_pattern = [] {
        std::vector<uint8_t> pattern(kStreamBudget + 251);
        for (size_t i = 0; i < pattern.size(); ++i) {
            pattern[i] = static_cast<uint8_t>(i % 251 + 1);
        }
        return pattern;
    }();
    return s_pattern.data() + (nFrame * 97) % 251;
}

std::vector<uint8_t>& StreamBytes()
{
    static std::vector<uint8_t> s_bytes;
    return s_bytes;
}

void PutWord(std::vector<uint8_t>& bytes, uint32_t nWord)
{
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<uint8_t>(nWord >> (8 * i)));
    }
}

// Builds the streams the frame descriptions give: a new one after each refused header.
void BuildStreams(const uint8_t* pSpec, size_t nSpec, int32_t nKeepSize, std::vector<RefStream>& streams)
{
    size_t nBudget = kStreamBudget;
    std::vector<uint8_t>& bytes = StreamBytes();
    bytes.clear();
    streams.emplace_back();
    size_t nFrame = 0;
    for (size_t i = 0; i + 3 <= nSpec && nBudget != 0; i += 3, ++nFrame) {
        const uint8_t nForm = pSpec[i];
        const int16_t nOffset = static_cast<int16_t>(pSpec[i + 1] | (pSpec[i + 2] << 8));
        const uint32_t nShift = ((nForm >> 4) & 3) * 4;
        const uint32_t nLength =
            kBaseLengths[nForm & 15] + static_cast<uint32_t>(static_cast<int64_t>(nOffset) * (int64_t{1} << nShift));
        const bool bBadMagic = (nForm & 0x40) != 0;

        RefStream& stream = streams.back();
        PutWord(bytes, bBadMagic ? kMagic ^ (1u << (nFrame % 32)) : kMagic);
        PutWord(bytes, nLength);
        const int64_t nCapacity = ReferenceCapacity(nLength, nKeepSize);
        if (bBadMagic) {
            stream.eRefusal = ERefusal::BadMagic;
        } else if (nCapacity < 0) {
            stream.eRefusal = ERefusal::TooLong;
        } else if (static_cast<uint64_t>(nCapacity) + 1 > kMallocLimit) {
            stream.eRefusal = ERefusal::OutOfMemory;
        }
        if (stream.eRefusal != ERefusal::None) {
            if ((nForm & 0x80) != 0) {
                // What follows a refused header belongs to no frame: a whole frame of its own
                // here, which the reader may have staged and must drop.
                PutWord(bytes, kMagic);
                PutWord(bytes, 4);
                PutWord(bytes, 0xDEADBEEF);
            }
            stream.nEnd = bytes.size();
            streams.emplace_back();
            streams.back().nBegin = bytes.size();
            continue;
        }
        const size_t nTaken = nLength < nBudget ? nLength : nBudget;
        const size_t nBegin = bytes.size() - stream.nBegin;
        bytes.insert(bytes.end(), BodyBytes(nFrame), BodyBytes(nFrame) + nTaken);
        nBudget -= nTaken;
        if (nTaken == nLength) {
            stream.frames.push_back({nBegin, nLength});
        }
    }
    streams.back().nEnd = bytes.size();
}

struct BufferState {
    const uint8_t* pData;
    int32_t nCapacity;
    uint32_t nLength;
    std::vector<uint8_t> bytes;  // the array and its hidden byte
};

BufferState Snapshot(CWinPipeBuf& buffer)
{
    BufferState state = {buffer.GetData(), buffer.GetCapacity(), buffer.GetLength(), {}};
    if (state.pData != nullptr) {
        state.bytes.assign(state.pData, state.pData + state.nCapacity + 1);
    }
    return state;
}

bool SameState(CWinPipeBuf& buffer, const BufferState& state)
{
    if (buffer.GetData() != state.pData || buffer.GetCapacity() != state.nCapacity ||
        buffer.GetLength() != state.nLength) {
        return false;
    }
    return state.pData == nullptr || std::memcmp(state.pData, state.bytes.data(), state.bytes.size()) == 0;
}

EFrameStep StepOf(ERefusal eRefusal)
{
    switch (eRefusal) {
    case ERefusal::BadMagic:
        return EFrameStep::BadMagic;
    case ERefusal::TooLong:
        return EFrameStep::TooLong;
    case ERefusal::OutOfMemory:
        return EFrameStep::OutOfMemory;
    case ERefusal::None:
        break;
    }
    return EFrameStep::NeedBytes;
}

// The read schedule, cycling.
class CSchedule {
public:
    CSchedule(const uint8_t* pSizes, size_t nSizes)
    {
        for (size_t i = 0; i < nSizes; ++i) {
            m_sizes.push_back(static_cast<uint16_t>(pSizes[2 * i] | (pSizes[2 * i + 1] << 8)));
        }
    }

    // The size of the next read, of at most nOffered bytes. After as many empty reads in a row
    // as the schedule is long, one read takes what is offered, so every stream is read to its end;
    // after kScheduledReads reads, all of them do, so that megabytes in small reads stay cheap.
    uint32_t Next(uint32_t nOffered)
    {
        uint32_t nSize = nOffered;
        if (!m_sizes.empty() && m_nNext < kScheduledReads) {
            const uint16_t nWanted = m_sizes[m_nNext++ % m_sizes.size()];
            if (nWanted != kReadAll && nWanted < nSize) {
                nSize = nWanted;
            }
        }
        if (nSize == 0 && ++m_nEmptyInARow > m_sizes.size()) {
            nSize = nOffered;
        }
        if (nSize != 0) {
            m_nEmptyInARow = 0;
        }
        return nSize;
    }

private:
    static constexpr size_t kScheduledReads = 4096;
    std::vector<uint16_t> m_sizes;
    size_t m_nNext = 0;
    size_t m_nEmptyInARow = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    if (nSize < 2) {
        return 0;
    }
    const bool bHeaderOnly = (pData[0] & 1) != 0;
    const int32_t nKeepSize = kKeepSizes[(pData[0] >> 1) & 7];
    const size_t nReads = pData[1] < 64 ? pData[1] : 64;
    if (nSize < 2 + 2 * nReads) {
        return 0;
    }
    CSchedule schedule(pData + 2, nReads);
    std::vector<RefStream> streams;
    BuildStreams(pData + 2 + 2 * nReads, nSize - 2 - 2 * nReads, nKeepSize, streams);

    CFrameReader reader(bHeaderOnly ? CFrameReader::EStage::HeaderOnly : CFrameReader::EStage::Block);
    const uint32_t nStageSize = bHeaderOnly ? kHeaderSize : CFrameReader::kStageSize;
    CHECK(reader.StageSize() == nStageSize);
    CWinPipeBuf buffer(nKeepSize);
    buffer.SetLength(0);  // as the channel does before each receive

    for (const RefStream& stream : streams) {
        const uint8_t* pStream = StreamBytes().data() + stream.nBegin;
        const size_t nStream = stream.nEnd - stream.nBegin;
        size_t nFed = 0;
        size_t nFrame = 0;
        // What a refusal must leave: the array as the last frame (or the last stream) left it.
        BufferState before = {};
        if (stream.eRefusal != ERefusal::None && stream.frames.empty()) {
            before = Snapshot(buffer);
        }
        for (;;) {
            const EFrameStep eStep = reader.Next(buffer);
            if (eStep == EFrameStep::NeedBytes) {
                const CFrameReader::CSpace space = reader.Space();
                CHECK(space.pBytes != nullptr);
                CHECK(space.nMax > 0);
                const uint8_t* pArray = buffer.GetData();
                const bool bIntoArray = pArray != nullptr && space.pBytes >= pArray &&
                                        space.pBytes <= pArray + buffer.GetCapacity();
                if (bIntoArray) {
                    // A read straight into the array may take the rest of its frame and nothing
                    // of the next: those bytes would be lost to the stage.
                    CHECK(nFrame < stream.frames.size() || stream.eRefusal == ERefusal::None);
                    if (nFrame < stream.frames.size()) {
                        const RefFrame& ref = stream.frames[nFrame];
                        CHECK(nFed + space.nMax <= ref.nOffset + ref.nLength);
                        CHECK(space.pBytes == pArray + (nFed - ref.nOffset));
                    }
                } else {
                    CHECK(space.nMax <= nStageSize);
                }
                if (nFed == nStream) {
                    // The stream ended: the reference has nothing more either.
                    CHECK(stream.eRefusal == ERefusal::None);
                    CHECK(nFrame == stream.frames.size());
                    break;
                }
                uint32_t nGot = schedule.Next(space.nMax);
                if (nGot > nStream - nFed) {
                    nGot = static_cast<uint32_t>(nStream - nFed);
                }
                // The read writes every byte it offers to take: any byte of it outside an array or
                // the stage is a finding of AddressSanitizer's.
                std::memcpy(space.pBytes, pStream + nFed, nGot);
                reader.Commit(nGot);
                nFed += nGot;
                if (nGot == 0) {
                    // A read that brought nothing changes nothing.
                    CHECK(reader.Next(buffer) == EFrameStep::NeedBytes);
                    const CFrameReader::CSpace again = reader.Space();
                    CHECK(again.pBytes == space.pBytes && again.nMax == space.nMax);
                }
                continue;
            }
            if (eStep == EFrameStep::Frame) {
                CHECK(nFrame < stream.frames.size());
                const RefFrame& ref = stream.frames[nFrame];
                CHECK(buffer.GetLength() == ref.nLength);
                CHECK(buffer.GetCapacity() == ReferenceCapacity(ref.nLength, nKeepSize));
                CHECK(buffer.GetData() != nullptr);
                CHECK(std::memcmp(buffer.GetData(), pStream + ref.nOffset, ref.nLength) == 0);
                CHECK(buffer.GetData()[ref.nLength] == 0);
                // The reader has taken at most its frame and a stage's worth after it.
                CHECK(nFed <= ref.nOffset + ref.nLength + nStageSize);
                ++nFrame;
                buffer.SetLength(0);
                if (nFrame == stream.frames.size() && stream.eRefusal != ERefusal::None) {
                    before = Snapshot(buffer);
                }
                continue;
            }
            // A refusal: the one the reference makes, after every frame before it, with the
            // receive array untouched.
            CHECK(nFrame == stream.frames.size());
            CHECK(stream.eRefusal != ERefusal::None);
            CHECK(eStep == StepOf(stream.eRefusal));
            CHECK(SameState(buffer, before));
            break;
        }
    }
    return 0;
}
