#include "guest/AndroidShutdown.h"

#include <windows.h>

#include "channel/Diagnostics.h"
#include "common/MessagePump.h"

namespace {

// Guest channel 11 is the Android guest, which also carries the shutdown exchange.
constexpr uint32_t eChannelAndroid = 11;
constexpr uint32_t eCmdAndroidShutdownRequest = 3;
constexpr uint32_t eCmdAndroidShutdownReponse = 4;

#pragma pack(push, 1)
struct AndroidShutdownRequestMsg {  // guest channel 11, command 3
    uint32_t channel;
    uint32_t cmd;
    uint32_t nArg;
};
#pragma pack(pop)
static_assert(sizeof(AndroidShutdownRequestMsg) == 12, "shutdown request is 12 bytes");

// How long the UI-loss sequence waits for the answer: 50 passes of 100 ms.
constexpr int kShutdownResponsePasses = 50;
constexpr DWORD kShutdownResponsePauseMs = 100;

}  // namespace

bool CAndroidShutdown::IsShutdownRequest(uint32_t nChannel, uint32_t nCmd)
{
    return nChannel == eChannelAndroid && nCmd == eCmdAndroidShutdownRequest;
}

void CAndroidShutdown::WatchGuestMessage(uint32_t nChannel, uint32_t nCmd)
{
    if (nChannel == eChannelAndroid && nCmd == eCmdAndroidShutdownReponse) {
        Diagnostics::kLog.Alert("received eCmdAndroidShutdownReponse.\n");
        m_bResponse.store(true);
    }
}

void CAndroidShutdown::AskAfterUiLoss() const
{
    if (HasResponse()) {
        return;
    }
    Diagnostics::kLog.Alert("UI process died!!!\n");
    const AndroidShutdownRequestMsg request = {eChannelAndroid, eCmdAndroidShutdownRequest, 1};
    if (m_router.Route(&request, sizeof(request))) {
        for (int i = 0; i < kShutdownResponsePasses && !HasResponse(); ++i) {
            PumpThreadMessages();
            ::Sleep(kShutdownResponsePauseMs);
        }
    }
    Diagnostics::kLog.Alert(HasResponse() ? "UI-Process Crash, received Android Shutdown Reponse!\n"
                                          : "UI-Process Crash, Not received Android Shutdown Reponse!\n");
}
