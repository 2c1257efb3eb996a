#!/usr/bin/env python3
"""Builds the hand-made BMP fixtures of bmp_test.cpp and, beside each file
that decodes, the image it must decode to as PAM (RGB_ALPHA, straight).

Run from anywhere: python3 make_fixtures.py. The Huffman and embedded cases
use netpbm (pbmtog3) and ImageMagick (convert) as independent encoders.
"""
import os
import struct
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))


def out(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def pam(name, rows):
    """rows: list of rows of (r, g, b, a)."""
    h, w = len(rows), len(rows[0])
    body = bytes(v for row in rows for px in row for v in px)
    out(name + ".pam", b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" % (w, h) + body)


def filehdr(offset, total=0, magic=b"BM"):
    return magic + struct.pack("<IHHI", total, 0, 0, offset)


def info(size, w, h, bpp, comp, used=0, extra=b""):
    """An information header of size bytes (>= 16) with the common fields."""
    body = struct.pack("<IiiHHIIiiII", size, w, h, 1, bpp, comp, 0, 2835, 2835, used, 0) + extra
    body = body[:size]
    return body + bytes(size - len(body))


def bmp(hdr_size, w, h, bpp, comp, palette=b"", pixels=b"", used=0, extra=b"", after=b""):
    head_len = 14 + hdr_size + len(after) + len(palette)
    return filehdr(head_len) + info(hdr_size, w, h, bpp, comp, used, extra) + after + palette + pixels


def pal4(colours):
    return b"".join(bytes([b, g, r, 0]) for (r, g, b) in colours)


OPAQUE = 255
T = (0, 0, 0, 0)


def rgba(c):
    return (c[0], c[1], c[2], OPAQUE)


# RLE4, 8 x 3, bottom-up: absolute runs (5 pixels: 3 bytes + 1 pad),
# encoded runs and a delta that leaves a gap, so the result has alpha.
colours = [(i * 16, 255 - i * 16, (i * 40) % 256) for i in range(16)]
rle = bytes([
    0, 5, 0x12, 0x34, 0x50, 0,     # absolute: 1 2 3 4 5
    3, 0x67,                        # encoded: 6 7 6
    0, 0,                           # end of line (file line 1 next)
    0, 2, 2, 1,                     # delta: column 2, line 2
    4, 0xAB,                        # A B A B at columns 2..5 of file line 2
    0, 1,                           # end of bitmap
])
out("rle4_delta.bmp", bmp(40, 8, 3, 4, 2, pal4(colours), rle))
rows = [[T] * 8 for _ in range(3)]
for x, i in enumerate([1, 2, 3, 4, 5, 6, 7, 6]):
    rows[2][x] = rgba(colours[i])
for x, i in zip(range(2, 6), [10, 11, 10, 11]):
    rows[0][x] = rgba(colours[i])
pam("rle4_delta", rows)

# RLE4 that covers every pixel (a paletted result), with a run past the
# right edge that is cut.
rle = bytes([0, 3, 0x12, 0x30, 9, 0x45, 0, 0, 0, 4, 0xFE, 0xDC, 0, 1])  # 4 wide, 2 high
out("rle4_full.bmp", bmp(40, 4, 2, 4, 2, pal4(colours), rle))
pam("rle4_full", [[rgba(colours[i]) for i in (15, 14, 13, 12)], [rgba(colours[i]) for i in (1, 2, 3, 4)]])


def os2_info(size, w, h, bpp, comp):
    body = struct.pack("<IIIHHI", size, w, h, 1, bpp, comp)
    return (body + bytes(64))[:size]


def os2_bmp(size, w, h, bpp, comp, palette, pixels, topdown=False):
    off = 14 + size + len(palette)
    return filehdr(off) + os2_info(size, w, h if not topdown else (-h) & 0xFFFFFFFF, bpp, comp) + palette + pixels


# RLE24 under a 64-byte OS/2 header, 3 x 2, covering every pixel: still RGBA.
rle = bytes([3, 1, 2, 3, 0, 0, 0, 3, 10, 20, 30, 40, 50, 60, 70, 80, 90, 0, 0, 0, 1])
out("rle24_os2.bmp", os2_bmp(64, 3, 2, 24, 4, b"", rle))
pam("rle24_os2", [[(30, 20, 10, 255), (60, 50, 40, 255), (90, 80, 70, 255)], [(3, 2, 1, 255)] * 3])

# 1-D Huffman, 16-byte and 64-byte OS/2 headers. A 20 x 2 image written
# by hand with fill bits before the end-of-line codes, and a 1800 x 3 image
# written by pbmtog3 (make-up codes, byte-aligned EOLs).
WHITE = {2: "0111", 3: "1000", 5: "1100", 20: "0001000", 0: "00110101"}
BLACK = {2: "11", 3: "10", 5: "0011", 10: "0000100", 0: "0000110111"}
EOL = "000000000001"


def bits(s):
    s += "0" * (-len(s) % 8)
    return bytes(int(s[i:i + 8], 2) for i in range(0, len(s), 8))


# File line 0: W5 B10 W5 after two EOLs, the second with 3 fill bits.
# File line 1: W2 B3 W3 B2 W0 B10 (a zero-length white run) after one EOL.
line0 = EOL + "000" + EOL + WHITE[5] + BLACK[10] + WHITE[5]
line1 = "0000" + EOL + WHITE[2] + BLACK[3] + WHITE[3] + BLACK[2] + WHITE[0] + BLACK[10]
mono = bytes([255, 255, 255, 0, 0, 0, 0, 0])
W, K = (255, 255, 255, 255), (0, 0, 0, 255)
out("huffman_os2_64.bmp", os2_bmp(64, 20, 2, 1, 3, mono, bits(line0 + line1)))
pam("huffman_os2_64", [[W] * 2 + [K] * 3 + [W] * 3 + [K] * 12, [W] * 5 + [K] * 10 + [W] * 5])
# A 16-byte OS/2 header ends before the compression field, which reads as
# 0: the same bytes are plain 1-bit rows (4 bytes each), whatever follows.
raw = bytes([0b10100000, 0, 0x0F, 0xFF, 0xFF, 0xF0, 0, 0])
out("os2_16_no_compression.bmp", os2_bmp(16, 20, 2, 1, 3, mono, raw))
pam("os2_16_no_compression", [[K] * 12 + [W] * 8, [K, W, K] + [W] * 17])
# An EOL in the middle of the first line.
out("huffman_eol_midline.bmp", os2_bmp(64, 20, 2, 1, 3, mono, bits(EOL + WHITE[5] + EOL + WHITE[5])))

pbm = subprocess.run(["convert", "-size", "1800x3", "xc:white", "-fill", "black", "-draw",
                      "rectangle 100,0 1900,0", "-draw", "rectangle 0,1 1,1", "-draw", "point 1799,2", "pbm:-"],
                     check=True, capture_output=True).stdout
g3 = subprocess.run(["pbmtog3", "-nofixedwidth"], input=pbm, check=True, capture_output=True).stdout
out("huffman_pbmtog3.bmp", os2_bmp(64, 1800, 3, 1, 3, mono, g3, topdown=True))
rows = [[W] * 1800 for _ in range(3)]
for x in range(100, 1800):
    rows[0][x] = K
rows[1][0] = rows[1][1] = K
rows[2][1799] = K
pam("huffman_pbmtog3", rows)

# An OS/2 bitmap array ("BA") around a 24-bit 2 x 1 bitmap; the pixel
# offset counts from the start of the file.
inner = filehdr(14 + 14 + 40) + info(40, 2, 1, 24, 0) + bytes([1, 2, 3, 4, 5, 6, 0, 0])
out("array_ba.bmp", b"BA" + struct.pack("<IIHH", 40, 0, 0, 0) + inner)
pam("array_ba", [[(3, 2, 1, 255), (6, 5, 4, 255)]])

# 64-bit pixels: blue, green, red, alpha in signed 2.13 fixed point.
def fx(v):
    return struct.pack("<h", v)


px64 = fx(0) + fx(4096) + fx(8192) + fx(8192) + fx(-100) + fx(20000) + fx(10) + fx(4096)
out("fixed64.bmp", bmp(40, 2, 1, 64, 0, b"", px64))
pam("fixed64", [[(255, 188, 0, 255), (4, 255, 0, 128)]])

# Bit fields: 40-byte header with the masks after it, 52-byte header with
# them inside, 56-byte header with an alpha mask. 16 bits, 5-6-5 and 4-4-4-4.
masks565 = struct.pack("<III", 0xF800, 0x07E0, 0x001F)
px = struct.pack("<HH", 0xF800 | 0x0020, 0x001F | 0x07E0) + bytes(0)
out("bitfields_40.bmp", bmp(40, 2, 1, 16, 3, b"", px, after=masks565))
out("bitfields_52.bmp", bmp(52, 2, 1, 16, 3, b"", px, extra=masks565))
for n in ("bitfields_40", "bitfields_52"):
    pam(n, [[(255, 4, 0, 255), (0, 255, 255, 255)]])
masks4444 = struct.pack("<IIII", 0x0F00, 0x00F0, 0x000F, 0xF000)
px = struct.pack("<HH", 0x8F31, 0x0000)
out("bitfields_56.bmp", bmp(56, 2, 1, 16, 3, b"", px, extra=masks4444))
pam("bitfields_56", [[(255, 51, 17, 136), (0, 0, 0, 0)]])

# A 2-bit palette whose colours-used count (4) runs past the pixel offset:
# entries 2 and 3 are opaque black. Top-down rows (stored height -2).
pal = pal4([(200, 100, 50), (10, 20, 30)])
px = bytes([0b00011011, 0, 0, 0, 0b11100100, 0, 0, 0])
data = filehdr(14 + 40 + len(pal)) + info(40, 4, -2, 2, 0, used=4) + pal + px
out("palette_short_topdown.bmp", data)
P = [(200, 100, 50, 255), (10, 20, 30, 255), (0, 0, 0, 255), (0, 0, 0, 255)]
pam("palette_short_topdown", [[P[0], P[1], P[2], P[3]], [P[3], P[2], P[1], P[0]]])

# Embedded PNG and JPEG (a grey JPEG, so every decoder agrees), and a PNG
# whose size is not the header's.
png = subprocess.run(["convert", "-size", "5x3", "gradient:red-blue", "-alpha", "set", "-channel", "A", "-fx",
                      "i/4", "+channel", "-depth", "8", "-strip", "png:-"], check=True, capture_output=True).stdout
out("embedded_png.bmp", bmp(40, 5, 3, 0, 5, b"", png))
subprocess.run(["convert", "png:-", os.path.join(HERE, "embedded_png.pam")], input=png, check=True)
out("embedded_png_mismatch.bmp", bmp(40, 6, 3, 0, 5, b"", png))
jpg = subprocess.run(["convert", "-size", "16x8", "gradient:white-black", "-colorspace", "Gray", "-strip", "jpg:-"],
                     check=True, capture_output=True).stdout
out("embedded_jpeg.bmp", bmp(40, 16, 8, 0, 4, b"", jpg))
subprocess.run(["sh", "-c", "djpeg -pnm | convert pgm:- -alpha set " + os.path.join(HERE, "embedded_jpeg.pam")],
               input=jpg, check=True)
