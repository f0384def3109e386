#!/usr/bin/env python3
"""uisim --live at a terminal, as a person runs it from an interactive shell.

The program runs on a pseudo-terminal of this test's own, as a job of a shell with job control
does it: in a process group of its own that is the terminal's foreground group, started by a
process that stays (the shell's part), so that the Wine wrapper is not that group's leader. The
test types steps and reads the screen, drawn by a small terminal model from what the program
writes. It shows that the typed steps are read and run, that a character outside the Basic
Multilingual Plane (a UTF-16 surrogate pair at the console) is echoed, erased and read as one
character, and that a transcript line that arrives while a step is half typed is printed on a line
of its own, with the half-typed step drawn again below it.

usage: live_session.py WINE_RUN UISIM_EXE
"""
import os
import pty
import re
import select
import signal
import struct
import sys
import termios
import fcntl
import time

ROWS, COLS = 40, 160


class Screen:
    """What a terminal shows: printable text, CR, LF, BS and the few CSI sequences that the Wine
    console writes (cursor moves and positions, erasing, cursor visibility)."""

    def __init__(self):
        self.lines = [[]]
        self.row = 0
        self.col = 0
        self.pending = b""

    def _top(self):
        return max(0, len(self.lines) - ROWS)

    def _line(self):
        while self.row >= len(self.lines):
            self.lines.append([])
        return self.lines[self.row]

    def _put(self, ch):
        if self.col >= COLS:
            self.row += 1
            self.col = 0
        line = self._line()
        while len(line) < self.col:
            line.append(" ")
        if self.col < len(line):
            line[self.col] = ch
        else:
            line.append(ch)
        self.col += 1

    def feed(self, data):
        text = (self.pending + data).decode("utf-8", errors="replace")
        self.pending = b""
        i = 0
        while i < len(text):
            c = text[i]
            if c == "\x1b":
                m = re.match(r"\x1b\[([0-9;?]*)([A-Za-z])", text[i:])
                if not m:
                    if len(text) - i < 16:  # a sequence cut by the read: wait for the rest
                        self.pending = text[i:].encode()
                        return
                    i += 1
                    continue
                self._csi(m.group(1), m.group(2))
                i += m.end()
                continue
            if c == "\r":
                self.col = 0
            elif c == "\n":
                self.row += 1
                self._line()
            elif c == "\b":
                self.col = max(0, self.col - 1)
            elif c >= " ":
                self._put(c)
            i += 1

    def _csi(self, params, final):
        if params.startswith("?"):
            return
        nums = [int(p) if p else 0 for p in params.split(";")] if params else []
        n = nums[0] if nums and nums[0] > 0 else 1
        if final == "C":
            self.col = min(COLS - 1, self.col + n)
        elif final == "D":
            self.col = max(0, self.col - n)
        elif final == "A":
            self.row = max(self._top(), self.row - n)
        elif final == "B":
            self.row += n
        elif final == "G":
            self.col = n - 1
        elif final in "Hf":
            r = nums[0] if nums and nums[0] > 0 else 1
            c = nums[1] if len(nums) > 1 and nums[1] > 0 else 1
            self.row = self._top() + r - 1
            self.col = c - 1
        elif final == "K":
            line = self._line()
            mode = nums[0] if nums else 0
            if mode == 0:
                del line[self.col:]
            elif mode == 2:
                line.clear()
        elif final == "J":
            mode = nums[0] if nums else 0
            if mode in (0, 2):
                del self._line()[self.col:]
                del self.lines[self.row + 1:]

    def text_lines(self):
        return ["".join(line).rstrip() for line in self.lines]

    def cursor_line(self):
        return "".join(self._line()).rstrip()


class Terminal:
    def __init__(self, argv):
        pid, fd = pty.fork()
        if pid == 0:
            self._run_as_job(argv)
        self.pid, self.fd = pid, fd
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLS, 0, 0))
        self.screen = Screen()
        self.raw = b""
        self.status = None

    @staticmethod
    def _run_as_job(argv):
        # The session leader plays the shell: the job gets a process group of its own and the
        # terminal, and the program is a child in that group, not its leader.
        job = os.fork()
        if job == 0:
            os.setpgid(0, 0)
            signal.signal(signal.SIGTTOU, signal.SIG_IGN)
            os.tcsetpgrp(0, os.getpgrp())
            signal.signal(signal.SIGTTOU, signal.SIG_DFL)
            program = os.fork()
            if program == 0:
                os.execvp(argv[0], argv)
            _, status = os.waitpid(program, 0)
            os._exit(os.waitstatus_to_exitcode(status) & 0xFF)
        while True:
            _, status = os.waitpid(job, os.WUNTRACED)
            if os.WIFSTOPPED(status):
                # What a person would see: the job stopped, the typing goes nowhere.
                os.write(1, b"\r\n[job stopped by signal %d]\r\n" % os.WSTOPSIG(status))
                continue
            os._exit(os.waitstatus_to_exitcode(status) & 0xFF)

    def pump(self, seconds):
        end = time.time() + seconds
        while time.time() < end:
            ready, _, _ = select.select([self.fd], [], [], 0.05)
            if not ready:
                continue
            try:
                data = os.read(self.fd, 65536)
            except OSError:
                data = b""
            if not data:
                self._reap()
                return False
            self.raw += data
            self.screen.feed(data)
        return True

    def wait_for(self, pattern, seconds):
        end = time.time() + seconds
        alive = True
        while True:
            for line in self.screen.text_lines():
                if re.search(pattern, line):
                    return line
            if not alive or time.time() >= end:
                fail("waited %.0f s for a line matching %r" % (seconds, pattern), self)
            # Once the program has ended, what it wrote last is looked at once more.
            alive = self.pump(0.1)

    def type(self, text):
        os.write(self.fd, text.encode())

    def _reap(self):
        if self.status is None:
            _, status = os.waitpid(self.pid, 0)
            self.status = os.waitstatus_to_exitcode(status)

    def wait_exit(self, seconds):
        end = time.time() + seconds
        while self.status is None and time.time() < end:
            if not self.pump(0.2):
                break
        self._reap_nowait()
        return self.status

    def _reap_nowait(self):
        if self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid != 0:
                self.status = os.waitstatus_to_exitcode(status)

    def kill(self):
        try:
            os.killpg(os.getpgid(self.pid), signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass


def fail(what, term):
    screen = "\n".join("  | " + line for line in term.screen.text_lines()[-60:])
    sys.stderr.write("FAILED: %s\nthe screen (last lines):\n%s\n" % (what, screen))
    term.kill()
    sys.exit(1)


def main():
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    wine_run, uisim = sys.argv[1], sys.argv[2]
    # --hex: the frame's bytes show what was read, whatever the console draws.
    term = Terminal([wine_run, uisim, "--live", "--hex"])
    try:
        term.wait_for(r"live: type steps", 30)
        term.type("load\r")
        term.wait_for(r"\] event +vmhost loaded handler=", 20)

        # Two of a character outside the BMP, then one Backspace: one whole character goes, and
        # the step carries it as its four UTF-8 bytes. Wine's console draws such a character as
        # two replacement characters, one for each half of its pair; a console that knows pairs
        # draws the character.
        wide = "\U0001F600"
        drawn = ("\ufffd\ufffd", wide)
        term.type("send eCmdSetExtrData x" + wide + wide)
        term.pump(0.5)
        step = "> send eCmdSetExtrData x"
        if term.screen.cursor_line() not in [step + d + d for d in drawn]:
            fail("the typed characters were not echoed whole: %r" % term.screen.cursor_line(), term)
        term.type("\x7f")
        term.pump(0.5)
        if term.screen.cursor_line() not in [step + d for d in drawn]:
            fail("Backspace did not erase one whole character: %r" % term.screen.cursor_line(), term)
        term.type("\r")
        # The text field: "x", the character's bytes, zeros to the field's end.
        term.wait_for(r"\] event +qv setExtrData x", 10)
        hexed = " ".join(term.screen.text_lines())
        if not re.search(r"78 ?f0 ?9f ?98 ?80 ?00", hexed):
            fail("the step did not carry the character's UTF-8 bytes (78 f0 9f 98 80 00)", term)

        # The UI disappears: the host's lines come over the next ten seconds while a step is
        # half typed.
        term.type("disappear\r")
        term.wait_for(r"\] log 1 +UI process died!!!", 10)
        term.pump(0.5)
        term.type("he")
        forced = term.wait_for(r"force process exit!!!", 20)
        term.pump(0.5)
        if not re.match(r"^\[ *[0-9.]+\] log 1 +force process exit!!! pid=[0-9]+$", forced):
            fail("the asynchronous line was not printed on a line of its own: %r" % forced, term)
        if term.screen.cursor_line() != "> he":
            fail("the half-typed step was not drawn again below the output: %r"
                 % term.screen.cursor_line(), term)
        term.type("lp\r")
        term.wait_for(r"help \| quit", 10)
        term.wait_for(r"the host process has ended with exit code 1", 20)

        term.type("quit\r")
        term.wait_for(r"steps: [0-9]+ run, 0 failed", 20)
        status = term.wait_exit(20)
        if status != 0:
            fail("uisim ended with %r, expected 0" % status, term)
        typed = [line for line in term.screen.text_lines() if line.startswith("> ")]
        for step in ("load", "disappear", "help", "quit"):
            if "> " + step not in typed:
                fail("the typed step %r is not on the screen as typed; typed lines: %r"
                     % (step, typed), term)
    finally:
        term.kill()
    print("live session at a terminal: steps typed and run, a character beyond the BMP whole; output kept off the typed line")
    return 0


if __name__ == "__main__":
    sys.exit(main())
