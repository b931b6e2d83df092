#!/usr/bin/env python3
"""Draws the Kelvo application mark and writes the icon files of icons/.

The mark is a bold violet "K" (#3D34A8) on a rounded paper tile (#F5F4EF), the product's brand
pair. Its geometry lives on a 16 x 16 grid, so the stem and the tile's straight edges fall on
pixel boundaries at 16, 32, 48, 64, 128 and 256 pixels and stay crisp at the small sizes. Edges are
anti-aliased from signed distances.

Usage: draw_mark.py ICONS_DIR [--contact-sheet PNG]
"""
import argparse
import math
import os
import sys

sys.dont_write_bytecode = True  # the build leaves the source tree as it was
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import icon_files  # noqa: E402

PAPER = (0xF5, 0xF4, 0xEF)
VIOLET = (0x3D, 0x34, 0xA8)
RIM = tuple(round(p + (v - p) * 0.3) for p, v in zip(PAPER, VIOLET))  # paper with 30 % violet
GRID = 16.0

# The tile: the whole grid square with rounded corners.
TILE_RADIUS = 3.5
# The K: a stem and two arms, cut flat at the cap line and the base line.
CAP, BASE = 3.0, 13.0
STEM = (4.0, 7.0)  # left and right edge
ARM_HALF_WIDTH = 1.55
UPPER_ARM = ((5.6, 10.4), (12.9, 1.9))  # centre line, extended past the cut lines
LOWER_ARM = ((8.0, 7.0), (13.2, 14.6))


def rounded_square_distance(x, y, size, radius):
    """Signed distance (negative inside) to the square [0, size]^2 with rounded corners."""
    half = size / 2
    qx = abs(x - half) - (half - radius)
    qy = abs(y - half) - (half - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def thick_line_distance(x, y, line, half_width):
    """Signed distance to the band of `half_width` around the segment `line` (flat ends)."""
    (x0, y0), (x1, y1) = line
    dx, dy = x1 - x0, y1 - y0
    length = math.hypot(dx, dy)
    ux, uy = dx / length, dy / length
    along = (x - x0) * ux + (y - y0) * uy
    across = abs(-(x - x0) * uy + (y - y0) * ux)
    return max(across - half_width, -along, along - length)


def glyph_distance(x, y):
    band = max(CAP - y, y - BASE)
    stem = max(STEM[0] - x, x - STEM[1], band)
    upper = max(thick_line_distance(x, y, UPPER_ARM, ARM_HALF_WIDTH), band, STEM[0] + 0.5 - x)
    lower = max(thick_line_distance(x, y, LOWER_ARM, ARM_HALF_WIDTH), band, STEM[0] + 0.5 - x)
    return min(stem, upper, lower)


def coverage(distance_px):
    return min(max(0.5 - distance_px, 0.0), 1.0)


def render(size):
    """The mark at size x size pixels as straight-alpha RGBA, rows from the top."""
    scale = size / GRID
    out = bytearray(size * size * 4)
    for py in range(size):
        y = (py + 0.5) / scale
        for px in range(size):
            x = (px + 0.5) / scale
            tile = coverage(rounded_square_distance(x, y, GRID, TILE_RADIUS) * scale)
            if tile <= 0:
                continue
            # Inside the tile's edge runs a thin rim that keeps the light tile distinct on a light
            # ground: at least one pixel wide at every size.
            edge = rounded_square_distance(x, y, GRID, TILE_RADIUS) * scale
            rim = 1.0 - coverage(edge + max(1.0, size / 64))
            ink = coverage(glyph_distance(x, y) * scale)
            i = (py * size + px) * 4
            for c in range(3):
                ground = PAPER[c] + (RIM[c] - PAPER[c]) * rim
                out[i + c] = round(ground + (VIOLET[c] - ground) * ink)
            out[i + 3] = round(255 * tile)
    return bytes(out)


class Marks:
    """Renders and encodes each size once."""

    def __init__(self):
        self.pngs = {}

    def png(self, size):
        if size not in self.pngs:
            self.pngs[size] = icon_files.encode_png(size, size, render(size))
        return self.pngs[size]


def contact_sheet(marks, path):
    """The mark at 16, 32 and 256 pixels, each at its own size and the small ones also enlarged
    eight and four times (nearest neighbour), on a light and on a dark ground."""
    sheet_w, sheet_h = 16 + 128 + 32 + 128 + 256 + 6 * 16, 2 * (256 + 32)
    pixels = bytearray(sheet_w * sheet_h * 3)
    grounds = [(0xF3, 0xF3, 0xF3), (0x20, 0x20, 0x20)]

    def put(ox, oy, size, rgba, zoom, ground):
        for y in range(size * zoom):
            for x in range(size * zoom):
                i = ((y // zoom) * size + x // zoom) * 4
                a = rgba[i + 3] / 255
                o = ((oy + y) * sheet_w + ox + x) * 3
                for c in range(3):
                    pixels[o + c] = round(rgba[i + c] * a + ground[c] * (1 - a))

    for band, ground in enumerate(grounds):
        oy = band * (256 + 32)
        for y in range(oy, oy + 256 + 32):
            for x in range(sheet_w):
                pixels[(y * sheet_w + x) * 3:(y * sheet_w + x) * 3 + 3] = bytes(ground)
        x = 16
        for size, zoom in [(16, 1), (16, 8), (32, 1), (32, 4), (256, 1)]:
            _, _, rgba = icon_files.decode_png(marks.png(size))
            put(x, oy + 16, size, rgba, zoom, ground)
            x += size * zoom + 16
    rgba = bytearray()
    for i in range(0, len(pixels), 3):
        rgba += pixels[i:i + 3] + b"\xff"
    with open(path, "wb") as f:
        f.write(icon_files.encode_png(sheet_w, sheet_h, bytes(rgba)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("icons_dir")
    parser.add_argument("--contact-sheet")
    args = parser.parse_args()

    marks = Marks()
    files = {
        "32x32.png": marks.png(32),
        "128x128.png": marks.png(128),
        "128x128@2x.png": marks.png(256),
        # The first image becomes the window icon; the order is the application icon's.
        "icon.ico": icon_files.encode_ico([marks.png(s) for s in (32, 16, 24, 48, 64, 256)]),
        "icon.icns": icon_files.encode_icns(marks.png),
    }
    os.makedirs(args.icons_dir, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(args.icons_dir, name), "wb") as f:
            f.write(data)
    if args.contact_sheet:
        contact_sheet(marks, args.contact_sheet)
    return 0


if __name__ == "__main__":
    sys.exit(main())
