// The raw baselines: the same frames over the same pipes as the bridge, with nothing in between.
// Every frame is written as two overlapped writes, header then message, under one lock; an
// operation that does not complete at once is waited for. The two baselines differ in reading:
// the two-operation client ("raw") reads every frame as header then message; the bulk client
// ("bulk") reads up to 64 KiB of what the pipe holds at once and takes frames out of that block,
// a rest of a block or more going straight into the message buffer, as the bridge does.
// The senders are started once and parked between runs, like the bridge's forwarding threads.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "BenchHost.h"
#include "BenchWire.h"
#include "DeliveryCounter.h"
#include "common/CriticalSection.h"
#include "common/ScopedHandle.h"

namespace {

constexpr DWORD kThreadWaitMs = 300000;
constexpr uint32_t kMaxThreads = 64;

class CRawChannel {
public:
    CRawChannel()
        : m_hWriteEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          m_hReadEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr))
    {
    }

    bool Open()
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

    // Header and message as two writes, kept together by the lock.
    bool SendFrame(const void* pMsg, uint32_t nLength)
    {
        const uint32_t header[2] = {kFrameMagic, nLength};
        CLockGuard lock(m_csSend);
        return Write(header, sizeof(header)) && Write(pMsg, nLength);
    }

    // Reader thread only. Exactly nCount bytes.
    bool Read(void* pBytes, uint32_t nCount)
    {
        uint32_t nDone = 0;
        while (nDone < nCount) {
            uint32_t nGot = 0;
            if (!ReadSome(static_cast<uint8_t*>(pBytes) + nDone, nCount - nDone, nGot)) {
                return false;
            }
            nDone += nGot;
        }
        return true;
    }

    // Reader thread only. One read of up to nMax bytes, as many as the pipe holds once it holds any.
    bool ReadSome(uint8_t* pBytes, uint32_t nMax, uint32_t& nGot)
    {
        OVERLAPPED overlapped = {};
        overlapped.hEvent = m_hReadEvent.Get();
        ++m_nReads;
        if (!::ReadFile(m_hRead.Get(), pBytes, nMax, nullptr, &overlapped)) {
            if (::GetLastError() != ERROR_IO_PENDING) {
                return false;
            }
            ++m_nReadWaits;
        }
        DWORD dwRead = 0;
        if (!::GetOverlappedResult(m_hRead.Get(), &overlapped, &dwRead, TRUE)) {
            return false;
        }
        nGot = dwRead;
        return true;
    }

    // Read after the writers have been joined, or after the reader has delivered its last.
    uint64_t Writes() const { return m_nWrites; }
    uint64_t WriteWaits() const { return m_nWriteWaits; }
    uint64_t Reads() const { return m_nReads; }
    uint64_t ReadWaits() const { return m_nReadWaits; }
    void ResetCounts()
    {
        m_nWrites = m_nWriteWaits = 0;
        m_nReads = m_nReadWaits = 0;
    }

private:
    bool Write(const void* pBytes, uint32_t nCount)
    {
        OVERLAPPED overlapped = {};
        overlapped.hEvent = m_hWriteEvent.Get();
        ++m_nWrites;
        if (!::WriteFile(m_hWrite.Get(), pBytes, nCount, nullptr, &overlapped)) {
            if (::GetLastError() != ERROR_IO_PENDING) {
                return false;
            }
            ++m_nWriteWaits;
        }
        DWORD dwWritten = 0;
        return ::GetOverlappedResult(m_hWrite.Get(), &overlapped, &dwWritten, TRUE) &&
               dwWritten == nCount;
    }

    CScopedFileHandle m_hWrite;       // the pipe the UI reads
    CScopedFileHandle m_hRead;        // the pipe the UI writes
    CScopedKernelHandle m_hWriteEvent;  // guarded by m_csSend
    CScopedKernelHandle m_hReadEvent;   // reader thread only
    CCriticalSection m_csSend;   // keeps header and message adjacent; guards the write counts
    uint64_t m_nWrites = 0;
    uint64_t m_nWriteWaits = 0;
    uint64_t m_nReads = 0;       // reader thread only
    uint64_t m_nReadWaits = 0;   // reader thread only
};

// One sending thread: a guest of the guest-to-UI runs, or a notification sender. Started once,
// it waits on hGo between runs, so a run starts parked threads as the bridge's runs do.
struct CSenderJob {
    CRawChannel* pChannel = nullptr;
    CScopedKernelHandle hGo{::CreateEventW(nullptr, FALSE, FALSE, nullptr)};   // auto-reset: one run
    CScopedKernelHandle hDone{::CreateEventW(nullptr, TRUE, TRUE, nullptr)};   // set while parked
    // Written by the control thread only while hDone is set, read by the sender after hGo.
    bool bNotify = false;
    uint32_t nChannel = 0;  // guest id; for notifications the thread's number
    uint32_t nSize = 0;
    uint32_t nCount = 0;
    std::vector<uint8_t> message;
    CScopedKernelHandle hThread;
};

DWORD WINAPI SenderProc(LPVOID pParam)
{
    CSenderJob& job = *static_cast<CSenderJob*>(pParam);
    for (;;) {
        ::WaitForSingleObject(job.hGo.Get(), INFINITE);
        uint8_t* pMsg = job.message.data();
        for (uint32_t i = 0; i < job.nCount; ++i) {
            if (job.bNotify) {
                PutWordLe(pMsg, kChannelManager);
                PutWordLe(pMsg + 4, kCmdRenderValue);
                PutWordLe(pMsg + 8, job.nChannel << 24 | i);
            } else {
                StampMessage(pMsg, job.nSize, job.nChannel, i);
            }
            if (!job.pChannel->SendFrame(pMsg, job.nSize)) {
                Reply("error raw send failed: %lu", ::GetLastError());
                break;
            }
        }
        ::SetEvent(job.hDone.Get());
    }
}

class CRawHost {
public:
    explicit CRawHost(bool bBulk) : m_bBulk(bBulk) {}
    int Run();

private:
    static DWORD WINAPI ReaderProc(LPVOID pParam);
    void ReadFrames();
    void ReadFramesInBulk();
    bool StartSenders(bool bNotify, uint32_t nThreads, uint32_t nSize, uint32_t nCount);
    bool JoinSenders();

    const bool m_bBulk;
    CRawChannel m_channel;
    CDeliveryCounter m_sink;
    std::vector<std::unique_ptr<CSenderJob>> m_jobs;  // every sender ever started, parked or busy
    size_t m_nActive = 0;                             // the first m_nActive run now
    CScopedKernelHandle m_hReader;
};

DWORD WINAPI CRawHost::ReaderProc(LPVOID pParam)
{
    auto* pHost = static_cast<CRawHost*>(pParam);
    if (pHost->m_bBulk) {
        pHost->ReadFramesInBulk();
    } else {
        pHost->ReadFrames();
    }
    return 0;
}

void CRawHost::ReadFrames()
{
    std::vector<uint8_t> buffer(kMaxMessageSize);
    for (;;) {
        uint32_t header[2];
        if (!m_channel.Read(header, sizeof(header))) {
            return;  // the UI has gone
        }
        if (header[0] != kFrameMagic || header[1] > 0x7FFFFFFFu) {
            Reply("error raw reader: bad header %08x %u", header[0], header[1]);
            return;
        }
        if (header[1] > buffer.size()) {
            buffer.resize(header[1]);
        }
        if (!m_channel.Read(buffer.data(), header[1])) {
            return;
        }
        m_sink.Deliver(buffer.data(), header[1]);
    }
}

void CRawHost::ReadFramesInBulk()
{
    constexpr uint32_t kBlock = 0x10000;
    std::vector<uint8_t> block(kBlock);
    std::vector<uint8_t> buffer(kMaxMessageSize);
    uint32_t nBegin = 0;
    uint32_t nEnd = 0;
    // Less than a header is ever left when more is read, so the move is a few bytes.
    auto fill = [&]() {
        std::memmove(block.data(), block.data() + nBegin, nEnd - nBegin);
        nEnd -= nBegin;
        nBegin = 0;
        uint32_t nGot = 0;
        if (!m_channel.ReadSome(block.data() + nEnd, kBlock - nEnd, nGot)) {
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
        uint32_t header[2];
        std::memcpy(header, block.data() + nBegin, sizeof(header));
        nBegin += 8;
        if (header[0] != kFrameMagic || header[1] > 0x7FFFFFFFu) {
            Reply("error bulk reader: bad header %08x %u", header[0], header[1]);
            return;
        }
        if (header[1] > buffer.size()) {
            buffer.resize(header[1]);
        }
        uint32_t nDone = 0;
        while (nDone < header[1]) {
            const uint32_t nRest = header[1] - nDone;
            if (nBegin == nEnd) {
                if (nRest >= kBlock) {
                    if (!m_channel.Read(buffer.data() + nDone, nRest)) {
                        return;
                    }
                    nDone = header[1];
                } else if (!fill()) {
                    return;
                }
                continue;
            }
            const uint32_t nTake = std::min(nEnd - nBegin, nRest);
            std::memcpy(buffer.data() + nDone, block.data() + nBegin, nTake);
            nBegin += nTake;
            nDone += nTake;
        }
        m_sink.Deliver(buffer.data(), header[1]);
    }
}

bool CRawHost::StartSenders(bool bNotify, uint32_t nThreads, uint32_t nSize, uint32_t nCount)
{
    if (m_nActive != 0) {
        Reply("error the previous senders were not synced");
        return false;
    }
    m_channel.ResetCounts();
    while (m_jobs.size() < nThreads) {
        auto pJob = std::make_unique<CSenderJob>();
        pJob->pChannel = &m_channel;
        pJob->hThread.Reset(::CreateThread(nullptr, 0, &SenderProc, pJob.get(), 0, nullptr));
        if (!pJob->hThread.IsValid()) {
            Reply("error CreateThread failed: %lu", ::GetLastError());
            return false;
        }
        m_jobs.push_back(std::move(pJob));
    }
    for (uint32_t t = 0; t < nThreads; ++t) {
        CSenderJob& job = *m_jobs[t];
        job.bNotify = bNotify;
        job.nChannel = bNotify ? t : static_cast<uint32_t>(kFirstBenchId) + t;
        job.nSize = bNotify ? kNotifyLength : nSize;
        job.nCount = nCount;
        job.message.resize(job.nSize);
        FillPattern(job.message.data(), job.nSize, job.nChannel);
        ::ResetEvent(job.hDone.Get());
    }
    m_nActive = nThreads;
    for (uint32_t t = 0; t < nThreads; ++t) {
        ::SetEvent(m_jobs[t]->hGo.Get());
    }
    return true;
}

bool CRawHost::JoinSenders()
{
    bool bAll = true;
    for (size_t t = 0; t < m_nActive; ++t) {
        bAll = ::WaitForSingleObject(m_jobs[t]->hDone.Get(), kThreadWaitMs) == WAIT_OBJECT_0 && bAll;
    }
    m_nActive = 0;
    return bAll;
}

int CRawHost::Run()
{
    if (!m_channel.Open()) {
        return 1;
    }
    m_hReader.Reset(::CreateThread(nullptr, 0, &ReaderProc, this, 0, nullptr));
    Reply("ready mode=%s", m_bBulk ? "bulk" : "raw");
    char* szLine = nullptr;
    while (NextControlLine(szLine)) {
        CWords words(szLine);
        uint32_t a = 0, b = 0, c = 0;
        if (words.Size() == 0) {
            continue;
        } else if (words.Is(0, "g2u") && words.Size() == 4 && words.Number(1, 1, kMaxThreads, a) &&
                   words.Number(2, 8, kMaxMessageSize, b) && words.Number(3, 1, 100000000, c)) {
            if (StartSenders(false, a, b, c)) {
                Reply("g2u started cpu_us=%.0f", ProcessCpuUs());
            }
        } else if (words.Is(0, "notify") && words.Size() == 3 &&
                   words.Number(1, 1, kMaxThreads, a) && words.Number(2, 1, 0xFFFFFF, b)) {
            const double fCpuStart = ProcessCpuUs();
            if (StartSenders(true, a, 0, b) && JoinSenders()) {
                Reply("notify done cpu_us=%.0f", ProcessCpuUs() - fCpuStart);
            }
        } else if (words.Is(0, "sync") && words.Size() == 1) {
            if (JoinSenders()) {
                Reply("sync ok cpu_us=%.0f writes=%llu waits=%llu", ProcessCpuUs(),
                      static_cast<unsigned long long>(m_channel.Writes()),
                      static_cast<unsigned long long>(m_channel.WriteWaits()));
            } else {
                Reply("error sync: senders did not end");
            }
        } else if (words.Is(0, "u2g") && words.Size() == 4 && words.Number(1, 0, 0xFFFFFFFF, a) &&
                   words.Number(2, 8, kMaxMessageSize, b) && words.Number(3, 1, 100000000, c)) {
            m_channel.ResetCounts();
            m_sink.Arm(a, b, c);
            Reply("u2g armed cpu_us=%.0f", ProcessCpuUs());
        } else if (words.Is(0, "u2gwait") && words.Size() == 1) {
            if (!m_sink.Wait(kThreadWaitMs)) {
                Reply("error u2gwait: %u messages arrived", m_sink.Received());
            } else {
                Reply("u2g done frames=%u secs=%.6f last=%lld bad=%u unexpected=%u cpu_us=%.0f reads=%llu "
                      "waits=%llu",
                      m_sink.Received(), m_sink.Span(), static_cast<long long>(m_sink.LastTicks()), m_sink.Bad(), m_sink.Unexpected(),
                      ProcessCpuUs(),
                      static_cast<unsigned long long>(m_channel.Reads()),
                      static_cast<unsigned long long>(m_channel.ReadWaits()));
            }
        } else if (words.Is(0, "heap") && words.Size() == 1) {
            ReplyCensus();
        } else if (words.Is(0, "exit")) {
            Reply("exit");
            return 0;
        } else {
            Reply("error raw host: cannot do \"%s\"", words[0]);
        }
    }
    return 0;
}

}  // namespace

int RunRawHost(bool bBulk)
{
    // Never freed: the reader and sender threads use it until the process ends.
    CRawHost* pHost = new CRawHost(bBulk);
    return pHost->Run();
}
