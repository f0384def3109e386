/*
 * Plays one guest pipe between the control side, which queues messages and sets faults, and the
 * library, which takes them with Recv, gives them back with ReleaseBuffer and answers with Send.
 * One mutex guards the queue, the buffer records and the counters, and one condition variable
 * serves both a blocked Recv and WaitClosed. The library is expected to call Recv until it returns
 * false, then Close, and to release each buffer once. Departures from that are counted in
 * m_nMisuse and reported, and IsBalanced judges the pipe by that count and the records.
 */
#include "SimGuestPipe.h"

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "GuestMessages.h"
#include "HexText.h"
#include "SimQv.h"

namespace {

// Longer messages show their first bytes and a digest of all of them, so a 1 MiB send does not
// become a 2 MiB event line.
constexpr size_t kMaxHexBytes = 4096;

}  // namespace

// The hold names are built from m_strKey, not from the parameter, which has been moved from by
// then; this relies on m_strKey being declared before them.
CSimGuestPipe::CSimGuestPipe(std::string strKey, int32_t nId, ETrace eTrace)
    : m_strKey(std::move(strKey)),
      m_nId(nId),
      m_strHoldGetId("pipe:" + m_strKey + ":getid"),
      m_strHoldRecv("pipe:" + m_strKey + ":recv"),
      m_strHoldRelease("pipe:" + m_strKey + ":release"),
      m_strHoldSend("pipe:" + m_strKey + ":send"),
      m_strHoldClose("pipe:" + m_strKey + ":close"),
      m_eTrace(eTrace),
      m_nSentFnv(Fnv1a(nullptr, 0))
{
}

// Only records the misuse: the calling function carries on and does its normal work.
void CSimGuestPipe::NoteCallAfterClose(const char* szCall)
{
    ++m_nMisuse;
    SimEmit("error pipe %s %s after close", m_strKey.c_str(), szCall);
}

int32_t __thiscall CSimGuestPipe::GetId()
{
    SimHoldPoint(m_strHoldGetId.c_str());
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_nClosed != 0) {
        NoteCallAfterClose("getid");
    }
    if (m_eTrace == ETrace::All) {
        SimEmit("pipe %s getid", m_strKey.c_str());
    }
    return m_nId;
}

bool __thiscall CSimGuestPipe::Recv(FastPipeBuffer** ppBuffer)
{
    SimHoldPoint(m_strHoldRecv.c_str());
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_nClosed != 0) {
        NoteCallAfterClose("recv");
    }
    if (m_bRecvFailed) {
        ++m_nMisuse;
        SimEmit("error pipe %s recv after a failed recv", m_strKey.c_str());
    }
    if (ppBuffer == nullptr) {
        ++m_nMisuse;
        SimEmit("error pipe %s recv with a null out-parameter", m_strKey.c_str());
        return false;
    }
    // Close also notifies this condition variable but meets none of these conditions, so it does
    // not end a waiting Recv.
    m_queueChanged.wait(lock, [this] { return m_bFailNext.load() || m_bEnded || !m_queue.empty(); });
    // An empty queue here means the pipe has ended. A requested failure goes ahead of queued
    // messages, which stay for a later Recv, while End lets them out first: two queued messages
    // and End give true, true, false.
    if (m_bFailNext.load() || m_queue.empty()) {
        m_bFailNext.store(false);
        m_bRecvFailed = true;
        if (m_eTrace == ETrace::All) {
            SimEmit("pipe %s recv false", m_strKey.c_str());
        }
        return false;
    }

    auto pRecord = std::make_unique<CBufferRecord>();
    CQueued& front = m_queue.front();
    // Flood messages are built only when taken, so a long run costs no memory up front. Flood(3,
    // 12) counts nFloodLeft down 3, 2, 1, 0 and leaves the queue with the third message. The
    // sequence number goes on across runs: the next run would start at 3.
    if (front.nFloodLeft != 0) {
        pRecord->data.resize(front.nFloodSize);
        FillFloodMessage(pRecord->data.data(), front.nFloodSize, FloodSeed(m_strKey),
                         m_nNextFloodSeq++);
        if (--front.nFloodLeft == 0) {
            m_queue.pop_front();
        }
    } else {
        pRecord->data = std::move(front.data);
        m_queue.pop_front();
    }
    // Records are never erased, so the map's size gives the next serial: 0 records give 1.
    pRecord->nSerial = static_cast<uint32_t>(m_records.size() + 1);
    pRecord->nReleases = 0;
    // A zero-length message still gets a valid pointer.
    pRecord->buffer.pData = pRecord->data.empty() ? static_cast<void*>(&pRecord->nReleases)
                                                  : pRecord->data.data();
    pRecord->buffer.nLength = static_cast<uint32_t>(pRecord->data.size());
    *ppBuffer = &pRecord->buffer;
    if (m_eTrace == ETrace::All) {
        SimEmit("pipe %s recv %u %u", m_strKey.c_str(), pRecord->nSerial,
                pRecord->buffer.nLength);
    }
    // The key is taken before pRecord is moved from. Moving the unique_ptr does not move the
    // record, so the address given to the library stays valid.
    const FastPipeBuffer* pKey = &pRecord->buffer;
    m_records.emplace(pKey, std::move(pRecord));
    return true;
}

void __thiscall CSimGuestPipe::Unused2()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_nMisuse;
    SimEmit("error pipe %s unused slot 2 called", m_strKey.c_str());
}

void __thiscall CSimGuestPipe::ReleaseBuffer(FastPipeBuffer* pBuffer)
{
    SimHoldPoint(m_strHoldRelease.c_str());
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_nClosed != 0) {
        NoteCallAfterClose("release");
    }
    // The pointer is only looked up, not followed, so a null or foreign one is reported without
    // being read.
    auto it = m_records.find(pBuffer);
    if (it == m_records.end()) {
        ++m_nMisuse;
        SimEmit("error pipe %s release of unknown buffer 0x%08lx", m_strKey.c_str(),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pBuffer)));
        return;
    }
    CBufferRecord& record = *it->second;
    // A second release counts 2 here and returns early, so m_nReleased counts buffers, not calls.
    if (++record.nReleases > 1) {
        ++m_nMisuse;
        SimEmit("error pipe %s buffer %u released %u times", m_strKey.c_str(), record.nSerial,
                record.nReleases);
        return;
    }
    // From here pData dangles, but the record keeps its address, so no later message can get the
    // same buffer pointer.
    ++m_nReleased;
    // The record stays to recognise a second release; the bytes are not needed any more.
    std::vector<uint8_t>().swap(record.data);
    if (m_eTrace != ETrace::Off) {
        SimEmit("pipe %s release %u", m_strKey.c_str(), record.nSerial);
    }
}

bool __thiscall CSimGuestPipe::Send(const void* pMsg, uint32_t nLength)
{
    SimHoldPoint(m_strHoldSend.c_str());
    if (const DWORD nDelayMs = m_nSendDelayMs.load()) {
        Sleep(nDelayMs);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_nClosed != 0) {
        NoteCallAfterClose("send");
    }
    // A null pointer is accepted with length 0. A refused send returns before the counters and so
    // does not show in the statistics.
    if (pMsg == nullptr && nLength != 0) {
        ++m_nMisuse;
        SimEmit("error pipe %s send of %u bytes from a null pointer", m_strKey.c_str(), nLength);
        return false;
    }
    const uint8_t* p = static_cast<const uint8_t*>(pMsg);
    ++m_nSent;
    m_nSentBytes += nLength;
    // Hashing goes on from the previous value, so the digest covers all bytes sent so far in
    // order, however they were split into messages.
    m_nSentFnv = Fnv1a(p, nLength, m_nSentFnv);
    if (m_eTrace != ETrace::Off) {
        if (nLength <= kMaxHexBytes) {
            SimEmit("pipe %s send %u %s", m_strKey.c_str(), nLength,
                    nLength != 0 ? HexOf(p, nLength).c_str() : "-");
        } else {
            SimEmit("pipe %s send %u %s... fnv1a=%08x", m_strKey.c_str(), nLength,
                    HexOf(p, kMaxHexBytes).c_str(), Fnv1a(p, nLength));
        }
    }
    // The command is the word in bytes 4 to 7, so a message of 7 bytes has none and triggers no
    // reply.
    if (nLength >= 8) {
        const uint32_t nCmd = GetWordLe(p + 4);
        // The loop does not stop at the first match: two rules for one command queue two replies.
        // The reply is copied because the rule stays in force. Feed needs m_mutex, which this Send
        // holds, so even with a delay of 0 the reply is queued only after Send lets go of it.
        for (const CAutoReply& reply : m_autoReplies) {
            if (reply.nCmd != nCmd) {
                continue;
            }
            SimEmit("pipe %s autoreply cmd=%u in %lu ms", m_strKey.c_str(), nCmd,
                    static_cast<unsigned long>(reply.nDelayMs));
            // Pipe objects live until the process ends, so the thread may keep this pointer.
            std::thread([this, data = reply.reply, nDelayMs = reply.nDelayMs]() mutable {
                Sleep(nDelayMs);
                Feed(std::move(data));
            }).detach();
        }
    }
    return m_bSendResult;
}

void __thiscall CSimGuestPipe::Close()
{
    SimHoldPoint(m_strHoldClose.c_str());
    std::lock_guard<std::mutex> lock(m_mutex);
    if (++m_nClosed > 1) {
        ++m_nMisuse;
        SimEmit("error pipe %s closed %u times", m_strKey.c_str(), m_nClosed);
        return;
    }
    // The library should learn from a false Recv that the guest is gone before it closes; closing
    // earlier is misuse, yet it still counts as the close.
    if (!m_bRecvFailed) {
        ++m_nMisuse;
        SimEmit("error pipe %s closed before recv failed", m_strKey.c_str());
    }
    SimEmit("pipe %s close", m_strKey.c_str());
    m_queueChanged.notify_all();
}

// Also works after End: Recv hands out whatever is queued before it fails.
void CSimGuestPipe::Feed(std::vector<uint8_t> message)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    CQueued queued;
    queued.data = std::move(message);
    m_queue.push_back(std::move(queued));
    m_queueChanged.notify_all();
}

bool CSimGuestPipe::Flood(uint32_t nCount, uint32_t nSize)
{
    // Each flood message starts with a header, so a smaller size has no room for it.
    if (nSize < kFloodHeaderSize) {
        return false;
    }
    // Must not reach the queue: an entry with nFloodLeft 0 is taken as a plain message, so Recv
    // would hand out one empty message.
    if (nCount == 0) {
        return true;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    CQueued queued;
    queued.nFloodLeft = nCount;
    queued.nFloodSize = nSize;
    m_queue.push_back(std::move(queued));
    m_queueChanged.notify_all();
    return true;
}

void CSimGuestPipe::End()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bEnded = true;
    m_queueChanged.notify_all();
}

// The request is a flag, not a count: two calls before the next Recv make only one Recv fail.
void CSimGuestPipe::FailNextRecv()
{
    // The flag goes in before the mutex is taken. A forwarding thread that receives without a
    // pause holds the mutex through each Recv's allocations and takes it back at once, so the
    // control thread could wait for it for seconds (under the heap checker, which walks the
    // heap at each of those allocations, with eight such threads and a busy wine server), and
    // every later control line with it. The next Recv sees the flag whoever wins the mutex; the
    // mutex is taken only so that a Recv between its test and its wait cannot miss the wake-up.
    m_bFailNext.store(true);
    { std::lock_guard<std::mutex> lock(m_mutex); }
    m_queueChanged.notify_all();
}

// Send reads this last, so a Send still in its delay returns the new value.
void CSimGuestPipe::SetSendResult(bool bResult)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bSendResult = bResult;
}

// A Send that is already sleeping keeps the delay it started with.
void CSimGuestPipe::SetSendDelay(DWORD nMs)
{
    m_nSendDelayMs.store(nMs);
}

void CSimGuestPipe::SetTrace(ETrace eTrace)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_eTrace = eTrace;
}

void CSimGuestPipe::AddAutoReply(uint32_t nCmd, std::vector<uint8_t> reply, DWORD nDelayMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_autoReplies.push_back(CAutoReply{nCmd, std::move(reply), nDelayMs});
}

// True at once if Close came earlier, false on timeout. Because this wait shares m_queueChanged
// with Recv, notifiers use notify_all: a single wake-up for a new message could land here and
// leave Recv asleep.
bool CSimGuestPipe::WaitClosed(DWORD nMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_queueChanged.wait_for(lock, std::chrono::milliseconds(nMs),
                                   [this] { return m_nClosed != 0; });
}

bool CSimGuestPipe::IsBalanced()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return IsBalancedLocked();
}

// Kept apart from IsBalanced because EmitStats already holds m_mutex, which cannot be locked twice
// by one thread.
bool CSimGuestPipe::IsBalancedLocked() const
{
    bool bBalanced = m_nMisuse == 0;
    for (const auto& entry : m_records) {
        // A buffer still held has 0 releases and a repeated one has 2 or more; either fails. A
        // pipe that handed out nothing and saw no misuse is balanced.
        bBalanced = bBalanced && entry.second->nReleases == 1;
    }
    return bBalanced;
}

void CSimGuestPipe::EmitStats()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool bBalanced = IsBalancedLocked();
    size_t nQueued = 0;
    for (const CQueued& queued : m_queue) {
        // A flood run is one entry but counts as the messages it still owes: two plain messages
        // and a run with 5 left give 7.
        nQueued += queued.nFloodLeft != 0 ? queued.nFloodLeft : 1;
    }
    // Received is the number of records, so received minus released is what the library still
    // holds: 5 and 3 leave 2. The byte total is 64 bits wide and goes in as text, since %u takes
    // 32.
    SimEmit("pipe %s stats received=%u released=%u queued=%u sent=%u sentbytes=%s "
            "sentfnv=%08x closed=%u misuse=%u balanced=%d",
            m_strKey.c_str(), static_cast<unsigned>(m_records.size()), m_nReleased,
            static_cast<unsigned>(nQueued), m_nSent, std::to_string(m_nSentBytes).c_str(),
            m_nSentFnv, m_nClosed, m_nMisuse, bBalanced ? 1 : 0);
}
