/*
 * Fills the fixed-size GPU message in place and writes every byte of it, so nothing left over in
 * the caller's struct remains.
 */
#include "channel/GpuDescription.h"

#include <cstring>

namespace Notifications {

namespace {

void CopyTextField(char (&field)[128], const char* szText)
{
    std::memset(field, 0, sizeof(field));
    if (szText != nullptr) {
        // The bound of 127 keeps the last byte zero: a 200-character text is cut to 127.
        size_t nLength = strnlen(szText, sizeof(field) - 1);
        std::memcpy(field, szText, nLength);
    }
}

}  // namespace

void BuildGpuInfo(GpuInfoMsg& msg, const char* szVendor, const char* szRenderer, const char* szVersion)
{
    msg.channel = eChannelHostManager;
    msg.cmd = eCmdGpuInfo;
    CopyTextField(msg.szVendor, szVendor);
    CopyTextField(msg.szRenderer, szRenderer);
    CopyTextField(msg.szVersion, szVersion);
    std::memset(msg.reserved, 0, sizeof(msg.reserved));
}

}  // namespace Notifications
