// hmbench_host.exe, the host side of the benchmark: either the VM host with host_manager.dll
// and bench guest pipes ("lib"), or a raw client that moves the same frames over the same
// pipes with no library in between: reading header and message apart ("raw") or in bulk
// ("bulk"). hmbench.exe launches it and drives it by lines on
// standard input; every answer is one line beginning with "bench " on the standard output
// handle saved at start (the library's own printf output may share the stream, unmarked).
//
// The latency hosts (lib, handoff, inline) answer "lat" lines, one frame at a time:
//   lat arm <id> <size>          frames for guest <id> of <size> bytes, numbered from 0, each
//                                answered at once by the guest with one of the same size and
//                                number                -> bench lat armed
//   lat guest <seq> | value <seq>  one lone message from the armed guest, or one render value
//                                <seq>                 -> bench lat sent
//   lat stamps <first> <n>       -> bench lat stamps v=<start>:<hand-off>,... (see LatencyLog.h)
//   lat check                    -> bench lat check checked=<n> bad=<n> misuse=<n>
//   lat trace on | off <first> <n>  (lib) the receive thread's calls from its wake to the
//                                guest's Send        -> bench lat trace frames=<n> us=<p50,p90,max>
//                                                       calls=<mean> path=<the calls>
//   lat off                      (lib) the guest pipes stop answering
// Commands (numbers decimal or 0x-hex, as the VM host reads them):
//   g2u <pipes> <size> <count>   each of <pipes> guests writes <count> messages of <size>
//                                bytes towards the UI, all at once
//                                -> bench g2u started cpu_us=<x>
//   sync                         waits until the guests' messages are all out
//                                -> bench sync ok cpu_us=<x> [writes=<n> waits=<n>]
//   u2g <id> <size> <count>      arms the guest <id> for <count> messages from the UI
//                                -> bench u2g armed cpu_us=<x>
//   u2gwait                      -> bench u2g done frames=<n> secs=<s> bad=<n> unexpected=<n>
//                                   cpu_us=<x>
//   notify <threads> <count>     <threads> threads each send <count> eCmdRenderValue
//                                notifications  -> bench notify done cpu_us=<used by the run>
// cpu_us is the process's CPU time so far (ProcessCpuUs), for the difference over a run.
//   heap                         -> bench heap heaps=<n> blocks=<n> bytes=<n> handles=<n>
//   exit                         -> bench exit, and the process ends with code 0
// Only with the library:
//   pipes <n> <capacity>         offers <n> more bench guest pipes (ids continue from 100);
//                                <capacity> is the largest message each will write (0: none)
//                                -> bench pipes accepted=<n> first=<id> registered=<n>
//                                   us=<time of the offers> committed=<bytes> reserved=<bytes>
//                                   resident=<bytes> (the growth over the offers)
//   ceiling <most>               offers pipes until one is refused or <most> are registered,
//                                then ends them  -> bench ceiling accepted=<n> refused=<0|1>
//   endpipes                     ends every registered pipe and waits for the library to
//                                close them           -> bench endpipes closed=<n> misuse=<n>
//   walktime on <id> | off       times the routing walks that start at pipe <id> (the one
//                                reached first)       -> bench walktime walks=<n> us=<mean>
//   walk <n>                     counts GetId calls until "walkresult", which waits for <n>
//                                routed messages      -> bench walk last=<id> lastcalls=<n>
//                                                        first=<id> firstcalls=<n>
//   initwait                     waits until eCmdInitPush has published the callbacks
//   pipecost <size> <count>      the bench guest pipe's own cost, no library involved
//                                -> bench pipecost recv_ns=<x> send_ns=<x>
//   count on | off | report      counts the library's calls into other modules
//                                -> bench count <module!function>=<calls> ...
//   startup                      -> bench startup onload_us=<x> recv_us=<x> calls=<n>
//                                   gaps=<from>><to>:<us>,...
// Anything else -> bench error <text>.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

// One answer line, written whole; safe from any thread. Formats into a stack buffer, so that
// answering allocates nothing on the host's heaps.
void Reply(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));

// A control line split at blanks, in place.
class CWords {
public:
    explicit CWords(char* szLine);
    size_t Size() const { return m_nCount; }
    const char* operator[](size_t i) const { return i < m_nCount ? m_aszWords[i] : ""; }
    bool Is(size_t i, const char* sz) const { return std::strcmp((*this)[i], sz) == 0; }
    // Word i as an unsigned number within [nMin, nMax].
    bool Number(size_t i, uint32_t nMin, uint32_t nMax, uint32_t& nValue) const;

private:
    static constexpr size_t kMaxWords = 16;
    const char* m_aszWords[kMaxWords] = {};
    size_t m_nCount = 0;
};

struct CCensus {
    uint32_t nHeaps = 0;
    uint64_t nBlocks = 0;  // busy blocks of every heap of the process
    uint64_t nBytes = 0;   // their sizes
    DWORD nHandles = 0;
};
// The process's heaps by HeapWalk, and its handle count. Allocates nothing itself.
CCensus TakeCensus();
void ReplyCensus();

// The process's address space by VirtualQuery (committed and reserved bytes, every region) and
// its resident set as the system reports it (the working set).
struct CMemory {
    uint64_t nCommitted = 0;
    uint64_t nReserved = 0;
    uint64_t nResident = 0;
};
CMemory TakeMemory();

// This process's CPU time so far (every thread, user and kernel), in microseconds.
double ProcessCpuUs();

// The pipes named from the host's side: it writes "-read-" and reads "-write-".
bool OpenUiPipe(const char* szKind, HANDLE& hPipe);

// The two roles. Each returns the process's exit code once "exit" or the end of input arrives.
int RunLibHost(bool bStartupOnly);
int RunRawHost(bool bBulk);
// The latency baselines: answers each frame on the reading thread ("inline"), or hands it to a
// bench guest pipe whose forwarding thread writes the answer, waiting for input as the library's
// receive thread does ("handoff").
int RunEchoHost(bool bHandOff);

class CLatencyLog;
// "lat stamps v=<start>:<hand-off>,..." for nCount frames from nFirst, performance counter ticks.
void ReplyStamps(CLatencyLog& log, uint32_t nFirst, uint32_t nCount);

// Lines from standard input, one at a time; false at the end of input.
bool NextControlLine(char*& szLine);
