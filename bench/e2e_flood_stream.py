#!/usr/bin/env python3
"""Writes the host output that bench/e2e_flood and bench/e2e_latency pour into
a terminal: random cursor moves, colours and short words, from a fixed seed,
so every run and every terminal gets the same bytes.

    e2e_flood_stream.py OUT [SIZE_BYTES] [SEED]

The stream is 7-bit (no 0xFF, so it passes a telnet connection unchanged),
keeps to a 100 x 30 grid, and ends with the attributes reset.
"""
import random
import sys


def main():
    out = sys.argv[1]
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 40_000_000
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 39
    rnd = random.Random(seed)
    letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    # Pieces drawn from fixed pools keep the generator quick; the choice of
    # piece, not the piece itself, carries the randomness.
    words = ["".join(rnd.choice(letters) for _ in range(rnd.randint(2, 9))) for _ in range(4096)]
    moves = [f"\x1b[{r};{c}H" for r in range(1, 31) for c in range(1, 101)]
    colours = (
        [f"\x1b[{30 + i}m" for i in range(8)]
        + [f"\x1b[{40 + i}m" for i in range(8)]
        + [f"\x1b[{90 + i}m" for i in range(8)]
        + [f"\x1b[38;5;{i}m" for i in range(256)]
        + [f"\x1b[48;5;{i}m" for i in range(0, 256, 3)]
        + [f"\x1b[38;2;{rnd.randrange(256)};{rnd.randrange(256)};{rnd.randrange(256)}m" for _ in range(256)]
        + [f"\x1b[48;2;{rnd.randrange(256)};{rnd.randrange(256)};{rnd.randrange(256)}m" for _ in range(64)]
        + ["\x1b[0m", "\x1b[1m", "\x1b[3m", "\x1b[4m", "\x1b[7m", "\x1b[22m", "\x1b[24m", "\x1b[27m"]
    )
    parts = []
    total = 0
    with open(out, "wb") as f:
        while total < size:
            k = rnd.random()
            if k < 0.18:
                p = rnd.choice(moves)
            elif k < 0.38:
                p = rnd.choice(colours)
            elif k < 0.42:
                p = "\r\n"
            else:
                p = rnd.choice(words) + " "
            parts.append(p)
            total += len(p)
            if len(parts) >= 65536:
                f.write("".join(parts).encode("ascii"))
                parts.clear()
        parts.append("\x1b[0m")
        f.write("".join(parts).encode("ascii"))


if __name__ == "__main__":
    main()
