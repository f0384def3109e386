#include "plugin/RenderCallbacks.h"

#include <cstring>

#include "channel/ChannelGate.h"
#include "channel/Notifications.h"
#include "platform/QvUtils.h"

extern "C" void __cdecl OnRenderValue(uint32_t nValue)
{
    ChannelGate::CPass pass;
    if (CWinPipe* pChannel = pass.Get()) {
        Notifications::SendRenderValue(*pChannel, nValue);
    }
}

extern "C" void __cdecl OnRenderValue64(uint64_t nValue)
{
    ChannelGate::CPass pass;
    if (CWinPipe* pChannel = pass.Get()) {
        Notifications::SendRenderValue64(*pChannel, nValue);
    }
}

extern "C" void __cdecl OnActiveAppWords()
{
    ChannelGate::CPass pass;
    if (CWinPipe* pChannel = pass.Get()) {
        // Filled outside the library; whoever fills them orders that with this call.
        Notifications::SendActiveAppWords(*pChannel, g_qvGlobal.nActiveAppWord1, g_qvGlobal.nActiveAppWord2);
    }
}

// The two floats are only carried, so they go to the wire as the caller's 4-byte patterns. They
// are copied out of the argument area byte for byte and never passed on as float values: GCC's
// i686 code moves a float through the x87 unit, whose load sets the quiet bit of a signalling NaN,
// while the render library (built for SSE2) passes the bits untouched.
extern "C" void __cdecl OnRenderFloats(float fFirst, float fSecond)
{
    ChannelGate::CPass pass;
    if (CWinPipe* pChannel = pass.Get()) {
        uint32_t nFirstBits;
        uint32_t nSecondBits;
        std::memcpy(&nFirstBits, &fFirst, sizeof(nFirstBits));
        std::memcpy(&nSecondBits, &fSecond, sizeof(nSecondBits));
        Notifications::SendRenderFloats(*pChannel, nFirstBits, nSecondBits);
    }
}
