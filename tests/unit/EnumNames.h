// Names for the enums that the unit tests compare, so that a failing comparison or table row says
// "TooLong" rather than a raw number or the bytes of the value. GoogleTest finds each PrintTo
// beside its enum's namespace.
#pragma once

#include <cstddef>
#include <ostream>

#include "UiServerPipe.h"
#include "UiWire.h"
#include "channel/FrameReader.h"
#include "channel/WinPipe.h"
#include "commands/GpuInfoSenders.h"
#include "commands/ManagerCommand.h"

namespace EnumNames {

// names holds the enumerators in their order from 0; a value outside them prints as its number.
template <typename TEnum, size_t N>
void Print(const char* const (&names)[N], TEnum eValue, std::ostream* pOut)
{
    const auto nIndex = static_cast<size_t>(eValue);
    if (nIndex < N) {
        *pOut << names[nIndex];
    } else {
        *pOut << "(value " << nIndex << ")";
    }
}

}  // namespace EnumNames

inline void PrintTo(ERecvResult eValue, std::ostream* pOut)
{
    static const char* const kNames[] = {"Frame", "Closed", "Broken", "BadMagic", "TooLong", "OutOfMemory"};
    EnumNames::Print(kNames, eValue, pOut);
}

inline void PrintTo(EFrameStep eValue, std::ostream* pOut)
{
    static const char* const kNames[] = {"Frame", "NeedBytes", "BadMagic", "TooLong", "OutOfMemory"};
    EnumNames::Print(kNames, eValue, pOut);
}

inline void PrintTo(EManagerDecode eValue, std::ostream* pOut)
{
    static const char* const kNames[] = {"Command", "NoHeader", "Unknown", "TooShort", "Unterminated"};
    EnumNames::Print(kNames, eValue, pOut);
}

inline void PrintTo(EManagerArgs eValue, std::ostream* pOut)
{
    static const char* const kNames[] = {"None", "Words", "Text", "Bytes"};
    EnumNames::Print(kNames, eValue, pOut);
}

inline void PrintTo(CGpuInfoBacklog::EPush eValue, std::ostream* pOut)
{
    static const char* const kNames[] = {"eStartThread", "eQueued", "eNoThread"};
    EnumNames::Print(kNames, eValue, pOut);
}

namespace UiWire {

inline void PrintTo(EFrameCheck eValue, std::ostream* pOut)
{
    static const char* const kNames[] = {"Whole", "NeedMore", "BadMagic", "TooLong"};
    EnumNames::Print(kNames, eValue, pOut);
}

inline void PrintTo(CServerPipe::EIo eValue, std::ostream* pOut)
{
    static const char* const kNames[] = {"Done", "TimedOut", "Failed"};
    EnumNames::Print(kNames, eValue, pOut);
}

}  // namespace UiWire
