// The frame format of the UI channel: an 8-byte header, then one message whose first two words
// are its channel and command. All words are 32-bit little-endian; no padding, no trailer.
#pragma once

#include <cstddef>
#include <cstdint>

// The header's magic; on the wire the bytes 02 02 81 19.
constexpr uint32_t kWinPipeMagic = 0x19810202;

struct WinPipeHeader {
    uint32_t magic;
    uint32_t length;  // message bytes that follow; the header's own 8 are not counted
};
static_assert(sizeof(WinPipeHeader) == 8, "WinPipeHeader is 8 bytes");

struct PipeMsg {
    uint32_t channel;
    uint32_t cmd;
    // arguments follow, laid out per command
};
static_assert(sizeof(PipeMsg) == 8, "PipeMsg header words");
constexpr uint32_t kPipeMsgMinLength = sizeof(PipeMsg);

// The manager's own channel; guest channels are pipe ids.
constexpr uint32_t eChannelHostManager = 10000;
constexpr uint32_t kFirstGuestChannel = 11;
constexpr uint32_t kLastGuestChannel = 9999;

// Commands of channel 10000.
enum : uint32_t {
    eCmdInitPush = 1,             // UI to host
    eCmdRenderWindow = 2,         // UI to host
    eCmdHostBufferWrite = 3,      // UI to host
    eCmdRenderValue = 4,          // host to UI
    eCmdGuestPipeConnected = 5,   // host to UI
    eCmdRenderSixWords = 6,       // UI to host
    eCmdSetActiveAppInfo = 7,     // UI to host
    eCmdRenderTwoWords = 8,       // UI to host
    eCmdRenderValue64 = 9,        // host to UI
    eCmdSelectActiveApp = 10,     // UI to host
    eCmdSetActiveAppName = 11,    // UI to host
    eCmdFlagActiveApp = 12,       // UI to host
    eCmdActiveAppWords = 13,      // host to UI
    eCmdSetFlag324 = 14,          // UI to host
    eCmdSetFlag328 = 15,          // UI to host
    eCmdGpuInfo = 16,             // host to UI
    eCmdRenderFloats = 17,        // host to UI
    eCmdSetExtrData = 18,         // UI to host
};

// Messages the host sends, laid out on the wire.
#pragma pack(push, 1)
struct GuestPipeConnectedMsg {  // eCmdGuestPipeConnected
    uint32_t channel;
    uint32_t cmd;
    uint32_t nPipeId;
};
struct RenderValueMsg {  // eCmdRenderValue
    uint32_t channel;
    uint32_t cmd;
    uint32_t nValue;
};
struct RenderValue64Msg {  // eCmdRenderValue64
    uint32_t channel;
    uint32_t cmd;
    uint8_t value[8];
};
struct ActiveAppWordsMsg {  // eCmdActiveAppWords
    uint32_t channel;
    uint32_t cmd;
    uint32_t nWord1;
    uint32_t nWord2;
};
// The two floats travel as the render library's 4-byte patterns, never as float values, so that
// no floating-point load on the way can change them (an x87 load quiets a signalling NaN).
struct RenderFloatsMsg {  // eCmdRenderFloats
    uint32_t channel;
    uint32_t cmd;
    uint32_t nFirstBits;
    uint32_t nSecondBits;
};
struct GpuInfoMsg {  // eCmdGpuInfo
    uint32_t channel;
    uint32_t cmd;
    char szVendor[128];
    char szRenderer[128];
    char szVersion[128];
    uint8_t reserved[512];
};
#pragma pack(pop)

static_assert(sizeof(GuestPipeConnectedMsg) == 12, "eCmdGuestPipeConnected is 12 bytes");
static_assert(sizeof(RenderValueMsg) == 12, "eCmdRenderValue is 12 bytes");
static_assert(sizeof(RenderValue64Msg) == 16, "eCmdRenderValue64 is 16 bytes");
static_assert(sizeof(ActiveAppWordsMsg) == 16, "eCmdActiveAppWords is 16 bytes");
static_assert(sizeof(RenderFloatsMsg) == 16, "eCmdRenderFloats is 16 bytes");
static_assert(sizeof(GpuInfoMsg) == 904, "eCmdGpuInfo is 904 bytes");
static_assert(offsetof(GpuInfoMsg, szVendor) == 8, "eCmdGpuInfo layout");
static_assert(offsetof(GpuInfoMsg, szRenderer) == 136, "eCmdGpuInfo layout");
static_assert(offsetof(GpuInfoMsg, szVersion) == 264, "eCmdGpuInfo layout");
static_assert(offsetof(GpuInfoMsg, reserved) == 392, "eCmdGpuInfo layout");
