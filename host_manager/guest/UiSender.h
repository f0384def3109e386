// What the guest bridge sends to the UI, behind an interface so that the bridge can be driven
// without pipes: the announcement of an accepted pipe and the guest's messages. CWinPipeUiSender
// sends both into the UI channel.
#pragma once

#include <cstdint>

class CWinPipe;

class IUiSender {
public:
    // eCmdGuestPipeConnected for nPipeId.
    virtual bool SendGuestPipeConnected(int32_t nPipeId) = 0;
    // One guest message, already stamped with its pipe's id, as one frame.
    virtual bool SendGuestMessage(const void* pMsg, uint32_t nLength) = 0;

protected:
    ~IUiSender() = default;
};

class CWinPipeUiSender final : public IUiSender {
public:
    explicit CWinPipeUiSender(CWinPipe& winPipe) : m_winPipe(winPipe) {}
    CWinPipeUiSender(const CWinPipeUiSender&) = delete;
    CWinPipeUiSender& operator=(const CWinPipeUiSender&) = delete;

    bool SendGuestPipeConnected(int32_t nPipeId) override;
    bool SendGuestMessage(const void* pMsg, uint32_t nLength) override;

private:
    CWinPipe& m_winPipe;
};
