// The shutdown exchange with the Android guest, on its guest channel: once the UI is gone the
// library asks the guest to shut down and waits a bounded time for its answer, which the guest
// sends towards the UI like any other message. The UI may send the same request itself, which the
// render session also hands to its renderer. The exchange's numbers are known to
// AndroidShutdown.cpp alone.
#pragma once

#include <atomic>
#include <cstdint>


// Where the request goes: into the guest pipe whose id is the message's channel; true only when
// that pipe took it.
class IGuestRouter {
public:
    virtual bool Route(const void* pMsg, uint32_t nLength) const = 0;

protected:
    ~IGuestRouter() = default;
};

class CAndroidShutdown {
public:
    explicit CAndroidShutdown(const IGuestRouter& router) : m_router(router) {}
    CAndroidShutdown(const CAndroidShutdown&) = delete;
    CAndroidShutdown& operator=(const CAndroidShutdown&) = delete;

    // Whether a message with this channel and command is the shutdown request for the Android
    // guest.
    static bool IsShutdownRequest(uint32_t nChannel, uint32_t nCmd);

    // A guest message on its way to the UI, its channel already the pipe's id: notes the
    // Android guest's answer. Called on the forwarding threads.
    void WatchGuestMessage(uint32_t nChannel, uint32_t nCmd);
    // Whether the Android guest has answered.
    bool HasResponse() const { return m_bResponse.load(); }

    // Once the UI is gone, unless the guest has answered already: asks it to shut down and, if a
    // pipe took the request, waits up to 5 s for the answer, serving the calling thread's windows
    // meanwhile.
    void AskAfterUiLoss() const;

private:
    const IGuestRouter& m_router;
    std::atomic<bool> m_bResponse{false};  // set by a forwarding thread; read on UI loss
};
