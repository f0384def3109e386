// A manager in the unit tests' process, connected to UI pipes of the test's own and built without
// its exit watchdog and receive thread (either would end or drive this process). Several may be
// alive at once, as when a host builds a second handler; each may be built into storage that the
// test keeps, so that a later manager can take the same address.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "plugin/ExitWatchdog.h"
#include "plugin/PipeMgr.h"
#include "ManagerCommands.h"
#include "TestPipes.h"
#include "ThreadShims.h"

namespace TestManager {

// Storage that a manager can be built into, again and again.
struct CStorage {
    alignas(CPipeMgr) unsigned char bytes[sizeof(CPipeMgr)];
};

// The watchdog that a test manager's Stop wakes. A real one would end this process, and with none
// at all Stop ends it itself, as a host without a watchdog must; so an event of the test's own
// stands where the watchdog would wait, and nothing ever counts down. Like the real event it
// stays open for the process's life.
inline HANDLE StandInWatchdog()
{
    static const HANDLE s_hEvent = [] {
        HANDLE hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        s_hExitEvent.store(hEvent);
        s_eExitWatchdog.store(EExitWatchdog::Waiting);
        return hEvent;
    }();
    return s_hEvent;
}

class CManager {
public:
    // nReadInBuffer: how much the manager can write before the UI reads.
    explicit CManager(const char* szWhat, DWORD nReadInBuffer = 65536) : m_ui(szWhat), m_nReadInBuffer(nReadInBuffer) {}
    CManager(const CManager&) = delete;
    CManager& operator=(const CManager&) = delete;
    ~CManager() { Destroy(); }

    // Builds the manager on the heap, or into pStorage; null when the pipes could not be made.
    CPipeMgr* Build(CStorage* pStorage = nullptr)
    {
        if (!m_ui.CreateBoth(m_nReadInBuffer) || !::SetEnvironmentVariableA("pipeName", m_ui.sSuffix.c_str())) {
            return nullptr;
        }
        {
            // A manager built while the singleton names another shows a message box, which waits
            // for a person; it replaces the other all the same, as it does here.
            s_pPipeMgr.store(nullptr);
            StandInWatchdog();
            ThreadShims::CCreateThreadScope noThreads(&ThreadShims::CreateNoThread);
            m_pStorage = pStorage;
            m_pMgr = pStorage != nullptr ? new (pStorage->bytes) CPipeMgr(nullptr, 0) : new (std::nothrow) CPipeMgr(nullptr, 0);
        }
        ::SetEnvironmentVariableA("pipeName", nullptr);
        if (m_pMgr != nullptr && !m_ui.uiRead.WaitClient(0)) {
            ADD_FAILURE() << "the manager did not connect to the UI's pipes";
        }
        return m_pMgr;
    }

    CPipeMgr* Get() const { return m_pMgr; }
    TestPipes::CUiPipes& Ui() { return m_ui; }

    // Destroys the manager as the host does, through slot 3; storage the test keeps is not freed.
    void Destroy()
    {
        if (CPipeMgr* pMgr = Take()) {
            pMgr->DeletingDestructor(m_pStorage != nullptr ? 0 : 1);
        }
    }
    // The manager, which the caller now destroys (Destroy's way); null when there is none.
    CPipeMgr* Take()
    {
        CPipeMgr* pMgr = m_pMgr;
        m_pMgr = nullptr;
        return pMgr;
    }

    // The next frame the UI receives, as its message; false when none comes within dwMs.
    ::testing::AssertionResult NextMessage(uint32_t& nCmd, uint32_t& nLength, DWORD dwMs = 5000)
    {
        uint32_t header[2] = {};
        if (!m_ui.uiRead.ReadExact(header, sizeof(header), dwMs)) {
            return ::testing::AssertionFailure() << "no frame within " << dwMs << " ms";
        }
        if (header[0] != 0x19810202 || header[1] < 8 || header[1] > 4096) {
            return ::testing::AssertionFailure() << "not a frame header: " << Hex(reinterpret_cast<uint8_t*>(header), 8);
        }
        std::string message(header[1], '\0');
        if (!m_ui.uiRead.ReadExact(&message[0], message.size(), dwMs)) {
            return ::testing::AssertionFailure() << "a frame without its message";
        }
        std::memcpy(&nCmd, &message[4], 4);
        nLength = header[1];
        return ::testing::AssertionSuccess();
    }
    // Whether the UI has received nothing more within dwMs.
    ::testing::AssertionResult NothingArrives(DWORD dwMs = 300)
    {
        uint32_t nCmd = 0;
        uint32_t nLength = 0;
        if (NextMessage(nCmd, nLength, dwMs)) {
            return ::testing::AssertionFailure() << "the UI received command " << nCmd << " of " << nLength << " bytes";
        }
        return ::testing::AssertionSuccess();
    }

private:
    TestPipes::CUiPipes m_ui;
    const DWORD m_nReadInBuffer;
    CStorage* m_pStorage = nullptr;
    CPipeMgr* m_pMgr = nullptr;
};

// Every test that builds managers starts and ends with no singleton, so that none of them
// inherits another's.
class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override { s_pPipeMgr.store(nullptr); }
    void TearDown() override { s_pPipeMgr.store(nullptr); }
};

}  // namespace TestManager
