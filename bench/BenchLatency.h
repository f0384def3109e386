// The latency part of the benchmark: what a person at the UI feels. One frame at a time, the next
// only after the previous one's answer: UI -> guest -> UI round trips, and lone messages one way
// (a guest message, a render value), back to back and after an idle pause, on the bridge and on
// raw clients run beside it, the order of the sides rotating from round to round.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct CLatencyOptions {
    int nRounds = 20;              // interleaved rounds of every case
    uint32_t nWarmPerRound = 50;   // frames per side and round, back to back
    uint32_t nIdlePerRound = 15;   // frames per side and round, each after the idle pause
    uint32_t nIdleMs = 12;
    std::vector<uint32_t> sizes = {64, 4096, 65536};
    // Another build of the library, a file name in bin/, run as one more side beside the library
    // (so that a change is measured in the same run as the library without it); the side takes
    // the file's name.
    std::string strCandidate;
};

// Launches its own hosts, runs every case and ends the hosts; the markdown of its tables.
std::string RunLatency(const CLatencyOptions& options);
