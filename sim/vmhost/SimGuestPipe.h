// A guest pipe as the VM host hands it to the manager. The manager calls it only through the
// IFastPipe slots; every call is reported as an event, so a test sees exactly what the library did.
#pragma once

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// What Recv hands out; the host's own record, of which the library reads the first two fields.
struct FastPipeBuffer {
    void* pData;
    uint32_t nLength;
};
static_assert(offsetof(FastPipeBuffer, pData) == 0 && offsetof(FastPipeBuffer, nLength) == 4,
              "FastPipeBuffer layout");

// Which calls become events: Off reports only Close and misuse, Normal adds ReleaseBuffer and
// Send, All adds GetId and Recv (noisy: the library asks for the id at every use).
enum class ETrace { Off, Normal, All };

// The virtual functions below are the IFastPipe slots 0 to 5 in order. There is deliberately no
// virtual destructor: GCC would add two vtable entries for it, and the library, built against the
// platform's layout, would call the wrong slots. The class is final, so nothing deletes it
// through a base.
class CSimGuestPipe final {
public:
    CSimGuestPipe(std::string strKey, int32_t nId, ETrace eTrace);
    CSimGuestPipe(const CSimGuestPipe&) = delete;
    CSimGuestPipe& operator=(const CSimGuestPipe&) = delete;
    ~CSimGuestPipe() = default;

    virtual int32_t __thiscall GetId();                              // slot 0
    virtual bool __thiscall Recv(FastPipeBuffer** ppBuffer);         // slot 1
    virtual void __thiscall Unused2();                               // slot 2
    virtual void __thiscall ReleaseBuffer(FastPipeBuffer* pBuffer);  // slot 3
    virtual bool __thiscall Send(const void* pMsg, uint32_t nLength);  // slot 4
    virtual void __thiscall Close();                                 // slot 5

    // The control side: what the guest does.
    void Feed(std::vector<uint8_t> message);
    bool Flood(uint32_t nCount, uint32_t nSize);
    void End();
    void FailNextRecv();
    void SetSendResult(bool bResult);
    void SetSendDelay(DWORD nMs);
    void SetTrace(ETrace eTrace);
    void AddAutoReply(uint32_t nCmd, std::vector<uint8_t> reply, DWORD nDelayMs);
    void EmitStats();
    // For a host that frees its pipe objects (the connect-and-end cycles of a leak check): waits
    // until the library has called Close, and tells whether every buffer handed out was released
    // exactly once with no misuse.
    bool WaitClosed(DWORD nMs);
    bool IsBalanced();

private:
    // One message handed out by Recv. Records stay until the process ends, so a late or repeated
    // ReleaseBuffer is still recognised.
    struct CBufferRecord {
        FastPipeBuffer buffer;
        uint32_t nSerial;    // 1 for the first message handed out
        uint32_t nReleases;  // ReleaseBuffer calls with this buffer
        std::vector<uint8_t> data;
    };
    // A queued message, or a run of flood messages produced one at a time when handed out.
    struct CQueued {
        std::vector<uint8_t> data;
        uint32_t nFloodLeft = 0;
        uint32_t nFloodSize = 0;
    };
    struct CAutoReply {
        uint32_t nCmd;
        std::vector<uint8_t> reply;
        DWORD nDelayMs;
    };

    void NoteCallAfterClose(const char* szCall);  // with m_mutex held
    bool IsBalancedLocked() const;                // with m_mutex held

    const std::string m_strKey;
    const int32_t m_nId;
    // The hold points of the calls ("pipe:<key>:getid", ...), each reached before the call takes
    // m_mutex, so that a held call keeps the pipe's other calls free.
    const std::string m_strHoldGetId;
    const std::string m_strHoldRecv;
    const std::string m_strHoldRelease;
    const std::string m_strHoldSend;
    const std::string m_strHoldClose;

    // "pipe recvfail": the next Recv fails at once. Set without m_mutex (see FailNextRecv); read
    // and cleared under it.
    std::atomic<bool> m_bFailNext{false};
    // "pipe senddelay": how long each Send takes before it does anything; slept outside m_mutex,
    // so a slow Send keeps the pipe's Recv and ReleaseBuffer free.
    std::atomic<DWORD> m_nSendDelayMs{0};

    std::mutex m_mutex;  // guards every member below
    std::condition_variable m_queueChanged;
    ETrace m_eTrace;
    std::deque<CQueued> m_queue;
    bool m_bEnded = false;       // "pipe end": Recv fails once the queue is drained
    bool m_bRecvFailed = false;  // Recv has returned false
    bool m_bSendResult = true;
    uint32_t m_nNextFloodSeq = 0;
    std::vector<CAutoReply> m_autoReplies;
    // By the address of the buffer handed out. A node-based map, so that however long a run is,
    // the host's own bookkeeping never grows into one large block (a storm's checkpoints expect
    // the library's receive array to be the only one).
    std::map<const FastPipeBuffer*, std::unique_ptr<CBufferRecord>> m_records;
    uint32_t m_nReleased = 0;
    uint32_t m_nSent = 0;
    uint64_t m_nSentBytes = 0;
    uint32_t m_nSentFnv;
    uint32_t m_nClosed = 0;
    uint32_t m_nMisuse = 0;  // calls after Close, Recv after a failed Recv, bad releases
};
