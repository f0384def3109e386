// Pieces shared by the storm, fault and leak tests: settings from the environment, the UI side's
// frame reader on a thread of its own, the check of the marked guest messages that "pipe flood"
// sends, and the host's heap and handle figures.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "GuestMessages.h"
#include "UiPeer.h"

// A whole number from the environment, or nDefault when it is unset or not a number.
inline uint64_t EnvSetting(const char* szName, uint64_t nDefault)
{
    const char* szValue = std::getenv(szName);
    if (szValue == nullptr || *szValue == '\0') {
        return nDefault;
    }
    char* pEnd = nullptr;
    const unsigned long long nValue = std::strtoull(szValue, &pEnd, 0);
    return *pEnd == '\0' ? nValue : nDefault;
}

// What "heap" reports about the host process.
struct CHeapFigures {
    uint64_t nBlocks = 0;
    uint64_t nBytes = 0;
    uint64_t nHandles = 0;
    std::vector<uint64_t> big;  // sizes of the busy blocks of at least the asked size
    std::string strLine;
};

inline std::optional<CHeapFigures> ReadHeapFigures(CUiPeer& peer, size_t nBigMin)
{
    if (!peer.Host("heap " + std::to_string(nBigMin))) {
        return std::nullopt;
    }
    const std::optional<CHostLine> line = peer.WaitLine("vmhost heap ");
    if (!line) {
        return std::nullopt;
    }
    CHeapFigures figures;
    figures.strLine = line->strText;
    figures.nBlocks = std::stoull(EventField(line->strText, "blocks").value_or("0"));
    figures.nBytes = std::stoull(EventField(line->strText, "bytes").value_or("0"));
    figures.nHandles = std::stoull(EventField(line->strText, "handles").value_or("0"));
    std::stringstream big(EventField(line->strText, "big").value_or("-"));
    for (std::string strSize; std::getline(big, strSize, ',');) {
        if (strSize != "-" && strSize != "+") {
            figures.big.push_back(std::stoull(strSize));
        }
    }
    return figures;
}

// Reads every frame the host writes to the UI, on a thread of its own, and hands each to a
// callback, until stopped. Another thread may write the same link meanwhile.
class CFrameReader {
public:
    CFrameReader(CUiLink& link, std::function<void(CUiFrame&)> onFrame)
        : m_link(link), m_onFrame(std::move(onFrame)), m_thread(&CFrameReader::Run, this)
    {
    }
    ~CFrameReader() { Stop(); }
    CFrameReader(const CFrameReader&) = delete;
    CFrameReader& operator=(const CFrameReader&) = delete;

    void Stop()
    {
        m_bStop.store(true);
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

private:
    void Run()
    {
        while (!m_bStop.load()) {
            const ULONGLONG tStart = GetTickCount64();
            std::optional<CUiFrame> frame = m_link.RecvFrame(200);
            if (frame) {
                m_onFrame(*frame);
            } else if (GetTickCount64() - tStart < 100) {
                Sleep(20);  // the pipe is gone: nothing more will come, but do not spin
            }
        }
    }

    CUiLink& m_link;
    std::function<void(CUiFrame&)> m_onFrame;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;  // last: it starts once everything above is in place
};

// The UI's side of the marked guest messages that "pipe flood" makes: per pipe id, every message
// must arrive once, whole and in sequence, with the pipe's id in its channel field.
class CFloodTally {
public:
    void AddPipe(int32_t nId, const std::string& strKey)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pipes[static_cast<uint32_t>(nId)].nSeed = FloodSeed(strKey);
    }

    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pipes.clear();
    }

    // True when the frame is a flood message of a known pipe (checked and counted).
    bool Take(const CUiFrame& frame)
    {
        if (frame.message.size() < kFloodHeaderSize || frame.Cmd() != kFloodCmd) {
            return false;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_pipes.find(frame.Channel());
        if (it == m_pipes.end()) {
            return false;
        }
        CPipe& pipe = it->second;
        const size_t nBad = FirstFloodMismatch(frame.message.data(), frame.message.size(),
                                               pipe.nSeed, pipe.nReceived);
        if (nBad != frame.message.size() && pipe.strProblem.empty()) {
            pipe.strProblem = "message " + std::to_string(pipe.nReceived) + " of pipe " +
                              std::to_string(it->first) + " wrong at byte " +
                              std::to_string(nBad) + ": " + frame.Describe();
        }
        ++pipe.nReceived;
        return true;
    }

    uint64_t Received(int32_t nId) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_pipes.find(static_cast<uint32_t>(nId));
        return it == m_pipes.end() ? 0 : it->second.nReceived;
    }

    // Empty when every message so far was right.
    std::string Problems() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string strProblems;
        for (const auto& entry : m_pipes) {
            if (!entry.second.strProblem.empty()) {
                strProblems += entry.second.strProblem + "\n";
            }
        }
        return strProblems;
    }

private:
    struct CPipe {
        uint8_t nSeed = 0;
        uint64_t nReceived = 0;  // also the sequence number the next message must carry
        std::string strProblem;  // the first wrong message
    };
    mutable std::mutex m_mutex;  // guards m_pipes
    std::map<uint32_t, CPipe> m_pipes;
};

// Waits until pred holds, polling; false when nMs passed first.
inline bool WaitUntil(const std::function<bool()>& pred, DWORD nMs)
{
    const ULONGLONG tDeadline = GetTickCount64() + nMs;
    while (!pred()) {
        if (GetTickCount64() >= tDeadline) {
            return false;
        }
        Sleep(10);
    }
    return true;
}
