// The UI-side kit's frame parser (sim/common/UiWire.h), which every peer that plays the UI reads
// the library's frames with: the same frames come out whatever sizes the reads have, and a broken
// header is answered without taking anything.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "EnumNames.h"
#include "TestBytes.h"
#include "UiWire.h"

namespace {

using UiWire::CFrameCheck;
using UiWire::CFrameParser;
using UiWire::CFrameView;
using UiWire::EFrameCheck;

TEST(UiWireParser, FramesComeOutWholeWhateverTheReadSizes)
{
    // Empty, shorter than a header, a header's size, odd, and longer than the room asked for.
    const std::vector<std::vector<uint8_t>> messages = {Pattern(0, 1), Pattern(1, 2), Pattern(8, 3),
                                                        Pattern(13, 4), Pattern(70000, 5), Pattern(12, 6)};
    std::vector<uint8_t> stream;
    for (const std::vector<uint8_t>& message : messages) {
        const std::vector<uint8_t> frame = UiWire::MakeFrame(message);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    for (size_t nPiece : {size_t{1}, size_t{3}, size_t{7}, size_t{8}, size_t{9}, size_t{64}, size_t{65536}, stream.size()}) {
        CFrameParser parser;
        std::vector<std::vector<uint8_t>> got;
        for (size_t nAt = 0; nAt < stream.size(); nAt += nPiece) {
            const size_t n = std::min(nPiece, stream.size() - nAt);
            // As a reader does: room first, then what the read brought.
            std::copy(stream.begin() + nAt, stream.begin() + nAt + n, parser.Space(n));
            parser.Commit(n);
            CFrameView frame;
            CFrameCheck check;
            while ((check = parser.Next(frame)).eCheck == EFrameCheck::Whole) {
                EXPECT_EQ(UiWire::kFrameMagic, frame.header.nMagic);
                got.emplace_back(frame.pMessage, frame.pMessage + frame.header.nLength);
            }
            ASSERT_EQ(EFrameCheck::NeedMore, check.eCheck) << "pieces of " << nPiece << " at " << nAt;
        }
        EXPECT_EQ(messages, got) << "pieces of " << nPiece;
        EXPECT_EQ(0u, parser.PendingBytes()) << "pieces of " << nPiece;
    }
}

TEST(UiWireParser, AnIncompleteOrBrokenHeaderTakesNothing)
{
    struct CCase {
        const char* szWhat;
        std::vector<uint8_t> bytes;
        EFrameCheck eCheck;
        size_t nNeeded;  // for NeedMore
    };
    std::vector<uint8_t> cut = UiWire::MakeFrame(Pattern(20, 9));
    cut.resize(8 + 5);
    const CCase cases[] = {
        {"nothing", {}, EFrameCheck::NeedMore, 8},
        {"half a header", {0x02, 0x02, 0x81, 0x19}, EFrameCheck::NeedMore, 4},
        {"a message cut off", cut, EFrameCheck::NeedMore, 15},
        {"a wrong magic", UiWire::MakeFrame(Pattern(4, 1), 0x19810203), EFrameCheck::BadMagic, 0},
        {"a length beyond the bound", UiWire::WordBytes({UiWire::kFrameMagic, UiWire::kMaxFrameLength + 1}),
         EFrameCheck::TooLong, 0},
    };
    for (const CCase& c : cases) {
        CFrameParser parser;
        parser.Append(c.bytes.data(), c.bytes.size());
        CFrameView frame;
        const CFrameCheck check = parser.Next(frame);
        EXPECT_EQ(c.eCheck, check.eCheck) << c.szWhat;
        EXPECT_EQ(c.bytes.size(), parser.PendingBytes()) << c.szWhat << ": bytes were taken";
        if (c.eCheck == EFrameCheck::NeedMore) {
            EXPECT_EQ(c.nNeeded, check.nNeeded) << c.szWhat;
        }
    }
}

}  // namespace
