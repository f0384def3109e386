// IsWritableMemory against pages that the system really protects, one protection per row.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>

#include "common/WritableMemory.h"

namespace {

// Two pages reserved and committed together, then each given its own protection.
class CTwoPages {
public:
    // Both pages come from one allocation, so the second starts exactly where the first ends and a
    // range can cross the boundary. They start out read-write; a null base or a failed protection
    // change only leaves m_bReady false, so callers check IsReady() before using the addresses.
    CTwoPages(DWORD dwFirst, DWORD dwSecond)
    {
        SYSTEM_INFO info = {};
        ::GetSystemInfo(&info);
        m_nPage = info.dwPageSize;
        m_pBase = static_cast<uint8_t*>(
            ::VirtualAlloc(nullptr, 2 * m_nPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        // VirtualProtect fails without a place to store the old protection, even though nobody
        // reads it here.
        DWORD dwOld = 0;
        m_bReady = m_pBase != nullptr && ::VirtualProtect(m_pBase, m_nPage, dwFirst, &dwOld) &&
                   ::VirtualProtect(m_pBase + m_nPage, m_nPage, dwSecond, &dwOld);
    }
    ~CTwoPages()
    {
        // MEM_RELEASE requires size 0 and frees both pages at once, whatever their protection is
        // by then.
        if (m_pBase != nullptr) {
            ::VirtualFree(m_pBase, 0, MEM_RELEASE);
        }
    }
    // A copy would release the same pages a second time.
    CTwoPages(const CTwoPages&) = delete;
    CTwoPages& operator=(const CTwoPages&) = delete;

    bool IsReady() const { return m_bReady; }
    uint8_t* First() const { return m_pBase; }
    uint8_t* Second() const { return m_pBase + m_nPage; }

private:
    size_t m_nPage = 0;
    uint8_t* m_pBase = nullptr;
    bool m_bReady = false;
};

TEST(WritableMemory, FollowsThePagesProtection)
{
    // The guard row expects false despite its read-write base, because the first touch of a guard
    // page raises an exception.
    const struct {
        DWORD dwProtect;
        bool bWritable;
    } rows[] = {
        {PAGE_READWRITE, true},
        {PAGE_EXECUTE_READWRITE, true},
        {PAGE_WRITECOPY, true},
        {PAGE_READONLY, false},
        {PAGE_EXECUTE_READ, false},
        {PAGE_NOACCESS, false},
        {PAGE_READWRITE | PAGE_GUARD, false},
    };
    for (const auto& row : rows) {
        CTwoPages pages(row.dwProtect, PAGE_READWRITE);
        if (!pages.IsReady() && row.dwProtect == PAGE_WRITECOPY) {
            continue;  // private memory may refuse copy-on-write; the image case covers it
        }
        ASSERT_TRUE(pages.IsReady()) << "protection 0x" << std::hex << row.dwProtect << ", error "
                                     << std::dec << ::GetLastError();
        // Bytes 8 to 11 lie wholly in the first page, so the read-write second page cannot affect
        // the answer.
        EXPECT_EQ(row.bWritable, IsWritableMemory(pages.First() + 8, sizeof(uint32_t)))
            << "protection 0x" << std::hex << row.dwProtect;
    }
}

// A value that begins on a writable page and ends on a read-only one is not writable.
TEST(WritableMemory, EveryPageOfTheRangeCounts)
{
    CTwoPages pages(PAGE_READWRITE, PAGE_READONLY);
    ASSERT_TRUE(pages.IsReady()) << ::GetLastError();
    // With 4096-byte pages this covers offsets 4092 to 4095, ending just before the boundary; the
    // next range, 4094 to 4097, has two bytes on the read-only page.
    EXPECT_TRUE(IsWritableMemory(pages.Second() - 4, 4));
    EXPECT_FALSE(IsWritableMemory(pages.Second() - 2, 4));
    EXPECT_FALSE(IsWritableMemory(pages.Second(), 4));
}

TEST(WritableMemory, ModuleSectionsAndOddRanges)
{
    static uint32_t s_nVariable = 1;
    static const char s_szText[] = "read-only data";
    EXPECT_TRUE(IsWritableMemory(&s_nVariable, sizeof(s_nVariable)));
    EXPECT_FALSE(IsWritableMemory("a string literal", 4));
    EXPECT_FALSE(IsWritableMemory(s_szText, sizeof(s_szText)));
    EXPECT_FALSE(IsWritableMemory(nullptr, 4));
    EXPECT_FALSE(IsWritableMemory(&s_nVariable, 0));
    // With 32-bit pointers the end wraps round: 0xFFFFFFF0 + 0x20 gives 0x10, below the start.
    EXPECT_FALSE(IsWritableMemory(reinterpret_cast<const void*>(uintptr_t{0xFFFFFFF0u}), 0x20));
}

}  // namespace
