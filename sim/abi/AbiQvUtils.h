// The shared utilities library qvutils.dll as a module built with the platform's compiler sees
// it: the two shared records with the fields such a module reads, the functions it calls, and
// the event channel and controls of the simulated qvutils.dll that these peers report on.
// Written from the records' published layout, not from any other module's declaration.
#pragma once

#include <windows.h>

#include <stddef.h>
#include <stdint.h>

// Gives the platform-ABI peers a typed view of memory that qvutils.dll owns: g_qvGlobal is
// imported as a variable, and QvConfig is reached through the const pointer from qvGetConfig. The
// callback types describe the pointers stored in QvConfig, which the render library calls on
// threads of its own for a fire control. Both peers report through SimEmit, after abihost.exe has
// set the sink with SimSetEventSink.
typedef void(__cdecl* PfnRenderValue)(uint32_t nValue);
typedef void(__cdecl* PfnRenderValue64)(uint64_t nValue);
typedef void(__cdecl* PfnActiveAppWords)();
// Each float fills one 4-byte cdecl stack slot, so the manager's OnRenderFloats can take the same
// slots as uint32_t: 1.0f arrives there as 0x3F800000.
typedef void(__cdecl* PfnRenderFloats)(float fFirst, float fSecond);

struct QvGlobal {
    uint32_t nActiveAppSelection;  // 0
    uint8_t reserved4[8];
    uint8_t bActiveAppFlag;  // 12
    uint8_t reserved13[47];
    // EmitRecords stops at a terminator or after 256 characters, so a name that fills the field is
    // still printed within bounds.
    char szActiveAppName[256];  // 60
    uint32_t nActiveAppWord1;   // 316
    uint32_t nActiveAppWord2;   // 320
    uint8_t bFlag324;           // 324
    uint8_t reserved325[3];
    uint8_t bFlag328;  // 328
    uint8_t reserved329[11];
    uint8_t bFlag340;      // 340
    uint8_t bDisableAstc;  // 341
    uint8_t reserved342[2];
    uint32_t nWord344;           // 344
    uint32_t nDisplayFrequency;  // 348
    // ProbeRegistryKeys sets this byte and the next to 1 when their key opens and otherwise leaves
    // them as they were.
    uint8_t bClassesRootKeyFound;   // 352
    uint8_t bLocalMachineKeyFound;  // 353
    uint8_t reserved354[2];
    int32_t nVmThreadPriority;  // 356
};
static_assert(offsetof(QvGlobal, bActiveAppFlag) == 12, "QvGlobal");
static_assert(offsetof(QvGlobal, szActiveAppName) == 60, "QvGlobal");
static_assert(offsetof(QvGlobal, nActiveAppWord1) == 316, "QvGlobal");
static_assert(offsetof(QvGlobal, nActiveAppWord2) == 320, "QvGlobal");
static_assert(offsetof(QvGlobal, bFlag324) == 324, "QvGlobal");
static_assert(offsetof(QvGlobal, bFlag328) == 328, "QvGlobal");
static_assert(offsetof(QvGlobal, bFlag340) == 340, "QvGlobal");
static_assert(offsetof(QvGlobal, bDisableAstc) == 341, "QvGlobal");
static_assert(offsetof(QvGlobal, nWord344) == 344, "QvGlobal");
static_assert(offsetof(QvGlobal, nDisplayFrequency) == 348, "QvGlobal");
static_assert(offsetof(QvGlobal, bClassesRootKeyFound) == 352, "QvGlobal");
static_assert(offsetof(QvGlobal, bLocalMachineKeyFound) == 353, "QvGlobal");
static_assert(offsetof(QvGlobal, nVmThreadPriority) == 356, "QvGlobal");

struct QvConfig {
    uint32_t idx;          // 0
    uint32_t idxCombined;  // 4
    uint8_t bUseClientArrays;  // 8
    uint8_t reserved9[7];
    uint8_t bDebugConsole;  // 16
    uint8_t reserved17[9];
    char szGlesCmPath[1024];  // 26
    char szGlesV2Path[1024];  // 1050
    char szEglPath[1024];     // 2074
    // Fills the gap up to the callbacks: 3098 + 3082 = 6180, a multiple of 4, so the compiler adds
    // no padding before the pointers.
    uint8_t reserved3098[3082];
    // FireControl refuses to fire a callback whose pointer is null.
    PfnRenderValue pfnRenderValue;        // 6180
    PfnRenderValue64 pfnRenderValue64;    // 6184
    PfnActiveAppWords pfnActiveAppWords;  // 6188
    PfnRenderFloats pfnRenderFloats;      // 6192
};
static_assert(offsetof(QvConfig, idxCombined) == 4, "QvConfig");
static_assert(offsetof(QvConfig, bUseClientArrays) == 8, "QvConfig");
static_assert(offsetof(QvConfig, bDebugConsole) == 16, "QvConfig");
static_assert(offsetof(QvConfig, szGlesCmPath) == 26, "QvConfig");
static_assert(offsetof(QvConfig, szGlesV2Path) == 1050, "QvConfig");
static_assert(offsetof(QvConfig, szEglPath) == 2074, "QvConfig");
static_assert(offsetof(QvConfig, pfnRenderValue) == 6180, "QvConfig");
static_assert(offsetof(QvConfig, pfnRenderValue64) == 6184, "QvConfig");
static_assert(offsetof(QvConfig, pfnActiveAppWords) == 6188, "QvConfig");
static_assert(offsetof(QvConfig, pfnRenderFloats) == 6192, "QvConfig");
// Holds only with 4-byte pointers: 6180 + 4 * 4 = 6196.
static_assert(sizeof(QvConfig) == 6196, "QvConfig");

extern "C" {
__declspec(dllimport) extern QvGlobal g_qvGlobal;
__declspec(dllimport) const QvConfig* __cdecl qvGetConfig();

// The simulated library's event channel and controls (described in sim/qvutils/SimQv.h).
__declspec(dllimport) void __cdecl SimSetEventSink(HANDLE hSink);
__declspec(dllimport) void __cdecl SimEmit(const char* szFormat, ...);
// Takes the text after the word qv; abihost.exe ignores the result.
__declspec(dllimport) bool __cdecl SimQvControl(const char* szArgs);
}
