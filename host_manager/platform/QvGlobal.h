// The global record of qvutils.dll, apart from its imports: it holds no pointer and no Windows
// type, so the commands' effects on it are a pure room that fuzz targets build natively too.
// The record is shared by memory layout with modules built by the platform's own compiler, so
// every field the library touches is pinned by a static_assert.
#pragma once

#include <cstddef>
#include <cstdint>

// The global record. Only the fields this library reads or writes are named; the rest belongs to
// qvutils.dll and its other users, and the record may be longer than what is declared here.
struct QvGlobal {
    uint32_t nActiveAppSelection;  // 0
    uint8_t reserved4[8];
    uint8_t bActiveAppFlag;  // 12
    uint8_t reserved13[47];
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
    uint32_t nWord344;               // 344
    uint32_t nDisplayFrequency;      // 348
    uint8_t bClassesRootKeyFound;    // 352
    uint8_t bLocalMachineKeyFound;   // 353
    uint8_t reserved354[2];
    int32_t nVmThreadPriority;  // 356
};

static_assert(offsetof(QvGlobal, nActiveAppSelection) == 0, "QvGlobal layout");
static_assert(offsetof(QvGlobal, bActiveAppFlag) == 12, "QvGlobal layout");
static_assert(offsetof(QvGlobal, szActiveAppName) == 60, "QvGlobal layout");
static_assert(sizeof(QvGlobal::szActiveAppName) == 256, "QvGlobal layout");
static_assert(offsetof(QvGlobal, nActiveAppWord1) == 316, "QvGlobal layout");
static_assert(offsetof(QvGlobal, nActiveAppWord2) == 320, "QvGlobal layout");
static_assert(offsetof(QvGlobal, bFlag324) == 324, "QvGlobal layout");
static_assert(offsetof(QvGlobal, bFlag328) == 328, "QvGlobal layout");
static_assert(offsetof(QvGlobal, bFlag340) == 340, "QvGlobal layout");
static_assert(offsetof(QvGlobal, bDisableAstc) == 341, "QvGlobal layout");
static_assert(offsetof(QvGlobal, nWord344) == 344, "QvGlobal layout");
static_assert(offsetof(QvGlobal, nDisplayFrequency) == 348, "QvGlobal layout");
static_assert(offsetof(QvGlobal, bClassesRootKeyFound) == 352, "QvGlobal layout");
static_assert(offsetof(QvGlobal, bLocalMachineKeyFound) == 353, "QvGlobal layout");
static_assert(offsetof(QvGlobal, nVmThreadPriority) == 356, "QvGlobal layout");
static_assert(sizeof(QvGlobal) == 360, "QvGlobal: declared part ends after nVmThreadPriority");
