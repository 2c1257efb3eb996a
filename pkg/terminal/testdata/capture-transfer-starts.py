#!/usr/bin/env python3
"""Captures the first bytes that real file-transfer peers write when they
start, as fixtures for the transfer-start scan.

  sz_send.bin        lrzsz `sz FILE`     (the host sends with ZMODEM)
  rz_receive.bin     lrzsz `rz`          (the host waits to receive with ZMODEM)
  kermit_send.bin    C-Kermit `-s FILE`  (the host sends with Kermit)
  kermit_receive.bin C-Kermit `-r`       (the host waits to receive with Kermit)

Each program runs on a fresh pseudo-terminal (C-Kermit refuses to work
without a controlling terminal) in a scratch folder, and only what it writes
until it stops or the time is up is kept, cut to at most LIMIT bytes. Run it
from anywhere; it writes next to itself. Needs lrzsz and ckermit.
"""
import os
import pty
import select
import signal
import sys
import tempfile
import time

LIMIT = 256
HERE = os.path.dirname(os.path.abspath(__file__))


def capture(argv, seconds, want):
    """Runs argv on a new pty; returns its output until `want` has been seen
    and a little more has arrived, or the time is up."""
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)
    # Raw mode on our side is not needed: the programs switch their terminal
    # to raw themselves before they send packets.
    out = b""
    deadline = time.monotonic() + seconds
    seen_at = None
    while time.monotonic() < deadline and len(out) < LIMIT:
        if seen_at is not None and time.monotonic() - seen_at > 0.3:
            break
        r, _, _ = select.select([fd], [], [], 0.1)
        if not r:
            continue
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
        if seen_at is None and want in out:
            seen_at = time.monotonic()
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    os.waitpid(pid, 0)
    os.close(fd)
    if want not in out:
        sys.exit(f"{argv[0]}: no start sequence {want!r} in {out!r}")
    return out[:LIMIT]


def main():
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)
        with open("hello.txt", "w") as f:
            f.write("hello from the host\n")
        jobs = [
            ("sz_send.bin", ["sz", "hello.txt"], b"**\x18B00"),
            ("rz_receive.bin", ["rz"], b"**\x18B01"),
            # -Y: no init file; -q: quiet. In remote mode Kermit sends its
            # Send-Init after its start-up delay, and a receiver NAKs packet 0
            # each time its timer runs out.
            ("kermit_send.bin", ["kermit", "-Y", "-q", "-s", "hello.txt"], b"\x01"),
            ("kermit_receive.bin", ["kermit", "-Y", "-q", "-r"], b"\x01# N"),
        ]
        for name, argv, want in jobs:
            data = capture(argv, 30, want)
            with open(os.path.join(HERE, name), "wb") as f:
                f.write(data)
            print(f"{name}: {len(data)} bytes {data[:48]!r}")


if __name__ == "__main__":
    main()
