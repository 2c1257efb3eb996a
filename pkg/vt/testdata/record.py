#!/usr/bin/env python3
"""Records the host output of a program run in a 100 x 30 pseudo-terminal.

The recordings under this folder were made with it; the differential test
replays them through tmux and through vtreplay. Usage:

    record.py OUT.bin SCRIPT

SCRIPT names one of the sessions below. Each is a command and a list of
(pause in seconds, keys) steps; the program is killed after the last step,
so a full-screen program's final screen is what it showed then.
"""
import os
import pty
import select
import signal
import struct
import sys
import fcntl
import termios
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.abspath(os.path.join(HERE, "..", "parser.hpp"))

SESSIONS = {
    "shell": (["bash", "--norc", "--noprofile", "-i"], [
        (0.5, "cd /usr/share/doc && ls --color=always | head -40\r"),
        (0.5, "ls --color=always -l /usr/bin | tail -25\r"),
        (0.5, "printf '\\033[1;31mbold red\\033[0m \\033[4munder\\033[0m \\033[7mrev\\033[0m\\n'\r"),
        (0.5, "printf '\\344\\270\\255\\346\\226\\207 wide \\343\\201\\202\\343\\201\\204 e\\314\\201 done\\n'\r"),
        (0.5, "printf 'tab\\tstop\\tx\\rCR\\n'; seq 1 5\r"),
        (0.5, "exit\r"),
    ]),
    "vim": (["vim", "--clean", "-n", SRC], [
        (1.0, ":set number\r"),
        (0.5, "40G"),
        (0.5, "/Feed\r"),
        (0.5, "ohello from the test\x1b"),
        (0.5, ":split\r"),
        (0.5, "\x17j"),
        (0.5, "120G"),
        (0.5, ":set cursorline\r"),
        (0.5, "\x04"),
        (0.3, "\x05\x05\x05"),
        (0.3, "\x19\x19"),
        (0.3, "\x15"),
        (0.3, "ddp"),
        (0.3, "3dd"),
        (0.3, "P"),
    ]),
    "less": (["sh", "-c", "ls --color=always -l /usr/lib/x86_64-linux-gnu | less -R"], [
        (1.0, " "),
        (0.5, " "),
        (0.5, "b"),
        (0.5, "/libc\r"),
        (0.5, "n"),
    ]),
}


def random_edits(seed, count=400, cols=100, rows=30):
    """A deterministic mix of text and editing functions on which xterm and
    tmux agree (tmux lacks HPR, VPR, HPA and CHT and handles IL/DL outside the
    scroll region and origin-mode homing differently, so those stay out)."""
    import random
    r = random.Random(seed)
    st = {"top": 1, "bot": rows}
    words = ["abc", "hello", "x", "0123456789", "\u4e2d\u6587", "\u3042\u3044", "e\u0301", "wide\u4e2dx", "  ", "\t"]

    def op():
        k = r.randrange(24)
        if k < 6:
            return r.choice(words)
        if k == 6:
            return "\x1b[%d;%dH" % (r.randint(1, rows + 2), r.randint(1, cols + 2))
        if k == 7:
            return "\x1b[%dJ" % r.choice([0, 1, 2])
        if k == 8:
            return "\x1b[%dK" % r.choice([0, 1, 2])
        if k in (9, 10):
            return "\x1b[?6l\x1b[%d;%dH\x1b[%d%s" % (r.randint(st["top"], st["bot"]), r.randint(1, cols),
                                                    r.randint(0, 5), "L" if k == 9 else "M")
        if k == 11:
            return "\x1b[%d@" % r.randint(0, 5)
        if k == 12:
            return "\x1b[%dP" % r.randint(0, 5)
        if k == 13:
            return "\x1b[%dX" % r.randint(0, 5)
        if k == 14:
            a, b = r.randint(1, rows), r.randint(1, rows)
            if a == b:
                return ""
            st["top"], st["bot"] = min(a, b), max(a, b)
            return "\x1b[%d;%dr" % (min(a, b), max(a, b))
        if k == 15:
            return "\x1bM"
        if k == 16:
            return "\x1bD"
        if k == 17:
            return "\r\n"
        if k == 18:
            return "\x1b[%d%s" % (r.randint(0, 8), r.choice("ABCDEFGdZ"))
        if k == 19:
            return "\x1b[%dS" % r.randint(0, 3) if r.random() < 0.5 else "\x1b[%dT" % r.randint(0, 3)
        if k == 20:
            return "\x1b7" if r.random() < 0.5 else "\x1b8"
        if k == 21:
            return "\x1b[?7l" if r.random() < 0.3 else "\x1b[?7h"
        if k == 22:
            return "\x1b[?6l"
        return "\b" * r.randint(1, 3)

    return "".join(op() for _ in range(count)).encode()


# Streams written directly rather than recorded: control functions that the
# programs above rarely use, each on a line of its own.
SYNTHETIC = {
    "edits": (
        b"\x1b[H\x1b[2J"
        + b"".join(b"line %02d abcdefghijklmnopqrstuvwxyz 0123456789\r\n" % i for i in range(1, 29))
        + b"\x1b[5;20r\x1b[10;1H\x1b[3L\x1b[12;1H\x1b[2M\x1b[20;1H\n\n\x1b[5;1H\x1bM\x1bM"
        + b"\x1b[r\x1b[22;5H\x1b[4@\x1b[23;5H\x1b[6P\x1b[24;10H\x1b[5X\x1b[25;30H\x1b[1K\x1b[26;30H\x1b[K"
        + b"\x1b[27;1H\ttab\tstops\x1b[3g\x1b[27;40H\x1bH\r\tT"
        + b"\x1b[28;1H\xe4\xb8\xad\xe6\x96\x87 \xe3\x81\x82 e\xcc\x81 \x1b[1;4;31mSGR\x1b[m"
        + b"\x1b[29;95Hwrap\xe4\xb8\xad at the edge"
        + b"\x1b[2;1H\x1b[2S\x1b[1T\x1b[3;10H\x1b7\x1b[30;1Hsaved\x1b8restored"
        + b"\x1b[?7l\x1b[4;90Hno autowrap here at all\x1b[?7h"
        + b"\x1b[?1049h\x1b[Halt screen\x1b[?1049lback"
    ),
    "random": random_edits(100) + random_edits(71),
}


def main():
    out, name = sys.argv[1], sys.argv[2]
    if name in SYNTHETIC:
        with open(out, "wb") as f:
            f.write(SYNTHETIC[name])
        return
    argv, steps = SESSIONS[name]
    env = dict(os.environ, TERM="xterm-256color", LANG="C.UTF-8", LC_ALL="C.UTF-8",
               PS1="$ ", HOME="/tmp", COLUMNS="100", LINES="30", LESS="", LESSHISTFILE="-")
    pid, fd = pty.fork()
    if pid == 0:
        os.execvpe(argv[0], argv, env)
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 100, 0, 0))
    os.kill(pid, signal.SIGWINCH)
    data = bytearray()

    def pump(seconds):
        end = time.time() + seconds
        while time.time() < end:
            r, _, _ = select.select([fd], [], [], max(0.0, end - time.time()))
            if not r:
                continue
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                return False
            if not chunk:
                return False
            data.extend(chunk)
        return True

    pump(1.0)
    for pause, keys in steps:
        os.write(fd, keys.encode())
        if not pump(pause):
            break
    pump(0.5)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    os.waitpid(pid, 0)
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
