// The guest end of the UI-to-guest runs: counts the messages that reach the armed guest, checks
// each one (channel, length, sequence), and notes the times of the first and the last. The
// bridge's bench guest pipe calls Deliver from its Send; the raw client calls it for every frame
// it reads. Both do exactly this work per message, so it cancels out of the ratio.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "BenchWire.h"
#include "common/ScopedHandle.h"

class CDeliveryCounter {
public:
    CDeliveryCounter() : m_hDone(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    CDeliveryCounter(const CDeliveryCounter&) = delete;
    CDeliveryCounter& operator=(const CDeliveryCounter&) = delete;

    // Only while no message is on its way to this counter.
    void Arm(uint32_t nChannel, uint32_t nSize, uint32_t nCount)
    {
        m_nChannel = nChannel;
        m_nSize = nSize;
        m_nExpected = nCount;
        m_nReceived = 0;
        m_nBad = 0;
        m_nUnexpected = 0;
        m_tFirst = 0;
        m_tLast = 0;
        ::ResetEvent(m_hDone.Get());
        m_bArmed.store(nCount != 0);
    }

    // One message for the guest; called by one thread at a time (the bridge's receive thread,
    // or the raw client's reader).
    void Deliver(const uint8_t* pMsg, uint32_t nLength)
    {
        if (!m_bArmed.load(std::memory_order_acquire)) {
            ++m_nUnexpected;
            return;
        }
        const uint32_t nIndex = m_nReceived;
        bool bGood = nLength == m_nSize && nLength >= 8 && GetWordLe(pMsg) == m_nChannel &&
                     GetWordLe(pMsg + 4) == kBenchCmd;
        if (bGood && nLength >= 12) {
            bGood = GetWordLe(pMsg + 8) == nIndex;
        }
        m_nBad += bGood ? 0 : 1;
        if (nIndex == 0) {
            m_tFirst = NowTicks();
        }
        m_nReceived = nIndex + 1;
        if (nIndex + 1 == m_nExpected) {
            m_tLast = NowTicks();
            m_bArmed.store(false);
            ::SetEvent(m_hDone.Get());
        }
    }

    bool Wait(DWORD nMs) const { return ::WaitForSingleObject(m_hDone.Get(), nMs) == WAIT_OBJECT_0; }
    uint32_t Received() const { return m_nReceived; }
    uint32_t Bad() const { return m_nBad; }
    uint32_t Unexpected() const { return m_nUnexpected; }
    // Seconds from the first message to the last.
    double Span() const { return TicksToSeconds(m_tLast - m_tFirst); }
    // When the last message arrived, on the machine's performance counter, which every process
    // reads alike: the UI side times a run from its first write to this.
    int64_t LastTicks() const { return m_tLast; }

private:
    CScopedKernelHandle m_hDone;  // set when the last expected message arrived
    std::atomic<bool> m_bArmed{false};
    // Written by the delivering thread while armed, read by the control thread after m_hDone.
    uint32_t m_nChannel = 0;
    uint32_t m_nSize = 0;
    uint32_t m_nExpected = 0;
    uint32_t m_nReceived = 0;
    uint32_t m_nBad = 0;
    uint32_t m_nUnexpected = 0;
    int64_t m_tFirst = 0;
    int64_t m_tLast = 0;
};
