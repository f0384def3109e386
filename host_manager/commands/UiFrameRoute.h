// Where the receive thread takes a frame from the UI, by its channel word: the manager's own
// channel 10000, or the guest bridge for every other channel. Plain byte handling, so the decision
// is tested over the channel words by itself.
#pragma once

#include <cstdint>

#include "channel/PipeMsg.h"
#include "commands/MessageWords.h"

enum class EUiFrameRoute {
    Drop,     // shorter than a channel and a command
    Manager,  // channel 10000: a command of this library
    Guest,    // any other channel: for the guest pipe of that id, if there is one
};

inline EUiFrameRoute RouteOfUiFrame(const uint8_t* pMsg, uint32_t nLength)
{
    if (pMsg == nullptr || nLength < kPipeMsgMinLength) {
        return EUiFrameRoute::Drop;
    }
    return ReadWord(pMsg, nLength, 0) == eChannelHostManager ? EUiFrameRoute::Manager : EUiFrameRoute::Guest;
}
