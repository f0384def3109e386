// The UI side of the benchmark (hmbench.exe): the host processes it launches and drives, and the
// frames it reads and writes on the UI pipes. The pipes' server ends, the frame layout, builder
// and parser are the UI-side kit's (sim/common), as the UI peer's and the unit tests' are.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchWire.h"
#include "PeerHandle.h"
#include "UiServerPipe.h"
#include "UiWire.h"

// Prints the reason and ends the bench with exit code 1.
[[noreturn]] void Fatal(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));

// The value of name=value in an answer line; fatal when missing, unless a default is given.
std::string Field(const std::string& strLine, const std::string& strName);
double NumberField(const std::string& strLine, const std::string& strName);

// One server end of a UI pipe, configured as the UI's test peer makes them: duplex, overlapped,
// byte mode, one instance, 64 KiB buffers; its connect is pending from creation on. Fatal on
// failure.
constexpr DWORD kUiPipeBufferSize = 65536;
void CreateUiPipe(UiWire::CServerPipe& pipe, const std::string& strName);
void WaitHostConnected(UiWire::CServerPipe& pipe, DWORD nMs);

// A launched hmbench_host.exe: control lines in, answer lines out.
class CHostProcess {
public:
    // strExe: the host executable, next to hmbench.exe.
    CHostProcess(std::string strMode, std::string strSuffix, std::string strExe = "hmbench_host.exe");
    ~CHostProcess();
    CHostProcess(const CHostProcess&) = delete;
    CHostProcess& operator=(const CHostProcess&) = delete;

    // One more variable for the process's environment; before Launch.
    void SetEnvironment(const std::string& strName, const std::string& strValue)
    {
        m_extraEnvironment.emplace_back(strName, strValue);
    }
    void Launch();
    void Send(const std::string& strLine);
    // The next answer that begins with "bench " + strPrefix; fatal on "bench error", on the
    // end of the process or after nMs.
    std::string Expect(const std::string& strPrefix, DWORD nMs = 120000);
    // Send and Expect in one.
    std::string Ask(const std::string& strLine, const std::string& strPrefix, DWORD nMs = 120000);
    // "exit", then waits for the process to end.
    void Exit();
    const std::string& Mode() const { return m_strMode; }

private:
    void ReadOutput();

    const std::string m_strMode;
    const std::string m_strSuffix;
    const std::string m_strExe;
    std::vector<std::pair<std::string, std::string>> m_extraEnvironment;
    CPeerHandle m_hProcess;
    CPeerHandle m_hInput;   // our end of its stdin
    CPeerHandle m_hOutput;  // our end of its stdout
    std::thread m_reader;

    std::mutex m_mutex;  // guards the members below
    std::condition_variable m_changed;
    std::deque<std::string> m_answers;   // "bench ..." lines not yet expected
    std::deque<std::string> m_output;    // the last other lines (the library's stdout)
    bool m_bEnded = false;
};

// What a run measured on the UI side.
struct CRunResult {
    uint64_t nFrames = 0;
    double fSeconds = 0;  // first expected frame to the last
    uint64_t nBad = 0;    // frames that broke the expectation (any byte, or the order)
};

// The UI's receiving end: reads the pipe the host writes, in large pieces, and checks every byte
// of every frame against what the current run expects: the header's length, the channel, the
// command, the sequence number (the order guarantee) and every pattern byte. The check is one
// comparison per frame against a reference block, the same work for every host. Frames of other
// kinds between runs (the library's own notifications) are counted and passed over.
class CUiReceiver {
public:
    CUiReceiver() = default;
    CUiReceiver(const CUiReceiver&) = delete;
    CUiReceiver& operator=(const CUiReceiver&) = delete;
    ~CUiReceiver();

    void Start(UiWire::CServerPipe& pipe);
    // nIds guests with ids from nFirstId, each sending nPerId messages of nSize bytes.
    void ExpectGuests(uint32_t nFirstId, uint32_t nIds, uint32_t nSize, uint32_t nPerId);
    // nThreads senders of nPerThread eCmdRenderValue notifications each.
    void ExpectNotifications(uint32_t nThreads, uint32_t nPerThread);
    CRunResult Wait(DWORD nMs);

    // Over every run so far: the frames whose every byte was checked, their bytes (header and
    // message), and how many of them were broken.
    struct CTotals {
        uint64_t nFrames = 0;
        uint64_t nBytes = 0;
        uint64_t nBroken = 0;
    };
    CTotals Totals();

private:
    enum class EKind { None, Guests, Notifications };

    void Loop();
    void FrameDone(const UiWire::CFrameView& frame);
    // Whether every byte of a frame of the current run is as expected; advances the sequence.
    bool GuestFrameIsWhole(const UiWire::CFrameView& frame, uint32_t& nNext) const;

    UiWire::CServerPipe* m_pPipe = nullptr;
    std::thread m_thread;
    UiWire::CFrameParser m_parser;  // reader thread only
    const CPatternCheck m_pattern;

    std::mutex m_mutex;  // guards the expectation and the results below
    std::condition_variable m_done;
    EKind m_eKind = EKind::None;
    uint32_t m_nFirstId = 0;
    uint32_t m_nIds = 0;
    uint32_t m_nSize = 0;
    uint64_t m_nExpected = 0;
    std::vector<uint32_t> m_nextSeq;  // per guest or sender thread
    uint64_t m_nMatched = 0;
    uint64_t m_nBad = 0;
    uint64_t m_nOther = 0;
    CTotals m_totals;
    int64_t m_tFirst = 0;
    int64_t m_tLast = 0;
    bool m_bBroken = false;
    std::string m_strBroken;
};

// Writes frames into the pipe the host reads, many to a write, so that the UI side costs as
// little as it can.
class CFrameWriter {
public:
    void Attach(UiWire::CServerPipe& pipe) { m_pPipe = &pipe; }
    // nCount messages of nSize bytes for channel nChannel, numbered from 0.
    void WriteRun(uint32_t nChannel, uint32_t nSize, uint32_t nCount);
    // One message of nSize bytes to each channel in turn.
    void WriteOneEach(const std::vector<uint32_t>& channels, uint32_t nSize);
    void WriteMessage(const std::vector<uint8_t>& message);

private:
    void Write(const uint8_t* p, size_t n);

    UiWire::CServerPipe* m_pPipe = nullptr;
    std::vector<uint8_t> m_batch;
};
