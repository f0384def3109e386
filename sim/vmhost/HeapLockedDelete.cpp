// The simulated host frees its larger blocks while it holds the C runtime heap's lock.
//
// Under Wine's heap check (WINEDEBUG=+heap) every heap call first walks the whole heap, under the
// heap's lock, and a block that was freed must still hold the free pattern. Wine 8 writes that
// pattern into a block being freed before it takes the lock, so a walk in another thread can meet
// the block half-filled and report "free block overwritten" (or "invalid block tail" when it read
// the header just before the block was marked): a false alarm that grows with the block's size,
// seen on the guest message buffers of pipes forwarding at full speed. Freeing under the lock
// keeps every walk away from a block being filled. A late write into a freed block, or past a
// block's end, is found exactly as before. Without the heap check the lock only costs an
// uncontended critical section.
//
// The containers, which hold every large block of the host, pass the size they free; a delete
// without a size frees at once. The allocation side stays the runtime's, whose operator new
// takes its memory from malloc.
#include <windows.h>

#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Blocks below this are filled in well under a microsecond; locking them would only slow the
// checked runs, whose every heap call already walks the whole heap.
constexpr std::size_t kLockedFreeMinSize = 1024;

void FreeBlock(void* p, std::size_t nSize)
{
    if (nSize < kLockedFreeMinSize) {
        std::free(p);
        return;
    }
    HANDLE hHeap = reinterpret_cast<HANDLE>(_get_heap_handle());
    // HeapLock fails only for a heap handle that is not one; free the block all the same.
    const bool bLocked = HeapLock(hHeap) != FALSE;
    std::free(p);
    if (bLocked) {
        HeapUnlock(hHeap);
    }
}

}  // namespace

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete[](void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t nSize) noexcept
{
    FreeBlock(p, nSize);
}

void operator delete[](void* p, std::size_t nSize) noexcept
{
    FreeBlock(p, nSize);
}
