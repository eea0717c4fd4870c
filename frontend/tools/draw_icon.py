#!/usr/bin/env python3
"""Draws the application icon (1024 by 1024 PNG): a rounded teal tile with a cream ring and a quill-like tail.

Shapes are signed distance fields, so edges are anti-aliased without supersampling. Run once; the PNG is committed.
"""
import math
import struct
import sys
import zlib

SIZE = 1024


def rounded_box(px, py, cx, cy, hw, hh, r):
    qx = abs(px - cx) - (hw - r)
    qy = abs(py - cy) - (hh - r)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    inside = min(max(qx, qy), 0.0)
    return outside + inside - r


def segment(px, py, ax, ay, bx, by, r):
    pax, pay = px - ax, py - ay
    bax, bay = bx - ax, by - ay
    h = max(0.0, min(1.0, (pax * bax + pay * bay) / (bax * bax + bay * bay)))
    return math.hypot(pax - bax * h, pay - bay * h) - r


def cover(d):
    return max(0.0, min(1.0, 0.5 - d))


def mix(a, b, t):
    return tuple(x + (y - x) * t for x, y in zip(a, b))


def main(out_path):
    top = (72, 124, 114)
    bottom = (47, 88, 81)
    cream = (248, 247, 243)
    shadow = (34, 66, 60)
    rows = []
    cx, cy = 500.0, 470.0
    for y in range(SIZE):
        row = bytearray([0])
        py = y + 0.5
        base = mix(top, bottom, y / (SIZE - 1))
        for x in range(SIZE):
            px = x + 0.5
            tile = cover(rounded_box(px, py, 512, 512, 448, 448, 200))
            if tile <= 0.0:
                row += b"\x00\x00\x00\x00"
                continue
            color = base
            # The ring of the letter, with a soft shadow below it.
            dist = math.hypot(px - cx, py - cy)
            ring = abs(dist - 215.0) - 62.0
            tail = segment(px, py, 655, 625, 770, 770, 52)
            body = min(ring, tail)
            shade = min(abs(math.hypot(px - cx, py - cy - 14) - 215.0) - 62.0,
                        segment(px, py, 655, 639, 770, 784, 52))
            color = mix(color, shadow, 0.35 * cover(shade / 6.0))
            color = mix(color, cream, cover(body))
            # A small nib cut into the tail's end, for the quill.
            nib = segment(px, py, 712, 712, 756, 756, 7)
            color = mix(color, base, cover(nib) * cover(tail))
            r, g, b = (int(round(c)) for c in color)
            row += bytes((r, g, b, int(round(255 * tile))))
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    with open(out_path, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "public/icon.png")
