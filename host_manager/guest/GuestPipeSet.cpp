#include "guest/GuestPipeSet.h"

#include <cstring>
#include <functional>
#include <new>

CGuestPipeSet::~CGuestPipeSet()
{
    ::operator delete(m_ppItems);
}

bool CGuestPipeSet::Insert(CGuestPipe* pPipe)
{
    if (m_nSize == m_nCapacity) {
        size_t nNewCapacity = m_nCapacity == 0 ? 16 : m_nCapacity * 2;
        // The same allocation function as every other allocation of the library, so one
        // replacement of it in a test makes any of them fail.
        auto** ppGrown = static_cast<CGuestPipe**>(
            ::operator new(nNewCapacity * sizeof(CGuestPipe*), std::nothrow));
        if (ppGrown == nullptr) {
            return false;
        }
        if (m_nSize != 0) {
            std::memcpy(ppGrown, m_ppItems, m_nSize * sizeof(CGuestPipe*));
        }
        ::operator delete(m_ppItems);
        m_ppItems = ppGrown;
        m_nCapacity = nNewCapacity;
    }
    // Ordered by address; std::less gives a total order on pointers.
    size_t nAt = 0;
    while (nAt < m_nSize && std::less<CGuestPipe*>()(m_ppItems[nAt], pPipe)) {
        ++nAt;
    }
    std::memmove(m_ppItems + nAt + 1, m_ppItems + nAt, (m_nSize - nAt) * sizeof(CGuestPipe*));
    m_ppItems[nAt] = pPipe;
    ++m_nSize;
    return true;
}

void CGuestPipeSet::Erase(CGuestPipe* pPipe)
{
    for (size_t i = 0; i < m_nSize; ++i) {
        if (m_ppItems[i] == pPipe) {
            std::memmove(m_ppItems + i, m_ppItems + i + 1, (m_nSize - i - 1) * sizeof(CGuestPipe*));
            --m_nSize;
            return;
        }
    }
}
