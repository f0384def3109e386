// The library's only export.
#include <new>

#include "plugin/ModulePin.h"
#include "plugin/PipeMgr.h"

// Builds the manager and hands it to the host through ppHandler, and also as the result, which
// suits a host that reads one as well as one that does not. When the manager cannot be
// allocated, the host gets null and nothing of a manager is left behind.
extern "C" __declspec(dllexport) IFastPipeHandler* __cdecl OnLoad(
    void* pHostBuffer, int32_t nHostBufferSize, IFastPipeHandler** ppHandler)
{
    // Before the manager starts the first thread that can outlive the handler.
    PinOwnModule();
    CPipeMgr* pMgr = new (std::nothrow) CPipeMgr(pHostBuffer, nHostBufferSize);
    if (ppHandler != nullptr) {
        *ppHandler = pMgr;
    }
    return pMgr;
}
