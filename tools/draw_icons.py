#!/usr/bin/env python3
"""Draws the web client's icons: a terminal prompt (a blue chevron and a green underscore) on a
dark rounded square, as RGBA PNG files, with the standard library only.

    python3 tools/draw_icons.py [OUTPUT_DIR]     (default: web/ beside this script's folder)

Shapes are described in a unit square and sampled on a grid inside every pixel, so the edges
are anti-aliased the same way at every size. The output is deterministic: run it again and the
bytes come out the same.
"""

import math
import os
import struct
import sys
import zlib

SIZES = (180, 512)
SAMPLES = 4  # per axis, per pixel: 16 samples give smooth edges

BACKGROUND = (0x16, 0x1B, 0x22)  # the panel colour of the page
RIM = (0x2A, 0x32, 0x3D)  # the page's line colour, a thin edge around the square
CHEVRON = (0x4C, 0x8E, 0xFF)  # accent
UNDERSCORE = (0x27, 0xC9, 0x3F)  # ok

CORNER_RADIUS = 0.22  # of the side
RIM_WIDTH = 0.018
CHEVRON_POINTS = ((0.25, 0.31), (0.47, 0.50), (0.25, 0.69))
CHEVRON_HALF_WIDTH = 0.062
UNDERSCORE_BOX = (0.53, 0.665, 0.78, 0.745)  # left, top, right, bottom
UNDERSCORE_RADIUS = 0.035


def rounded_box_distance(x, y, box, radius):
    """Signed distance from (x, y) to a box with rounded corners (negative inside)."""
    left, top, right, bottom = box
    cx, cy = (left + right) / 2, (top + bottom) / 2
    hx, hy = (right - left) / 2 - radius, (bottom - top) / 2 - radius
    qx, qy = abs(x - cx) - hx, abs(y - cy) - hy
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def segment_distance(x, y, a, b):
    """Distance from (x, y) to the segment a-b."""
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)
    t = min(1.0, max(0.0, t))
    return math.hypot(x - (ax + t * dx), y - (ay + t * dy))


def sample(x, y):
    """Colour and opacity of one point of the unit square, or None outside the icon."""
    square = rounded_box_distance(x, y, (0.0, 0.0, 1.0, 1.0), CORNER_RADIUS)
    if square > 0:
        return None
    p0, p1, p2 = CHEVRON_POINTS
    if min(segment_distance(x, y, p0, p1), segment_distance(x, y, p1, p2)) <= CHEVRON_HALF_WIDTH:
        return CHEVRON
    if rounded_box_distance(x, y, UNDERSCORE_BOX, UNDERSCORE_RADIUS) <= 0:
        return UNDERSCORE
    if square > -RIM_WIDTH:
        return RIM
    return BACKGROUND


def render(size):
    """Rows of RGBA bytes, premultiplied nowhere: colour is the mean of the covered samples."""
    rows = []
    step = 1.0 / (size * SAMPLES)
    for py in range(size):
        row = bytearray()
        for px in range(size):
            r = g = b = covered = 0
            for sy in range(SAMPLES):
                y = (py * SAMPLES + sy + 0.5) * step
                for sx in range(SAMPLES):
                    colour = sample((px * SAMPLES + sx + 0.5) * step, y)
                    if colour is None:
                        continue
                    r += colour[0]
                    g += colour[1]
                    b += colour[2]
                    covered += 1
            if covered == 0:
                row += b"\0\0\0\0"
            else:
                alpha = round(255 * covered / (SAMPLES * SAMPLES))
                row += bytes((round(r / covered), round(g / covered), round(b / covered), alpha))
        rows.append(bytes(row))
    return rows


def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def encode_png(size, rows):
    # Filter "Sub" on every row: flat areas become runs of zeros, which deflate well.
    raw = bytearray()
    for row in rows:
        raw.append(1)
        for i, value in enumerate(row):
            raw.append((value - (row[i - 4] if i >= 4 else 0)) & 0xFF)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA, no interlace
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) +
            png_chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + png_chunk(b"IEND", b""))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "web")
    os.makedirs(out_dir, exist_ok=True)
    for size in SIZES:
        path = os.path.join(out_dir, "icon-%d.png" % size)
        with open(path, "wb") as out:
            out.write(encode_png(size, render(size)))
        print(path)


if __name__ == "__main__":
    main()
