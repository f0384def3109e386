// The UI channel: two named pipes that the UI process creates, opened here as a client with
// overlapped I/O. The library writes frames on one and reads frames from the other.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "channel/FrameReader.h"
#include "channel/PipeIo.h"
#include "channel/PipeMsg.h"
#include "channel/WinPipeBuf.h"
#include "common/CriticalSection.h"
#include "common/ScopedHandle.h"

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

// Why a pipe-name suffix cannot be used as given.
enum class EPipeSuffix {
    Usable,
    Separator,           // a \ or /, which would leave the pipe namespace
    TrailingDotOrBlank,  // the platform drops these from a name's end: another UI's pipe
    TooLong,             // one of the two names would be longer than any pipe's name can be
};
EPipeSuffix CheckPipeSuffix(const wchar_t* szSuffix);

// The check ConnectRaw makes on the server of an opened pipe (IsPipeServerTrusted). Tests replace
// it: a server in another session or of another user cannot be made under Wine.
using PFN_IS_PIPE_SERVER_TRUSTED = bool (*)(HANDLE hPipe);
extern PFN_IS_PIPE_SERVER_TRUSTED g_pfnIsPipeServerTrusted;

// The platform's limit for the whole name of a pipe, "\\.\pipe\" included, in characters.
constexpr size_t kMaxPipeNameLength = 256;

class CWinPipe {
public:
    // io: the system calls of the reads and writes; tests pass stand-ins.
    explicit CWinPipe(const PipeIo& io = SystemPipeIo());
    CWinPipe(const CWinPipe&) = delete;
    CWinPipe& operator=(const CWinPipe&) = delete;
    ~CWinPipe();

    // Opens both pipes; afterwards both are open or both are closed. The suffix is used exactly
    // as given: one that the platform's name rules would turn into another name is refused.
    void Connect(const wchar_t* szSuffix);
    // The same with a suffix in the ANSI code page.
    void Connect(const char* szSuffix);
    // Opens one pipe, retrying until the UI has created it or the stop event is set.
    HANDLE ConnectRaw(const wchar_t* szName);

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
    static constexpr uint32_t kStageSize = CFrameReader::kStageSize;

private:
    // How one raw read ended.
    enum class ERawRead {
        Got,     // some bytes arrived (a zero-byte read counts too)
        Closed,  // Close ended the channel, before the read or while it waited
        Broken,  // the read failed: the UI ended or closed its end
    };

    // The whole of nCount bytes, or false.
    bool SendRaw(HANDLE hWrite, const void* pBytes, uint32_t nCount);
    // One read of up to nMax bytes, as many as the pipe holds once it holds any.
    ERawRead RecvRaw(HANDLE hRead, uint8_t* pBytes, uint32_t nMax, uint32_t& nGot);
    // Ends an operation that is still pending before its OVERLAPPED record and buffer go: the
    // system may otherwise still write into both.
    void CancelAndDrain(HANDLE h, OVERLAPPED* pOverlapped);
    bool IsStopped() const;

    const PipeIo& m_io;

    CSharedPipeHandle m_hRead;   // the pipe the library reads; its name has "-write-" in it
    CSharedPipeHandle m_hWrite;  // the pipe the library writes; its name has "-read-" in it
    CScopedKernelHandle m_hStopEvent;   // manual-reset; once set, every wait of the channel ends
    CScopedKernelHandle m_hReadEvent;   // completion of the overlapped read; receive thread only
    CScopedKernelHandle m_hWriteEvent;  // completion of the overlapped write; guarded by m_csSend
    // Keeps the header and message of one frame adjacent on the write pipe; also guards
    // m_hWriteEvent, since at most one write is outstanding under it.
    CCriticalSection m_csSend;

    // The receive thread's alone, like m_hReadEvent. Frames are taken from its staging block,
    // so that a pipe holding many frames costs one read rather than two per frame.
    CFrameReader m_reader;
};
