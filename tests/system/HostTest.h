// The fixture of the system tests: one host process per test, which the test ends itself (and
// the fixture kills if it is still there), with the test playing the UI.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "MessageBoxes.h"
#include "UiPeer.h"

// Waits for a host line and fails the test with the transcript when it does not come.
#define ASSERT_HOST_LINE(var, peer, ...)                              \
    const std::optional<CHostLine> var = (peer).WaitLine(__VA_ARGS__); \
    ASSERT_TRUE(var) << (peer).LastError()

class HostTest : public ::testing::Test {
protected:
    // Creates the UI side as the options say and launches the host; use with
    // ASSERT_NO_FATAL_FAILURE.
    void Start(CUiPeerOptions options = CUiPeerOptions())
    {
        m_pPeer = std::make_unique<CUiPeer>(std::move(options));
        ASSERT_TRUE(m_pPeer->Launch()) << m_pPeer->LastError();
        ASSERT_TRUE(m_pPeer->WaitLine("vmhost ready pid=")) << m_pPeer->LastError();
    }

    // "load" with the UI's pipes in place: the host connects the first link and OnLoad returns
    // the handler, through its out-parameter and as its result alike.
    void LoadAndAccept()
    {
        ASSERT_TRUE(Peer().Host("load"));
        ASSERT_TRUE(Peer().AcceptHost()) << Peer().LastError();
        ASSERT_HOST_LINE(loaded, Peer(), "vmhost loaded ");
        ExpectHandlerDelivered(loaded->strText);
    }

    static void ExpectHandlerDelivered(const std::string& strLoaded)
    {
        EXPECT_EQ("1", EventField(strLoaded, "same").value_or("?")) << strLoaded;
        EXPECT_NE("0x00000000", EventField(strLoaded, "handler").value_or("0x00000000"))
            << strLoaded;
    }

    // This host process's own CPU time in milliseconds, or -1 with a test failure.
    long CpuTimeMs()
    {
        if (!Peer().Host("cputime")) {
            ADD_FAILURE() << Peer().LastError();
            return -1;
        }
        const std::optional<CHostLine> line = Peer().WaitLine("vmhost cputime ");
        if (!line) {
            ADD_FAILURE() << Peer().LastError();
            return -1;
        }
        return std::stol(EventField(line->strText, "ms").value_or("-1"));
    }

    void TearDown() override
    {
        if (m_pPeer) {
            m_pPeer->EndHost();
        }
    }

    CUiPeer& Peer() { return *m_pPeer; }

private:
    std::unique_ptr<CUiPeer> m_pPeer;
};
