#include "channel/WinPipeBuf.h"

#include <cstdlib>

int32_t CWinPipeBuf::TargetCapacity(uint32_t nLength, int32_t nKeepSize, int32_t /*nCapacity*/)
{
    if (static_cast<int64_t>(nLength) <= nKeepSize) {
        return nKeepSize;
    }
    static const int32_t kSteps[] = {16384, 0x20000, 0x80000, 0x100000, 0x200000, 0x400000, 0x800000};
    for (int32_t nStep : kSteps) {
        if (static_cast<int64_t>(nStep) >= nLength) {
            return nStep;
        }
    }
    constexpr int64_t kMiB = 0x100000;
    int64_t nRounded = (static_cast<int64_t>(nLength) + kMiB - 1) / kMiB * kMiB;
    // One spare byte follows the array, so the size must stay below the largest int32.
    if (nRounded >= 0x7FFFFFFF) {
        return -1;
    }
    return static_cast<int32_t>(nRounded);
}

bool CWinPipeBuf::Reserve(uint32_t nLength)
{
    int32_t nTarget = TargetCapacity(nLength, m_nKeepSize, m_nCapacity);
    if (nTarget < 0) {
        return false;
    }
    if (m_pData != nullptr && nTarget == m_nCapacity) {
        return true;
    }
    // One hidden byte past the capacity, so that a message of exactly the capacity can still be
    // terminated in place. The old array goes only once the new one exists: a refused size
    // leaves the buffer as it was.
    auto* pNew = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(nTarget) + 1));
    if (pNew == nullptr) {
        return false;
    }
    Free();
    m_pData = pNew;
    m_nCapacity = nTarget;
    m_pData[nTarget] = 0;
    return true;
}

void CWinPipeBuf::SetLength(uint32_t nLength)
{
    m_nLength = nLength;
    if (m_pData != nullptr) {
        m_pData[nLength] = 0;
    }
}

void CWinPipeBuf::Free()
{
    std::free(m_pData);
    m_pData = nullptr;
    m_nLength = 0;
    m_nCapacity = 0;
}
