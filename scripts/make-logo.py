#!/usr/bin/env python3
"""Draws the Quillfen logo and writes it twice: as the glyph U+E400 of the
logo font "qf_logo.ttf" (merged into every interface font) and as the
picture "quillfen_logo_2026_6.png" the about card shows.

The logo is a quill feather laid diagonally, its vane split by notches,
with two sound waves spreading from the nib. It is drawn here from numbers
alone: the outlines are polygons in a 1000-unit square (y up); the picture is
rasterised by this script (pure Python, no imaging library) and the font is
generated with FontForge's Python module when it can be imported.

Usage: make-logo.py [--font OUT.ttf] [--png OUT.png] [--size PIXELS]
"""
import argparse
import math
import struct
import sys
import zlib

BASE = (130.0, 230.0)  # where the shaft meets the nib
TIP = (820.0, 920.0)   # the feather's tip


def _axis():
    dx, dy = TIP[0] - BASE[0], TIP[1] - BASE[1]
    length = math.hypot(dx, dy)
    u = (dx / length, dy / length)
    n = (-u[1], u[0])
    return length, u, n


def _at(s, offset):
    """The point s (0 base .. 1 tip) along the axis, offset across it."""
    length, u, n = _axis()
    return (BASE[0] + u[0] * s * length + n[0] * offset, BASE[1] + u[1] * s * length + n[1] * offset)


VANE_START = 0.16


def _vane_width(s, upper):
    """Half-width of the vane on one side at axis position s."""
    x = (s - VANE_START) / (1.0 - VANE_START)
    if x <= 0.0 or x >= 1.0:
        return 0.0
    peak = 175.0 if upper else 115.0
    lean = 0.42 if upper else 0.5
    # A leaf: rises fast, fuller towards the base, thins to a point.
    shape = math.sin(math.pi * (x ** (math.log(0.5) / math.log(lean)))) ** 0.75
    return peak * shape


def _edge(upper, notches):
    """One side of the vane from base to tip, with V-shaped notches cut in:
    each notch runs in from the edge at s, back towards the base, to a depth
    of that fraction of the local width, and out again a little further up."""
    sign = 1.0 if upper else -1.0
    steps = 90
    points = []
    cuts = sorted(notches)
    i = 0
    while i <= steps:
        s = VANE_START + (1 - VANE_START) * i / steps
        if cuts and s >= cuts[0][0]:
            at, depth = cuts.pop(0)
            w = _vane_width(at, upper)
            points.append(_at(at, sign * w))
            points.append(_at(at - 0.09, sign * w * (1.0 - depth)))
            after = at + 0.03
            points.append(_at(after, sign * _vane_width(after, upper)))
            while VANE_START + (1 - VANE_START) * i / steps <= after:
                i += 1
            continue
        points.append(_at(s, sign * _vane_width(s, upper)))
        i += 1
    return points


def feather():
    """The vane with its shaft as one polygon (no holes)."""
    upper = _edge(True, [(0.42, 0.62), (0.60, 0.55), (0.77, 0.5)])
    lower = _edge(False, [(0.55, 0.6)])
    # The shaft: a tapering quill below the vane, its nib cut on a slant.
    shaft_top = [_at(VANE_START, 16.0), _at(0.06, 12.0), _at(-0.02, 4.0)]
    shaft_bottom = [_at(0.0, -10.0), _at(0.06, -12.0), _at(VANE_START, -16.0)]
    outer = shaft_bottom + lower[1:] + list(reversed(upper[1:-1])) + shaft_top
    return outer, []


def waves():
    """Two arcs spreading from the nib, to the right of the feather."""
    out = []
    for inner, outer in ((200.0, 250.0), (310.0, 360.0)):
        start, end = math.radians(-40.0), math.radians(14.0)
        steps = 24
        ring = []
        for i in range(steps + 1):
            a = start + (end - start) * i / steps
            ring.append((BASE[0] + outer * math.cos(a), BASE[1] + outer * math.sin(a)))
        for i in range(steps, -1, -1):
            a = start + (end - start) * i / steps
            ring.append((BASE[0] + inner * math.cos(a), BASE[1] + inner * math.sin(a)))
        out.append(ring)
    return out


# ---------------------------------------------------------------- picture

def coverage(polygons, size, transform):
    """Even-odd coverage (0..1) of the polygons on a size x size grid, with
    four sub-rows per pixel and exact coverage along each sub-row."""
    sub = 4
    cov = [[0.0] * size for _ in range(size)]
    edges = []
    for poly in polygons:
        pts = [transform(p) for p in poly]
        for i in range(len(pts)):
            (x0, y0), (x1, y1) = pts[i], pts[(i + 1) % len(pts)]
            if y0 != y1:
                edges.append((x0, y0, x1, y1))
    for row in range(size * sub):
        y = (row + 0.5) / sub
        xs = []
        for x0, y0, x1, y1 in edges:
            if (y0 <= y < y1) or (y1 <= y < y0):
                xs.append(x0 + (y - y0) * (x1 - x0) / (y1 - y0))
        xs.sort()
        line = cov[row // sub]
        for k in range(0, len(xs) - 1, 2):
            a, b = max(0.0, xs[k]), min(float(size), xs[k + 1])
            if b <= a:
                continue
            ia, ib = int(a), min(int(b), size - 1)
            if ia == ib:
                line[ia] += (b - a) / sub
                continue
            line[ia] += (ia + 1 - a) / sub
            for px in range(ia + 1, ib):
                line[px] += 1.0 / sub
            if ib < size:
                line[ib] += (b - ib) / sub
    return cov


def rounded_square(size, radius):
    pts = []
    for cx, cy, a0 in ((size - radius, size - radius, 0), (radius, size - radius, 90), (radius, radius, 180),
                       (size - radius, radius, 270)):
        for i in range(13):
            a = math.radians(a0 + 90.0 * i / 12)
            pts.append((cx + radius * math.cos(a), cy + radius * math.sin(a)))
    return pts


def write_png(path, size, pixels):
    raw = bytearray()
    for y in range(size):
        raw.append(0)
        raw.extend(pixels[y])

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def make_png(path, size):
    # The 1000-unit drawing sits inside the badge with a margin; y flips.
    margin = 0.12 * size
    scale = (size - 2 * margin) / 1000.0

    def art(p):
        return (margin + p[0] * scale, size - (margin + p[1] * scale))

    def plain(p):
        return (p[0], size - p[1])

    badge = coverage([rounded_square(size, 0.22 * size)], size, plain)
    outer, holes = feather()
    quill = coverage([outer] + holes, size, art)
    sound = coverage(waves(), size, art)
    top, bottom = (0x2B, 0x3A, 0x55), (0x14, 0x19, 0x24)
    ink, accent = (0xF4, 0xEF, 0xE4), (0x4F, 0xA3, 0xE0)
    rows = []
    for y in range(size):
        t = y / (size - 1)
        bg = tuple(top[i] + (bottom[i] - top[i]) * t for i in range(3))
        row = bytearray()
        for x in range(size):
            a_badge = min(1.0, badge[y][x])
            c = list(bg)
            for layer, colour in ((sound[y][x], accent), (quill[y][x], ink)):
                a = min(1.0, layer)
                c = [c[i] + (colour[i] - c[i]) * a for i in range(3)]
            row.extend((int(c[0] + 0.5), int(c[1] + 0.5), int(c[2] + 0.5), int(255 * a_badge + 0.5)))
        rows.append(row)
    write_png(path, size, rows)


# ---------------------------------------------------------------- font

def make_font(path):
    try:
        import fontforge  # Debian: python3-fontforge
    except ImportError:
        print("make-logo: no FontForge Python module (python3-fontforge); the logo font is not made",
              file=sys.stderr)
        return False
    font = fontforge.font()
    font.encoding = "UnicodeFull"
    font.em = 1000
    font.ascent = 800
    font.descent = 200
    font.fontname = "qf_logo"
    font.familyname = "Quillfen Logo"
    font.fullname = "Quillfen Logo"
    font.copyright = "The Quillfen logo, drawn by the Quillfen project's own script."
    glyph = font.createChar(0xE400, "quillfen")
    pen = glyph.glyphPen()
    # The drawing's square on the text's line: from just below the baseline
    # to the cap height, with a little side bearing.
    scale, dx, dy = 0.86, 40.0, -70.0
    outer, holes = feather()
    for poly in [outer] + holes + waves():
        pts = [(round(p[0] * scale + dx), round(p[1] * scale + dy)) for p in poly]
        pen.moveTo(pts[0])
        for p in pts[1:]:
            pen.lineTo(p)
        pen.closePath()
    pen = None
    glyph.width = round(1000 * scale + 2 * dx)
    glyph.correctDirection()
    glyph.simplify(1.0)
    glyph.round()
    font.generate(path)
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--font")
    parser.add_argument("--png")
    parser.add_argument("--size", type=int, default=256)
    args = parser.parse_args()
    if args.png:
        make_png(args.png, args.size)
    if args.font and not make_font(args.font):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
