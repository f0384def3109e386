// The GPU description that eCmdGpuInfo carries, built from the utilities library's texts (the
// GPU driver's strings, which may be of any length). Plain C++, so that it is built into the
// library and natively into a fuzz target from the same file.
#pragma once

#include "channel/PipeMsg.h"

namespace Notifications {

// Fills the GPU description: each text cut to 127 characters and zero-filled to its field's end;
// a null text gives an empty field. The reserved tail is zero. No text is read past its zero
// byte or its 127th character.
void BuildGpuInfo(GpuInfoMsg& msg, const char* szVendor, const char* szRenderer, const char* szVersion);

}  // namespace Notifications
