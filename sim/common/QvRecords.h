// The shared utilities library qvutils.dll as the simulated peers know it: its two shared records
// with the fields at their published offsets, the callback types stored in the configuration, and
// the functions the library imports. The simulated qvutils.dll defines them (QVUTILS_API
// dllexport); the other peers call or read them. Declared here for the peers themselves, apart
// from the library's own declarations, so that a mistake on one side shows on the other.
#pragma once

#include <cstddef>
#include <cstdint>

#ifndef QVUTILS_API
#define QVUTILS_API __declspec(dllimport)
#endif

// The four callbacks of the configuration's last 16 bytes, cdecl.
typedef void(__cdecl* PFN_RENDER_VALUE)(uint32_t nValue);
typedef void(__cdecl* PFN_RENDER_VALUE64)(uint64_t nValue);
typedef void(__cdecl* PFN_ACTIVE_APP_WORDS)();
typedef void(__cdecl* PFN_RENDER_FLOATS)(float fFirst, float fSecond);

// The global record up to its last published field; qvutils.dll's record is longer.
struct QvGlobal {
    uint32_t nActiveAppSelection;  // 0
    uint8_t abGap4[8];
    uint8_t bActiveAppFlag;  // 12
    uint8_t abGap13[47];
    char szActiveAppName[256];  // 60
    uint32_t nActiveAppWord1;   // 316
    uint32_t nActiveAppWord2;   // 320
    uint8_t bFlag324;           // 324
    uint8_t abGap325[3];
    uint8_t bFlag328;  // 328
    uint8_t abGap329[11];
    uint8_t bFlag340;      // 340
    uint8_t bDisableAstc;  // 341
    uint8_t abGap342[2];
    uint32_t nWord344;              // 344
    uint32_t nDisplayFrequency;     // 348
    uint8_t bClassesRootKeyFound;   // 352
    uint8_t bLocalMachineKeyFound;  // 353
    uint8_t abGap354[2];
    int32_t nVmThreadPriority;  // 356
};
static_assert(offsetof(QvGlobal, bActiveAppFlag) == 12, "g_qvGlobal layout");
static_assert(offsetof(QvGlobal, szActiveAppName) == 60, "g_qvGlobal layout");
static_assert(offsetof(QvGlobal, nActiveAppWord1) == 316, "g_qvGlobal layout");
static_assert(offsetof(QvGlobal, nActiveAppWord2) == 320, "g_qvGlobal layout");
static_assert(offsetof(QvGlobal, bFlag324) == 324, "g_qvGlobal layout");
static_assert(offsetof(QvGlobal, bFlag328) == 328, "g_qvGlobal layout");
static_assert(offsetof(QvGlobal, bFlag340) == 340, "g_qvGlobal layout");
static_assert(offsetof(QvGlobal, bDisableAstc) == 341, "g_qvGlobal layout");
static_assert(offsetof(QvGlobal, nWord344) == 344, "g_qvGlobal layout");
static_assert(offsetof(QvGlobal, nDisplayFrequency) == 348, "g_qvGlobal layout");
static_assert(offsetof(QvGlobal, bClassesRootKeyFound) == 352, "g_qvGlobal layout");
static_assert(offsetof(QvGlobal, bLocalMachineKeyFound) == 353, "g_qvGlobal layout");
static_assert(offsetof(QvGlobal, nVmThreadPriority) == 356, "g_qvGlobal layout");

// The configuration record, 6196 bytes.
struct QvConfig {
    uint32_t idx;               // 0
    uint32_t idxCombined;       // 4
    uint8_t bUseClientArrays;   // 8
    uint8_t abGap9[7];
    uint8_t bDebugConsole;  // 16
    uint8_t abGap17[9];
    char szGlesCmPath[1024];  // 26
    char szGlesV2Path[1024];  // 1050
    char szEglPath[1024];     // 2074
    uint8_t abGap3098[6180 - 3098];
    PFN_RENDER_VALUE pfnRenderValue;         // 6180
    PFN_RENDER_VALUE64 pfnRenderValue64;     // 6184
    PFN_ACTIVE_APP_WORDS pfnActiveAppWords;  // 6188
    PFN_RENDER_FLOATS pfnRenderFloats;       // 6192
};
static_assert(offsetof(QvConfig, idxCombined) == 4, "QvConfig layout");
static_assert(offsetof(QvConfig, bUseClientArrays) == 8, "QvConfig layout");
static_assert(offsetof(QvConfig, bDebugConsole) == 16, "QvConfig layout");
static_assert(offsetof(QvConfig, szGlesCmPath) == 26, "QvConfig layout");
static_assert(offsetof(QvConfig, szGlesV2Path) == 1050, "QvConfig layout");
static_assert(offsetof(QvConfig, szEglPath) == 2074, "QvConfig layout");
static_assert(offsetof(QvConfig, pfnRenderValue) == 6180, "QvConfig layout");
static_assert(offsetof(QvConfig, pfnRenderValue64) == 6184, "QvConfig layout");
static_assert(offsetof(QvConfig, pfnActiveAppWords) == 6188, "QvConfig layout");
static_assert(offsetof(QvConfig, pfnRenderFloats) == 6192, "QvConfig layout");
static_assert(sizeof(QvConfig) == 6196, "QvConfig is 6196 bytes");

extern "C" {
// Exported as data: the importer's symbol is the record itself.
QVUTILS_API extern QvGlobal g_qvGlobal;

QVUTILS_API void __cdecl LogWrite(bool bFlag, const char* szTag, const char* szFormat, ...);
QVUTILS_API const QvConfig* __cdecl qvGetConfig();
QVUTILS_API void __cdecl qvSetConfig(const QvConfig* pConfig);
QVUTILS_API const char* __cdecl qvGetActiveAppInfo(unsigned int* pnOut);
QVUTILS_API void __cdecl qvSetActiveAppInfo(const char* szInfo);
QVUTILS_API void __cdecl qvSetExtrData(const char* szData);
QVUTILS_API const char* __cdecl qvGetRawVendor();
QVUTILS_API const char* __cdecl qvGetRawRenderer();
QVUTILS_API const char* __cdecl qvGetRawVersion();
}
