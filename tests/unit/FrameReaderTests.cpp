// The frame reader over byte tables: a few hard streams, each cut into two pieces at every one
// of its offsets (the UI wrote the first piece, the second arrives once the first is read), and
// read by reads that take at most what the piece still holds, as a pipe's reads do. No pipes and
// no waits: the staging block's every boundary is met in every position.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "channel/FrameReader.h"
#include "TestPipes.h"

namespace {

constexpr uint32_t kStage = CFrameReader::kStageSize;
constexpr uint32_t M = kWinPipeMagic;

struct StreamFrame {
    uint32_t nMagic;
    uint32_t nLength;
};

struct HardStream {
    const char* szName;
    std::vector<StreamFrame> frames;  // up to and including a wrong magic, which ends the stream
};

std::vector<HardStream> HardStreams()
{
    return {
        // A header split across two staged reads, at the block's end.
        {"header across the block's end", {{M, kStage - 8 - 3}, {M, 40}, {M, 12}}},
        // A message across the block's end: a rest smaller than the block is staged with the
        // frame after it, a rest of a block or more is read straight into the array.
        {"message across the block's end, small rest", {{M, 100}, {M, kStage - 116 + 300}, {M, 20}}},
        {"message of 64 KiB", {{M, 100}, {M, 65536}, {M, 9}}},
        {"rest of a block and more", {{M, 100}, {M, 2 * kStage + 7}, {M, 16}}},
        // Frames exactly filling the block, one after another.
        {"frames exactly filling the block", {{M, kStage - 8}, {M, kStage - 8}, {M, 8}}},
        // Zero-length messages at the block's end and inside it.
        {"zero length at the block's end", {{M, kStage - 16}, {M, 0}, {M, 24}}},
        {"zero lengths inside the block", {{M, 12}, {M, 0}, {M, 0}, {M, 24}}},
        // A wrong magic in the block, before and after a split message: the frames before it
        // still arrive.
        {"wrong magic inside the block", {{M, 20}, {M, 30}, {0x19810203, 12}, {M, 8}}},
        {"wrong magic after a split message", {{M, 100}, {M, kStage}, {0x02028119, 8}, {M, 8}}},
    };
}

struct BuiltStream {
    std::vector<uint8_t> bytes;
    std::vector<std::vector<uint8_t>> messages;  // of the frames before any wrong magic
    bool bEndsInBadMagic = false;
};

BuiltStream Build(const HardStream& s)
{
    BuiltStream built;
    for (size_t i = 0; i < s.frames.size(); ++i) {
        std::vector<uint8_t> message = Pattern(s.frames[i].nLength, static_cast<uint8_t>(i * 31 + 5));
        std::vector<uint8_t> frame = TestPipes::MakeFrame(s.frames[i].nMagic, message);
        built.bytes.insert(built.bytes.end(), frame.begin(), frame.end());
        if (s.frames[i].nMagic != kWinPipeMagic) {
            built.bEndsInBadMagic = true;
            break;
        }
        built.messages.push_back(std::move(message));
    }
    return built;
}

// Reads the stream cut at nCut with a reader at the start of a frame and nothing staged; an
// empty text when every frame arrived whole, in order, terminated, in an array of the size the
// sizing rule gives, and the stream ended as it should; otherwise what went wrong.
std::string ReadCut(const BuiltStream& s, size_t nCut, CFrameReader& reader, CWinPipeBuf& buffer, size_t& nArrayReads)
{
    reader.Reset();
    size_t nFed = 0;
    size_t nFrame = 0;
    buffer.SetLength(0);
    for (;;) {
        const EFrameStep eStep = reader.Next(buffer);
        if (eStep == EFrameStep::NeedBytes) {
            if (nFed == s.bytes.size()) {
                return s.bEndsInBadMagic || nFrame != s.messages.size() ? "the stream ended early" : "";
            }
            const CFrameReader::CSpace space = reader.Space();
            // What the pipe holds: the rest of the first piece, or then of the second.
            const size_t nHeld = (nFed < nCut ? nCut : s.bytes.size()) - nFed;
            const uint32_t nGot = static_cast<uint32_t>(nHeld < space.nMax ? nHeld : space.nMax);
            if (buffer.GetData() != nullptr && space.pBytes >= buffer.GetData() &&
                space.pBytes < buffer.GetData() + buffer.GetCapacity()) {
                ++nArrayReads;
            }
            std::memcpy(space.pBytes, s.bytes.data() + nFed, nGot);
            reader.Commit(nGot);
            nFed += nGot;
            continue;
        }
        if (eStep == EFrameStep::BadMagic) {
            if (!s.bEndsInBadMagic || nFrame != s.messages.size()) {
                return "a wrong magic before frame " + std::to_string(nFrame);
            }
            return "";
        }
        if (eStep != EFrameStep::Frame) {
            return "step " + std::to_string(static_cast<int>(eStep)) + " at frame " + std::to_string(nFrame);
        }
        if (nFrame == s.messages.size()) {
            return "a frame too many";
        }
        const std::vector<uint8_t>& message = s.messages[nFrame];
        if (buffer.GetLength() != message.size()) {
            return "frame " + std::to_string(nFrame) + " of " + std::to_string(buffer.GetLength()) + " bytes";
        }
        if (buffer.GetCapacity() != CWinPipeBuf::TargetCapacity(buffer.GetLength(), kRecvKeepSize, 0)) {
            return "frame " + std::to_string(nFrame) + " in an array of " + std::to_string(buffer.GetCapacity());
        }
        if (std::memcmp(buffer.GetData(), message.data(), message.size()) != 0) {
            return "frame " + std::to_string(nFrame) + " begins " +
                   Hex(buffer.GetData(), message.size() < 16 ? message.size() : 16);
        }
        if (buffer.GetData()[message.size()] != 0) {
            return "frame " + std::to_string(nFrame) + " without its hidden zero byte";
        }
        ++nFrame;
        buffer.SetLength(0);  // as the channel does before each receive
    }
}

void ReadEveryCut(CFrameReader::EStage eStage)
{
    // One reader and one array for all, as the channel has: what a cut leaves behind must not
    // disturb the next.
    CFrameReader reader(eStage);
    CWinPipeBuf buffer(kRecvKeepSize);
    for (const HardStream& h : HardStreams()) {
        const BuiltStream s = Build(h);
        size_t nFailures = 0;
        for (size_t nCut = 0; nCut <= s.bytes.size() && nFailures < 3; ++nCut) {
            size_t nArrayReads = 0;
            const std::string sWrong = ReadCut(s, nCut, reader, buffer, nArrayReads);
            if (!sWrong.empty()) {
                ADD_FAILURE() << h.szName << ", cut at " << nCut << ": " << sWrong;
                ++nFailures;
            }
        }
    }
}

}  // namespace

TEST(FrameReaderCuts, EveryFrameOfEveryHardStreamAtEveryCut)
{
    ReadEveryCut(CFrameReader::EStage::Block);
}

// With the header-sized stage alone the reader takes header and message apart, and still gets
// every frame.
TEST(FrameReaderCuts, WithoutTheStagingBlockEveryFrameStillArrives)
{
    ReadEveryCut(CFrameReader::EStage::HeaderOnly);
}

// A rest of a block or more is read straight into the receive array, never through the stage;
// a smaller rest goes through the stage, with the frames after it.
TEST(FrameReaderCuts, ARestOfABlockOrMoreIsReadStraightIntoTheArray)
{
    struct Case {
        HardStream stream;
        size_t nArrayReads;  // with the whole stream in the pipe at once
    };
    const Case cases[] = {
        {{"rest of a block and more", {{M, 100}, {M, 2 * kStage + 7}, {M, 16}}}, 1},
        {{"rest of exactly a block", {{M, kStage - 16}, {M, kStage}}}, 1},
        {{"rest a byte short of a block", {{M, kStage - 16}, {M, kStage - 1}}}, 0},
        {{"message of 64 KiB after a small frame", {{M, 100}, {M, 65536}, {M, 9}}}, 0},
    };
    CFrameReader reader;
    CWinPipeBuf buffer(kRecvKeepSize);
    for (const Case& c : cases) {
        const BuiltStream s = Build(c.stream);
        size_t nArrayReads = 0;
        EXPECT_EQ("", ReadCut(s, s.bytes.size(), reader, buffer, nArrayReads)) << c.stream.szName;
        EXPECT_EQ(c.nArrayReads, nArrayReads) << c.stream.szName;
    }
}

// A lone frame that the pipe holds whole takes one read while it fits the staging block, and two
// from a byte more on (the rest staged, or read straight into the array from a block's worth on).
TEST(FrameReaderReads, ALoneFrameIsOneReadWhileItFitsTheBlock)
{
    struct Case {
        uint32_t nLength;
        size_t nReads;
    };
    const Case cases[] = {{64, 1}, {kStage - 8, 1}, {kStage - 7, 2}, {65536, 2}, {2 * kStage + 7, 2}};
    for (const Case& c : cases) {
        const std::vector<uint8_t> message = Pattern(c.nLength, 3);
        const std::vector<uint8_t> stream = TestPipes::MakeFrame(M, message);
        CFrameReader reader;
        CWinPipeBuf buffer(kRecvKeepSize);
        size_t nAt = 0;
        size_t nReads = 0;
        EFrameStep eStep;
        while ((eStep = reader.Next(buffer)) == EFrameStep::NeedBytes && nAt < stream.size()) {
            // As a pipe's read: as much of what it holds as the room takes.
            const CFrameReader::CSpace space = reader.Space();
            const size_t nTake = std::min<size_t>(space.nMax, stream.size() - nAt);
            std::memcpy(space.pBytes, stream.data() + nAt, nTake);
            reader.Commit(static_cast<uint32_t>(nTake));
            nAt += nTake;
            ++nReads;
        }
        ASSERT_EQ(EFrameStep::Frame, eStep) << "length " << c.nLength;
        EXPECT_EQ(c.nReads, nReads) << "length " << c.nLength;
        ASSERT_EQ(c.nLength, buffer.GetLength());
        EXPECT_EQ(0, std::memcmp(message.data(), buffer.GetData(), c.nLength)) << "length " << c.nLength;
    }
}

// The refusals: a length the array's signed sizes cannot hold, and one no array can be had for;
// both drop what was staged after them, and the reader starts on a fresh frame.
TEST(FrameReaderRefusals, LengthsTheArrayCannotHoldAndWhatFollowsThem)
{
    struct Case {
        uint32_t nLength;
        EFrameStep eExpected;
    };
    const Case cases[] = {
        {0x80000000u, EFrameStep::TooLong},
        {0xFFFFFFFFu, EFrameStep::TooLong},
        {0x7FF00001u, EFrameStep::TooLong},
        {0x7FF00000u, EFrameStep::OutOfMemory},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> stream = TestPipes::MakeFrame(M, Pattern(20, 1));
        const uint8_t header[8] = {0x02, 0x02, 0x81, 0x19, static_cast<uint8_t>(c.nLength),
                                   static_cast<uint8_t>(c.nLength >> 8), static_cast<uint8_t>(c.nLength >> 16),
                                   static_cast<uint8_t>(c.nLength >> 24)};
        stream.insert(stream.end(), header, header + 8);
        std::vector<uint8_t> after = TestPipes::MakeFrame(M, Pattern(12, 2));
        stream.insert(stream.end(), after.begin(), after.end());

        CFrameReader reader;
        CWinPipeBuf buffer(kRecvKeepSize);
        ASSERT_EQ(EFrameStep::NeedBytes, reader.Next(buffer));
        CFrameReader::CSpace space = reader.Space();
        ASSERT_GE(space.nMax, stream.size());
        std::memcpy(space.pBytes, stream.data(), stream.size());
        reader.Commit(static_cast<uint32_t>(stream.size()));
        ASSERT_EQ(EFrameStep::Frame, reader.Next(buffer));
        uint8_t* pArray = buffer.GetData();
        buffer.SetLength(0);
        EXPECT_EQ(c.eExpected, reader.Next(buffer)) << "length " << c.nLength;
        EXPECT_EQ(c.nLength, reader.FrameLength());
        EXPECT_EQ(0u, buffer.GetLength());
        EXPECT_EQ(pArray, buffer.GetData()) << "the array is kept";
        EXPECT_EQ(kRecvKeepSize, buffer.GetCapacity());
        // The frame staged after the refused header belongs to no frame that can be told apart.
        EXPECT_EQ(EFrameStep::NeedBytes, reader.Next(buffer)) << "length " << c.nLength;
        EXPECT_EQ(kStage, reader.Space().nMax) << "length " << c.nLength;
    }
}
