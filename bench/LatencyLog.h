// The host side's notes of a latency run, by each frame's sequence number, and the guest end's
// check of what reaches it. One frame is in flight at a time: the thread that hands a frame to
// the guest (or triggers a one-way message) notes its start, the thread that writes the answer
// towards the UI notes when it had it in hand, and the control thread reads the notes only once
// the UI has had every answer of the case.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "BenchWire.h"

struct CLatencyStamp {
    // The performance counter, which every process reads alike: when the frame reached the
    // guest end (or the one-way message was triggered), and when the writer towards the UI had
    // the answer.
    std::atomic<int64_t> tStart{0};
    std::atomic<int64_t> tHandoff{0};
    // The time stamp counter at tStart, for the receive thread's own time (finer than the
    // performance counter's 100 ns under Wine).
    std::atomic<uint64_t> nStartTsc{0};
};

class CLatencyLog {
public:
    static constexpr uint32_t kMaxFrames = 8192;

    CLatencyLog() : m_stamps(new CLatencyStamp[kMaxFrames]) {}

    // A new case: frames for nChannel of nSize bytes, numbered from 0.
    void Arm(uint32_t nChannel, uint32_t nSize)
    {
        m_nChannel = nChannel;
        m_nSize = nSize;
        m_nNext.store(0);
        m_nChecked.store(0);
        m_nBad.store(0);
        for (uint32_t i = 0; i < kMaxFrames; ++i) {
            m_stamps[i].tStart.store(0, std::memory_order_relaxed);
            m_stamps[i].tHandoff.store(0, std::memory_order_relaxed);
            m_stamps[i].nStartTsc.store(0, std::memory_order_relaxed);
        }
    }
    uint32_t Channel() const { return m_nChannel; }
    uint32_t Size() const { return m_nSize; }

    CLatencyStamp& At(uint32_t nSeq) { return m_stamps[nSeq % kMaxFrames]; }

    // A frame that reached the guest end: whether its channel, command, length and sequence
    // number are the ones expected next; nSeq is the number it carries.
    bool Check(const uint8_t* pMsg, uint32_t nLength, uint32_t& nSeq)
    {
        const uint32_t nExpected = m_nNext.fetch_add(1);
        nSeq = nLength >= 12 ? GetWordLe(pMsg + 8) : nExpected;
        const bool bGood = nLength == m_nSize && nLength >= 12 && GetWordLe(pMsg) == m_nChannel &&
                           GetWordLe(pMsg + 4) == kBenchCmd && nSeq == nExpected;
        m_nChecked.fetch_add(1);
        m_nBad.fetch_add(bGood ? 0 : 1);
        return bGood;
    }
    uint32_t Checked() const { return m_nChecked.load(); }
    uint32_t Bad() const { return m_nBad.load(); }

private:
    std::unique_ptr<CLatencyStamp[]> m_stamps;
    // Set by the control thread between cases only.
    uint32_t m_nChannel = 0;
    uint32_t m_nSize = 0;
    std::atomic<uint32_t> m_nNext{0};
    std::atomic<uint32_t> m_nChecked{0};
    std::atomic<uint32_t> m_nBad{0};
};
