// The shared records and the getters and setters of the simulated qvutils.dll, and its test
// controls.
//
// Events (each one line, escaped as SimEvents.cpp describes):
//   qv setConfig idx=<u> idxCombined=0x<08X> bUseClientArrays=<u> gles_cm="<path>"
//       gles_v2="<path>" egl="<path>" pfn=0x<08X>,0x<08X>,0x<08X>,0x<08X>
//                                  (one line; pfn in the order RenderValue, RenderValue64,
//                                   ActiveAppWords, RenderFloats; a path is its field's text up
//                                   to the first NUL or the field's end, between quotes, which
//                                   no Windows path contains)
//   qv setActiveAppInfo <text>     qv setExtrData <text>
//   qv getActiveAppInfo out=null|set
//   qv getRawVendor | qv getRawRenderer | qv getRawVersion
// Controls (SimQvControl, the rest of a "qv ..." line); each answers with one event:
//   gpu vendor|renderer|version <text>     the getter returns <text> (rest of line, may be empty)
//   gpu vendor|renderer|version null       the getter returns a null pointer
//   gpu vendor|renderer|version repeat <c> <n>   <n> times the character <c>
//   gpu delay <ms>                         qvGetRawVendor takes <ms> before it answers, as a first
//                                          GPU enumeration can (0: at once); resets the peak
//       -> "qv ok"
//   gpu peak    -> "qv gpu peak=<n>"       the most qvGetRawVendor calls under way at once since
//                                          the last "gpu delay"
//   appinfo <text>                         what qvGetActiveAppInfo returns
//       -> "qv ok"
//   global read <offset> <len>  -> "qv global <offset> <hex>"   (of the 1024-byte g_qvGlobal)
//   config read <offset> <len>  -> "qv config <offset> <hex>"   (of the 6196-byte QvConfig)
//   global write <offset> <hex> | config write <offset> <hex>   -> "qv ok"
//   getconfig null | getconfig record   qvGetConfig returns a null pointer / the record (default)
//       -> "qv ok"
// Numbers are decimal or 0x-prefixed; <hex> is two lowercase or uppercase digits per byte,
// blanks between bytes allowed (the answer uses lowercase digits and no blanks). Anything else,
// or a range outside the record, gives "error qv: ..." and no change.
//
// qvGetRawVendor, the first call of the GPU query, reaches the hold qv:gpu (SimHolds.cpp) on
// entry.
//
// qvSetActiveAppInfo keeps its text apart from the one qvGetActiveAppInfo returns, so that a
// test controls each side on its own.

#define QVUTILS_API __declspec(dllexport)
#define SIMQV_API __declspec(dllexport)

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "ControlLine.h"
#include "HexText.h"
#include "QvRecords.h"
#include "SimEvents.h"
#include "SimQv.h"
#include "TextFormat.h"
#include "common/CriticalSection.h"

// The global record as this module defines it: the declared fields and room behind them for the
// parts that belong to other users. qvutils.def exports it under the name g_qvGlobal, as data;
// it has a name of its own here so that the declaration in QvRecords.h (of the declared part only)
// and this definition never meet.
constexpr size_t kQvGlobalSize = 1024;
static_assert(kQvGlobalSize > sizeof(QvGlobal), "the exported record is longer than its declared part");
extern "C" {
alignas(16) uint8_t s_abQvGlobal[kQvGlobalSize] = {};
}

namespace {

constexpr size_t kMaxText = 4095;

// A text that a getter hands out. The array always ends in NUL, so that a reader racing with a
// control that changes it reads a mixed text at worst, never past the end.
struct CSimText {
    char sz[kMaxText + 1];
    bool bNull;

    void Set(const std::string& s)
    {
        size_t n = s.size() < kMaxText ? s.size() : kMaxText;
        std::memcpy(sz, s.data(), n);
        sz[n] = '\0';
        bNull = false;
    }
    const char* Get() const { return bNull ? nullptr : sz; }
};

CCriticalSection s_csState;  // guards every object of this namespace below (not s_abQvGlobal)
QvConfig s_config{};         // the current configuration; qvGetConfig hands out its address
CSimText s_activeAppInfo{"com.example.app", false};
CSimText s_gpuVendor{"Sim Vendor", false};
CSimText s_gpuRenderer{"Sim Renderer", false};
CSimText s_gpuVersion{"Sim GL 4.6", false};
std::string s_sActiveAppInfoSet;  // what qvSetActiveAppInfo last received
std::string s_sExtrData;          // what qvSetExtrData last received

void EmitString(const std::string& s)
{
    EmitText(s.data(), s.size());
}

bool Fail(const std::string& strWhy)
{
    EmitString("error qv: " + strWhy);
    return false;
}

// "read <offset> <len>" or "write <offset> <hex>" on one of the two records.
bool RecordControl(CArgReader& args, const char* szName, uint8_t* pRecord, size_t nSize, bool bLocked)
{
    std::string strOp = args.Word();
    uint32_t nOffset = 0;
    std::string strOffset = args.Word();
    if (!CArgReader::ParseU32(strOffset, nOffset)) {
        return Fail(std::string(szName) + " " + strOp + ": bad offset '" + strOffset + "'");
    }
    if (nOffset > nSize) {
        return Fail(std::string(szName) + " " + strOp + ": offset " + strOffset + " beyond the record's " +
                    std::to_string(nSize) + " bytes");
    }
    if (strOp == "read") {
        uint32_t nLen = 0;
        std::string strLen = args.Word();
        if (!CArgReader::ParseU32(strLen, nLen) || !args.AtEnd()) {
            return Fail(std::string(szName) + " read: bad length '" + strLen + "'");
        }
        if (nLen > nSize - nOffset) {
            return Fail(std::string(szName) + " read: " + strOffset + "+" + strLen + " beyond the record's " +
                        std::to_string(nSize) + " bytes");
        }
        std::string strHex;
        if (bLocked) {
            CLockGuard guard(s_csState);
            strHex = HexOf(pRecord + nOffset, nLen);
        } else {
            strHex = HexOf(pRecord + nOffset, nLen);
        }
        EmitString(std::string("qv ") + szName + " " + std::to_string(nOffset) + " " + strHex);
        return true;
    }
    if (strOp == "write") {
        std::vector<uint8_t> bytes;
        if (!ParseSpacedHex(args.Rest(), bytes)) {
            return Fail(std::string(szName) + " write: bad hex bytes");
        }
        if (bytes.size() > nSize - nOffset) {
            return Fail(std::string(szName) + " write: " + std::to_string(bytes.size()) + " bytes at " + strOffset +
                        " beyond the record's " + std::to_string(nSize) + " bytes");
        }
        if (bLocked) {
            CLockGuard guard(s_csState);
            std::memcpy(pRecord + nOffset, bytes.data(), bytes.size());
        } else {
            std::memcpy(pRecord + nOffset, bytes.data(), bytes.size());
        }
        EmitString("qv ok");
        return true;
    }
    return Fail(std::string(szName) + ": unknown operation '" + strOp + "' (read, write)");
}

// Whether qvGetConfig answers with a null pointer, as a closed library may.
std::atomic<bool> s_bGetConfigNull{false};

// The GPU query's delay and the callers inside it, read and written without the state lock:
// the query sleeps outside it.
std::atomic<uint32_t> s_nGpuDelayMs{0};
std::atomic<int32_t> s_nGpuQueriesNow{0};
std::atomic<int32_t> s_nGpuQueriesPeak{0};

bool GpuControl(CArgReader& args)
{
    std::string strWhich = args.Word();
    if (strWhich == "delay") {
        std::string strMs = args.Word();
        uint32_t nMs = 0;
        if (!CArgReader::ParseU32(strMs, nMs) || !args.AtEnd()) {
            return Fail("gpu delay: expected <milliseconds>");
        }
        s_nGpuDelayMs.store(nMs);
        s_nGpuQueriesPeak.store(s_nGpuQueriesNow.load());
        EmitString("qv ok");
        return true;
    }
    if (strWhich == "peak") {
        if (!args.AtEnd()) {
            return Fail("gpu peak: takes no arguments");
        }
        SimEmit("qv gpu peak=%d", static_cast<int>(s_nGpuQueriesPeak.load()));
        return true;
    }
    CSimText* pText = strWhich == "vendor"     ? &s_gpuVendor
                      : strWhich == "renderer" ? &s_gpuRenderer
                      : strWhich == "version"  ? &s_gpuVersion
                                             : nullptr;
    if (pText == nullptr) {
        return Fail("gpu: unknown text '" + strWhich + "' (vendor, renderer, version, delay, peak)");
    }
    std::string strText = args.Rest();
    CArgReader form(strText.c_str());
    std::string strForm = form.Word();
    if (strForm == "null" && form.AtEnd()) {
        CLockGuard guard(s_csState);
        pText->bNull = true;
    } else if (strForm == "repeat") {
        std::string strChar = form.Word();
        std::string strCount = form.Word();
        uint32_t nCount = 0;
        if (strChar.size() != 1 || !CArgReader::ParseU32(strCount, nCount) || !form.AtEnd()) {
            return Fail("gpu " + strWhich + " repeat: expected <character> <count>");
        }
        if (nCount > kMaxText) {
            return Fail("gpu " + strWhich + " repeat: at most " + std::to_string(kMaxText) + " characters");
        }
        CLockGuard guard(s_csState);
        pText->Set(std::string(nCount, strChar[0]));
    } else {
        if (strText.size() > kMaxText) {
            return Fail("gpu " + strWhich + ": at most " + std::to_string(kMaxText) + " characters");
        }
        CLockGuard guard(s_csState);
        pText->Set(strText);
    }
    EmitString("qv ok");
    return true;
}

bool Control(const char* szArgs)
{
    CArgReader args(szArgs);
    std::string strWhat = args.Word();
    if (strWhat == "gpu") {
        return GpuControl(args);
    }
    if (strWhat == "appinfo") {
        std::string strText = args.Rest();
        if (strText.size() > kMaxText) {
            return Fail("appinfo: at most " + std::to_string(kMaxText) + " characters");
        }
        CLockGuard guard(s_csState);
        s_activeAppInfo.Set(strText);
        EmitString("qv ok");
        return true;
    }
    if (strWhat == "global") {
        // The library writes these fields with plain stores and no lock; so does this control.
        return RecordControl(args, "global", s_abQvGlobal, kQvGlobalSize, false);
    }
    if (strWhat == "getconfig") {
        const std::string strAnswer = args.Word();
        if ((strAnswer != "null" && strAnswer != "record") || !args.AtEnd()) {
            return Fail("getconfig: expected 'null' or 'record'");
        }
        s_bGetConfigNull.store(strAnswer == "null");
        EmitString("qv ok");
        return true;
    }
    if (strWhat == "config") {
        return RecordControl(args, "config", reinterpret_cast<uint8_t*>(&s_config), sizeof(s_config), true);
    }
    return Fail("unknown control '" + std::string(szArgs != nullptr ? szArgs : "") +
                "' (gpu, appinfo, global, config, getconfig)");
}

// The setters take the text for themselves, as the real library does; the event shows it.
void SetText(std::string& strStore, const char* szEvent, const char* szText)
{
    if (szText == nullptr) {
        SimEmit("error qv: %s with a null text", szEvent);
        return;
    }
    {
        CLockGuard guard(s_csState);
        strStore = szText;
    }
    EmitString(std::string("qv ") + szEvent + " " + szText);
}

const char* GetGpuText(const CSimText& text, const char* szEvent)
{
    SimEmit("qv %s", szEvent);
    CLockGuard guard(s_csState);
    return text.Get();
}

}  // namespace

extern "C" {

const QvConfig* __cdecl qvGetConfig()
{
    return s_bGetConfigNull.load() ? nullptr : &s_config;
}

void __cdecl qvSetConfig(const QvConfig* pConfig)
{
    if (pConfig == nullptr) {
        SimEmit("error qv: qvSetConfig with a null record; the configuration is unchanged");
        return;
    }
    QvConfig copy;
    std::memcpy(&copy, pConfig, sizeof(copy));
    {
        CLockGuard guard(s_csState);
        std::memcpy(&s_config, &copy, sizeof(copy));
    }
    SimEmit("qv setConfig idx=%u idxCombined=0x%08X bUseClientArrays=%u gles_cm=\"%.*s\" gles_v2=\"%.*s\" "
            "egl=\"%.*s\" pfn=0x%08X,0x%08X,0x%08X,0x%08X",
        copy.idx, copy.idxCombined, static_cast<unsigned>(copy.bUseClientArrays),
        static_cast<int>(FieldLength(copy.szGlesCmPath, sizeof(copy.szGlesCmPath))), copy.szGlesCmPath,
        static_cast<int>(FieldLength(copy.szGlesV2Path, sizeof(copy.szGlesV2Path))), copy.szGlesV2Path,
        static_cast<int>(FieldLength(copy.szEglPath, sizeof(copy.szEglPath))), copy.szEglPath,
        AddressOf(copy.pfnRenderValue), AddressOf(copy.pfnRenderValue64), AddressOf(copy.pfnActiveAppWords),
        AddressOf(copy.pfnRenderFloats));
}

const char* __cdecl qvGetActiveAppInfo(unsigned int* pnOut)
{
    SimEmit("qv getActiveAppInfo out=%s", pnOut != nullptr ? "set" : "null");
    CLockGuard guard(s_csState);
    if (pnOut != nullptr) {
        *pnOut = static_cast<unsigned int>(std::strlen(s_activeAppInfo.sz));
    }
    return s_activeAppInfo.sz;
}

void __cdecl qvSetActiveAppInfo(const char* szInfo)
{
    try {
        SetText(s_sActiveAppInfoSet, "setActiveAppInfo", szInfo);
    } catch (const std::bad_alloc&) {
    }
}

void __cdecl qvSetExtrData(const char* szData)
{
    try {
        SetText(s_sExtrData, "setExtrData", szData);
    } catch (const std::bad_alloc&) {
    }
}

// The first of the three getters stands for the whole GPU query and takes its delay.
const char* __cdecl qvGetRawVendor()
{
    SimHoldPoint("qv:gpu");
    const int32_t nNow = s_nGpuQueriesNow.fetch_add(1) + 1;
    int32_t nPeak = s_nGpuQueriesPeak.load();
    while (nNow > nPeak && !s_nGpuQueriesPeak.compare_exchange_weak(nPeak, nNow)) {
    }
    const uint32_t nDelayMs = s_nGpuDelayMs.load();
    if (nDelayMs != 0) {
        ::Sleep(nDelayMs);
    }
    const char* szVendor = GetGpuText(s_gpuVendor, "getRawVendor");
    s_nGpuQueriesNow.fetch_sub(1);
    return szVendor;
}

const char* __cdecl qvGetRawRenderer()
{
    return GetGpuText(s_gpuRenderer, "getRawRenderer");
}

const char* __cdecl qvGetRawVersion()
{
    return GetGpuText(s_gpuVersion, "getRawVersion");
}

bool __cdecl SimQvControl(const char* szArgs)
{
    try {
        return Control(szArgs);
    } catch (const std::bad_alloc&) {
        SimEmit("error qv: out of memory");
        return false;
    }
}

}  // extern "C"
