// Messages and frames of the UI channel as the UI side builds and reads them: an 8-byte header
// (magic 0x19810202, length of the message) and the message (channel, cmd, arguments), all
// 32-bit little-endian words unless a command says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

constexpr uint32_t kFrameMagic = 0x19810202u;
constexpr size_t kFrameHeaderSize = 8;
constexpr uint32_t kChannelHostManager = 10000;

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
// Header and message, as one frame on the wire.
std::vector<uint8_t> MakeFrame(const std::vector<uint8_t>& message, uint32_t nMagic = kFrameMagic);

// One frame as the UI received it.
struct CUiFrame {
    uint32_t nMagic = 0;
    uint32_t nLength = 0;  // the header's length field; message.size() equals it
    std::vector<uint8_t> message;

    bool HasWord(size_t nIndex) const { return message.size() >= (nIndex + 1) * 4; }
    // The nIndex-th 32-bit word of the message; 0 beyond its end (check HasWord or nLength).
    uint32_t Word(size_t nIndex) const;
    uint32_t Channel() const { return Word(0); }
    uint32_t Cmd() const { return Word(1); }
    // The message from byte 8 on.
    std::vector<uint8_t> Args() const;
    // For people: length, channel, cmd and the argument bytes (the first 64 of them).
    std::string Describe() const;
};
