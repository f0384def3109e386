// The latency baselines: raw clients on the same pipes as the bridge that answer every frame
// from the UI at once with a frame of the same size and number, and send lone messages when told.
// Both read as the library does (up to 64 KiB of what the pipe holds into a staging block, the
// message copied into a receive array of the library's size, a rest of a block or more read
// straight into it) and write every frame as two overlapped writes, header then message, under
// one lock, waiting as the library's writes do. They differ in what the library adds on the way:
//   inline   the reading thread answers itself, after a plain wait for its read: the floor, which
//            no bridge between two parties can reach;
//   handoff  the reading thread waits for its read as the library's receive thread does (for the
//            read or the stop event, serving window messages) and hands every frame to a bench
//            guest pipe, whose own thread, parked in Recv as a forwarding thread is, writes the
//            answer: the hand-off that the design of guest pipes makes every real guest pay.
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "BenchGuestPipe.h"
#include "BenchHost.h"
#include "BenchWire.h"
#include "LatencyLog.h"
#include "channel/WinPipeBuf.h"
#include "common/CriticalSection.h"
#include "common/ScopedHandle.h"

namespace {

constexpr uint32_t kStageSize = 0x10000;  // the library's staging block
constexpr uint32_t kReceiveArraySize = kRecvKeepSize;  // the library's receive array for every size here
constexpr uint32_t kMaxStampsPerLine = 200;

class CEchoHost {
public:
    explicit CEchoHost(bool bHandOff) : m_bHandOff(bHandOff) {}
    int Run();

private:
    // One guest of the hand-off client: the pipe and the thread that forwards its messages.
    struct CGuest {
        std::unique_ptr<CBenchGuestPipe> pPipe;
        CEchoHost* pHost = nullptr;
        CScopedKernelHandle hThread;
    };

    static DWORD WINAPI ReaderProc(LPVOID pParam);
    static DWORD WINAPI ForwardProc(LPVOID pParam);
    bool Open();
    void ReadFrames();
    // One read of up to nMax bytes, as many as the pipe holds once it holds any.
    bool ReadSome(uint8_t* pBytes, uint32_t nMax, uint32_t& nGot);
    bool Write(const void* pBytes, uint32_t nCount);
    bool SendFrame(const void* pMsg, uint32_t nLength);
    void OnFrame(uint8_t* pMsg, uint32_t nLength);
    CGuest* GuestFor(uint32_t nId);
    void CmdLatency(const CWords& words);

    const bool m_bHandOff;
    CScopedFileHandle m_hWrite;  // the pipe the UI reads
    CScopedFileHandle m_hRead;   // the pipe the UI writes
    // Never set: the second handle of the library's waits, so that each wait here is the same.
    CScopedKernelHandle m_hStopEvent{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    CScopedKernelHandle m_hReadEvent{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};   // reader thread only
    CScopedKernelHandle m_hWriteEvent{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};  // guarded by m_csSend
    CCriticalSection m_csSend;  // keeps header and message adjacent
    CScopedKernelHandle m_hReader;

    CLatencyLog m_log;
    CDeliveryCounter m_unused;  // the bench guest pipes' sink, which echoing never reaches
    std::vector<std::unique_ptr<CGuest>> m_guests;  // the control thread adds, before arming
    CGuest* m_pArmed = nullptr;  // set by the control thread while no frame is on its way
    // The inline client's answer: a message of the armed size with the armed id's pattern.
    std::vector<uint8_t> m_answer;
};

bool CEchoHost::Open()
{
    HANDLE hWrite = INVALID_HANDLE_VALUE;
    HANDLE hRead = INVALID_HANDLE_VALUE;
    if (!OpenUiPipe("read", hWrite)) {
        return false;
    }
    m_hWrite.Reset(hWrite);
    if (!OpenUiPipe("write", hRead)) {
        return false;
    }
    m_hRead.Reset(hRead);
    return true;
}

bool CEchoHost::ReadSome(uint8_t* pBytes, uint32_t nMax, uint32_t& nGot)
{
    OVERLAPPED overlapped = {};
    overlapped.hEvent = m_hReadEvent.Get();
    if (!::ReadFile(m_hRead.Get(), pBytes, nMax, nullptr, &overlapped)) {
        if (::GetLastError() != ERROR_IO_PENDING) {
            return false;
        }
        if (m_bHandOff) {
            HANDLE handles[2] = {m_hReadEvent.Get(), m_hStopEvent.Get()};
            for (;;) {
                const DWORD dwWait = ::MsgWaitForMultipleObjects(2, handles, FALSE, INFINITE, QS_ALLINPUT);
                if (dwWait == WAIT_OBJECT_0) {
                    break;
                }
                if (dwWait != WAIT_OBJECT_0 + 2) {
                    return false;
                }
                MSG msg;
                while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                    ::TranslateMessage(&msg);
                    ::DispatchMessageW(&msg);
                }
            }
        }
    }
    DWORD dwRead = 0;
    if (!::GetOverlappedResult(m_hRead.Get(), &overlapped, &dwRead, m_bHandOff ? FALSE : TRUE)) {
        return false;
    }
    nGot = dwRead;
    return true;
}

bool CEchoHost::Write(const void* pBytes, uint32_t nCount)
{
    OVERLAPPED overlapped = {};
    overlapped.hEvent = m_hWriteEvent.Get();
    if (!::WriteFile(m_hWrite.Get(), pBytes, nCount, nullptr, &overlapped)) {
        if (::GetLastError() != ERROR_IO_PENDING) {
            return false;
        }
        HANDLE handles[2] = {m_hWriteEvent.Get(), m_hStopEvent.Get()};
        if (::WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0) {
            return false;
        }
    }
    DWORD dwWritten = 0;
    return ::GetOverlappedResult(m_hWrite.Get(), &overlapped, &dwWritten, FALSE) && dwWritten == nCount;
}

bool CEchoHost::SendFrame(const void* pMsg, uint32_t nLength)
{
    const uint32_t header[2] = {kFrameMagic, nLength};
    CLockGuard lock(m_csSend);
    return Write(header, sizeof(header)) && Write(pMsg, nLength);
}

DWORD WINAPI CEchoHost::ReaderProc(LPVOID pParam)
{
    static_cast<CEchoHost*>(pParam)->ReadFrames();
    return 0;
}

void CEchoHost::ReadFrames()
{
    std::unique_ptr<uint8_t[]> stage(new uint8_t[kStageSize]);
    std::unique_ptr<uint8_t, decltype(&std::free)> array(static_cast<uint8_t*>(std::malloc(kReceiveArraySize + 1)),
                                                         &std::free);
    uint32_t nBegin = 0;
    uint32_t nEnd = 0;
    // Less than a header is ever left when more is read, so the move is a few bytes.
    auto fill = [&]() {
        std::memmove(stage.get(), stage.get() + nBegin, nEnd - nBegin);
        nEnd -= nBegin;
        nBegin = 0;
        uint32_t nGot = 0;
        if (!ReadSome(stage.get() + nEnd, kStageSize - nEnd, nGot)) {
            return false;
        }
        nEnd += nGot;
        return true;
    };
    for (;;) {
        while (nEnd - nBegin < 8) {
            if (!fill()) {
                return;  // the UI has gone
            }
        }
        const uint32_t nMagic = GetWordLe(stage.get() + nBegin);
        const uint32_t nLength = GetWordLe(stage.get() + nBegin + 4);
        nBegin += 8;
        if (nMagic != kFrameMagic || nLength > kReceiveArraySize) {
            Reply("error echo reader: bad header %08x %u", nMagic, nLength);
            return;
        }
        uint32_t nDone = 0;
        while (nDone < nLength) {
            const uint32_t nRest = nLength - nDone;
            if (nBegin == nEnd) {
                if (nRest >= kStageSize) {
                    uint32_t nGot = 0;
                    if (!ReadSome(array.get() + nDone, nRest, nGot)) {
                        return;
                    }
                    nDone += nGot;
                } else if (!fill()) {
                    return;
                }
                continue;
            }
            const uint32_t nTake = std::min(nEnd - nBegin, nRest);
            std::memcpy(array.get() + nDone, stage.get() + nBegin, nTake);
            nBegin += nTake;
            nDone += nTake;
        }
        OnFrame(array.get(), nLength);
    }
}

void CEchoHost::OnFrame(uint8_t* pMsg, uint32_t nLength)
{
    if (m_bHandOff) {
        // As routing does: into the guest whose id the message names.
        CGuest* pGuest = m_pArmed;
        if (pGuest == nullptr || nLength < 4 || GetWordLe(pMsg) != static_cast<uint32_t>(pGuest->pPipe->GetId())) {
            Reply("error hand-off reader: a frame for no armed guest");
            return;
        }
        pGuest->pPipe->Send(pMsg, nLength);
        return;
    }
    const int64_t tNow = NowTicks();
    uint32_t nSeq = 0;
    m_log.Check(pMsg, nLength, nSeq);
    CLatencyStamp& stamp = m_log.At(nSeq);
    stamp.tStart.store(tNow, std::memory_order_relaxed);
    stamp.tHandoff.store(tNow, std::memory_order_relaxed);
    StampMessage(m_answer.data(), static_cast<uint32_t>(m_answer.size()), m_log.Channel(), nSeq);
    if (!SendFrame(m_answer.data(), static_cast<uint32_t>(m_answer.size()))) {
        Reply("error inline reader: the answer could not be written: %lu", ::GetLastError());
    }
}

DWORD WINAPI CEchoHost::ForwardProc(LPVOID pParam)
{
    CGuest& guest = *static_cast<CGuest*>(pParam);
    CBenchGuestPipe& pipe = *guest.pPipe;
    const uint32_t nId = static_cast<uint32_t>(pipe.GetId());
    FastPipeBuffer* pBuffer = nullptr;
    while (pipe.Recv(&pBuffer)) {
        // The guest does not choose its channel: the pipe's id replaces it, as the bridge does.
        auto* pData = static_cast<uint8_t*>(pBuffer->pData);
        PutWordLe(pData, nId);
        if (!guest.pHost->SendFrame(pData, pBuffer->nLength)) {
            Reply("error hand-off forwarder: the answer could not be written: %lu", ::GetLastError());
        }
        pipe.ReleaseBuffer(pBuffer);
    }
    return 0;
}

CEchoHost::CGuest* CEchoHost::GuestFor(uint32_t nId)
{
    for (auto& pGuest : m_guests) {
        if (static_cast<uint32_t>(pGuest->pPipe->GetId()) == nId) {
            return pGuest.get();
        }
    }
    auto pGuest = std::make_unique<CGuest>();
    pGuest->pPipe = std::make_unique<CBenchGuestPipe>(static_cast<int32_t>(nId), kMaxMessageSize, &m_unused);
    pGuest->pHost = this;
    pGuest->hThread.Reset(::CreateThread(nullptr, 0, &ForwardProc, pGuest.get(), 0, nullptr));
    if (!pGuest->hThread.IsValid()) {
        return nullptr;
    }
    m_guests.push_back(std::move(pGuest));
    return m_guests.back().get();
}

void CEchoHost::CmdLatency(const CWords& words)
{
    uint32_t a = 0, b = 0;
    if (words.Is(1, "arm") && words.Size() == 4 && words.Number(2, 0, 0x7FFFFFFF, a) &&
        words.Number(3, 12, kMaxMessageSize, b)) {
        CBenchGuestPipe::Echo(nullptr);
        m_log.Arm(a, b);
        if (m_bHandOff) {
            m_pArmed = GuestFor(a);
            if (m_pArmed == nullptr) {
                Reply("error lat arm: no forwarding thread: %lu", ::GetLastError());
                return;
            }
            CBenchGuestPipe::Echo(&m_log);
        } else {
            m_answer.assign(b, 0);
            FillPattern(m_answer.data(), b, a);
        }
        Reply("lat armed");
    } else if (words.Is(1, "guest") && words.Size() == 3 && words.Number(2, 0, 0xFFFFFF, a)) {
        CLatencyStamp& stamp = m_log.At(a);
        const int64_t tNow = NowTicks();
        stamp.tStart.store(tNow, std::memory_order_relaxed);
        bool bSent;
        if (m_bHandOff) {
            bSent = m_pArmed != nullptr && m_pArmed->pPipe->QueueOne(m_log.Size(), a);
        } else {
            stamp.tHandoff.store(tNow, std::memory_order_relaxed);
            StampMessage(m_answer.data(), static_cast<uint32_t>(m_answer.size()), m_log.Channel(), a);
            bSent = !m_answer.empty() && SendFrame(m_answer.data(), static_cast<uint32_t>(m_answer.size()));
        }
        if (bSent) {
            Reply("lat sent");
        } else {
            Reply("error lat guest: the message could not be sent");
        }
    } else if (words.Is(1, "value") && words.Size() == 3 && words.Number(2, 0, 0xFFFFFF, a)) {
        // As the library's render callback writes it, on the calling thread.
        CLatencyStamp& stamp = m_log.At(a);
        const int64_t tNow = NowTicks();
        stamp.tStart.store(tNow, std::memory_order_relaxed);
        stamp.tHandoff.store(tNow, std::memory_order_relaxed);
        uint8_t message[kNotifyLength];
        PutWordLe(message, kChannelManager);
        PutWordLe(message + 4, kCmdRenderValue);
        PutWordLe(message + 8, a);
        if (SendFrame(message, sizeof(message))) {
            Reply("lat sent");
        } else {
            Reply("error lat value: the notification could not be written");
        }
    } else if (words.Is(1, "stamps") && words.Size() == 4 && words.Number(2, 0, CLatencyLog::kMaxFrames - 1, a) &&
               words.Number(3, 1, kMaxStampsPerLine, b)) {
        ReplyStamps(m_log, a, b);
    } else if (words.Is(1, "check") && words.Size() == 2) {
        uint32_t nMisuse = 0;
        for (auto& pGuest : m_guests) {
            nMisuse += pGuest->pPipe->Misuse();
        }
        Reply("lat check checked=%u bad=%u misuse=%u", m_log.Checked(), m_log.Bad(), nMisuse);
    } else {
        Reply("error lat: arm <id> <size> | guest <seq> | value <seq> | stamps <first> <n> | check");
    }
}

int CEchoHost::Run()
{
    if (!Open()) {
        return 1;
    }
    m_hReader.Reset(::CreateThread(nullptr, 0, &ReaderProc, this, 0, nullptr));
    Reply("ready mode=%s", m_bHandOff ? "handoff" : "inline");
    char* szLine = nullptr;
    while (NextControlLine(szLine)) {
        CWords words(szLine);
        if (words.Size() == 0) {
            continue;
        } else if (words.Is(0, "lat")) {
            CmdLatency(words);
        } else if (words.Is(0, "exit")) {
            Reply("exit");
            return 0;
        } else {
            Reply("error echo host: cannot do \"%s\"", words[0]);
        }
    }
    return 0;
}

}  // namespace

int RunEchoHost(bool bHandOff)
{
    // Never freed: the reader and forwarding threads use it until the process ends.
    CEchoHost* pHost = new CEchoHost(bHandOff);
    return pHost->Run();
}
