// The entry point when the manager cannot be allocated: the host gets no handler and nothing of
// a manager is left behind.
#include <gtest/gtest.h>

#include "AllocProbe.h"
#include "plugin/PipeMgr.h"

extern "C" IFastPipeHandler* __cdecl OnLoad(void* pHostBuffer, int32_t nHostBufferSize, IFastPipeHandler** ppHandler);

TEST(OnLoad, WithoutMemoryDeliversNoHandlerAndLeavesNoSingleton)
{
    IFastPipeHandler* pHandler = reinterpret_cast<IFastPipeHandler*>(0x1);
    IFastPipeHandler* pResult = reinterpret_cast<IFastPipeHandler*>(0x1);
    {
        CAllocProbeScope probe(1);
        pResult = OnLoad(nullptr, 0, &pHandler);
        EXPECT_EQ(probe.Calls(), 1);
    }
    EXPECT_EQ(pHandler, nullptr);
    EXPECT_EQ(pResult, nullptr);
    EXPECT_EQ(s_pPipeMgr.load(), nullptr);
}

TEST(OnLoad, WithoutMemoryAndWithoutAnOutParameterReturnsNull)
{
    CAllocProbeScope probe(1);
    EXPECT_EQ(OnLoad(nullptr, 0, nullptr), nullptr);
}
