// The four callbacks that the render session publishes in the shared configuration for the render
// library. Free cdecl functions called on the caller's threads; they reach the UI channel through
// the channel gate, so a call after teardown has begun does nothing.
#pragma once

#include <cstdint>

extern "C" {
void __cdecl OnRenderValue(uint32_t nValue);
void __cdecl OnRenderValue64(uint64_t nValue);
void __cdecl OnActiveAppWords();
// The caller's two float arguments, taken as their bit patterns (PFN_RENDER_FLOATS).
void __cdecl OnRenderFloats(uint32_t nFirstBits, uint32_t nSecondBits);
}
