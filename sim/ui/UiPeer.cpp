// The process side of the UI peer: launching the host, its control lines and its output.

#include "UiPeer.h"

#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "TextFormat.h"
#include "WideText.h"

namespace {

const char* const kEventSources[] = {"vmhost", "log", "qv", "render", "crash", "pipe", "call",
                                     "hold", "error"};

// How long EndHost gives the host to obey "exit 0" and then TerminateProcess.
constexpr DWORD kEndHostMs = 5000;

// The transcript in a failure message: the head and the tail of a long run.
constexpr size_t kTranscriptHead = 60;
// Transcript() leaves lines out only when the log has more than 300 entries, the sum of both
// limits.
constexpr size_t kTranscriptTail = 240;

// The folder comes without its trailing separator, so callers add their own. The buffer holds
// 32768 characters because a Windows path can be far longer than MAX_PATH.
std::wstring OwnFolder()
{
    std::vector<wchar_t> buffer(32768);
    const DWORD nLength =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    std::wstring strPath(buffer.data(), nLength);
    const size_t nSlash = strPath.find_last_of(L"\\/");
    return nSlash == std::wstring::npos ? std::wstring(L".") : strPath.substr(0, nSlash);
}

// A drive letter or a leading separator is enough, so "C:\t\vmhost.exe" and "\t\vmhost.exe" are
// both left as given, while "t\vmhost.exe" is taken relative to this program's folder.
bool IsAbsolutePath(const std::string& strPath)
{
    return (strPath.size() >= 2 && strPath[1] == ':') ||
           (!strPath.empty() && (strPath[0] == '\\' || strPath[0] == '/'));
}

// The process id separates test programs running at the same time, the counter separates calls
// within one program, and the clock part separates a later process that gets the same id.
// CreateOutputPipe draws from the same counter, so the numbers of successive peers have gaps.
std::string UniqueSuffix()
{
    static std::atomic<unsigned> s_nPeers{0};
    LARGE_INTEGER tNow;
    QueryPerformanceCounter(&tNow);
    return Printf("t%lx-%u-%lx", GetCurrentProcessId(), ++s_nPeers,
                  static_cast<unsigned long>(tNow.LowPart));
}

// Environment entries are NAME=VALUE; names compare without regard to case. Entries such as
// "=C:=C:\dir" keep their leading '='.
std::wstring NameOf(const std::wstring& strEntry)
{
    // The search starts at index 1 so that a leading '=' counts as part of the name: "=C:=C:\dir"
    // gives "=C:", not an empty name.
    const size_t nEquals = strEntry.find(L'=', 1);
    return nEquals == std::wstring::npos ? strEntry : strEntry.substr(0, nEquals);
}

void RemoveVariable(std::vector<std::wstring>& entries, const std::wstring& strName)
{
    for (auto it = entries.begin(); it != entries.end();) {
        if (_wcsicmp(NameOf(*it).c_str(), strName.c_str()) == 0) {
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
}

// Removing first leaves a single entry for the name, however its case differs from the inherited
// one, and makes the last call for a name win.
void SetVariable(std::vector<std::wstring>& entries, const std::string& strName,
                 const std::string& strValue)
{
    const std::wstring strWideName = WideOf(strName);
    RemoveVariable(entries, strWideName);
    entries.push_back(strWideName + L"=" + WideOf(strValue));
}

}  // namespace

bool IsEventLine(const std::string& strLine)
{
    for (const char* szSource : kEventSources) {
        const size_t nLength = std::char_traits<char>::length(szSource);
        // A line shorter than the word compares unequal, so strLine[nLength] is read only when the
        // line is longer than the word. "log x" and "log" match; "logger x" does not.
        if (strLine.compare(0, nLength, szSource) == 0 &&
            (strLine.size() == nLength || strLine[nLength] == ' ')) {
            return true;
        }
    }
    return false;
}

std::string UnescapeEventText(const std::string& strText)
{
    std::string strOut;
    strOut.reserve(strText.size());
    for (size_t i = 0; i < strText.size(); ++i) {
        // A backslash that ends the text has nothing to escape and is kept as it is.
        if (strText[i] != '\\' || i + 1 >= strText.size()) {
            strOut.push_back(strText[i]);
            continue;
        }
        const char c = strText[++i];
        if (c == 'n') {
            strOut.push_back('\n');
        } else if (c == '\\') {
            strOut.push_back('\\');
        } else if (c == 'x' && i + 2 < strText.size() &&
                   isxdigit(static_cast<unsigned char>(strText[i + 1])) &&
                   isxdigit(static_cast<unsigned char>(strText[i + 2]))) {
            // Both digits were checked above, so stoi cannot throw. For "\x41" i stands on the 'x'
            // at index 1; adding 2 puts it on the last digit, and the loop's own increment steps
            // past it.
            strOut.push_back(static_cast<char>(std::stoi(strText.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            // Unknown escapes, and \x without two hex digits after it, come out unchanged with
            // their backslash.
            strOut.push_back('\\');
            strOut.push_back(c);
        }
    }
    return strOut;
}

// Walks the line word by word, split at single blanks, and the first word with the name wins. In
// "pipe open name=a n=5" the name "n" gives "5", because the key must stand at the start of a
// word. A word "n=" gives an empty string, which differs from no value at all.
std::optional<std::string> EventField(const std::string& strLine, const std::string& strName)
{
    const std::string strKey = strName + "=";
    for (size_t nStart = 0; nStart < strLine.size();) {
        size_t nEnd = strLine.find(' ', nStart);
        if (nEnd == std::string::npos) {
            nEnd = strLine.size();
        }
        // The length check matters for a name that contains a blank: its key could match beyond
        // this word's end, and the subtraction in the next line would then wrap around.
        if (strLine.compare(nStart, strKey.size(), strKey) == 0 && nEnd - nStart >= strKey.size()) {
            return strLine.substr(nStart + strKey.size(), nEnd - nStart - strKey.size());
        }
        // After the last word this is one past the line's size, which ends the loop.
        nStart = nEnd + 1;
    }
    return std::nullopt;
}

CUiPeer::CUiPeer(CUiPeerOptions options)
    : m_options(std::move(options)),
      m_strSuffix(m_options.suffix ? *m_options.suffix : UniqueSuffix()),
      m_tCreated([] {
          LARGE_INTEGER t;
          QueryPerformanceCounter(&t);
          return t;
      }()),
      m_hQuit(OwnHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr)))
{
    // Link 0 is made even when no pipes are wanted yet, so that Link() and the shortcuts have an
    // object to work on. Each link gets the address of m_strLastError, which is how LastError()
    // can cover the links too.
    m_links.push_back(std::make_unique<CUiLink>(m_strSuffix, m_options.nMaxInstances,
                                                m_options.nPipeBufferSize, &m_strLastError));
    if (m_options.fCreatePipes != 0) {
        m_links[0]->Create(m_options.fCreatePipes);
    }
}

CUiPeer::~CUiPeer()
{
    // The order matters: EndHost waits on flags that the watcher and reader threads set, so they
    // must still be running here. They are told to quit only afterwards, and joined before the
    // handles, the mutex and the log they use are destroyed.
    EndHost();
    // m_hQuit is a manual-reset event, so this one call releases all three threads, whichever of
    // them are still waiting.
    SetEvent(m_hQuit.get());
    for (std::thread* pReader : {&m_eventReader, &m_outputReader}) {
        if (pReader->joinable()) {
            pReader->join();
        }
    }
    if (m_watcher.joinable()) {
        m_watcher.join();
    }
}

std::string CUiPeer::MakeUniqueSuffix()
{
    return UniqueSuffix();
}

std::string CUiPeer::PipeName(EUiPipe ePipe, const std::string& strSuffix)
{
    return std::string(ePipe == kUiReadPipe ? "\\\\.\\pipe\\qv-winpipe-read-"
                                            : "\\\\.\\pipe\\qv-winpipe-write-") +
           strSuffix;
}

CPeerResult CUiPeer::CreatePipes(unsigned fWhich)
{
    bool bCreated = true;
    for (auto& pLink : m_links) {
        // Create stands on the left of && so that it runs for every link, even after an earlier
        // one has failed.
        bCreated = static_cast<bool>(pLink->Create(fWhich)) && bCreated;
    }
    return bCreated ? ::testing::AssertionSuccess() : Failed();
}

CUiLink& CUiPeer::AddLink()
{
    m_links.push_back(std::make_unique<CUiLink>(m_strSuffix, m_options.nMaxInstances,
                                                m_options.nPipeBufferSize, &m_strLastError));
    m_links.back()->Create(kUiBothPipes);
    // The reference stays valid when further links are added, since the vector moves only the
    // owning pointers and not the links.
    return *m_links.back();
}

double CUiPeer::Now() const
{
    LARGE_INTEGER tNow;
    LARGE_INTEGER nFrequency;
    QueryPerformanceCounter(&tNow);
    QueryPerformanceFrequency(&nFrequency);
    return static_cast<double>(tNow.QuadPart - m_tCreated.QuadPart) /
           static_cast<double>(nFrequency.QuadPart);
}

// Starts from this process's own environment and applies the changes in a fixed order, where a
// later one wins: pipeName, WINEDEBUG, the env option, then unsetEnv. A test can therefore
// override pipeName through env, and a name in both env and unsetEnv ends up absent.
std::wstring CUiPeer::BuildEnvironment() const
{
    std::vector<std::wstring> entries;
    if (LPWCH pBlock = GetEnvironmentStringsW()) {
        for (const wchar_t* p = pBlock; *p != L'\0'; p += wcslen(p) + 1) {
            entries.emplace_back(p);
        }
        FreeEnvironmentStringsW(pBlock);
    }
    switch (m_options.ePipeNameEnv) {
    case CUiPeerOptions::EPipeNameEnv::Suffix:
        SetVariable(entries, "pipeName", m_strSuffix);
        break;
    case CUiPeerOptions::EPipeNameEnv::Given:
        SetVariable(entries, "pipeName", m_options.strPipeNameValue);
        break;
    case CUiPeerOptions::EPipeNameEnv::Unset:
        RemoveVariable(entries, L"pipeName");
        break;
    }
    // A heap-checked run that debugs the hosts alone (scripts/heapcheck --hosts): the test
    // program itself stays quiet and fast.
    if (const char* szHostDebug = std::getenv("HM_HOST_WINEDEBUG")) {
        SetVariable(entries, "WINEDEBUG", szHostDebug);
    }
    for (const auto& variable : m_options.env) {
        SetVariable(entries, variable.first, variable.second);
    }
    for (const std::string& strName : m_options.unsetEnv) {
        RemoveVariable(entries, WideOf(strName));
    }
    // The block is each entry with its terminating NUL and one more NUL at the end: A=1 and B=2
    // become "A=1\0B=2\0\0". With no entries at all, two NULs are still needed.
    std::wstring strBlock;
    for (const std::wstring& strEntry : entries) {
        strBlock += strEntry;
        strBlock.push_back(L'\0');
    }
    strBlock.push_back(L'\0');
    if (entries.empty()) {
        strBlock.push_back(L'\0');
    }
    return strBlock;
}

// Makes one output channel: hOurs is the overlapped reading end, which the host does not inherit,
// and hChild is the inheritable writing end. On failure the reason is in m_strLastError and Launch
// gives up.
bool CUiPeer::CreateOutputPipe(CPeerHandle& hOurs, CPeerHandle& hChild)
{
    // A named pipe, so that our end can be read overlapped and its reader told to stop.
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    const std::wstring strName = WideOf("\\\\.\\pipe\\simui-out-" + UniqueSuffix());
    hOurs = OwnHandle(CreateNamedPipeW(strName.c_str(),
                                       PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED |
                                           FILE_FLAG_FIRST_PIPE_INSTANCE,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536,
                                       65536, 0, nullptr));
    if (!hOurs) {
        m_strLastError = Printf("Launch: CreateNamedPipe for the host's output failed: %lu",
                                GetLastError());
        return false;
    }
    hChild = OwnHandle(CreateFileW(strName.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0,
                                   nullptr));
    if (!hChild) {
        m_strLastError = Printf("Launch: opening the host's output pipe failed: %lu",
                                GetLastError());
        return false;
    }
    // The client end is open already, so this completes at once (ERROR_PIPE_CONNECTED).
    const CPeerHandle hConnected = OwnHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED connect = {};
    connect.hEvent = hConnected.get();
    if (!ConnectNamedPipe(hOurs.get(), &connect) && GetLastError() == ERROR_IO_PENDING) {
        DWORD nUnused = 0;
        // Waiting here keeps the OVERLAPPED structure and its event, both local, alive until the
        // system has finished with them.
        GetOverlappedResult(hOurs.get(), &connect, &nUnused, TRUE);
    }
    return true;
}

// Prepares the three standard streams and the environment, starts the process, and only then
// starts the threads. m_hProcess is set only on success, so a failed launch can be tried again,
// while a successful one cannot be repeated even after the host has ended.
CPeerResult CUiPeer::Launch()
{
    if (IsLaunched()) {
        m_strLastError = "Launch: the host was launched already";
        return Failed();
    }
    const std::wstring strExe = IsAbsolutePath(m_options.strExe)
                                    ? WideOf(m_options.strExe)
                                    : OwnFolder() + L"\\" + WideOf(m_options.strExe);
    const std::wstring strWorkDir = m_options.strWorkDir.empty()
                                        ? strExe.substr(0, strExe.find_last_of(L"\\/"))
                                        : WideOf(m_options.strWorkDir);

    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE hChildInRaw = nullptr;
    HANDLE hOurInRaw = nullptr;
    if (!CreatePipe(&hChildInRaw, &hOurInRaw, &inherit, 0)) {
        m_strLastError = Printf("Launch: CreatePipe failed: %lu", GetLastError());
        return Failed();
    }
    // The child's ends are local owners that close when Launch returns. The host then holds the
    // writing ends of its outputs, so the readers see the end of the pipe when it exits; a copy
    // kept open here would leave them waiting.
    const CPeerHandle hChildIn = OwnHandle(hChildInRaw);
    m_hInput = OwnHandle(hOurInRaw);
    // CreatePipe made both ends inheritable. If the host inherited our writing end, it would keep
    // its own stdin open and closing m_hInput would never show it an end of input.
    SetHandleInformation(m_hInput.get(), HANDLE_FLAG_INHERIT, 0);

    // Events come on the host's stdout, the library's printf output on its stderr (the host
    // moves the runtime's stdout there), each on a pipe of its own.
    CPeerHandle hChildEvents;
    CPeerHandle hChildOutput;
    if (!CreateOutputPipe(m_hEvents, hChildEvents) ||
        !CreateOutputPipe(m_hLibraryOutput, hChildOutput)) {
        return Failed();
    }

    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = hChildIn.get();
    startup.hStdOutput = hChildEvents.get();
    startup.hStdError = hChildOutput.get();
    // The quotes keep a path with blanks together as one argument. CreateProcessW may write into
    // the command line, which is why it gets a modifiable string and not a constant.
    std::wstring strCommandLine = L"\"" + strExe + L"\"";
    std::wstring strEnvironment = BuildEnvironment();
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(strExe.c_str(), &strCommandLine[0], nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT, &strEnvironment[0], strWorkDir.c_str(),
                        &startup, &process)) {
        m_strLastError = Printf("Launch: CreateProcess failed: %lu", GetLastError());
        return Failed();
    }
    const CPeerHandle hThread = OwnHandle(process.hThread);  // not needed
    m_hProcess = OwnHandle(process.hProcess);
    m_nProcessId = process.dwProcessId;
    // Set before the readers start, since each of them subtracts one when it finishes.
    m_nOpenOutputs = 2;
    m_eventReader = std::thread(&CUiPeer::ReadOutput, this, m_hEvents.get(), false);
    m_outputReader = std::thread(&CUiPeer::ReadOutput, this, m_hLibraryOutput.get(), true);
    m_watcher = std::thread(&CUiPeer::WatchExit, this);
    return ::testing::AssertionSuccess();
}

void CUiPeer::AddLine(std::string strText, bool bLibraryOutput)
{
    if (!strText.empty() && strText.back() == '\r') {
        strText.pop_back();
    }
    CLogEntry entry;
    entry.bSent = false;
    entry.bConsumed = false;
    // Classified before the text is moved away in the next statement. Library output is never an
    // event, even if it happens to begin with a word such as "log".
    entry.line.bEvent = !bLibraryOutput && IsEventLine(strText);
    entry.line.strText = std::move(strText);
    entry.line.tSeconds = Now();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log.push_back(std::move(entry));
    m_changed.notify_all();
}

// Runs on a thread for each output and turns the byte stream into lines. Reads may cut a line
// anywhere, so the unfinished rest stays in strPending: "log a\nlo" followed by "g b\n" gives "log
// a" and "log b".
void CUiPeer::ReadOutput(HANDLE hPipe, bool bLibraryOutput)
{
    const CPeerHandle hEvent = OwnHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::vector<char> chunk(65536);
    std::string strPending;
    for (;;) {
        OVERLAPPED overlapped = {};
        overlapped.hEvent = hEvent.get();
        ResetEvent(hEvent.get());
        DWORD nRead = 0;
        if (!ReadFile(hPipe, chunk.data(), static_cast<DWORD>(chunk.size()), nullptr,
                      &overlapped)) {
            if (GetLastError() != ERROR_IO_PENDING) {
                break;
            }
            // The read's event comes first because the lowest signalled index is reported: when
            // data and the quit request are both there, the data is still taken.
            const HANDLE ahWait[2] = {hEvent.get(), m_hQuit.get()};
            if (WaitForMultipleObjects(2, ahWait, FALSE, INFINITE) != WAIT_OBJECT_0) {
                CancelIoEx(hPipe, &overlapped);
                // Cancelling only asks for the end of the read. Until it has really ended, the
                // system may still write to chunk and overlapped, which are locals, so this waits
                // before leaving the loop.
                GetOverlappedResult(hPipe, &overlapped, &nRead, TRUE);
                break;
            }
        }
        if (!GetOverlappedResult(hPipe, &overlapped, &nRead, TRUE)) {
            break;  // the host has ended: its end of the pipe is closed
        }
        strPending.append(chunk.data(), nRead);
        size_t nStart = 0;
        for (size_t nEnd; (nEnd = strPending.find('\n', nStart)) != std::string::npos;
             nStart = nEnd + 1) {
            AddLine(strPending.substr(nStart, nEnd - nStart), bLibraryOutput);
        }
        strPending.erase(0, nStart);
    }
    // The host may end without a final newline; its last partial line is kept all the same.
    if (!strPending.empty()) {
        AddLine(std::move(strPending), bLibraryOutput);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // The first reader to finish takes the count from 2 to 1 and leaves the flag false; the second
    // takes it to 0 and sets it. Waiters are woken so that they stop waiting for lines that can no
    // longer come.
    m_bOutputEnded = --m_nOpenOutputs == 0;
    m_changed.notify_all();
}

void CUiPeer::WatchExit()
{
    const HANDLE ahWait[2] = {m_hProcess.get(), m_hQuit.get()};
    // Anything but the process handle means the peer is being destroyed, and m_bExited then stays
    // false.
    if (WaitForMultipleObjects(2, ahWait, FALSE, INFINITE) != WAIT_OBJECT_0) {
        return;
    }
    // Taken before locking, so that waiting for the mutex does not shift the recorded time.
    const double tExit = Now();
    DWORD nCode = 0;
    GetExitCodeProcess(m_hProcess.get(), &nCode);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bExited = true;
    m_nExitCode = nCode;
    m_tExit = tExit;
    m_changed.notify_all();
}

// The line is logged before it is written, so the transcript shows it ahead of the host's answer,
// and shows it even if the write fails. The mutex is released before WriteFile, which can block
// while the host is not reading its stdin; the readers need the mutex to go on draining its
// output.
CPeerResult CUiPeer::Host(const std::string& strLine)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        CLogEntry entry;
        entry.bSent = true;
        entry.bConsumed = true;
        entry.line.strText = strLine;
        entry.line.tSeconds = Now();
        m_log.push_back(std::move(entry));
    }
    if (!m_hInput) {
        m_strLastError = "Host: the host was not launched";
        return Failed();
    }
    const std::string strData = strLine + "\n";
    DWORD nWritten = 0;
    if (!WriteFile(m_hInput.get(), strData.data(), static_cast<DWORD>(strData.size()), &nWritten,
                   nullptr) ||
        nWritten != strData.size()) {
        m_strLastError = Printf("Host: writing \"%s\" failed: %lu (has the host ended?)",
                                strLine.c_str(), GetLastError());
        return Failed();
    }
    return ::testing::AssertionSuccess();
}

std::optional<CHostLine> CUiPeer::WaitLine(const std::string& strPrefix, DWORD nMs, EFrom eFrom)
{
    return WaitLineIf(
        [&strPrefix](const CHostLine& line) { return line.strText.compare(0, strPrefix.size(), strPrefix) == 0; },
        "\"" + strPrefix + "\"", nMs, eFrom);
}

// Searches the log, then sleeps until it changes, until a line matches, the output ends or the
// time is up. pred runs with m_mutex held, so it must not call members that lock it, such as
// Lines() or Transcript().
std::optional<CHostLine> CUiPeer::WaitLineIf(const std::function<bool(const CHostLine&)>& pred,
                                             const std::string& strWhat, DWORD nMs, EFrom eFrom)
{
    const auto tDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
    std::unique_lock<std::mutex> lock(m_mutex);
    size_t nSearched = eFrom == EFrom::Cursor ? m_nCursor : 0;
    for (;;) {
        for (size_t i = nSearched; i < m_log.size(); ++i) {
            CLogEntry& entry = m_log[i];
            if (entry.bSent || entry.bConsumed || !pred(entry.line)) {
                continue;
            }
            entry.bConsumed = true;
            // Lines skipped on the way to the match stay unconsumed but fall behind the cursor.
            // With lines a, b, c, waiting for c sets the cursor to 3, after which a can be found
            // only with EFrom::Start. A wait from the start leaves the cursor alone.
            if (eFrom == EFrom::Cursor) {
                m_nCursor = i + 1;
            }
            return entry.line;
        }
        nSearched = m_log.size();
        std::string strReason;
        // Tested only after the search above, so lines that arrived before the output ended are
        // still found.
        if (m_bOutputEnded) {
            strReason = "the host's output has ended";
        } else if (m_changed.wait_until(lock, tDeadline) == std::cv_status::timeout &&
                   m_log.size() == nSearched) {
            strReason = Printf("no such line within %lu ms", nMs);
        } else {
            // Reached on a wakeup, or on a timeout during which the log grew; either way the new
            // entries get searched before giving up.
            continue;
        }
        // Transcript() locks the same mutex, which is not recursive, so it must be released first.
        lock.unlock();
        m_strLastError = "WaitLine(" + strWhat + (eFrom == EFrom::Start ? ", from the start" : "") +
                         "): " + strReason + ".\n" + Transcript();
        return std::nullopt;
    }
}

CPeerResult CUiPeer::Barrier(DWORD nMs)
{
    // The number makes each token new, so the answer to an earlier barrier that timed out cannot
    // satisfy this one.
    const std::string strToken = "barrier-" + std::to_string(++m_nBarriers);
    if (!Host("echo " + strToken)) {
        return Failed();
    }
    const std::string strExpected = "vmhost echo " + strToken;
    const auto tDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
    std::unique_lock<std::mutex> lock(m_mutex);
    // Consumed without moving the cursor: the lines before the barrier stay to be waited for.
    for (size_t nSearched = 0;;) {
        for (size_t i = nSearched; i < m_log.size(); ++i) {
            if (!m_log[i].bSent && m_log[i].line.strText == strExpected) {
                m_log[i].bConsumed = true;
                return ::testing::AssertionSuccess();
            }
        }
        // Later passes look only at entries added since; the log only grows, so the index stays
        // right.
        nSearched = m_log.size();
        if (m_bOutputEnded ||
            m_changed.wait_until(lock, tDeadline) == std::cv_status::timeout) {
            break;
        }
    }
    lock.unlock();
    m_strLastError = "Barrier: no \"" + strExpected + "\" within " + std::to_string(nMs) +
                     " ms.\n" + Transcript();
    return Failed();
}

std::vector<CHostLine> CUiPeer::Lines() const
{
    // The lines are copied under the lock, so the caller's list does not change while the readers
    // go on appending.
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<CHostLine> lines;
    for (const CLogEntry& entry : m_log) {
        if (!entry.bSent) {
            lines.push_back(entry.line);
        }
    }
    return lines;
}

std::vector<CHostLine> CUiPeer::LinesWithPrefix(const std::string& strPrefix) const
{
    std::vector<CHostLine> lines;
    // Lines() returns a temporary copy that lives as long as the loop, so its strings can be moved
    // out without touching the log.
    for (CHostLine& line : Lines()) {
        if (line.strText.compare(0, strPrefix.size(), strPrefix) == 0) {
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

// Waits for the flag the watcher thread sets, not for the process handle itself, so that exit code
// and exit time are already recorded when it returns.
std::optional<DWORD> CUiPeer::WaitExit(DWORD nMs)
{
    if (!IsLaunched()) {
        m_strLastError = "WaitExit: the host was not launched";
        return std::nullopt;
    }
    const auto tNow = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_changed.wait_until(lock, tNow + std::chrono::milliseconds(nMs),
                              [this] { return m_bExited; })) {
        lock.unlock();
        m_strLastError = Printf("WaitExit: the host still runs after %lu ms.\n", nMs) +
                         Transcript();
        return std::nullopt;
    }
    // Its last lines may still be in the pipe; the output ends once they are read.
    m_changed.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::seconds(2),
                         [this] { return m_bOutputEnded; });
    return m_nExitCode;
}

bool CUiPeer::HasExited() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bExited;
}

double CUiPeer::ExitTime() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tExit;
}

// TerminateProcess only starts the end of the process; a caller that needs it gone must follow
// with WaitExit, as EndHost does.
void CUiPeer::Kill(UINT nCode)
{
    if (IsLaunched()) {
        TerminateProcess(m_hProcess.get(), nCode);
    }
}

// Does nothing when there is no running host, so a test may call it before the destructor does. If
// the exit line cannot be written or is not obeyed in time, the host is killed. The waits add up
// to about 12 seconds at most: 5, then 5 more and 2 for the output.
void CUiPeer::EndHost()
{
    if (!IsLaunched() || HasExited()) {
        return;
    }
    const std::string strError = m_strLastError;  // a failing test's account stays readable
    if (!Host("exit 0") || !WaitExit(kEndHostMs)) {
        Kill();
        WaitExit(kEndHostMs);
    }
    m_strLastError = strError;
}

void CUiPeer::Disappear()
{
    for (auto& pLink : m_links) {
        pLink->Disappear();
    }
}

// Takes m_mutex itself, so a caller must not hold it.
std::string CUiPeer::Transcript() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string strText = "transcript (> sent, ev event, out library stdout, * consumed; host ";
    if (!m_hProcess) {
        strText += "not launched";
    } else if (m_bExited) {
        strText += Printf("ended with code %lu at %.3f s", m_nExitCode, m_tExit);
    } else {
        strText += "running";
    }
    strText += "):\n";
    for (size_t i = 0; i < m_log.size(); ++i) {
        if (i == kTranscriptHead && m_log.size() > kTranscriptHead + kTranscriptTail) {
            const size_t nSkipped = m_log.size() - kTranscriptHead - kTranscriptTail;
            strText += Printf("  ... %u lines left out ...\n", static_cast<unsigned>(nSkipped));
            // With 310 entries, 10 are left out: i goes from 60 to 69, the loop's increment makes
            // it 70, and entries 70 to 309 are the 240 of the tail.
            i += nSkipped - 1;
            continue;
        }
        const CLogEntry& entry = m_log[i];
        const char* szKind = entry.bSent ? ">  " : entry.line.bEvent ? "ev " : "out";
        // Sent lines are stored as consumed so that waits pass over them; the star is therefore
        // shown only for lines from the host.
        strText += Printf("  [%8.3f] %s%s ", entry.line.tSeconds, szKind,
                          !entry.bSent && entry.bConsumed ? "*" : " ") +
                   entry.line.strText + "\n";
    }
    return strText;
}
