// What the two bench programs agree on: the environment that tells the host program its role,
// the layout of the messages the benchmark moves, and a few helpers both sides use. The frame
// layout and the little-endian words are the UI-side kit's (sim/common/UiWire.h).
//
// A bench message of nSize bytes (nSize >= 8), little-endian words:
//   offset 0  channel: the guest pipe's id (the guest writes kGarbageChannel; the bridge
//             replaces it), or 10000 for notifications
//   offset 4  cmd: kBenchCmd, or 4 (eCmdRenderValue) for notifications
//   offset 8  the sequence number within one run, from 0, when nSize >= 12; for a notification
//             the value (sender thread << 24 | call number)
//   offset 12 and on: pattern bytes, written once when the buffer is made: byte j of a message
//             for guest pipe id (or UI-to-guest channel) n is (n * 31 + j) mod 256, so that the
//             UI can check every byte of every frame it receives
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "UiWire.h"

// hmbench_host.exe reads its role from here: "lib" loads host_manager.dll and bridges bench guest
// pipes; "raw" is the baseline client that moves the same frames with no library in between;
// "startup" loads the library, reports the start-up figures and waits for "exit".
constexpr char kEnvMode[] = "HMBENCH_MODE";
constexpr char kEnvPipeName[] = "pipeName";

using UiWire::GetWordLe;
using UiWire::kFrameHeaderSize;
using UiWire::kFrameMagic;
using UiWire::PutWordLe;
constexpr uint32_t kChannelManager = UiWire::kChannelHostManager;
constexpr uint32_t kCmdRenderValue = 4;
constexpr uint32_t kCmdGuestPipeConnected = 5;
constexpr uint32_t kCmdInitPush = 1;
constexpr uint32_t kInitPushLength = 64;

constexpr uint32_t kBenchCmd = 1000;
constexpr uint32_t kGarbageChannel = 0xC0DEFEEDu;
constexpr uint32_t kNotifyLength = 12;
// Bench guest pipes get ids from here on, clear of 11 (the Android guest's channel, where
// command 4 means something) and below 10000.
constexpr int32_t kFirstBenchId = 100;
constexpr uint32_t kMaxBenchPipes = 2048;
constexpr uint32_t kMaxMessageSize = 1u << 20;

// The pattern after the first three words; written once per buffer, never per message.
inline void FillPattern(uint8_t* p, size_t nSize, uint32_t nSeed)
{
    for (size_t j = 12; j < nSize; ++j) {
        p[j] = static_cast<uint8_t>(nSeed * 31u + j);
    }
}

// The pattern of every seed at once, for checking: byte j of a message with seed n is byte
// j + (n * 31 mod 256) of this block (from j = 12 on), so one comparison checks a whole message.
class CPatternCheck {
public:
    CPatternCheck() : m_reference(256 + kMaxMessageSize) { FillPattern(m_reference.data(), m_reference.size(), 0); }

    // Whether bytes 12 to nSize of the message are the pattern of nSeed.
    bool Matches(const uint8_t* pMsg, size_t nSize, uint32_t nSeed) const
    {
        if (nSize <= 12) {
            return true;
        }
        const uint8_t* pExpected = m_reference.data() + ((nSeed * 31u) & 0xFF);
        return nSize <= kMaxMessageSize && std::memcmp(pMsg + 12, pExpected + 12, nSize - 12) == 0;
    }

private:
    std::vector<uint8_t> m_reference;
};

// The per-message part of a bench message: what both the simulated guest and the raw client
// write for every message they produce.
inline void StampMessage(uint8_t* p, uint32_t nSize, uint32_t nChannel, uint32_t nSeq)
{
    PutWordLe(p, nChannel);
    PutWordLe(p + 4, kBenchCmd);
    if (nSize >= 12) {
        PutWordLe(p + 8, nSeq);
    }
}

inline double TicksToSeconds(int64_t nTicks)
{
    static const double s_fFrequency = [] {
        LARGE_INTEGER f;
        ::QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    return static_cast<double>(nTicks) / s_fFrequency;
}

inline int64_t NowTicks()
{
    LARGE_INTEGER t;
    ::QueryPerformanceCounter(&t);
    return t.QuadPart;
}
