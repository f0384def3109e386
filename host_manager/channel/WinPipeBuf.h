// The reusable receive buffer of the UI channel. Plain C++: the frame reader fills it, and the
// fuzz targets build it natively.
#pragma once

#include <cstdint>

// The receive thread's keep size: every message of up to this many bytes (589,824) lands in one
// array of this size, which stays between messages.
constexpr int32_t kRecvKeepSize = 0x90000;

// Its array always has one hidden byte past m_nCapacity, zero after every receive, so a text at
// the message's end can be terminated in place.
class CWinPipeBuf {
public:
    explicit CWinPipeBuf(int32_t nKeepSize) : m_nKeepSize(nKeepSize) {}
    CWinPipeBuf(const CWinPipeBuf&) = delete;
    CWinPipeBuf& operator=(const CWinPipeBuf&) = delete;
    ~CWinPipeBuf() { Free(); }

    uint8_t* GetData() { return m_pData; }
    uint32_t GetLength() { return m_nLength; }

    int32_t GetCapacity() const { return m_nCapacity; }
    int32_t GetKeepSize() const { return m_nKeepSize; }

    // The array size that a message of nLength bytes gets, given the current capacity; -1 when
    // no array can hold it.
    static int32_t TargetCapacity(uint32_t nLength, int32_t nKeepSize, int32_t nCapacity);

    // Makes the array hold at least nLength bytes by the sizing rule; false when it cannot.
    bool Reserve(uint32_t nLength);
    void SetLength(uint32_t nLength);
    void Free();

private:
    uint8_t* m_pData = nullptr;
    uint32_t m_nLength = 0;
    int32_t m_nCapacity = 0;
    int32_t m_nKeepSize;
};
