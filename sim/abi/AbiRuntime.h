// What a peer built in the platform compiler's ABI brings along, because that build has no C++
// standard library: the heap, a lock, a thread, and the little text handling the control lines
// need. Plain C++ over kernel32 and msvcrt only.
#pragma once

#include <windows.h>

#include <stdint.h>

// RAII over a critical section; the owner says what it guards.
class CAbiLock {
public:
    CAbiLock() { ::InitializeCriticalSection(&m_cs); }
    ~CAbiLock() { ::DeleteCriticalSection(&m_cs); }
    CAbiLock(const CAbiLock&) = delete;
    CAbiLock& operator=(const CAbiLock&) = delete;
    void Enter() { ::EnterCriticalSection(&m_cs); }
    void Leave() { ::LeaveCriticalSection(&m_cs); }

private:
    CRITICAL_SECTION m_cs;
};

class CAbiGuard {
public:
    explicit CAbiGuard(CAbiLock& lock) : m_lock(lock) { m_lock.Enter(); }
    ~CAbiGuard() { m_lock.Leave(); }
    CAbiGuard(const CAbiGuard&) = delete;
    CAbiGuard& operator=(const CAbiGuard&) = delete;

private:
    CAbiLock& m_lock;
};

// An owned kernel handle whose invalid value is null (events, threads).
class CAbiHandle {
public:
    explicit CAbiHandle(HANDLE h = nullptr) : m_h(h) {}
    ~CAbiHandle()
    {
        if (m_h != nullptr) {
            ::CloseHandle(m_h);
        }
    }
    CAbiHandle(const CAbiHandle&) = delete;
    CAbiHandle& operator=(const CAbiHandle&) = delete;
    HANDLE Get() const { return m_h; }
    bool IsValid() const { return m_h != nullptr; }

private:
    HANDLE m_h;
};

// Runs fn(pArg) on a new thread that nobody joins; false when it could not be started.
bool AbiStartThread(DWORD(WINAPI* pfnProc)(void*), void* pArg);

// The words of a control line, split at blanks in place (the line is modified).
struct CAbiWords {
    static constexpr int kMax = 16;
    char* apWord[kMax];
    int nCount = 0;

    void Split(char* szLine);
    const char* At(int i) const { return i < nCount ? apWord[i] : ""; }
    bool Is(int i, const char* szWord) const;
};

// The text after the first nWords words of szLine and the blanks behind them.
const char* AbiTextAfterWords(const char* szLine, int nWords);
// A decimal or 0x-hex number without sign; false for anything else or more than 64 bits.
bool AbiParseU64(const char* szText, uint64_t& nValue);
bool AbiParseU32(const char* szText, uint32_t& nValue);
// A decimal number with an optional minus sign, within the 32-bit signed range.
bool AbiParseI32(const char* szText, int32_t& nValue);
// Hex bytes, two digits each, blanks between bytes allowed; "-" for none. At most nMax bytes.
bool AbiParseHex(const char* szText, uint8_t* pBytes, uint32_t nMax, uint32_t& nLength);
// Lowercase hex of the bytes into szOut (2 * nLength + 1 characters), "-" for none.
void AbiHexOf(const void* pData, uint32_t nLength, char* szOut);
