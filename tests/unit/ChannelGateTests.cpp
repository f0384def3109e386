// The channel gate on its own: which pass gets through. The render callbacks pass whichever gate
// is open, the newest owner's; a GPU-description thread passes the gate of its own owner for as
// long as that gate is not closed, whether or not a newer owner has replaced it as the open one.
#include <gtest/gtest.h>

#include "channel/ChannelGate.h"
#include "channel/WinPipe.h"

TEST(ChannelGate, TheCallbacksPassTheNewestGateAndAnOwnersThreadsPassItsGateUntilItCloses)
{
    CWinPipe first;
    CWinPipe second;
    ChannelGate::CGate firstGate(first);
    ChannelGate::CGate secondGate(second);

    EXPECT_EQ(nullptr, ChannelGate::CPass().Get()) << "no gate is open yet";
    EXPECT_EQ(&first, ChannelGate::CPass(firstGate).Get()) << "an owner's own gate needs no opening";

    firstGate.Open();
    EXPECT_EQ(&first, ChannelGate::CPass().Get());
    EXPECT_EQ(&first, ChannelGate::CPass(firstGate).Get());

    // A second owner replaces the first as the one the callbacks reach; the first's own threads
    // still reach the first.
    secondGate.Open();
    EXPECT_EQ(&second, ChannelGate::CPass().Get());
    EXPECT_EQ(&first, ChannelGate::CPass(firstGate).Get()) << "the replaced owner's threads lost their channel";
    EXPECT_EQ(&second, ChannelGate::CPass(secondGate).Get());

    // Closing a gate that is not the open one leaves the open one as it is, and shuts its own
    // threads out; a pass held across the close sees it.
    {
        ChannelGate::CPass held(firstGate);
        EXPECT_FALSE(held.GateClosed());
        firstGate.Close();
        EXPECT_TRUE(held.GateClosed());
        EXPECT_EQ(&first, held.Get()) << "a pass inside keeps its channel until it leaves";
    }
    EXPECT_EQ(nullptr, ChannelGate::CPass(firstGate).Get());
    EXPECT_EQ(&second, ChannelGate::CPass().Get());
    secondGate.Close();
    EXPECT_EQ(nullptr, ChannelGate::CPass().Get());
    EXPECT_EQ(nullptr, ChannelGate::CPass(secondGate).Get());
    EXPECT_FALSE(ChannelGate::CPass(secondGate).GateClosed()) << "no gate passed, none to be closed";

    // Every pass has left: neither gate waits.
    firstGate.WaitUntilEmpty();
    secondGate.WaitUntilEmpty();
}
