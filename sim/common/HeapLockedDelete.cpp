// Every simulated peer that runs inside the host process frees its memory while it holds the C
// runtime heap's lock.
//
// Under Wine's heap check (WINEDEBUG=+heap) every heap call first walks the whole heap, under the
// heap's lock, and a block that was freed must still hold the free pattern. Wine 8 writes that
// pattern into a block being freed before it takes the lock, so a walk in another thread can meet
// the block half-filled and report "free block overwritten", or "invalid block tail" when it read
// the block's header just before the block was marked: a false alarm, the more often the larger
// the block, seen on the guest message buffers of pipes forwarding at full speed. Freeing under
// the lock keeps every walk away from a block being filled. A late write into a freed block, or a
// write past a block's end, is found exactly as before. Without the heap check the lock only
// costs an uncontended critical section.
//
// Only the release side is replaced; the runtime's operator new takes its memory from malloc.
#include <windows.h>

#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

void FreeUnderHeapLock(void* p)
{
    if (p == nullptr) {
        return;
    }
    HANDLE hHeap = reinterpret_cast<HANDLE>(_get_heap_handle());
    // HeapLock fails for a handle that is not a heap, and under the heap check for a heap found
    // invalid; the block is freed all the same. Once the check has found the heap invalid,
    // HeapUnlock refuses as well and the lock stays with this thread: the run has failed by then.
    const bool bLocked = HeapLock(hHeap) != FALSE;
    std::free(p);
    if (bLocked) {
        HeapUnlock(hHeap);
    }
}

}  // namespace

void operator delete(void* p) noexcept
{
    FreeUnderHeapLock(p);
}

void operator delete[](void* p) noexcept
{
    FreeUnderHeapLock(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    FreeUnderHeapLock(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    FreeUnderHeapLock(p);
}
