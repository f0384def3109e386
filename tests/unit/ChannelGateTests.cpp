// The channel gate on its own: which pass gets through. A GPU-description thread passes only the
// gate of the channel its loop had, so a thread of a manager that is gone, or that another has
// replaced, reaches no channel; the render callbacks pass whichever gate is open.
#include <gtest/gtest.h>

#include "channel/ChannelGate.h"
#include "channel/WinPipe.h"

TEST(ChannelGate, APassForAChannelGetsThroughOnlyTheOpenGateOfThatChannel)
{
    CWinPipe first;
    CWinPipe second;
    ChannelGate::CGate firstGate(first);
    ChannelGate::CGate secondGate(second);

    EXPECT_EQ(nullptr, ChannelGate::CPass().Get()) << "no gate is open yet";
    EXPECT_EQ(nullptr, ChannelGate::CPass(&first).Get());

    firstGate.Open();
    EXPECT_EQ(&first, ChannelGate::CPass().Get());
    EXPECT_EQ(&first, ChannelGate::CPass(&first).Get());
    EXPECT_EQ(nullptr, ChannelGate::CPass(&second).Get());
    EXPECT_EQ(nullptr, ChannelGate::CPass(nullptr).Get());

    // A second owner replaces the first as the open one.
    secondGate.Open();
    EXPECT_EQ(&second, ChannelGate::CPass().Get());
    EXPECT_EQ(nullptr, ChannelGate::CPass(&first).Get()) << "the replaced channel was reached";
    EXPECT_EQ(&second, ChannelGate::CPass(&second).Get());

    // Closing a gate that is not the open one leaves the open one as it is.
    firstGate.Close();
    EXPECT_EQ(&second, ChannelGate::CPass(&second).Get());
    secondGate.Close();
    EXPECT_EQ(nullptr, ChannelGate::CPass().Get());
    EXPECT_EQ(nullptr, ChannelGate::CPass(&second).Get());

    // Every pass has left: neither gate waits.
    firstGate.WaitUntilEmpty();
    secondGate.WaitUntilEmpty();
}
