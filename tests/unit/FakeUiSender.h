// The UI side of a guest bridge without pipes: keeps what the bridge sends, in order, as the
// messages the UI would receive (an announcement as {10000, eCmdGuestPipeConnected, id}), and can
// hold announcements back in their send, as a UI that does not read would.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "guest/UiSender.h"
#include "ManagerCommands.h"

class CFakeUiSender final : public IUiSender {
public:
    // From now on every announcement waits in its send until ReleaseAnnouncements.
    void HoldAnnouncements()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bHold = true;
    }
    void ReleaseAnnouncements()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bHold = false;
        m_changed.notify_all();
    }
    // Whether an announcement is waiting in its send within nTimeoutMs.
    bool WaitAnnouncementHeld(DWORD nTimeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [this] { return m_nHeld > 0; });
    }

    // The next message the UI would receive, taken out; false when none arrives within nTimeoutMs.
    bool NextMessage(std::vector<uint8_t>& message, DWORD nTimeoutMs = 5000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [this] { return !m_messages.empty(); })) {
            return false;
        }
        message = m_messages.front();
        m_messages.pop_front();
        return true;
    }
    size_t Pending()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages.size();
    }

    bool SendGuestPipeConnected(int32_t nPipeId) override
    {
        const uint32_t words[3] = {10000, kCmdGuestPipeConnected, static_cast<uint32_t>(nPipeId)};
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_nHeld;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return !m_bHold; });
        --m_nHeld;
        Keep(words, sizeof(words));
        return true;
    }
    bool SendGuestMessage(const void* pMsg, uint32_t nLength) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Keep(pMsg, nLength);
        return true;
    }

private:
    // Under m_mutex.
    void Keep(const void* pMsg, uint32_t nLength)
    {
        const auto* p = static_cast<const uint8_t*>(pMsg);
        m_messages.emplace_back(p, p + nLength);
        m_changed.notify_all();
    }

    std::mutex m_mutex;  // guards everything below
    std::condition_variable m_changed;
    std::deque<std::vector<uint8_t>> m_messages;
    bool m_bHold = false;
    int m_nHeld = 0;  // announcements waiting in their send
};
