#include "UiMessages.h"

#include <cstdio>
#include <cstring>

#include "GuestMessages.h"
#include "HexText.h"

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
    Word(static_cast<uint32_t>(nValue));
    return Word(static_cast<uint32_t>(nValue >> 32));
}

CMsgBuilder& CMsgBuilder::Float(float fValue)
{
    uint32_t nBits = 0;
    static_assert(sizeof(nBits) == sizeof(fValue), "32-bit float");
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

std::vector<uint8_t> MakeMessage(uint32_t nChannel, uint32_t nCmd,
                                 const std::vector<uint8_t>& args)
{
    return CMsgBuilder().Word(nChannel).Word(nCmd).Bytes(args).Take();
}

std::vector<uint8_t> MakeFrame(const std::vector<uint8_t>& message, uint32_t nMagic)
{
    return CMsgBuilder()
        .Word(nMagic)
        .Word(static_cast<uint32_t>(message.size()))
        .Bytes(message)
        .Take();
}

uint32_t CUiFrame::Word(size_t nIndex) const
{
    return HasWord(nIndex) ? GetWordLe(message.data() + nIndex * 4) : 0;
}

std::vector<uint8_t> CUiFrame::Args() const
{
    if (message.size() <= 8) {
        return {};
    }
    return std::vector<uint8_t>(message.begin() + 8, message.end());
}

std::string CUiFrame::Describe() const
{
    std::string strText = "frame length=" + std::to_string(nLength);
    if (nMagic != kFrameMagic) {
        char szMagic[32];
        snprintf(szMagic, sizeof(szMagic), " magic=0x%08x", static_cast<unsigned>(nMagic));
        strText += szMagic;
    }
    if (HasWord(0)) {
        strText += " channel=" + std::to_string(Channel());
    }
    if (HasWord(1)) {
        strText += " cmd=" + std::to_string(Cmd());
    }
    const size_t nArgs = message.size() > 8 ? message.size() - 8 : 0;
    if (nArgs != 0) {
        const size_t nShown = nArgs < 64 ? nArgs : 64;
        strText += " args=" + HexOf(message.data() + 8, nShown) + (nShown < nArgs ? "..." : "");
    } else if (message.size() < 8) {
        strText += " bytes=" + (message.empty() ? std::string("-") : HexOf(message));
    }
    return strText;
}
