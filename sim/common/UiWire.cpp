/*
 * Builds and parses the frames of the UI channel in memory. On the building side, CMsgBuilder
 * appends little-endian pieces to one byte vector, and MakeFrame puts the header before the
 * finished message. On the parsing side, CheckFrame judges the bytes at hand without changing
 * anything, and CFrameParser applies it to its pending range, from m_nStart to m_nEnd. Space may
 * move or reallocate that buffer, so frames handed out by Next must be used before more room is
 * requested.
 */
#include "UiWire.h"

#include <cstring>

namespace UiWire {

CMsgBuilder& CMsgBuilder::Word(uint32_t nWord)
{
    uint8_t bytes[4];
    PutWordLe(bytes, nWord);
    return Bytes(bytes, sizeof(bytes));
}

CMsgBuilder& CMsgBuilder::Words(std::initializer_list<uint32_t> words)
{
    for (uint32_t nWord : words) {
        Word(nWord);
    }
    return *this;
}

CMsgBuilder& CMsgBuilder::Word64(uint64_t nValue)
{
    // The low word goes first, which keeps all eight bytes little-endian: 0x0000000100000002
    // becomes 02 00 00 00 01 00 00 00.
    Word(static_cast<uint32_t>(nValue));
    return Word(static_cast<uint32_t>(nValue >> 32));
}

CMsgBuilder& CMsgBuilder::Float(float fValue)
{
    uint32_t nBits = 0;
    static_assert(sizeof(nBits) == sizeof(fValue), "32-bit float");
    // Copies the bit pattern instead of converting the value: 1.0f is sent as 0x3F800000, not as
    // 1.
    std::memcpy(&nBits, &fValue, sizeof(nBits));
    return Word(nBits);
}

CMsgBuilder& CMsgBuilder::Bytes(const void* pData, size_t nSize)
{
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    m_bytes.insert(m_bytes.end(), p, p + nSize);
    return *this;
}

CMsgBuilder& CMsgBuilder::Bytes(const std::vector<uint8_t>& bytes)
{
    return Bytes(bytes.data(), bytes.size());
}

CMsgBuilder& CMsgBuilder::Text(const std::string& strText, size_t nFieldSize)
{
    if (nFieldSize == 0) {
        Bytes(strText.c_str(), strText.size() + 1);
        return *this;
    }
    // With a field of 8, "abc" gives 3 bytes and 5 zeros; with a field of 2 it gives "ab" and no
    // terminator.
    const size_t nCopied = strText.size() < nFieldSize ? strText.size() : nFieldSize;
    Bytes(strText.data(), nCopied);
    return Zeros(nFieldSize - nCopied);
}

CMsgBuilder& CMsgBuilder::Zeros(size_t nCount)
{
    m_bytes.insert(m_bytes.end(), nCount, 0);
    return *this;
}

std::vector<uint8_t> WordBytes(std::initializer_list<uint32_t> words)
{
    return CMsgBuilder().Words(words).Take();
}

std::vector<uint8_t> MakeMessage(uint32_t nChannel, uint32_t nCmd, const std::vector<uint8_t>& args)
{
    return CMsgBuilder().Word(nChannel).Word(nCmd).Bytes(args).Take();
}

void PutFrameHeader(uint8_t* p, uint32_t nLength, uint32_t nMagic)
{
    PutWordLe(p + offsetof(CFrameHeader, nMagic), nMagic);
    PutWordLe(p + offsetof(CFrameHeader, nLength), nLength);
}

std::vector<uint8_t> MakeFrame(const std::vector<uint8_t>& message, uint32_t nMagic)
{
    std::vector<uint8_t> frame(kFrameHeaderSize + message.size());
    PutFrameHeader(frame.data(), static_cast<uint32_t>(message.size()), nMagic);
    if (!message.empty()) {
        std::memcpy(frame.data() + kFrameHeaderSize, message.data(), message.size());
    }
    return frame;
}

CFrameCheck CheckFrame(const uint8_t* p, size_t n, uint32_t nMaxLength)
{
    CFrameCheck check;
    if (n < kFrameHeaderSize) {
        // The message's length is not known yet, so this counts just the rest of the header: 5
        // bytes present give 3.
        check.nNeeded = kFrameHeaderSize - n;
        return check;
    }
    check.bHeader = true;
    check.header.nMagic = GetWordLe(p + offsetof(CFrameHeader, nMagic));
    check.header.nLength = GetWordLe(p + offsetof(CFrameHeader, nLength));
    // Judged before the length, which means nothing under a wrong magic.
    if (check.header.nMagic != kFrameMagic) {
        check.eCheck = EFrameCheck::BadMagic;
        return check;
    }
    if (check.header.nLength > nMaxLength) {
        check.eCheck = EFrameCheck::TooLong;
        return check;
    }
    const size_t nPresent = n - kFrameHeaderSize;
    if (nPresent < check.header.nLength) {
        // With 20 bytes present and a length of 30, 12 belong to the message and 18 are missing.
        check.nNeeded = check.header.nLength - nPresent;
        return check;
    }
    check.eCheck = EFrameCheck::Whole;
    return check;
}

uint8_t* CFrameParser::Space(size_t nBytes)
{
    // With nothing pending, the whole buffer is free again without moving a byte.
    if (m_nStart == m_nEnd) {
        m_nStart = m_nEnd = 0;
    }
    if (m_buffer.size() - m_nEnd < nBytes && m_nStart != 0) {
        // Only the unfinished rest moves; whole frames were handed out where they were read.
        std::memmove(m_buffer.data(), m_buffer.data() + m_nStart, m_nEnd - m_nStart);
        m_nEnd -= m_nStart;
        m_nStart = 0;
    }
    if (m_buffer.size() - m_nEnd < nBytes) {
        // Twice what is asked for, so that the rest of a read moves only every few reads.
        m_buffer.resize(2 * (m_nEnd + nBytes));
    }
    return m_buffer.data() + m_nEnd;
}

void CFrameParser::Append(const uint8_t* p, size_t nBytes)
{
    if (nBytes != 0) {
        std::memcpy(Space(nBytes), p, nBytes);
        Commit(nBytes);
    }
}

CFrameCheck CFrameParser::Next(CFrameView& frame)
{
    const CFrameCheck check = CheckFrame(PendingData(), PendingBytes(), m_nMaxLength);
    if (check.eCheck == EFrameCheck::Whole) {
        frame.header = check.header;
        frame.pMessage = PendingData() + kFrameHeaderSize;
        // Only the start index moves, so the message stays in place for the view. After BadMagic
        // or TooLong it does not move, and another call gives the same answer.
        m_nStart += kFrameHeaderSize + check.header.nLength;
    }
    return check;
}

}  // namespace UiWire
