// How the VM host calls the library: the export by name, and the handler by raw vtable slot with
// explicit thiscall types, as a host built with another compiler would. Nothing here comes from
// the library's own headers, so a slot that moved in the library shows up as a wrong call.
#pragma once

#include <cstdint>

// cdecl IFastPipeHandler* OnLoad(void* pHostBuffer, int32_t nHostBufferSize,
//                                IFastPipeHandler** ppHandler)
typedef void*(__cdecl* PFN_ON_LOAD)(void* pHostBuffer, int32_t nHostBufferSize, void** ppHandler);

// IFastPipeHandler slots. `this` goes in ECX, the rest on the stack, callee pops.
enum EHandlerSlot {
    eSlotOnPipeConnected = 0,  // bool OnPipeConnected(IFastPipe*)
    eSlotStop = 1,             // int Stop()
    eSlotWaitPipesClosed = 2,  // void WaitPipesClosed()
    eSlotDestructor = 3,       // void* DeletingDestructor(unsigned nFlags), bit 0 frees
};

typedef bool(__thiscall* PFN_ON_PIPE_CONNECTED)(void* pThis, void* pPipe);
typedef int(__thiscall* PFN_STOP)(void* pThis);
typedef void(__thiscall* PFN_WAIT_PIPES_CLOSED)(void* pThis);
typedef void*(__thiscall* PFN_DELETING_DESTRUCTOR)(void* pThis, unsigned int nFlags);

template <typename Pfn>
Pfn HandlerSlot(void* pHandler, EHandlerSlot eSlot)
{
    void* const* pVtable = *static_cast<void* const* const*>(pHandler);
    return reinterpret_cast<Pfn>(pVtable[eSlot]);
}
