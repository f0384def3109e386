// The manager's own notifications to the UI on channel 10000. Each is one frame on the given
// channel; nothing is sent while the channel is closed, and a failed send is not retried.
#pragma once

#include <cstdint>

#include "channel/GpuDescription.h"
#include "channel/PipeMsg.h"
#include "channel/WinPipe.h"

namespace Notifications {

bool SendRenderValue(CWinPipe& winPipe, uint32_t nValue);
bool SendRenderValue64(CWinPipe& winPipe, uint64_t nValue);
bool SendActiveAppWords(CWinPipe& winPipe, uint32_t nWord1, uint32_t nWord2);
// The two floats as their bit patterns.
bool SendRenderFloats(CWinPipe& winPipe, uint32_t nFirstBits, uint32_t nSecondBits);
bool SendGuestPipeConnected(CWinPipe& winPipe, int32_t nPipeId);

// BuildGpuInfo is in channel/GpuDescription.h.
bool SendGpuInfo(CWinPipe& winPipe, const GpuInfoMsg& msg);

}  // namespace Notifications
