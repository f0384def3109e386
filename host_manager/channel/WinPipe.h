// The UI channel: two named pipes that the UI process creates, opened here as a client with
// overlapped I/O. The library writes frames on one and reads frames from the other.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "channel/PipeMsg.h"
#include "common/CriticalSection.h"
#include "common/ScopedHandle.h"

// The reusable receive buffer. Its array always has one hidden byte past m_nCapacity, zero after
// every receive, so a text at the message's end can be terminated in place.
class CWinPipeBuf {
public:
    explicit CWinPipeBuf(int32_t nKeepSize) : m_nKeepSize(nKeepSize) {}
    CWinPipeBuf(const CWinPipeBuf&) = delete;
    CWinPipeBuf& operator=(const CWinPipeBuf&) = delete;
    ~CWinPipeBuf() { Free(); }

    uint8_t* GetData() { return m_pData; }
    uint32_t GetLength() { return m_nLength; }

    int32_t GetCapacity() const { return m_nCapacity; }
    int32_t GetKeepSize() const { return m_nKeepSize; }

    // The array size that a message of nLength bytes gets, given the current capacity.
    static int32_t TargetCapacity(uint32_t nLength, int32_t nKeepSize, int32_t nCapacity);

    // Makes the array hold at least nLength bytes by the sizing rule; false when it cannot.
    bool Reserve(uint32_t nLength);
    void SetLength(uint32_t nLength);
    void Free();

private:
    uint8_t* m_pData = nullptr;
    uint32_t m_nLength = 0;
    int32_t m_nCapacity = 0;
    int32_t m_nKeepSize;
};

// A pipe handle that any thread may use while another closes it. Close marks it closed at once;
// the handle itself is closed by whoever drops the last use, so no operation ever runs on a
// closed (or reused) handle value and Close never waits for another thread.
class CSharedPipeHandle {
public:
    CSharedPipeHandle() = default;
    CSharedPipeHandle(const CSharedPipeHandle&) = delete;
    CSharedPipeHandle& operator=(const CSharedPipeHandle&) = delete;
    ~CSharedPipeHandle() { Close(); }

    // Takes ownership of an open handle; only before any thread uses this object.
    void Open(HANDLE h);
    bool IsOpen() const;
    // Marks the handle closed; the last user (or this call, when there is none) closes it.
    void Close();

    // Holds the handle for one operation.
    class CUse {
    public:
        explicit CUse(CSharedPipeHandle& owner);
        ~CUse();
        CUse(const CUse&) = delete;
        CUse& operator=(const CUse&) = delete;
        HANDLE Get() const { return m_h; }
        bool IsValid() const { return m_h != INVALID_HANDLE_VALUE; }

    private:
        CSharedPipeHandle& m_owner;
        HANDLE m_h = INVALID_HANDLE_VALUE;
    };

private:
    static constexpr LONG kClosedBit = 0x40000000;
    void DropUse();

    CScopedFileHandle m_h;
    // Number of operations holding the handle, plus kClosedBit once Close has run.
    std::atomic<LONG> m_nState{kClosedBit};
};

// How a receive ended: with one whole frame, or the reason the channel can be read no further.
enum class ERecvResult {
    Frame,        // one whole message is in the buffer
    Closed,       // never connected, or Close ended the channel
    Broken,       // a read failed: the UI ended or closed its end
    BadMagic,     // a header without the magic; the stream is out of step for good
    TooLong,      // a length the receive array's signed sizes cannot hold
    OutOfMemory,  // no receive array of the size the length needs
};

class CWinPipe {
public:
    CWinPipe();
    CWinPipe(const CWinPipe&) = delete;
    CWinPipe& operator=(const CWinPipe&) = delete;
    ~CWinPipe();

    // Opens both pipes; afterwards both are open or both are closed.
    void Connect(const char* szSuffix);
    // Opens one pipe, retrying until the UI has created it or the stop event is set.
    HANDLE ConnectRaw(const char* szName);

    bool SendFrame(const void* pMsg, uint32_t nLength);
    // The next frame into buffer; the receive thread's only. Anything but Frame leaves the
    // buffer's length 0 and ends what this channel can deliver.
    ERecvResult RecvFrame(CWinPipeBuf& buffer);
    // Sets the stop event and closes both pipes; never waits for another thread.
    void Close();

    bool IsWriteOpen() const { return m_hWrite.IsOpen(); }
    bool IsReadOpen() const { return m_hRead.IsOpen(); }
    HANDLE GetStopEvent() const { return m_hStopEvent.Get(); }

    // The staging block: each read takes up to this much of what the pipe holds.
    static constexpr uint32_t kStageSize = 0x10000;

private:
    struct CStageBlock {
        uint8_t bytes[kStageSize];
    };

    bool SendRaw(HANDLE hWrite, const void* pBytes, uint32_t nCount);
    // One read of up to nMax bytes, as many as the pipe holds once it holds any.
    ERecvResult RecvRaw(HANDLE hRead, uint8_t* pBytes, uint32_t nMax, uint32_t& nGot);
    // Exactly nCount bytes, by as many reads as the pipe needs.
    ERecvResult RecvExact(HANDLE hRead, uint8_t* pBytes, uint32_t nCount);
    // Moves what is left of the staged bytes to the block's start and reads after them.
    ERecvResult FillStage(HANDLE hRead);
    ERecvResult RecvStagedFrame(HANDLE hRead, CWinPipeBuf& buffer);
    uint32_t StagedCount() const { return m_nStagedEnd - m_nStagedBegin; }
    bool IsStopped() const;

    CSharedPipeHandle m_hRead;   // the pipe the library reads; its name has "-write-" in it
    CSharedPipeHandle m_hWrite;  // the pipe the library writes; its name has "-read-" in it
    CScopedKernelHandle m_hStopEvent;   // manual-reset; once set, every wait of the channel ends
    CScopedKernelHandle m_hReadEvent;   // completion of the overlapped read; receive thread only
    CScopedKernelHandle m_hWriteEvent;  // completion of the overlapped write; guarded by m_csSend
    // Keeps the header and message of one frame adjacent on the write pipe; also guards
    // m_hWriteEvent, since at most one write is outstanding under it.
    CCriticalSection m_csSend;

    // The receive thread's alone, like m_hReadEvent. Frames are taken from the staging block, so
    // that a pipe holding many frames costs one read rather than two per frame. Without the
    // block (its allocation failed) the header-sized stage below takes its place, which reads
    // header and message separately.
    std::unique_ptr<CStageBlock> m_pStageBlock;
    uint8_t m_headerStage[sizeof(WinPipeHeader)] = {};
    uint8_t* m_pStage;
    uint32_t m_nStageSize;
    uint32_t m_nStagedBegin = 0;  // first staged byte not yet taken
    uint32_t m_nStagedEnd = 0;    // one past the last staged byte
};

// Whether a pipe server may be trusted as the UI: it runs in this process's session and, when
// its token can be read, as this process's user. Pure, so it can be tested on its own.
enum class EServerUser { Same, Different, Unreadable };
bool IsTrustedPipeServer(bool bSameSession, EServerUser eUser);
