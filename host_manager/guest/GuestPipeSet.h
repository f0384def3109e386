// The registry's storage: guest records ordered by address, in a sorted array that grows
// without throwing. A walk visits the records in ascending address order. Not locked itself;
// the guest bridge's m_cs guards every use.
#pragma once

#include <cstddef>
#include <cstdint>

class CGuestPipe;

class CGuestPipeSet {
public:
    CGuestPipeSet() = default;
    CGuestPipeSet(const CGuestPipeSet&) = delete;
    CGuestPipeSet& operator=(const CGuestPipeSet&) = delete;
    ~CGuestPipeSet();

    // False when the array could not grow; the set is then unchanged.
    bool Insert(CGuestPipe* pPipe);
    // Does nothing when pPipe is not in the set.
    void Erase(CGuestPipe* pPipe);
    size_t Size() const { return m_nSize; }
    CGuestPipe* const* begin() const { return m_ppItems; }
    CGuestPipe* const* end() const { return m_ppItems + m_nSize; }

private:
    CGuestPipe** m_ppItems = nullptr;
    size_t m_nSize = 0;
    size_t m_nCapacity = 0;
};
