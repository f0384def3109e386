// The server end of a UI pipe, as the UI process creates it, for every peer and test that plays
// the UI. The frames on it are UiWire's.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "PeerHandle.h"
#include "UiWire.h"

namespace UiWire {

// One server instance of a UI pipe: duplex (the library opens both pipes for reading and
// writing), overlapped, byte mode. Its connect is pending from creation on, so the client can
// open it at any time and the UI sees when it did. Each direction has its own event, so one
// thread may read while another writes. Every wait is bounded; a failure leaves its account in
// LastError().
class CServerPipe {
public:
    enum class EIo { Done, TimedOut, Failed };

    CServerPipe() = default;
    CServerPipe(const CServerPipe&) = delete;
    CServerPipe& operator=(const CServerPipe&) = delete;
    ~CServerPipe() { Destroy(); }

    // nOutBuffer: what the UI can write before the client reads; nInBuffer: what the client can
    // write before the UI reads.
    bool Create(const std::string& strName, DWORD nOutBuffer = 65536, DWORD nInBuffer = 65536,
                DWORD nMaxInstances = 1);
    bool IsCreated() const { return m_hPipe != nullptr; }
    HANDLE Get() const { return m_hPipe.get(); }
    const std::string& Name() const { return m_strName; }

    // Whether a client has opened the pipe within nMs (0 polls).
    bool WaitClient(DWORD nMs);
    // Drops the client and listens for the next one on the same instance.
    bool Reconnect();
    // Closes the server end, as a UI that goes away; a pending connect is cancelled first.
    void Destroy();

    // One overlapped read or write, bounded by nMs (INFINITE: until it completes or another
    // thread cancels it); nDone tells how much moved, even when the time ran out and the
    // operation was cancelled.
    EIo Transfer(bool bWrite, void* pData, DWORD nSize, DWORD nMs, DWORD& nDone, DWORD& nError);
    // Every byte within nMs in all; nDone: how many were written.
    EIo WriteAll(const void* pData, size_t nSize, DWORD nMs, size_t& nDone, DWORD& nError);
    bool Write(const void* pData, size_t nSize, DWORD nMs = 10000);
    // Exactly nSize bytes within nMs in all.
    bool ReadExact(void* pData, size_t nSize, DWORD nMs = 10000);
    // What has arrived (at least one byte, at most nRoom) into the parser's room.
    EIo ReadInto(CFrameParser& parser, size_t nRoom, DWORD nMs, DWORD& nError);

    // Bytes waiting to be read, or -1 when the client end is gone.
    long Available();
    // Whether the client closed its end within nMs.
    bool WaitClientGone(DWORD nMs);

    const std::string& LastError() const { return m_strLastError; }

private:
    bool Listen();
    bool Fail(std::string strWhat);

    std::string m_strName;
    std::string m_strLastError;
    CPeerHandle m_hPipe;
    CPeerHandle m_hConnectEvent;
    CPeerHandle m_hReadEvent;
    CPeerHandle m_hWriteEvent;
    OVERLAPPED m_connect = {};
    bool m_bConnectPending = false;  // the system may write into m_connect until it completes
    bool m_bConnected = false;
};

}  // namespace UiWire
