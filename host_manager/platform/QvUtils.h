// The shared utilities library qvutils.dll: the two shared records and the functions this
// library imports from it (the global record, which holds no pointer, in QvGlobal.h). The
// records are shared by memory layout with modules built by the platform's own compiler, so
// every field the library touches is pinned by a static_assert.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/QvGlobal.h"

#ifndef QVUTILS_API
#define QVUTILS_API __declspec(dllimport)
#endif

typedef void(__cdecl* PFN_RENDER_VALUE)(uint32_t nValue);
typedef void(__cdecl* PFN_RENDER_VALUE64)(uint64_t nValue);
typedef void(__cdecl* PFN_ACTIVE_APP_WORDS)();
// The render library passes two floats, which the library only carries to the UI: it takes the
// two 4-byte stack slots as their bit patterns, so that no float value (whose x87 load would
// quiet a signalling NaN) exists between the caller and the wire.
typedef void(__cdecl* PFN_RENDER_FLOATS)(uint32_t nFirstBits, uint32_t nSecondBits);

// The configuration record, 6196 bytes. qvGetConfig hands out the current one; qvSetConfig
// replaces it with a copy of the caller's.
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
    uint8_t reserved3098[3082];
    PFN_RENDER_VALUE pfnRenderValue;        // 6180
    PFN_RENDER_VALUE64 pfnRenderValue64;    // 6184
    PFN_ACTIVE_APP_WORDS pfnActiveAppWords;  // 6188
    PFN_RENDER_FLOATS pfnRenderFloats;      // 6192
};

static_assert(offsetof(QvConfig, idx) == 0, "QvConfig layout");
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
// g_qvGlobal is exported as data: the importer gets the record itself, not a pointer to it.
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
