#!/usr/bin/env python3
"""Writes the host output that bench/e2e_flood, bench/e2e_latency and the
view's flood test pour into a terminal, from a fixed seed, so every run and
every terminal gets the same bytes.

    e2e_flood_stream.py OUT [SIZE_BYTES] [SEED] [KIND] [COLS] [ROWS]

KIND is one of
  mixed  random cursor moves, colours and short words (the default);
  dense  the alternate screen, with a cursor move and a 256-colour or
         true-colour SGR every one to four characters;
  log    plain text that scrolls, as a long log does (some lines wrap);
  utf8   scrolling UTF-8 text: accented Latin, Greek, Cyrillic, CJK (two
         columns wide) and emoji.
The cursor moves keep to a COLS x ROWS grid (100 x 30 unless given). Lines
end with CR LF, so the bytes show the same through a terminal's line
discipline as replayed raw. Nothing is 0xFF (the bytes pass a telnet
connection unchanged), and every stream ends with the attributes reset.
"""
import random
import sys

LETTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"


def colour_pool(rnd):
    return (
        [f"\x1b[{30 + i}m" for i in range(8)]
        + [f"\x1b[{40 + i}m" for i in range(8)]
        + [f"\x1b[{90 + i}m" for i in range(8)]
        + [f"\x1b[38;5;{i}m" for i in range(256)]
        + [f"\x1b[48;5;{i}m" for i in range(0, 256, 3)]
        + [f"\x1b[38;2;{rnd.randrange(256)};{rnd.randrange(256)};{rnd.randrange(256)}m" for _ in range(256)]
        + [f"\x1b[48;2;{rnd.randrange(256)};{rnd.randrange(256)};{rnd.randrange(256)}m" for _ in range(64)]
        + ["\x1b[0m", "\x1b[1m", "\x1b[3m", "\x1b[4m", "\x1b[7m", "\x1b[22m", "\x1b[24m", "\x1b[27m"]
    )


def mixed(rnd, cols, rows):
    # Pieces drawn from fixed pools keep the generator quick; the choice of
    # piece, not the piece itself, carries the randomness.
    words = ["".join(rnd.choice(LETTERS) for _ in range(rnd.randint(2, 9))) for _ in range(4096)]
    moves = [f"\x1b[{r};{c}H" for r in range(1, rows + 1) for c in range(1, cols + 1)]
    colours = colour_pool(rnd)
    while True:
        k = rnd.random()
        if k < 0.18:
            yield rnd.choice(moves)
        elif k < 0.38:
            yield rnd.choice(colours)
        elif k < 0.42:
            yield "\r\n"
        else:
            yield rnd.choice(words) + " "


def dense(rnd, cols, rows):
    yield "\x1b[?1049h"
    moves = [f"\x1b[{r};{c}H" for r in range(1, rows + 1) for c in range(1, cols + 1)]
    colours = (
        [f"\x1b[38;5;{i}m" for i in range(256)]
        + [f"\x1b[48;5;{i}m" for i in range(256)]
        + [f"\x1b[38;2;{rnd.randrange(256)};{rnd.randrange(256)};{rnd.randrange(256)}m" for _ in range(512)]
        + [f"\x1b[48;2;{rnd.randrange(256)};{rnd.randrange(256)};{rnd.randrange(256)}m" for _ in range(256)]
    )
    runs = ["".join(rnd.choice(LETTERS) for _ in range(rnd.randint(1, 4))) for _ in range(4096)]
    while True:
        yield rnd.choice(moves) + rnd.choice(colours) + rnd.choice(runs)


def log(rnd, cols, rows):
    levels = ["INFO ", "INFO ", "INFO ", "DEBUG", "WARN ", "ERROR"]
    words = ["".join(rnd.choice(LETTERS[:26]) for _ in range(rnd.randint(2, 10))) for _ in range(2048)]
    paths = ["/" + "/".join(rnd.choice(words) for _ in range(rnd.randint(1, 4))) for _ in range(512)]
    n = 0
    while True:
        n += 1
        text = " ".join(rnd.choice(words) for _ in range(rnd.randint(2, 18)))
        yield (
            f"2026-12-17T{n // 3600000 % 24:02}:{n // 60000 % 60:02}:{n // 1000 % 60:02}.{n % 1000:03}Z "
            f"{rnd.choice(levels)} [worker-{rnd.randrange(16)}] {rnd.choice(paths)} {text} "
            f"took={rnd.randrange(5000)}ms id={rnd.randrange(1 << 32):08x}\r\n"
        )


def utf8(rnd, cols, rows):
    latin = "abcdefghijklmnopqrstuvwxyzéèêàçüöäßñøåœ"
    greek = "αβγδεζηθικλμνξοπρστυφχψω"
    cyrillic = "абвгдежзийклмнопрстуфхцчшщыэюя"
    cjk = [chr(c) for c in range(0x4E00, 0x4E00 + 2000)] + [chr(c) for c in range(0x3041, 0x3097)]
    emoji = [chr(c) for c in range(0x1F600, 0x1F650)] + [chr(c) for c in range(0x1F680, 0x1F6C6)]
    def word():
        k = rnd.random()
        if k < 0.35:
            return "".join(rnd.choice(latin) for _ in range(rnd.randint(2, 9)))
        if k < 0.5:
            return "".join(rnd.choice(greek) for _ in range(rnd.randint(2, 8)))
        if k < 0.65:
            return "".join(rnd.choice(cyrillic) for _ in range(rnd.randint(2, 8)))
        if k < 0.9:
            return "".join(rnd.choice(cjk) for _ in range(rnd.randint(1, 6)))
        return "".join(rnd.choice(emoji) for _ in range(rnd.randint(1, 3)))
    words = [word() for _ in range(4096)]
    while True:
        yield " ".join(rnd.choice(words) for _ in range(rnd.randint(3, 16))) + "\r\n"


KINDS = {"mixed": mixed, "dense": dense, "log": log, "utf8": utf8}


def main():
    # An option where the output file goes (--help, -h) prints the usage
    # instead of writing 40 MB under that name.
    if len(sys.argv) < 2 or sys.argv[1].startswith("-"):
        sys.exit(__doc__)
    out = sys.argv[1]
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 40_000_000
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 39
    kind = sys.argv[4] if len(sys.argv) > 4 else "mixed"
    cols = int(sys.argv[5]) if len(sys.argv) > 5 else 100
    rows = int(sys.argv[6]) if len(sys.argv) > 6 else 30
    if kind not in KINDS:
        sys.exit(f"unknown stream kind {kind!r}: one of {', '.join(KINDS)}")
    rnd = random.Random(seed)
    parts = []
    total = 0
    with open(out, "wb") as f:
        for p in KINDS[kind](rnd, cols, rows):
            if total >= size:
                break
            b = p.encode("utf-8")
            parts.append(b)
            total += len(b)
            if len(parts) >= 65536:
                f.write(b"".join(parts))
                parts.clear()
        parts.append(b"\x1b[0m")
        f.write(b"".join(parts))


if __name__ == "__main__":
    main()
