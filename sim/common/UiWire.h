// The UI channel's wire as the UI side speaks it, for every peer and test that plays the UI:
// the frame layout, a frame builder and a frame parser. Declared here from the wire format and
// apart from the library's headers, so that a mistake in one declaration is not made in both.
// Pure byte handling: no Windows header, so it can build frames and read a capture as well as a
// live pipe.
//
// A frame is an 8-byte header (magic 0x19810202, then the message's length) and the message:
// channel, cmd and the arguments, all little-endian 32-bit words unless a command says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace UiWire {

constexpr uint32_t kFrameMagic = 0x19810202u;
constexpr uint32_t kChannelHostManager = 10000;
// Frames longer than this are taken for a stream out of step (the longest frame any peer sends
// is a little over 1 MiB).
constexpr uint32_t kMaxFrameLength = 256u << 20;

// The header before every message, in its wire layout.
struct CFrameHeader {
    uint32_t nMagic;   // kFrameMagic
    uint32_t nLength;  // bytes of the message that follows
};
static_assert(offsetof(CFrameHeader, nMagic) == 0, "magic first");
static_assert(offsetof(CFrameHeader, nLength) == 4, "then the length");
static_assert(sizeof(CFrameHeader) == 8, "an 8-byte header");
constexpr size_t kFrameHeaderSize = sizeof(CFrameHeader);

// Where the message's words lie.
constexpr size_t kMessageChannelOffset = 0;
constexpr size_t kMessageCmdOffset = 4;
constexpr size_t kMessageArgsOffset = 8;

inline void PutWordLe(uint8_t* p, uint32_t n)
{
    p[0] = static_cast<uint8_t>(n);
    p[1] = static_cast<uint8_t>(n >> 8);
    p[2] = static_cast<uint8_t>(n >> 16);
    p[3] = static_cast<uint8_t>(n >> 24);
}

inline uint32_t GetWordLe(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// ---------------------------------------------------------------------------------------------
// Building

// Builds a byte string little-endian, piece by piece.
class CMsgBuilder {
public:
    CMsgBuilder& Word(uint32_t nWord);
    CMsgBuilder& Words(std::initializer_list<uint32_t> words);
    CMsgBuilder& Word64(uint64_t nValue);
    CMsgBuilder& Float(float fValue);
    CMsgBuilder& Bytes(const void* pData, size_t nSize);
    CMsgBuilder& Bytes(const std::vector<uint8_t>& bytes);
    // The text and its terminator; with nFieldSize, zero-padded (or cut, keeping no terminator)
    // to exactly that many bytes.
    CMsgBuilder& Text(const std::string& strText, size_t nFieldSize = 0);
    CMsgBuilder& Zeros(size_t nCount);

    const std::vector<uint8_t>& Get() const { return m_bytes; }
    std::vector<uint8_t> Take() { return std::move(m_bytes); }
    size_t Size() const { return m_bytes.size(); }

private:
    std::vector<uint8_t> m_bytes;
};

std::vector<uint8_t> WordBytes(std::initializer_list<uint32_t> words);
// channel, cmd and the arguments: one whole message.
std::vector<uint8_t> MakeMessage(uint32_t nChannel, uint32_t nCmd,
                                 const std::vector<uint8_t>& args = {});
// The header of a frame whose message has nLength bytes, written at p (8 bytes).
void PutFrameHeader(uint8_t* p, uint32_t nLength, uint32_t nMagic = kFrameMagic);
// Header and message, as one frame on the wire.
std::vector<uint8_t> MakeFrame(const std::vector<uint8_t>& message, uint32_t nMagic = kFrameMagic);

// ---------------------------------------------------------------------------------------------
// Parsing

enum class EFrameCheck {
    Whole,     // a whole frame is there
    NeedMore,  // the header or the message is not complete yet
    BadMagic,  // the header's magic is wrong: nothing says where the next frame begins
    TooLong,   // the header announces more than the bound: taken for a stream out of step
};

struct CFrameCheck {
    EFrameCheck eCheck = EFrameCheck::NeedMore;
    bool bHeader = false;        // the header is there (and in `header`)
    CFrameHeader header = {0, 0};
    size_t nNeeded = 0;          // for NeedMore: the bytes still missing for the whole frame
};

// The frame at the start of the bytes, judged by its header; nothing beyond n is read.
CFrameCheck CheckFrame(const uint8_t* p, size_t n, uint32_t nMaxLength = kMaxFrameLength);

// A whole frame inside the bytes it was parsed from.
struct CFrameView {
    CFrameHeader header = {0, 0};
    const uint8_t* pMessage = nullptr;  // header.nLength bytes

    bool HasWord(size_t nIndex) const { return header.nLength >= (nIndex + 1) * 4; }
    // The nIndex-th word of the message; 0 beyond its end.
    uint32_t Word(size_t nIndex) const { return HasWord(nIndex) ? GetWordLe(pMessage + nIndex * 4) : 0; }
};

// Frames out of a byte stream that arrives in pieces of any size. A reader puts its bytes
// straight into Space() and Commits them, so a frame that arrives whole is handed out where it
// was read, never copied; only the unfinished rest of a read moves, once, to the front.
class CFrameParser {
public:
    explicit CFrameParser(uint32_t nMaxLength = kMaxFrameLength) : m_nMaxLength(nMaxLength) {}

    // Room for at least nBytes after the pending bytes; valid until the next Space or Append.
    uint8_t* Space(size_t nBytes);
    // nBytes of the room were filled.
    void Commit(size_t nBytes) { m_nEnd += nBytes; }
    void Append(const uint8_t* p, size_t nBytes);

    // The next frame: Whole takes it from the pending bytes and points `frame` at it (valid until
    // the next Space or Append); any other answer takes nothing.
    CFrameCheck Next(CFrameView& frame);

    const uint8_t* PendingData() const { return m_buffer.data() + m_nStart; }
    size_t PendingBytes() const { return m_nEnd - m_nStart; }

private:
    const uint32_t m_nMaxLength;
    std::vector<uint8_t> m_buffer;
    size_t m_nStart = 0;  // the first pending byte
    size_t m_nEnd = 0;    // after the last one
};

}  // namespace UiWire
