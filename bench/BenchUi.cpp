#include "BenchUi.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ControlLine.h"
#include "WideText.h"

namespace {

constexpr size_t kReadChunk = 2u << 20;
// A target rather than a limit: a single frame larger than this still goes out whole, as a batch
// of one.
constexpr size_t kWriteBatchBytes = 256u << 10;
constexpr size_t kKeptOutputLines = 20;
constexpr DWORD kWriteWaitMs = 120000;

}  // namespace

// Flushes stdout too, so results printed earlier are not left in the buffer. ExitProcess does not
// unwind the stack, so destructors of the caller's locals do not run.
void Fatal(const char* szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    std::fprintf(stderr, "hmbench: ");
    std::vfprintf(stderr, szFormat, args);
    std::fprintf(stderr, "\n");
    va_end(args);
    std::fflush(stderr);
    std::fflush(stdout);
    ::ExitProcess(1);
}

std::string Field(const std::string& strLine, const std::string& strName)
{
    // The leading space keeps a short name from matching the tail of a longer one: looking for
    // "ms" in "bench run items=5 ms=12" skips "items=" and yields "12". A value ends at the next
    // space, so it cannot contain one.
    const std::string strKey = " " + strName + "=";
    const size_t nAt = strLine.find(strKey);
    if (nAt == std::string::npos) {
        Fatal("no %s in the answer \"%s\"", strName.c_str(), strLine.c_str());
    }
    const size_t nStart = nAt + strKey.size();
    const size_t nEnd = strLine.find(' ', nStart);
    return strLine.substr(nStart, nEnd == std::string::npos ? std::string::npos : nEnd - nStart);
}

// A missing field is fatal, but text that is not a number reads as 0.
double NumberField(const std::string& strLine, const std::string& strName)
{
    return std::strtod(Field(strLine, strName).c_str(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// The UI pipes

void CreateUiPipe(UiWire::CServerPipe& pipe, const std::string& strName)
{
    if (!pipe.Create(strName, kUiPipeBufferSize, kUiPipeBufferSize)) {
        Fatal("%s", pipe.LastError().c_str());
    }
}

void WaitHostConnected(UiWire::CServerPipe& pipe, DWORD nMs)
{
    if (!pipe.WaitClient(nMs)) {
        Fatal("the host did not open the UI pipe %s within %lu ms", pipe.Name().c_str(), nMs);
    }
}

// ---------------------------------------------------------------------------------------------
// CHostProcess

CHostProcess::CHostProcess(std::string strMode, std::string strSuffix, std::string strExe)
    : m_strMode(std::move(strMode)), m_strSuffix(std::move(strSuffix)), m_strExe(std::move(strExe))
{
}

// Ending a host that still runs also closes its end of the output pipe, which lets the reader's
// blocking ReadFile return. The join must come before the mutex and the queues that the reader
// uses are destroyed.
CHostProcess::~CHostProcess()
{
    if (m_hProcess && ::WaitForSingleObject(m_hProcess.get(), 0) != WAIT_OBJECT_0) {
        ::TerminateProcess(m_hProcess.get(), 0xDEAD);
    }
    if (m_reader.joinable()) {
        m_reader.join();
    }
}

void CHostProcess::Launch()
{
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE hChildInRaw = nullptr, hOursInRaw = nullptr, hOursOutRaw = nullptr, hChildOutRaw = nullptr;
    if (!::CreatePipe(&hChildInRaw, &hOursInRaw, &inherit, 0) ||
        !::CreatePipe(&hOursOutRaw, &hChildOutRaw, &inherit, 0)) {
        Fatal("CreatePipe failed: %lu", ::GetLastError());
    }
    const CPeerHandle hChildIn = OwnHandle(hChildInRaw);
    const CPeerHandle hChildOut = OwnHandle(hChildOutRaw);
    m_hInput = OwnHandle(hOursInRaw);
    m_hOutput = OwnHandle(hOursOutRaw);
    ::SetHandleInformation(m_hInput.get(), HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(m_hOutput.get(), HANDLE_FLAG_INHERIT, 0);

    // This environment, with the pipe suffix and the host's role.
    std::wstring strEnvironment;
    if (LPWCH pBlock = ::GetEnvironmentStringsW()) {
        for (const wchar_t* p = pBlock; *p != L'\0'; p += std::wcslen(p) + 1) {
            if (_wcsnicmp(p, L"pipeName=", 9) != 0 && _wcsnicmp(p, L"HMBENCH_MODE=", 13) != 0) {
                strEnvironment += p;
                strEnvironment.push_back(L'\0');
            }
        }
        ::FreeEnvironmentStringsW(pBlock);
    }
    strEnvironment += WideOf(std::string(kEnvPipeName) + "=" + m_strSuffix);
    strEnvironment.push_back(L'\0');
    strEnvironment += WideOf(std::string(kEnvMode) + "=" + m_strMode);
    strEnvironment.push_back(L'\0');
    for (const auto& variable : m_extraEnvironment) {
        strEnvironment += WideOf(variable.first + "=" + variable.second);
        strEnvironment.push_back(L'\0');
    }
    strEnvironment.push_back(L'\0');

    wchar_t szExe[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, szExe, MAX_PATH);
    std::wcscpy(std::wcsrchr(szExe, L'\\') + 1, WideOf(m_strExe).c_str());
    std::wstring strCommandLine = L"\"" + std::wstring(szExe) + L"\"";

    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = hChildIn.get();
    startup.hStdOutput = hChildOut.get();
    startup.hStdError = hChildOut.get();
    PROCESS_INFORMATION process = {};
    if (!::CreateProcessW(szExe, &strCommandLine[0], nullptr, nullptr, TRUE,
                          CREATE_UNICODE_ENVIRONMENT, &strEnvironment[0], nullptr, &startup,
                          &process)) {
        Fatal("CreateProcess hmbench_host.exe failed: %lu", ::GetLastError());
    }
    const CPeerHandle hThread = OwnHandle(process.hThread);  // not needed
    m_hProcess = OwnHandle(process.hProcess);
    m_reader = std::thread(&CHostProcess::ReadOutput, this);
}

// Runs on m_reader until the output pipe ends or fails. Draining the pipe all the time also keeps
// the host from blocking on a full pipe while nobody is in Expect.
void CHostProcess::ReadOutput()
{
    // Lives across reads, so a line cut at the end of one chunk can be completed by the next.
    std::string strPending;
    char chunk[4096];
    for (;;) {
        DWORD dwRead = 0;
        if (!::ReadFile(m_hOutput.get(), chunk, sizeof(chunk), &dwRead, nullptr) || dwRead == 0) {
            break;
        }
        strPending.append(chunk, dwRead);
        TakeLines(strPending, [this](std::string strLine) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (strLine.compare(0, 6, "bench ") == 0) {
                m_answers.push_back(std::move(strLine));
            } else {
                m_output.push_back(std::move(strLine));
                // Only the newest lines are kept, enough to explain a failure without growing
                // during a long run.
                if (m_output.size() > kKeptOutputLines) {
                    m_output.pop_front();
                }
            }
            m_changed.notify_all();
        });
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Set under the lock and then signalled, so an Expect in progress wakes at once instead of
    // waiting out its time.
    m_bEnded = true;
    m_changed.notify_all();
}

void CHostProcess::Send(const std::string& strLine)
{
    const std::string strData = strLine + "\n";
    DWORD dwWritten = 0;
    if (!::WriteFile(m_hInput.get(), strData.data(), static_cast<DWORD>(strData.size()), &dwWritten,
                     nullptr)) {
        Fatal("%s host: sending \"%s\" failed: %lu", m_strMode.c_str(), strLine.c_str(),
              ::GetLastError());
    }
}

// Takes answers from the front of the queue and discards those that do not match, so answers must
// be expected in the order the host sends them.
std::string CHostProcess::Expect(const std::string& strPrefix, DWORD nMs)
{
    const std::string strWanted = "bench " + strPrefix;
    std::unique_lock<std::mutex> lock(m_mutex);
    // One fixed deadline for the whole call: each line from the host wakes the wait, and a time
    // limit restarted at each wake could be stretched forever by chatter.
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
    for (;;) {
        while (!m_answers.empty()) {
            std::string strLine = std::move(m_answers.front());
            m_answers.pop_front();
            if (strLine.compare(0, 12, "bench error ") == 0) {
                // The offset 6 skips "bench ", so the message starts at "error".
                Fatal("%s host: %s", m_strMode.c_str(), strLine.c_str() + 6);
            }
            if (strLine.compare(0, strWanted.size(), strWanted) == 0) {
                return strLine;
            }
        }
        // The end of the process is looked at only once the queue is empty, so answers sent just
        // before the host ended still count.
        if (m_bEnded || m_changed.wait_until(lock, tEnd) == std::cv_status::timeout) {
            std::string strOutput;
            for (const std::string& strLine : m_output) {
                strOutput += "\n  | " + strLine;
            }
            Fatal("%s host: no \"%s\" within %lu ms%s; its last other output:%s", m_strMode.c_str(),
                  strWanted.c_str(), nMs, m_bEnded ? " (it has ended)" : "", strOutput.c_str());
        }
    }
}

std::string CHostProcess::Ask(const std::string& strLine, const std::string& strPrefix, DWORD nMs)
{
    Send(strLine);
    return Expect(strPrefix, nMs);
}

// Waits twice, up to 30 seconds for the answer and as long again for the process itself, since the
// answer arrives while the host is still running.
void CHostProcess::Exit()
{
    Ask("exit", "exit", 30000);
    if (::WaitForSingleObject(m_hProcess.get(), 30000) != WAIT_OBJECT_0) {
        Fatal("%s host did not end after exit", m_strMode.c_str());
    }
}

// ---------------------------------------------------------------------------------------------
// CUiReceiver

CUiReceiver::~CUiReceiver()
{
    // Not joinable if Start was never called, in which case m_pPipe is still null and must not be
    // used.
    if (m_thread.joinable()) {
        // The host has normally closed its end already; a read still pending ends here.
        ::CancelIoEx(m_pPipe->Get(), nullptr);
        m_thread.join();
    }
}

// Keeps only a pointer, so the pipe must outlive this receiver.
void CUiReceiver::Start(UiWire::CServerPipe& pipe)
{
    m_pPipe = &pipe;
    m_thread = std::thread(&CUiReceiver::Loop, this);
}

// Call this before the host is told to send: frames that arrive while no run is set are not
// matched, and Wait would then miss them.
void CUiReceiver::ExpectGuests(uint32_t nFirstId, uint32_t nIds, uint32_t nSize, uint32_t nPerId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_eKind = EKind::Guests;
    m_nFirstId = nFirstId;
    m_nIds = nIds;
    m_nSize = nSize;
    // Widened before multiplying, as 2048 guests with 4,000,000 messages each make 8,192,000,000,
    // more than 32 bits hold.
    m_nExpected = static_cast<uint64_t>(nIds) * nPerId;
    m_nextSeq.assign(nIds, 0);
    // Only the figures of one run start again here; m_totals goes on adding up over all runs.
    m_nMatched = m_nBad = 0;
    m_tFirst = m_tLast = 0;
}

void CUiReceiver::ExpectNotifications(uint32_t nThreads, uint32_t nPerThread)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_eKind = EKind::Notifications;
    m_nIds = nThreads;
    m_nSize = kNotifyLength;
    m_nExpected = static_cast<uint64_t>(nThreads) * nPerThread;
    m_nextSeq.assign(nThreads, 0);
    m_nMatched = m_nBad = 0;
    m_tFirst = m_tLast = 0;
}

CRunResult CUiReceiver::Wait(DWORD nMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The condition uses "at least", since surplus frames may be counted before this thread gets
    // the lock. An expectation of zero frames is met at once.
    const bool bDone = m_done.wait_for(lock, std::chrono::milliseconds(nMs), [this] {
        return m_bBroken || m_nMatched >= m_nExpected;
    });
    if (m_bBroken) {
        Fatal("UI reader: %s", m_strBroken.c_str());
    }
    if (!bDone) {
        Fatal("UI reader: %llu of %llu frames within %lu ms (%llu bad, %llu other)",
              static_cast<unsigned long long>(m_nMatched),
              static_cast<unsigned long long>(m_nExpected), nMs,
              static_cast<unsigned long long>(m_nBad), static_cast<unsigned long long>(m_nOther));
    }
    CRunResult result;
    result.nFrames = m_nMatched;
    result.fSeconds = TicksToSeconds(m_tLast - m_tFirst);
    result.nBad = m_nBad;
    // Ends the run, so frames arriving before the next Expect call are not judged against this
    // one.
    m_eKind = EKind::None;
    return result;
}

CUiReceiver::CTotals CUiReceiver::Totals()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_totals;
}

// The reader thread: each read may complete several frames, and all of them are handled before the
// next read.
void CUiReceiver::Loop()
{
    for (;;) {
        DWORD nError = 0;
        if (m_pPipe->ReadInto(m_parser, kReadChunk, INFINITE, nError) !=
            UiWire::CServerPipe::EIo::Done) {
            break;
        }
        UiWire::CFrameView frame;
        UiWire::CFrameCheck check;
        while ((check = m_parser.Next(frame)).eCheck == UiWire::EFrameCheck::Whole) {
            FrameDone(frame);
        }
        // NeedMore only means that the rest of a frame is still to come. Any other result means
        // the frame boundaries are lost, so reading stops for good.
        if (check.eCheck != UiWire::EFrameCheck::NeedMore) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bBroken = true;
            m_strBroken = check.eCheck == UiWire::EFrameCheck::BadMagic
                              ? "a frame header with a wrong magic: the stream is out of step"
                              : "a frame header with an implausible length: the stream is out of step";
            m_done.notify_all();
            return;
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // The pipe ending between runs is normal; only an unfinished run turns it into a failure.
    if (m_eKind != EKind::None && m_nMatched < m_nExpected) {
        m_bBroken = true;
        m_strBroken = "the host closed its end of the pipe";
    }
    m_done.notify_all();
}

bool CUiReceiver::GuestFrameIsWhole(const UiWire::CFrameView& frame, uint32_t& nNext) const
{
    const uint32_t nLength = frame.header.nLength;
    // Advances even when the frame is bad, so a damaged frame in its right place costs one error,
    // while a lost frame puts every later one of that guest out of step.
    const uint32_t nSeq = nNext++;
    // Messages shorter than 12 bytes carry no sequence number, so for them neither order nor
    // pattern is checked.
    return frame.Word(1) == kBenchCmd && nLength == m_nSize && (nLength < 12 || frame.Word(2) == nSeq) &&
           m_pattern.Matches(frame.pMessage, nLength, frame.Word(0));
}

// Sorts each frame into one of three: part of the run, bad without being part of it, or other
// traffic. A damaged frame that belongs to the run still counts as matched, so it shows up as an
// error and not as a timeout.
void CUiReceiver::FrameDone(const UiWire::CFrameView& frame)
{
    const uint32_t nChannel = frame.Word(0);
    const uint32_t nCmd = frame.Word(1);
    const uint32_t nLength = frame.header.nLength;
    std::lock_guard<std::mutex> lock(m_mutex);
    bool bMatch = false;
    bool bBad = false;
    // Unsigned subtraction checks both bounds at once: with ids from 100 and 4 guests, channel 103
    // gives 3 and passes, while 99 wraps to 4294967295 and fails.
    if (m_eKind == EKind::Guests && frame.HasWord(0) && nChannel - m_nFirstId < m_nIds) {
        bMatch = true;
        bBad = !GuestFrameIsWhole(frame, m_nextSeq[nChannel - m_nFirstId]);
    } else if (m_eKind == EKind::Notifications && nChannel == kChannelManager &&
               nCmd == kCmdRenderValue) {
        // The whole of a notification is its three words.
        bMatch = true;
        const uint32_t nValue = frame.HasWord(2) ? frame.Word(2) : 0xFFFFFFFFu;
        // The top byte is the sender and the low 24 bits its call number: 0x02000005 is call 5 of
        // thread 2.
        const uint32_t nThread = nValue >> 24;
        // The range test must stay ahead of the lookup, because it stops a thread number from the
        // wire from indexing past m_nextSeq.
        bBad = nLength != kNotifyLength || nThread >= m_nIds ||
               (nValue & 0xFFFFFF) != m_nextSeq[nThread];
        if (nThread < m_nIds) {
            ++m_nextSeq[nThread];
        }
    } else if (nChannel != kChannelManager && m_eKind != EKind::None) {
        bBad = true;
    }
    if (bMatch || bBad) {
        ++m_totals.nFrames;
        m_totals.nBytes += kFrameHeaderSize + nLength;
        m_totals.nBroken += bBad ? 1 : 0;
    }
    if (!bMatch) {
        m_nBad += bBad ? 1 : 0;
        m_nOther += bBad ? 0 : 1;
        return;
    }
    m_nBad += bBad ? 1 : 0;
    // The clock starts when the first frame has been checked, so the host's delay before sending
    // is not measured.
    if (m_nMatched == 0) {
        m_tFirst = NowTicks();
    }
    // Equality holds once per run, so surplus frames cannot move the end time.
    if (++m_nMatched == m_nExpected) {
        m_tLast = NowTicks();
        m_done.notify_all();
    }
}

// ---------------------------------------------------------------------------------------------
// CFrameWriter

void CFrameWriter::Write(const uint8_t* p, size_t n)
{
    size_t nDone = 0;
    DWORD nError = 0;
    switch (m_pPipe->WriteAll(p, n, kWriteWaitMs, nDone, nError)) {
    case UiWire::CServerPipe::EIo::Done:
        return;
    case UiWire::CServerPipe::EIo::TimedOut:
        Fatal("UI write of %u bytes did not complete within %lu ms", static_cast<unsigned>(n),
              kWriteWaitMs);
    case UiWire::CServerPipe::EIo::Failed:
        break;
    }
    Fatal("UI write failed: %lu", nError);
}

// Headers and patterns are written once per buffer; for each batch only the first words are
// stamped again, which the pattern leaves free by starting at byte 12. nSize must be at least 8,
// as the channel and the command are always stamped.
void CFrameWriter::WriteRun(uint32_t nChannel, uint32_t nSize, uint32_t nCount)
{
    const size_t nFrameSize = kFrameHeaderSize + nSize;
    // With frames of 1024 bytes a batch holds 256, so 600 messages go out as 256, 256 and 88. The
    // lower bound of 1 serves frames larger than the batch size, for which the division gives 0.
    const uint32_t nPerBatch = static_cast<uint32_t>(
        std::max<size_t>(1, std::min<size_t>(nCount, kWriteBatchBytes / nFrameSize)));
    m_batch.resize(nPerBatch * nFrameSize);
    for (uint32_t i = 0; i < nPerBatch; ++i) {
        uint8_t* pFrame = m_batch.data() + i * nFrameSize;
        UiWire::PutFrameHeader(pFrame, nSize);
        FillPattern(pFrame + kFrameHeaderSize, nSize, nChannel);
    }
    for (uint32_t nSent = 0; nSent < nCount;) {
        const uint32_t nNow = std::min(nPerBatch, nCount - nSent);
        for (uint32_t i = 0; i < nNow; ++i) {
            StampMessage(m_batch.data() + i * nFrameSize + kFrameHeaderSize, nSize, nChannel,
                         nSent + i);
        }
        // Write returns only once the whole batch is written, so the buffer can be stamped again
        // on the next pass.
        Write(m_batch.data(), nNow * nFrameSize);
        nSent += nNow;
    }
}

// All frames go out in a single write, each with sequence number 0, so every channel sees the
// first message of a run of its own.
void CFrameWriter::WriteOneEach(const std::vector<uint32_t>& channels, uint32_t nSize)
{
    const size_t nFrameSize = kFrameHeaderSize + nSize;
    std::vector<uint8_t> frames(channels.size() * nFrameSize);
    for (size_t i = 0; i < channels.size(); ++i) {
        uint8_t* pFrame = frames.data() + i * nFrameSize;
        UiWire::PutFrameHeader(pFrame, nSize);
        FillPattern(pFrame + kFrameHeaderSize, nSize, channels[i]);
        StampMessage(pFrame + kFrameHeaderSize, nSize, channels[i], 0);
    }
    Write(frames.data(), frames.size());
}

void CFrameWriter::WriteMessage(const std::vector<uint8_t>& message)
{
    const std::vector<uint8_t> frame = UiWire::MakeFrame(message);
    Write(frame.data(), frame.size());
}
