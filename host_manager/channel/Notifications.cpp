/*
 * Builds each fixed-layout message on the stack, or takes it ready-made for the GPU description,
 * and passes it to SendFrame with its exact size, which becomes the length in the frame header.
 * The result is SendFrame's own, so true means that header and message were both written in full.
 */
#include "channel/Notifications.h"

#include <cstring>

namespace Notifications {

bool SendRenderValue(CWinPipe& winPipe, uint32_t nValue)
{
    const RenderValueMsg msg = {eChannelHostManager, eCmdRenderValue, nValue};
    return winPipe.SendFrame(&msg, sizeof(msg));
}

bool SendRenderValue64(CWinPipe& winPipe, uint64_t nValue)
{
    RenderValue64Msg msg = {eChannelHostManager, eCmdRenderValue64, {}};
    // The field is a byte array, so the value is copied as it lies in memory.
    std::memcpy(msg.value, &nValue, sizeof(msg.value));
    return winPipe.SendFrame(&msg, sizeof(msg));
}

bool SendActiveAppWords(CWinPipe& winPipe, uint32_t nWord1, uint32_t nWord2)
{
    const ActiveAppWordsMsg msg = {eChannelHostManager, eCmdActiveAppWords, nWord1, nWord2};
    return winPipe.SendFrame(&msg, sizeof(msg));
}

bool SendRenderFloats(CWinPipe& winPipe, uint32_t nFirstBits, uint32_t nSecondBits)
{
    const RenderFloatsMsg msg = {eChannelHostManager, eCmdRenderFloats, nFirstBits, nSecondBits};
    return winPipe.SendFrame(&msg, sizeof(msg));
}

bool SendGuestPipeConnected(CWinPipe& winPipe, int32_t nPipeId)
{
    // The cast keeps the bits: -1 would travel as 0xFFFFFFFF.
    const GuestPipeConnectedMsg msg = {eChannelHostManager, eCmdGuestPipeConnected, static_cast<uint32_t>(nPipeId)};
    return winPipe.SendFrame(&msg, sizeof(msg));
}

bool SendGpuInfo(CWinPipe& winPipe, const GpuInfoMsg& msg)
{
    return winPipe.SendFrame(&msg, sizeof(msg));
}

}  // namespace Notifications
