// The main job and uisim, the simulated UI as a tool: the scripted session end to end against a
// real host process, script files and the terminal, and, in-process, the frame decoder and the
// script parser that the tool rests on.

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "FrameDecoder.h"
#include "HexText.h"
#include "UiMessages.h"
#include "UiScript.h"
#include "UiSession.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Helpers

struct CToolRun {
    // Starts at a value none of the tests expects; they look for 0 (all steps passed), 1 (a step
    // failed) or 2 (the script was rejected).
    int nResult = -1;
    std::string strOut;
    std::string strErr;
    // Runs parallel to times: RunTool pushes to both once per output line, so an index returned by
    // FindLine is valid in either vector.
    std::vector<std::string> lines;  // the transcript without its time column
    std::vector<double> times;       // each line's time; -1 for a continued line
};

// "[ 12.345] who       text" becomes "who       text"; a line without a who loses its indent.
CToolRun RunTool(const std::vector<std::string>& args, const std::string& strInput = "")
{
    // The tool is called as a function in this process, with string streams in place of the
    // terminal. strInput stands for what would be typed, which matters to the --live test. The
    // output is split up after the call has returned, so a test sees the whole transcript at once.
    CToolRun run;
    std::istringstream in(strInput);
    std::ostringstream out;
    std::ostringstream err;
    run.nResult = RunUiTool(args, in, out, err);
    run.strOut = out.str();
    run.strErr = err.str();
    std::istringstream text(run.strOut);
    for (std::string strLine; std::getline(text, strLine);) {
        double tSeconds = -1;
        // The stamp has a fixed width: '[' at 0, seven characters of seconds at 1 to 7, ']' at 8
        // and a space at 9. "[ 12.345] uisim" gives 12.345 (stod skips the leading blank) and
        // leaves "uisim". The size check comes first, so that index 8 exists when it is read. If
        // the column's width changes, the indexes, the substr length and the erase count have to
        // change together.
        if (strLine.size() >= 10 && strLine[0] == '[' && strLine[8] == ']') {
            tSeconds = std::stod(strLine.substr(1, 7));
            strLine.erase(0, 10);
        }
        // Continued lines, and lines under a frame, have no "who" of their own.
        if (!strLine.empty() && strLine[0] == ' ') {
            // For a line of nothing but blanks find_first_not_of returns npos, and erasing npos
            // characters empties the line. It is still stored, which keeps line indexes in step
            // with the real output.
            strLine.erase(0, strLine.find_first_not_of(' '));
        }
        run.lines.push_back(strLine);
        run.times.push_back(tSeconds);
    }
    return run;
}

// The index of the first line at or after nFrom that starts with strPrefix; -1 when none.
int FindLine(const CToolRun& run, const std::string& strPrefix, int nFrom = 0)
{
    // A start at or past the end skips the loop and gives -1, so callers may pass "last hit + 1"
    // without a check.
    for (size_t i = static_cast<size_t>(nFrom); i < run.lines.size(); ++i) {
        // A line shorter than the prefix compares unequal, so it needs no length check of its own.
        // Expected texts can stop before a part that varies, such as the number after "pid=".
        if (run.lines[i].compare(0, strPrefix.size(), strPrefix) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Writes the script to the temp directory and returns its path; the caller deletes the file. The
// process id keeps test processes running at the same time apart, while within one process strName
// has to differ. GetTempPathA's result ends with a backslash, so the name is appended directly.
std::string WriteTempScript(const std::string& strName, const std::string& strText)
{
    char szDir[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, szDir);
    const std::string strPath = std::string(szDir) + strName + "-" +
                                std::to_string(GetCurrentProcessId()) + ".txt";
    // Binary mode keeps each "\n" as one byte, so the tool reads the text exactly as the test
    // spells it. The stream's destructor flushes and closes the file on return, before the caller
    // hands the path to the tool.
    std::ofstream file(strPath, std::ios::binary);
    file << strText;
    return strPath;
}

// Bytes written as spaced hex, "10 27 00 00".
std::vector<uint8_t> Bytes(const std::string& strSpaced)
{
    std::vector<uint8_t> bytes;
    ParseSpacedHex(strSpaced, bytes);
    return bytes;
}

// ---------------------------------------------------------------------------------------------
// The scripted session, end to end

// The session as the README's first command runs it: every kind of traffic shows in the
// transcript with its direction and decoded fields, the UI disappears, the Android guest answers
// the shutdown request, and the host ends with exit code 1 through the watchdog after the grace
// period and the countdown.
TEST(MainJob, ScriptedSessionShowsEveryExchangeAndEndsThroughTheWatchdog)
{
    // No arguments selects the built-in session. The run takes more than ten seconds of real time,
    // because the grace period and the countdown are really waited for.
    const CToolRun run = RunTool({});
    ASSERT_EQ(0, run.nResult) << run.strOut << run.strErr;
    EXPECT_EQ("", run.strErr);

    // Key lines, in this order.
    const char* const kInOrder[] = {
        "event     vmhost ready pid=",
        "event     vmhost loaded handler=",
        "UI->host  ch 10000  eCmdInitPush  64 B  hwnd=0x00010020  w12=0  w16=0  arg1=1280  "
        "arg2=720  w28=0  w32=0  idx=3  w40=0  flag324=1  flag340=0  disableAstc=2  word344=5  "
        "idxHigh=1",
        "log 0     recv eCmdInitPush idx=3, bUseClientArrays=false",
        "host->UI  ch 10000  eCmdGpuInfo  904 B  vendor=\"Simulated GPU Vendor\"  "
        "renderer=\"SimRender 3000 (simulated)\"  version=\"4.6 sim-1.0\"",
        "UI->host  ch 10000  eCmdRenderWindow  28 B  w8=0  w12=0  w16=1280  w20=720  w24=90",
        "event     render setRenderWindow 65568 0 0 1280 720 1280 720 1 90 0 renderer=1",
        "UI->host  ch 10000  eCmdRenderSixWords  32 B  w8=1  w12=2  w16=3  w20=4  w24=5  w28=6",
        "UI->host  ch 10000  eCmdSetFlag324  12 B  value=0x1ff (low byte 0xff)",
        "UI->host  ch 10000  eCmdRenderTwoWords  16 B  w8=640  w12=360",
        "event     qv global 324 ff",
        "host->UI  ch 10000  eCmdRenderValue  12 B  value=7",
        "host->UI  ch 10000  eCmdRenderFloats  16 B  first=1  second=0.5",
        "host->UI  ch 10000  eCmdRenderValue64  16 B  value=0x0123456789abcdef",
        "host->UI  ch 10000  eCmdActiveAppWords  16 B  word1=42  word2=7",
        "host->UI  ch 10000  eCmdGuestPipeConnected  12 B  id=11",
        "host->UI  ch 10000  eCmdGuestPipeConnected  12 B  id=20",
        "host->UI  ch 11     guest cmd 7  12 B  2a 00 00 00",
        "host->UI  ch 20     guest cmd 9  16 B  01 00 00 00 02 00 00 00",
        "UI->host  ch 11     guest cmd 8  12 B  05 00 00 00",
        "event     pipe 11 send 12 0b0000000800000005000000",
        "UI->host  ch 20     guest cmd 10  16 B  ef be ad de 07 00 00 00",
        "event     pipe 20 send 16 140000000a000000efbeadde07000000",
        "uisim     the UI disappears: both server ends of its pipes are closed",
        "log 1     UI process died!!!",
        "event     pipe 11 send 12 0b0000000300000001000000",
        "log 1     received eCmdAndroidShutdownReponse.",
        "log 1     UI-Process Crash, received Android Shutdown Reponse!",
        "uisim     waiting for the host's grace period (about 7 s) and the exit watchdog (3 s)...",
        "log 1     detect exit timeout!!!, force kill process",
        "log 1     force process exit!!! pid=",
        "uisim     the host process has ended with exit code 1",
        "uisim     summary",
        "UI->host  8 frames, 272 bytes (6 on channel 10000, 2 to guest channels)",
        "host->UI  9 frames, 1088 bytes (7 on channel 10000, 2 from guest channels)",
        "steps: 56 run, all passed",
    };
    // Position of each kInOrder entry in the transcript, under the same index. The timing checks
    // below use fixed indexes into it, so inserting or removing an entry above means renumbering
    // them.
    std::vector<int> at;
    int nFrom = 0;
    for (const char* szLine : kInOrder) {
        const int nAt = FindLine(run, szLine, nFrom);
        // Has to be an ASSERT: after a miss, at would be shorter than the list and the indexes
        // used below would run past its end.
        ASSERT_GE(nAt, 0) << "missing, or out of order: " << szLine << "\n" << run.strOut;
        at.push_back(nAt);
        // Continuing behind the hit enforces the order and stops one line from satisfying two
        // entries. Lines between two hits are skipped, so the list need not be complete: the
        // listed UI frames, each with its 8-byte header, make 236 bytes, while the summary counts
        // 272.
        nFrom = nAt + 1;
    }

    // The ending, with its times: the grace period lasts more than 7 s, the countdown 3 s.
    const int nDied = at[24];
    const int nTimeout = at[29];
    const int nForced = at[30];
    const int nEnded = at[31];
    // The lower bound sits 0.1 s under the 7 s grace period, to allow for the two lines being
    // stamped separately. The upper bound is wide, so that a slow machine does not fail the test,
    // yet it still catches a host that hangs.
    EXPECT_GT(run.times[nTimeout] - run.times[nDied], 6.9) << run.strOut;
    EXPECT_LT(run.times[nTimeout] - run.times[nDied], 12.0) << run.strOut;
    // The "force process exit!!!" line comes at the start of the 3 s countdown, not at its end, so
    // the process has to outlive it by about that long.
    EXPECT_GT(run.times[nEnded] - run.times[nForced], 2.5) << run.strOut;
    EXPECT_LT(run.times[nEnded] - run.times[nForced], 6.0) << run.strOut;
    // Searched from the summary heading on, so a similar line earlier in the transcript cannot be
    // taken for it.
    const int nHow = FindLine(run, "the host process ended at ", at[32]);
    ASSERT_GE(nHow, 0) << run.strOut;
    std::smatch how;
    // regex_match has to cover the whole line, unlike the prefix checks above. The one capture
    // group is the time from the UI's disappearance to the host's end. The match results point
    // into run.lines[nHow], so that string must stay unchanged until how[1] has been read.
    ASSERT_TRUE(std::regex_match(run.lines[nHow], how,
                                 std::regex("the host process ended at [0-9.]+ s with exit code 1, "
                                            "([0-9.]+) s after the UI disappeared, through the "
                                            "exit watchdog \\(\"force process exit!!!\" at "
                                            "[0-9.]+ s\\)")))
        << run.lines[nHow];
    // 7 s of grace plus 3 s of countdown make 10 s, less the same 0.1 s of tolerance as above.
    EXPECT_GT(std::stod(how[1]), 9.9);

    // Nothing went wrong on the way: no failed step, no misuse reported by a simulated peer.
    EXPECT_EQ(-1, FindLine(run, "FAILED")) << run.strOut;
    EXPECT_EQ(-1, FindLine(run, "event     error")) << run.strOut;
}

// ---------------------------------------------------------------------------------------------
// Script files and the terminal

// A script with mistakes is rejected before anything runs, and every mistake names its line.
TEST(MainJob, ScriptErrorsNameTheirLinesAndNothingRuns)
{
    const std::string strPath = WriteTempScript("uisim-errors",
                                                "# a script with three mistakes\n"
                                                "load\n"
                                                "\n"
                                                "send eCmdSetFlag324 0x1FF\n"
                                                "send eCmdInitPush hwndx=1\n"
                                                "wait 100\n"
                                                "sendd eCmdSetFlag324 1\n"
                                                "expect log \"open\n");
    const CToolRun run = RunTool({"--script", strPath});
    // Deleted before the first check, so that no failing assertion can leave the file behind. The
    // path string is still needed, because the messages quote it.
    DeleteFileA(strPath.c_str());
    EXPECT_EQ(2, run.nResult);
    EXPECT_EQ("", run.strOut) << "nothing runs, no host is started";
    // The whole error text is compared, so this also fixes the order of the messages (by line),
    // the list of valid fields or steps they offer, and the closing count.
    EXPECT_EQ(strPath +
                  ":5: eCmdInitPush has no field 'hwndx' (fields: hwnd, w12, w16, arg1, arg2, "
                  "w28, w32, idx, w40, flag324, flag340, disableAstc, word344, idxHigh)\n" +
                  strPath +
                  ":7: unknown command 'sendd' (the steps are send, host, load, expect, wait, "
                  "disappear, note)\n" +
                  strPath + ":8: a quote is not closed\n" +
                  "uisim: 3 errors in the script; nothing was run\n",
              run.strErr);
}

// A step that fails stops the script at its line; the host still gets ended and the summary
// says where it stopped.
TEST(MainJob, AFailingStepStopsTheScriptAtItsLine)
{
    const std::string strPath = WriteTempScript("uisim-fails",
                                                "# no eCmdInitPush, so no GPU description\n"
                                                "load\n"
                                                "send eCmdSetFlag328 1\n"
                                                "expect frame eCmdGpuInfo within 1500\n"
                                                "note never reached\n");
    const CToolRun run = RunTool({"--script", strPath});
    DeleteFileA(strPath.c_str());
    EXPECT_EQ(1, run.nResult) << run.strOut;
    EXPECT_GE(FindLine(run, "FAILED    " + strPath +
                                ":4: expect frame eCmdGpuInfo: no such frame within 1500 ms"),
              0)
        << run.strOut;
    // A note is printed with "uisim" as its who, so this prefix would appear if the script went on
    // after the failure.
    EXPECT_EQ(-1, FindLine(run, "uisim     never reached")) << run.strOut;
    EXPECT_GE(FindLine(run, "the host process ended at "), 0) << run.strOut;
    EXPECT_GE(FindLine(run, "steps: 3 of 4 run, failed at " + strPath +
                                ":4: expect frame eCmdGpuInfo within 1500"),
              0)
        << run.strOut;
}

// Raw bytes go out as they stand and are shown decoded; a header with a wrong magic makes the
// host show its message box, which the script reads and dismisses.
TEST(MainJob, RawBytesWithAWrongMagicAreShownAsSuchAndTheHostsBoxIsDismissed)
{
    // 20 bytes that would form a valid eCmdRenderValue frame but for the first one, 03 instead of
    // 02. Read as a little-endian word, 03 02 81 19 is the 0x19810203 that the transcript reports.
    const std::string strPath =
        WriteTempScript("uisim-magic",
                        "load\n"
                        "send raw 03 02 81 19 0c 00 00 00 10 27 00 00 04 00 00 00 07 00 00 00\n"
                        "expect box \"Win pipe read error!\" within 5000\n");
    const CToolRun run = RunTool({"--script", strPath});
    DeleteFileA(strPath.c_str());
    EXPECT_EQ(0, run.nResult) << run.strOut;
    const int nRaw = FindLine(run, "UI->host  raw 20 B:");
    // ASSERT, because nRaw is used as an index next: the decoded view is expected on the line
    // directly below the raw one.
    ASSERT_GE(nRaw, 0) << run.strOut;
    EXPECT_EQ("malformed frame: wrong magic 0x19810203 (a frame begins 02 02 81 19), 20 B: 03 02 "
              "81 19 0c 00 00 00 10 27 00 00 04 00 00 00 07 00 00 00",
              run.lines[nRaw + 1]);
    EXPECT_GE(FindLine(run, "uisim     the host shows a message box \"Win pipe read error!\": "
                            "\"Data verify failed!!!\"; uisim presses OK",
                       nRaw),
              0)
        << run.strOut;
    // Bytes that do not decode to a frame add to the byte count but not to the frame count, hence
    // 0 frames and 20 bytes.
    EXPECT_GE(FindLine(run, "UI->host  0 frames, 20 bytes"), 0) << run.strOut;
}

// Steps typed at the terminal run as they come; a mistyped one is reported with its line and
// the session goes on.
TEST(MainJob, LiveStepsRunAsTypedAndMistakesAreReported)
{
    const CToolRun run = RunTool({"--live"}, "load\n"
                                             "sendd eCmdSetFlag324 1\n"
                                             "send eCmdSetFlag324 0x1FF\n"
                                             "send 19  # logged as unknown, once handled\n"
                                             "expect log \"unknown cmd 19\"\n"
                                             "host qv global read 324 1\n"
                                             "expect event \"qv global 324 ff\"\n"
                                             "quit\n");
    EXPECT_EQ(0, run.nResult) << run.strOut;
    EXPECT_GE(FindLine(run, "error     <stdin>:2: unknown command 'sendd'"), 0) << run.strOut;
    EXPECT_GE(FindLine(run, "UI->host  ch 10000  eCmdSetFlag324  12 B  value=0x1ff"), 0)
        << run.strOut;
    EXPECT_GE(FindLine(run, "event     qv global 324 ff"), 0) << run.strOut;
    EXPECT_GE(FindLine(run, "steps: 7 run, 0 failed"), 0) << run.strOut;
}

// ---------------------------------------------------------------------------------------------
// The frame decoder

TEST(FrameDecoder, KnowsEveryCommandOfTheIndexWithItsDirection)
{
    struct Known {
        uint32_t nCode;
        const char* szName;
        EDirection eDirection;
    };
    const EDirection U = EDirection::UiToHost;
    const EDirection H = EDirection::HostToUi;
    const Known kIndex[] = {
        {1, "eCmdInitPush", U},          {2, "eCmdRenderWindow", U},
        {3, "eCmdHostBufferWrite", U},   {4, "eCmdRenderValue", H},
        {5, "eCmdGuestPipeConnected", H}, {6, "eCmdRenderSixWords", U},
        {7, "eCmdSetActiveAppInfo", U},  {8, "eCmdRenderTwoWords", U},
        {9, "eCmdRenderValue64", H},     {10, "eCmdSelectActiveApp", U},
        {11, "eCmdSetActiveAppName", U}, {12, "eCmdFlagActiveApp", U},
        {13, "eCmdActiveAppWords", H},   {14, "eCmdSetFlag324", U},
        {15, "eCmdSetFlag328", U},       {16, "eCmdGpuInfo", H},
        {17, "eCmdRenderFloats", H},     {18, "eCmdSetExtrData", U},
    };
    // Together with the 18 distinct codes looked up below, the size check means that the index has
    // no entry beyond this table. A new command has to be added here too.
    ASSERT_EQ(18u, CommandIndex().size());
    for (const Known& known : kIndex) {
        const CCommandInfo* pCommand = FindCommand(known.nCode);
        // ASSERT, because the pointer is dereferenced in the next checks.
        ASSERT_NE(nullptr, pCommand) << known.nCode;
        EXPECT_STREQ(known.szName, pCommand->szName);
        EXPECT_EQ(known.eDirection, pCommand->eDirection) << known.szName;
        // Compares pointers, not contents: lookup by code and lookup by name have to lead to the
        // same entry.
        EXPECT_EQ(pCommand, FindCommandByName(known.szName));
    }
    // 0 and 19 are the neighbours of the valid range 1 to 18.
    EXPECT_EQ(nullptr, FindCommand(0));
    EXPECT_EQ(nullptr, FindCommand(19));
    // Guest commands are numbered apart from those of channel 10000: there 3 is
    // eCmdHostBufferWrite, here it is eCmdAndroidShutdownRequest.
    EXPECT_STREQ("eCmdAndroidShutdownRequest", FindGuestCommand(3)->szName);
    EXPECT_STREQ("eCmdAndroidShutdownReponse", FindGuestCommand(4)->szName);
}

struct DecodeCase {
    // Becomes part of the test's name through the generator at the end of the table, so it must be
    // unique there and consist of letters, digits and underscores, as GoogleTest demands.
    const char* szName;
    // All words are little-endian: the magic 02 02 81 19, the length, the channel, the cmd, then
    // the payload. The length leaves out the 8 bytes of magic and length. In RenderValue 0c is 12,
    // for channel, cmd and one value of 4 bytes each, and 10 27 00 00 is 0x2710, channel 10000.
    const char* szFrame;  // the frame's bytes, spaced hex
    EDirection eDirection;
    const char* szText;   // what the decoder shows
};

class FrameDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(FrameDecodeTest, ShowsTheFrameAsPeopleReadIt)
{
    const std::vector<uint8_t> bytes = Bytes(GetParam().szFrame);
    // The direction is an input, because the bytes do not carry it: the same eCmdRenderValue frame
    // is plain from the host and gets a remark when it comes from the UI.
    const CDecodedFrame frame = DecodeFrame(bytes.data(), bytes.size(), GetParam().eDirection);
    EXPECT_EQ(GetParam().szText, frame.Format());
}

const EDirection kUi = EDirection::UiToHost;
const EDirection kHost = EDirection::HostToUi;

// The cases go from good frames to damaged ones. A short command shows the fields it has and names
// the rest: InitPushShort has 48 - 8 = 40 bytes, ten words, so the last four of 14 fields are
// missing. GuestFrame carries 20 payload bytes, of which 16 are shown before the dots. In
// RenderWindowSigned a6 ff ff ff is 0xffffffa6, read as -90. CutOff announces 12 bytes and has 4,
// whereas TooShortForChannelAndCmd has all the bytes it announces but needs at least 8.
INSTANTIATE_TEST_SUITE_P(
    FrameDecoder, FrameDecodeTest,
    ::testing::Values(
        DecodeCase{"RenderValue", "02 02 81 19 0c 00 00 00 10 27 00 00 04 00 00 00 07 00 00 00",
                   kHost, "ch 10000  eCmdRenderValue  12 B  value=7"},
        DecodeCase{"RenderFloats",
                   "02 02 81 19 10 00 00 00 10 27 00 00 11 00 00 00 00 00 80 3f 00 00 00 3f",
                   kHost, "ch 10000  eCmdRenderFloats  16 B  first=1  second=0.5"},
        DecodeCase{"GuestPipeConnected",
                   "02 02 81 19 0c 00 00 00 10 27 00 00 05 00 00 00 0b 00 00 00", kHost,
                   "ch 10000  eCmdGuestPipeConnected  12 B  id=11"},
        DecodeCase{"SetFlag324LowByte",
                   "02 02 81 19 0c 00 00 00 10 27 00 00 0e 00 00 00 ff 01 00 00", kUi,
                   "ch 10000  eCmdSetFlag324  12 B  value=0x1ff (low byte 0xff)"},
        DecodeCase{"RenderWindowSigned",
                   "02 02 81 19 1c 00 00 00 10 27 00 00 02 00 00 00 01 00 00 00 02 00 00 00 "
                   "03 00 00 00 04 00 00 00 a6 ff ff ff",
                   kUi, "ch 10000  eCmdRenderWindow  28 B  w8=1  w12=2  w16=3  w20=4  w24=-90"},
        DecodeCase{"TextUnterminated", "02 02 81 19 0b 00 00 00 10 27 00 00 0b 00 00 00 61 62 63",
                   kUi, "ch 10000  eCmdSetActiveAppName  11 B  name=\"abc\" (not terminated)"},
        DecodeCase{"UnknownCode", "02 02 81 19 0c 00 00 00 10 27 00 00 2a 00 00 00 07 00 00 00",
                   kUi, "ch 10000  cmd 42 (unknown)  12 B  07 00 00 00"},
        DecodeCase{"HostCommandFromTheUi",
                   "02 02 81 19 0c 00 00 00 10 27 00 00 04 00 00 00 07 00 00 00", kUi,
                   "ch 10000  eCmdRenderValue  12 B  value=7  [a host-to-UI command, sent by the "
                   "UI: the host does not handle it]"},
        DecodeCase{"InitPushShort",
                   "02 02 81 19 30 00 00 00 10 27 00 00 01 00 00 00 20 00 01 00 00 00 00 00 "
                   "00 00 00 00 00 05 00 00 d0 02 00 00 00 00 00 00 00 00 00 00 03 00 00 00 "
                   "00 00 00 00 01 00 00 00",
                   kUi,
                   "ch 10000  eCmdInitPush  48 B  hwnd=0x00010020  w12=0  w16=0  arg1=1280  "
                   "arg2=720  w28=0  w32=0  idx=3  w40=0  flag324=1  [short: 48 B, the command "
                   "has 64; missing flag340, disableAstc, word344, idxHigh]"},
        DecodeCase{"LongerThanTheCommand",
                   "02 02 81 19 10 00 00 00 10 27 00 00 0a 00 00 00 01 00 00 00 ee ff 00 00",
                   kUi,
                   "ch 10000  eCmdSelectActiveApp  16 B  selection=1  [4 B beyond the command's "
                   "12: ee ff 00 00]"},
        DecodeCase{"ShutdownRequest",
                   "02 02 81 19 0c 00 00 00 0b 00 00 00 03 00 00 00 01 00 00 00", kUi,
                   "ch 11     guest eCmdAndroidShutdownRequest  12 B  arg=1"},
        DecodeCase{"ShutdownResponse", "02 02 81 19 08 00 00 00 0b 00 00 00 04 00 00 00", kHost,
                   "ch 11     guest eCmdAndroidShutdownReponse  8 B"},
        DecodeCase{"GuestFrame",
                   "02 02 81 19 1c 00 00 00 14 00 00 00 09 00 00 00 00 01 02 03 04 05 06 07 08 09 "
                   "0a 0b 0c 0d 0e 0f 10 11 12 13",
                   kHost,
                   "ch 20     guest cmd 9  28 B  00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f "
                   "..."},
        DecodeCase{"NotAGuestChannel",
                   "02 02 81 19 08 00 00 00 05 00 00 00 01 00 00 00", kUi,
                   "ch 5      guest cmd 1  8 B  [not a guest channel (11 to 9999): the host drops "
                   "it]"},
        DecodeCase{"ShortHeader", "02 02 81 19 0c", kHost,
                   "malformed frame: short: 5 B, a frame header has 8: 02 02 81 19 0c"},
        DecodeCase{"WrongMagic", "03 02 81 19 08 00 00 00 10 27 00 00 01 00 00 00", kUi,
                   "malformed frame: wrong magic 0x19810203 (a frame begins 02 02 81 19), 16 B: "
                   "03 02 81 19 08 00 00 00 10 27 00 00 01 00 00 00"},
        DecodeCase{"CutOff", "02 02 81 19 0c 00 00 00 10 27 00 00", kHost,
                   "malformed frame: cut off: the header announces 12 B, 4 follow"},
        DecodeCase{"TooShortForChannelAndCmd", "02 02 81 19 04 00 00 00 10 27 00 00", kUi,
                   "malformed frame: length 4 is too short for channel and cmd (8 B): "
                   "10 27 00 00"}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.szName); });

// The GPU description: three texts, and the reserved block only when it is not all zero.
TEST(FrameDecoder, GpuInfoShowsItsTextsAndAnyNonzeroReservedByte)
{
    CMsgBuilder message;
    // Two words, three texts padded to 128 bytes each and 512 zeros: 8 + 384 + 512 = 904 bytes.
    // There is no magic or length in front, since DecodeMessage takes the message without its
    // frame header.
    message.Word(10000).Word(16).Text("Vendor", 128).Text("Renderer \"X\"", 128).Text("", 128).Zeros(512);
    std::vector<uint8_t> bytes = message.Take();
    ASSERT_EQ(904u, bytes.size());
    EXPECT_EQ("ch 10000  eCmdGpuInfo  904 B  vendor=\"Vendor\"  renderer=\"Renderer \\\"X\\\"\"  "
              "version=\"\"",
              DecodeMessage(bytes, kHost).Format());
    // The reserved block starts at 8 + 3 * 128 = 392. Setting its sixth byte must add a last field
    // that gives the offset inside the block, +5, not the one in the message.
    bytes[392 + 5] = 1;
    EXPECT_EQ("reserved", DecodeMessage(bytes, kHost).fields.back().strName);
    EXPECT_EQ("nonzero at +5", DecodeMessage(bytes, kHost).fields.back().strValue);
}

// A stream is decoded frame by frame; a bad header takes the rest with it, since nothing tells
// where the next frame would begin.
TEST(FrameDecoder, StreamStopsAtTheFirstBadHeader)
{
    // Five pieces of 20, 12, 16, 16 and 16 bytes. The second has a length that is too small but a
    // good magic, so the decoder can still step over it and find the third. The fourth has a wrong
    // magic, so its length is not believed either.
    const std::vector<uint8_t> bytes = Bytes(
        "02 02 81 19 0c 00 00 00 10 27 00 00 05 00 00 00 0b 00 00 00 "
        "02 02 81 19 04 00 00 00 10 27 00 00 "
        "02 02 81 19 08 00 00 00 0b 00 00 00 04 00 00 00 "
        "ff ff ff ff 08 00 00 00 10 27 00 00 01 00 00 00 "
        "02 02 81 19 08 00 00 00 0b 00 00 00 04 00 00 00");
    const std::vector<CDecodedFrame> frames = DecodeStream(bytes.data(), bytes.size(), kHost);
    // Four, not five: the valid frame at the end is swallowed by the bad one before it.
    ASSERT_EQ(4u, frames.size());
    EXPECT_EQ("ch 10000  eCmdGuestPipeConnected  12 B  id=11", frames[0].Format());
    EXPECT_TRUE(frames[1].bMalformed) << "a message of 4 bytes";
    EXPECT_EQ("ch 11     guest eCmdAndroidShutdownReponse  8 B", frames[2].Format());
    EXPECT_TRUE(frames[3].bMalformed);
    // The 16 bytes of the bad piece and the 16 of the valid frame behind it.
    EXPECT_EQ(32u, frames[3].nConsumed);
}

// ---------------------------------------------------------------------------------------------
// The script parser

struct SendCase {
    const char* szLine;
    // Unlike DecodeCase's szFrame, a message here begins with the channel, without magic and
    // length.
    const char* szBytes;  // the message (or, for send raw, the bytes), spaced hex
};

class ScriptSendTest : public ::testing::TestWithParam<SendCase> {};

TEST_P(ScriptSendTest, BuildsTheMessageTheStepNames)
{
    std::optional<CScriptStep> step;
    std::string strError;
    ASSERT_TRUE(ParseScriptLine(GetParam().szLine, step, strError)) << strError;
    // Checked apart from the parse result, because the step is dereferenced on the next line and
    // an empty optional must not be.
    ASSERT_TRUE(step);
    EXPECT_EQ(Bytes(GetParam().szBytes), step->bytes) << GetParam().szLine;
}

// Fields can be given by position or by name, and those left out are zero. len=48 cuts the 64-byte
// eCmdInitPush after flag324. bDisableAstc is accepted for the field shown as disableAstc. A
// quoted text gets its closing zero byte, so "a b" becomes 61 20 62 00. Code 42 is not in the
// index, yet it can be sent, with its values as plain words. hex= appends bytes after the words,
// and send raw adds nothing at all.
INSTANTIATE_TEST_SUITE_P(
    UiScript, ScriptSendTest,
    ::testing::Values(
        SendCase{"send eCmdSetFlag324 0x1FF", "10 27 00 00 0e 00 00 00 ff 01 00 00"},
        SendCase{"send eCmdRenderWindow 1 2 3 4 -90",
                 "10 27 00 00 02 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 a6 ff "
                 "ff ff"},
        SendCase{"send eCmdInitPush hwnd=0x10020 idx=3 idxHigh=1 bDisableAstc=2 arg1=1280",
                 "10 27 00 00 01 00 00 00 20 00 01 00 00 00 00 00 00 00 00 00 00 05 00 00 00 00 "
                 "00 00 00 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                 "02 00 00 00 00 00 00 00 01 00 00 00"},
        SendCase{"send eCmdSetActiveAppName \"a b\"", "10 27 00 00 0b 00 00 00 61 20 62 00"},
        SendCase{"send eCmdFlagActiveApp", "10 27 00 00 0c 00 00 00"},
        SendCase{"send eCmdHostBufferWrite 0a0b0c", "10 27 00 00 03 00 00 00 0a 0b 0c"},
        SendCase{"send 42 7 # not in the index", "10 27 00 00 2a 00 00 00 07 00 00 00"},
        SendCase{"send eCmdInitPush idx=3 len=48",
                 "10 27 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                 "00 00 00 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 00 00 00 00"},
        SendCase{"send guest 11 cmd=eCmdAndroidShutdownRequest 1",
                 "0b 00 00 00 03 00 00 00 01 00 00 00"},
        SendCase{"send guest 20 cmd=5 7 hex=aabb", "14 00 00 00 05 00 00 00 07 00 00 00 aa bb"},
        SendCase{"send raw 02 02 81 19 08000000", "02 02 81 19 08 00 00 00"}));

struct ErrorCase {
    const char* szLine;
    // The parser's message alone. The file name and line number seen in the MainJob tests are put
    // in front of it by the tool.
    const char* szError;
};

class ScriptErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ScriptErrorTest, NamesTheProblem)
{
    std::optional<CScriptStep> step;
    std::string strError;
    EXPECT_FALSE(ParseScriptLine(GetParam().szLine, step, strError)) << GetParam().szLine;
    EXPECT_EQ(GetParam().szError, strError);
}

// The texts are compared in full, so rewording a message or adding a step or field to a listed
// choice means changing it here. The number case sits right on the limit: 0x100000000 is 2^32, one
// more than 32 bits hold. In "eCmdRenderTwoWords 1 x" the bad value is the second by position, so
// the message names w12.
INSTANTIATE_TEST_SUITE_P(
    UiScript, ScriptErrorTest,
    ::testing::Values(
        ErrorCase{"sendd eCmdSetFlag324 1",
                  "unknown command 'sendd' (the steps are send, host, load, expect, wait, "
                  "disappear, note)"},
        ErrorCase{"send eCmdNoSuch 1",
                  "unknown command name 'eCmdNoSuch' (eCmdInitPush ... eCmdSetExtrData, or a "
                  "code)"},
        ErrorCase{"send eCmdSetFlag324 1 2",
                  "eCmdSetFlag324 takes 1 value (value), 2 given"},
        ErrorCase{"send eCmdSetFlag324 value=1 value=2",
                  "eCmdSetFlag324: field 'value' is given twice"},
        ErrorCase{"send eCmdRenderTwoWords 1 x",
                  "eCmdRenderTwoWords w12: 'x' is not a 32-bit number"},
        ErrorCase{"send eCmdSetFlag324 0x100000000",
                  "eCmdSetFlag324 value: '0x100000000' is not a 32-bit number"},
        ErrorCase{"send raw 02 0g", "bad hex bytes '0g' (two hex digits per byte, as in 02 02 81 19)"},
        ErrorCase{"send guest 11 7", "send guest: cmd=<n> is missing"},
        ErrorCase{"expect frame eCmdGpuInfo colour=red",
                  "eCmdGpuInfo has no field 'colour' (fields: vendor, renderer, version, "
                  "reserved)"},
        ErrorCase{"expect frame eCmdGpuInfo within soon",
                  "within: 'soon' is not a time in ms (0 to 3600000)"},
        ErrorCase{"expect something", "expect: 'something' is none of frame, noframe, log, event, exit, box"},
        ErrorCase{"expect exit", "expect exit: give the exit code (expect exit 1)"},
        ErrorCase{"wait", "wait: give the time in ms (wait 500)"},
        ErrorCase{"disappear now", "disappear takes nothing after it"},
        ErrorCase{"note \"open", "a quote is not closed"},
        ErrorCase{"note \"\\q\"", "unknown escape \\q in quotes (\\\" \\\\ \\n \\t \\xhh)"}));

// What an expectation compares: numbers by value, texts as they are.
TEST(UiScript, FrameExpectationsCompareFieldsByValue)
{
    std::optional<CScriptStep> step;
    std::string strError;
    // 1.0 must match a field that the decoder prints as 1, and the hexadecimal float 0x0.8p0 is
    // 8/16 = 0.5, so comparing texts would fail on both.
    ASSERT_TRUE(ParseScriptLine("expect frame eCmdRenderFloats first=1.0 second=0x0.8p0 within 50",
                                step, strError))
        << strError;
    EXPECT_EQ(50u, step->nMs);
    const std::vector<uint8_t> floats =
        Bytes("10 27 00 00 11 00 00 00 00 00 80 3f 00 00 00 3f");
    EXPECT_TRUE(step->match.Matches(DecodeMessage(floats, kHost)));
    // Differs from the message above in the second float alone, 3f800000 (1) instead of 3f000000
    // (0.5): one wrong field is enough to refuse the frame.
    const std::vector<uint8_t> other =
        Bytes("10 27 00 00 11 00 00 00 00 00 80 3f 00 00 80 3f");
    EXPECT_FALSE(step->match.Matches(DecodeMessage(other, kHost)));

    // The same step object is parsed into again, so each parse is asserted before step->match is
    // used. 0xb matches the id 11.
    ASSERT_TRUE(ParseScriptLine("expect frame eCmdGuestPipeConnected id=0xb", step, strError));
    EXPECT_TRUE(step->match.Matches(DecodeMessage(Bytes("10 27 00 00 05 00 00 00 0b 00 00 00"), kHost)));
    ASSERT_TRUE(ParseScriptLine("expect frame guest 11 eCmdAndroidShutdownReponse", step, strError));
    EXPECT_TRUE(step->match.Matches(DecodeMessage(Bytes("0b 00 00 00 04 00 00 00"), kHost)));
    // The same command on channel 12: the channel is part of the match, not just the command.
    EXPECT_FALSE(step->match.Matches(DecodeMessage(Bytes("0c 00 00 00 04 00 00 00"), kHost)));
    // The expectation names w24 alone, so the other four fields are not compared. The negative
    // number has to equal the signed reading of a6 ff ff ff.
    ASSERT_TRUE(ParseScriptLine("expect frame eCmdRenderWindow w24=-90", step, strError));
    EXPECT_TRUE(step->match.Matches(DecodeMessage(
        Bytes("10 27 00 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 a6 ff ff ff"),
        kUi)));
}

}  // namespace
