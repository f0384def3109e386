// The VM host's guest-pipe interfaces. The host is built with the platform's own compiler, so
// these follow the 32-bit Windows object layout: one vtable pointer, slots in declaration order,
// thiscall members, and no C++ virtual destructor (GCC would give it two slots and shift the
// rest). A slot the library never calls is still declared, so the later ones keep their place.
#pragma once

#include <cstddef>
#include <cstdint>

// What Recv hands out; owned by the VM host until ReleaseBuffer.
struct FastPipeBuffer {
    void* pData;       // the message; writable until ReleaseBuffer
    uint32_t nLength;  // its length in bytes
};
static_assert(offsetof(FastPipeBuffer, pData) == 0, "FastPipeBuffer layout");
static_assert(offsetof(FastPipeBuffer, nLength) == 4, "FastPipeBuffer layout");

struct IFastPipe {
    virtual int32_t __thiscall GetId() = 0;                              // slot 0
    virtual bool __thiscall Recv(FastPipeBuffer** ppBuffer) = 0;         // slot 1
    virtual void __thiscall Unused2() = 0;                               // slot 2, never called
    virtual void __thiscall ReleaseBuffer(FastPipeBuffer* pBuffer) = 0;  // slot 3
    virtual bool __thiscall Send(const void* pMsg, uint32_t nLength) = 0;  // slot 4
    virtual void __thiscall Close() = 0;                                 // slot 5
};

// Implemented by the manager; the host calls it by slot.
struct IFastPipeHandler {
    virtual bool __thiscall OnPipeConnected(IFastPipe* pPipe) = 0;  // slot 0
    // Returns the result of waking the exit watchdog, for a host that reads one.
    virtual int __thiscall Stop() = 0;             // slot 1
    virtual void __thiscall WaitPipesClosed() = 0;  // slot 2
    // The deleting destructor: bit 0 of nFlags frees the object; returns this.
    virtual void* __thiscall DeletingDestructor(unsigned int nFlags) = 0;  // slot 3
};
