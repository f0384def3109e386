#include "BenchUi.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "BenchWire.h"
#include "ControlLine.h"
#include "WideText.h"

namespace {

constexpr size_t kReadChunk = 2u << 20;
constexpr size_t kWriteBatchBytes = 256u << 10;
constexpr size_t kKeptOutputLines = 20;
constexpr DWORD kWriteWaitMs = 120000;

}  // namespace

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
    const std::string strKey = " " + strName + "=";
    const size_t nAt = strLine.find(strKey);
    if (nAt == std::string::npos) {
        Fatal("no %s in the answer \"%s\"", strName.c_str(), strLine.c_str());
    }
    const size_t nStart = nAt + strKey.size();
    const size_t nEnd = strLine.find(' ', nStart);
    return strLine.substr(nStart, nEnd == std::string::npos ? std::string::npos : nEnd - nStart);
}

double NumberField(const std::string& strLine, const std::string& strName)
{
    return std::strtod(Field(strLine, strName).c_str(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// CServerPipe

CServerPipe::~CServerPipe()
{
    if (m_bPending) {
        ::CancelIoEx(m_hPipe.Get(), &m_connect);
        DWORD dwUnused = 0;
        ::GetOverlappedResult(m_hPipe.Get(), &m_connect, &dwUnused, TRUE);
    }
}

void CServerPipe::Create(const std::string& strName)
{
    m_hConnectEvent.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    m_hPipe.Reset(::CreateNamedPipeW(WideOf(strName).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                                     kBufferSize, kBufferSize, 0, nullptr));
    if (!m_hPipe.IsValid()) {
        Fatal("CreateNamedPipe %s failed: %lu", strName.c_str(), ::GetLastError());
    }
    m_connect.hEvent = m_hConnectEvent.Get();
    if (!::ConnectNamedPipe(m_hPipe.Get(), &m_connect)) {
        const DWORD dwError = ::GetLastError();
        if (dwError == ERROR_IO_PENDING) {
            m_bPending = true;
        } else if (dwError != ERROR_PIPE_CONNECTED) {
            Fatal("ConnectNamedPipe %s failed: %lu", strName.c_str(), dwError);
        }
    }
}

void CServerPipe::WaitConnected(DWORD nMs)
{
    if (!m_bPending) {
        return;
    }
    if (::WaitForSingleObject(m_hConnectEvent.Get(), nMs) != WAIT_OBJECT_0) {
        Fatal("the host did not open a UI pipe within %lu ms", nMs);
    }
    DWORD dwUnused = 0;
    m_bPending = false;
    if (!::GetOverlappedResult(m_hPipe.Get(), &m_connect, &dwUnused, FALSE)) {
        Fatal("ConnectNamedPipe failed: %lu", ::GetLastError());
    }
}

// ---------------------------------------------------------------------------------------------
// CHostProcess

CHostProcess::CHostProcess(std::string strMode, std::string strSuffix, std::string strExe)
    : m_strMode(std::move(strMode)), m_strSuffix(std::move(strSuffix)), m_strExe(std::move(strExe))
{
}

CHostProcess::~CHostProcess()
{
    if (m_hProcess.IsValid() && ::WaitForSingleObject(m_hProcess.Get(), 0) != WAIT_OBJECT_0) {
        ::TerminateProcess(m_hProcess.Get(), 0xDEAD);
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
    CScopedKernelHandle hChildIn(hChildInRaw);
    CScopedKernelHandle hChildOut(hChildOutRaw);
    m_hInput.Reset(hOursInRaw);
    m_hOutput.Reset(hOursOutRaw);
    ::SetHandleInformation(m_hInput.Get(), HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(m_hOutput.Get(), HANDLE_FLAG_INHERIT, 0);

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
    strEnvironment.push_back(L'\0');

    wchar_t szExe[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, szExe, MAX_PATH);
    std::wcscpy(std::wcsrchr(szExe, L'\\') + 1, WideOf(m_strExe).c_str());
    std::wstring strCommandLine = L"\"" + std::wstring(szExe) + L"\"";

    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = hChildIn.Get();
    startup.hStdOutput = hChildOut.Get();
    startup.hStdError = hChildOut.Get();
    PROCESS_INFORMATION process = {};
    if (!::CreateProcessW(szExe, &strCommandLine[0], nullptr, nullptr, TRUE,
                          CREATE_UNICODE_ENVIRONMENT, &strEnvironment[0], nullptr, &startup,
                          &process)) {
        Fatal("CreateProcess hmbench_host.exe failed: %lu", ::GetLastError());
    }
    ::CloseHandle(process.hThread);
    m_hProcess.Reset(process.hProcess);
    m_reader = std::thread(&CHostProcess::ReadOutput, this);
}

void CHostProcess::ReadOutput()
{
    std::string strPending;
    char chunk[4096];
    for (;;) {
        DWORD dwRead = 0;
        if (!::ReadFile(m_hOutput.Get(), chunk, sizeof(chunk), &dwRead, nullptr) || dwRead == 0) {
            break;
        }
        strPending.append(chunk, dwRead);
        TakeLines(strPending, [this](std::string strLine) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (strLine.compare(0, 6, "bench ") == 0) {
                m_answers.push_back(std::move(strLine));
            } else {
                m_output.push_back(std::move(strLine));
                if (m_output.size() > kKeptOutputLines) {
                    m_output.pop_front();
                }
            }
            m_changed.notify_all();
        });
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bEnded = true;
    m_changed.notify_all();
}

void CHostProcess::Send(const std::string& strLine)
{
    const std::string strData = strLine + "\n";
    DWORD dwWritten = 0;
    if (!::WriteFile(m_hInput.Get(), strData.data(), static_cast<DWORD>(strData.size()), &dwWritten,
                     nullptr)) {
        Fatal("%s host: sending \"%s\" failed: %lu", m_strMode.c_str(), strLine.c_str(),
              ::GetLastError());
    }
}

std::string CHostProcess::Expect(const std::string& strPrefix, DWORD nMs)
{
    const std::string strWanted = "bench " + strPrefix;
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
    for (;;) {
        while (!m_answers.empty()) {
            std::string strLine = std::move(m_answers.front());
            m_answers.pop_front();
            if (strLine.compare(0, 12, "bench error ") == 0) {
                Fatal("%s host: %s", m_strMode.c_str(), strLine.c_str() + 6);
            }
            if (strLine.compare(0, strWanted.size(), strWanted) == 0) {
                return strLine;
            }
        }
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

void CHostProcess::Exit()
{
    Ask("exit", "exit", 30000);
    if (::WaitForSingleObject(m_hProcess.Get(), 30000) != WAIT_OBJECT_0) {
        Fatal("%s host did not end after exit", m_strMode.c_str());
    }
}

// ---------------------------------------------------------------------------------------------
// CFrameReader

CFrameReader::~CFrameReader()
{
    if (m_thread.joinable()) {
        // The host has normally closed its end already; a read still pending ends here.
        ::CancelIoEx(m_hPipe, nullptr);
        m_thread.join();
    }
}

void CFrameReader::Start(HANDLE hPipe)
{
    m_hPipe = hPipe;
    m_chunk.resize(kReadChunk);
    m_thread = std::thread(&CFrameReader::Loop, this);
}

void CFrameReader::ExpectGuests(uint32_t nFirstId, uint32_t nIds, uint32_t nSize, uint32_t nPerId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_eKind = EKind::Guests;
    m_nFirstId = nFirstId;
    m_nIds = nIds;
    m_nSize = nSize;
    m_nExpected = static_cast<uint64_t>(nIds) * nPerId;
    m_nextSeq.assign(nIds, 0);
    m_nMatched = m_nBad = 0;
    m_tFirst = m_tLast = 0;
}

void CFrameReader::ExpectNotifications(uint32_t nThreads, uint32_t nPerThread)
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

CRunResult CFrameReader::Wait(DWORD nMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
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
    m_eKind = EKind::None;
    return result;
}

uint64_t CFrameReader::OtherFrames()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nOther;
}

void CFrameReader::Loop()
{
    CScopedKernelHandle hEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    for (;;) {
        OVERLAPPED overlapped = {};
        overlapped.hEvent = hEvent.Get();
        DWORD dwRead = 0;
        if (!::ReadFile(m_hPipe, m_chunk.data(), static_cast<DWORD>(m_chunk.size()), nullptr,
                        &overlapped) &&
            ::GetLastError() != ERROR_IO_PENDING) {
            break;
        }
        if (!::GetOverlappedResult(m_hPipe, &overlapped, &dwRead, TRUE)) {
            break;
        }
        Consume(m_chunk.data(), dwRead);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_eKind != EKind::None && m_nMatched < m_nExpected) {
        m_bBroken = true;
        m_strBroken = "the host closed its end of the pipe";
    }
    m_done.notify_all();
}

void CFrameReader::Consume(const uint8_t* p, size_t n)
{
    while (n > 0) {
        if (!m_bInBody) {
            const size_t nTake = std::min<size_t>(8 - m_nHeaderHave, n);
            std::memcpy(m_header + m_nHeaderHave, p, nTake);
            m_nHeaderHave += static_cast<uint32_t>(nTake);
            p += nTake;
            n -= nTake;
            if (m_nHeaderHave < 8) {
                return;
            }
            m_nHeaderHave = 0;
            if (GetWord(m_header) != kFrameMagic) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_bBroken = true;
                m_strBroken = "a frame header with a wrong magic: the stream is out of step";
                m_done.notify_all();
                n = 0;
                return;
            }
            m_nLength = GetWord(m_header + 4);
            m_nBodyLeft = m_nLength;
            m_nHeadHave = 0;
            m_bInBody = true;
            if (m_nBodyLeft == 0) {
                m_bInBody = false;
                FrameDone();
            }
            continue;
        }
        const size_t nTake = std::min<size_t>(m_nBodyLeft, n);
        if (m_nHeadHave < sizeof(m_head)) {
            const size_t nHead = std::min<size_t>(sizeof(m_head) - m_nHeadHave, nTake);
            std::memcpy(m_head + m_nHeadHave, p, nHead);
            m_nHeadHave += static_cast<uint32_t>(nHead);
        }
        m_nBodyLeft -= static_cast<uint32_t>(nTake);
        p += nTake;
        n -= nTake;
        if (m_nBodyLeft == 0) {
            m_bInBody = false;
            FrameDone();
        }
    }
}

void CFrameReader::FrameDone()
{
    const uint32_t nChannel = m_nHeadHave >= 4 ? GetWord(m_head) : 0;
    const uint32_t nCmd = m_nHeadHave >= 8 ? GetWord(m_head + 4) : 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    bool bMatch = false;
    bool bBad = false;
    if (m_eKind == EKind::Guests && nChannel - m_nFirstId < m_nIds) {
        bMatch = true;
        uint32_t& nNext = m_nextSeq[nChannel - m_nFirstId];
        bBad = nCmd != kBenchCmd || m_nLength != m_nSize ||
               (m_nLength >= 12 && GetWord(m_head + 8) != nNext);
        ++nNext;
    } else if (m_eKind == EKind::Notifications && nChannel == kChannelManager &&
               nCmd == kCmdRenderValue) {
        bMatch = true;
        const uint32_t nValue = m_nLength >= 12 ? GetWord(m_head + 8) : 0xFFFFFFFFu;
        const uint32_t nThread = nValue >> 24;
        bBad = m_nLength != kNotifyLength || nThread >= m_nIds ||
               (nValue & 0xFFFFFF) != m_nextSeq[nThread];
        if (nThread < m_nIds) {
            ++m_nextSeq[nThread];
        }
    } else if (nChannel != kChannelManager && m_eKind != EKind::None) {
        bBad = true;
    }
    if (!bMatch) {
        m_nBad += bBad ? 1 : 0;
        m_nOther += bBad ? 0 : 1;
        return;
    }
    m_nBad += bBad ? 1 : 0;
    if (m_nMatched == 0) {
        m_tFirst = NowTicks();
    }
    if (++m_nMatched == m_nExpected) {
        m_tLast = NowTicks();
        m_done.notify_all();
    }
}

// ---------------------------------------------------------------------------------------------
// CFrameWriter

CFrameWriter::CFrameWriter() : m_hEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

void CFrameWriter::Write(const uint8_t* p, size_t n)
{
    OVERLAPPED overlapped = {};
    overlapped.hEvent = m_hEvent.Get();
    if (!::WriteFile(m_hPipe, p, static_cast<DWORD>(n), nullptr, &overlapped)) {
        if (::GetLastError() != ERROR_IO_PENDING) {
            Fatal("UI write failed: %lu", ::GetLastError());
        }
        if (::WaitForSingleObject(m_hEvent.Get(), kWriteWaitMs) != WAIT_OBJECT_0) {
            ::CancelIoEx(m_hPipe, &overlapped);
            DWORD dwUnused = 0;
            ::GetOverlappedResult(m_hPipe, &overlapped, &dwUnused, TRUE);
            Fatal("UI write of %u bytes did not complete within %lu ms", static_cast<unsigned>(n),
                  kWriteWaitMs);
        }
    }
    DWORD dwWritten = 0;
    if (!::GetOverlappedResult(m_hPipe, &overlapped, &dwWritten, FALSE) || dwWritten != n) {
        Fatal("UI write failed: %lu", ::GetLastError());
    }
}

void CFrameWriter::WriteRun(uint32_t nChannel, uint32_t nSize, uint32_t nCount)
{
    const size_t nFrameSize = kFrameHeaderSize + nSize;
    const uint32_t nPerBatch = static_cast<uint32_t>(
        std::max<size_t>(1, std::min<size_t>(nCount, kWriteBatchBytes / nFrameSize)));
    m_batch.resize(nPerBatch * nFrameSize);
    for (uint32_t i = 0; i < nPerBatch; ++i) {
        uint8_t* pFrame = m_batch.data() + i * nFrameSize;
        PutWord(pFrame, kFrameMagic);
        PutWord(pFrame + 4, nSize);
        FillPattern(pFrame + kFrameHeaderSize, nSize, nChannel);
    }
    for (uint32_t nSent = 0; nSent < nCount;) {
        const uint32_t nNow = std::min(nPerBatch, nCount - nSent);
        for (uint32_t i = 0; i < nNow; ++i) {
            StampMessage(m_batch.data() + i * nFrameSize + kFrameHeaderSize, nSize, nChannel,
                         nSent + i);
        }
        Write(m_batch.data(), nNow * nFrameSize);
        nSent += nNow;
    }
}

void CFrameWriter::WriteOneEach(const std::vector<uint32_t>& channels, uint32_t nSize)
{
    const size_t nFrameSize = kFrameHeaderSize + nSize;
    std::vector<uint8_t> frames(channels.size() * nFrameSize);
    for (size_t i = 0; i < channels.size(); ++i) {
        uint8_t* pFrame = frames.data() + i * nFrameSize;
        PutWord(pFrame, kFrameMagic);
        PutWord(pFrame + 4, nSize);
        FillPattern(pFrame + kFrameHeaderSize, nSize, channels[i]);
        StampMessage(pFrame + kFrameHeaderSize, nSize, channels[i], 0);
    }
    Write(frames.data(), frames.size());
}

void CFrameWriter::WriteMessage(const std::vector<uint8_t>& message)
{
    std::vector<uint8_t> frame(kFrameHeaderSize + message.size());
    PutWord(frame.data(), kFrameMagic);
    PutWord(frame.data() + 4, static_cast<uint32_t>(message.size()));
    std::memcpy(frame.data() + kFrameHeaderSize, message.data(), message.size());
    Write(frame.data(), frame.size());
}
