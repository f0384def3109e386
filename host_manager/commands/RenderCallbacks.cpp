#include "commands/RenderCallbacks.h"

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

// The two floats are only carried, so they go to the wire as the caller's 4-byte patterns: the
// render library passes each float in one cdecl stack slot, and this function takes those slots
// as integers. A float parameter would not do, even copied out byte for byte: GCC's i686 code may
// move it through the x87 unit at entry, whose load sets the quiet bit of a signalling NaN, while
// the render library (built for SSE2) passes the bits untouched.
extern "C" void __cdecl OnRenderFloats(uint32_t nFirstBits, uint32_t nSecondBits)
{
    ChannelGate::CPass pass;
    if (CWinPipe* pChannel = pass.Get()) {
        Notifications::SendRenderFloats(*pChannel, nFirstBits, nSecondBits);
    }
}
