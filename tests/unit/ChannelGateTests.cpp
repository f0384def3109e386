// The channel gate on its own: which pass gets through. The render callbacks pass whichever gate
// is open, the newest owner's; a GPU-description thread passes the gate of its own owner for as
// long as that gate is not closed, whether or not a newer owner has replaced it as the open one.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>

#include "channel/ChannelGate.h"
#include "channel/WinPipe.h"
#include "Holds.h"
#include "TestPipes.h"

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

// All gates share one condition, so the last user of any gate wakes every waiter: teardown of one
// owner must go on waiting while its own gate still has a user, whoever else leaves meanwhile.
TEST(ChannelGate, WaitUntilEmptyOutlastsTheLeaveOfAnotherGatesLastUser)
{
    CWinPipe first;
    CWinPipe second;
    ChannelGate::CGate firstGate(first);
    ChannelGate::CGate secondGate(second);
    Holds::CJournal journal;
    auto pFirstUser = std::make_unique<ChannelGate::CPass>(firstGate);
    auto pSecondUser = std::make_unique<ChannelGate::CPass>(secondGate);
    ASSERT_NE(nullptr, pFirstUser->Get());
    ASSERT_NE(nullptr, pSecondUser->Get());

    TestPipes::CTestThread teardown([&] {
        firstGate.Close();
        firstGate.WaitUntilEmpty();
        journal.Note("first gate empty");
    });
    // The teardown thread is let reach its wait: nothing here can hold it there, and a wake that
    // comes before it waits only makes a fault harder to see, never a sound gate fail.
    ::Sleep(200);
    pSecondUser.reset();
    EXPECT_FALSE(teardown.WaitDone(300)) << "the other gate's last user ended the wait";
    journal.Note("first gate's user leaves");
    pFirstUser.reset();
    ASSERT_TRUE(teardown.WaitDone(5000));
    EXPECT_LT(journal.IndexOf("first gate's user leaves"), journal.IndexOf("first gate empty")) << journal.Text();
}
