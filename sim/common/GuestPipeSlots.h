// A guest pipe as a GCC-built simulated host implements it for the library: the IFastPipe slots
// 0 to 5 in order, thiscall, and the record Recv hands out. There is no C++ virtual destructor:
// GCC would give it two vtable entries, where the platform's compiler gives none here.
#pragma once

#include <cstddef>
#include <cstdint>

struct FastPipeBuffer {
    void* pData;       // the message; the library may write into it until ReleaseBuffer
    uint32_t nLength;  // its length in bytes
};
static_assert(offsetof(FastPipeBuffer, pData) == 0, "FastPipeBuffer layout");
static_assert(offsetof(FastPipeBuffer, nLength) == 4, "FastPipeBuffer layout");

struct IFastPipe {
    virtual int32_t __thiscall GetId() = 0;                                // slot 0
    virtual bool __thiscall Recv(FastPipeBuffer** ppBuffer) = 0;           // slot 1
    virtual void __thiscall Unused2() = 0;                                 // slot 2, never called
    virtual void __thiscall ReleaseBuffer(FastPipeBuffer* pBuffer) = 0;    // slot 3
    virtual bool __thiscall Send(const void* pMsg, uint32_t nLength) = 0;  // slot 4
    virtual void __thiscall Close() = 0;                                   // slot 5
};
