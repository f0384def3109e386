// The command codes of the manager's own channel (10000), as the UI and the host number them on
// the wire: the one table that the unit and system tests take them from.
#pragma once

#include <cstdint>

enum : uint32_t {
    kCmdInitPush = 1,
    kCmdRenderWindow = 2,
    kCmdHostBufferWrite = 3,
    kCmdRenderValue = 4,
    kCmdGuestPipeConnected = 5,
    kCmdRenderSixWords = 6,
    kCmdSetActiveAppInfo = 7,
    kCmdRenderTwoWords = 8,
    kCmdRenderValue64 = 9,
    kCmdSelectActiveApp = 10,
    kCmdSetActiveAppName = 11,
    kCmdFlagActiveApp = 12,
    kCmdActiveAppWords = 13,
    kCmdSetFlag324 = 14,
    kCmdSetFlag328 = 15,
    kCmdGpuInfo = 16,
    kCmdRenderFloats = 17,
    kCmdSetExtrData = 18,
};
