#!/usr/bin/env python3
"""Draws the brand seal of the status pages: the Arabic product name as real glyph outlines.

The word is shaped with HarfBuzz (the hb-shape program), so the letters take their joined forms
and come out in visual order, left to right. The outlines come from the same font file through
fontTools, in font units with y pointing up; each glyph becomes one group whose translate is its
pen x in seal units and whose scale maps one font unit to 0.12 seal units and flips y. The outer
group puts the left end of the baseline where the word's ink is centred in the 283 x 182 seal.

Usage: make_seal.py [--font FILE] [--check] OUTPUT
  writes the seal's one-line SVG element to OUTPUT, or with --check fails when OUTPUT differs.
"""
import argparse
import json
import subprocess
import sys

from fontTools.pens.basePen import BasePen
from fontTools.pens.boundsPen import BoundsPen
from fontTools.ttLib import TTFont

FONT = "/usr/share/fonts/truetype/noto/NotoKufiArabic-Regular.ttf"
WORD = "كلفو"
# Seal units per font unit, written with five decimals in the glyph groups.
SCALE_HUNDREDTHS = 12
VIEW_W, VIEW_H = 283, 182


class SvgPath(BasePen):
    """Absolute path commands; a quadratic run with implied on-curve points is split into its
    single segments, since SVG has no form for them."""

    def __init__(self, glyph_set):
        super().__init__(glyph_set)
        self.parts = []

    @staticmethod
    def _pt(p):
        return f"{p[0]:g},{p[1]:g}"

    def _moveTo(self, p):
        self.parts.append(f"M {self._pt(p)}")

    def _lineTo(self, p):
        self.parts.append(f"L {self._pt(p)}")

    def _qCurveToOne(self, p1, p2):
        self.parts.append(f"Q {self._pt(p1)} {self._pt(p2)}")

    def _curveToOne(self, p1, p2, p3):
        self.parts.append(f"C {self._pt(p1)} {self._pt(p2)} {self._pt(p3)}")

    def _closePath(self):
        self.parts.append("Z")

    def text(self):
        return " ".join(self.parts)


def shape(font_path):
    """Glyph ids and advances in visual order (HarfBuzz lists a right-to-left run that way)."""
    out = subprocess.check_output(
        ["hb-shape", "--output-format=json", "--no-glyph-names", "--direction=rtl",
         "--script=arab", "--language=ar", font_path, WORD])
    glyphs = json.loads(out)
    for g in glyphs:
        if g["dx"] or g["dy"] or g["ay"]:
            sys.exit(f"make_seal: glyph {g['g']} is offset; the seal places glyphs by pen x only")
    return [(g["g"], g["ax"]) for g in glyphs]


def hundredths(v):
    sign = "-" if v < 0 else ""
    v = abs(v)
    return f"{sign}{v // 100}.{v % 100:02d}"


def build(font_path):
    font = TTFont(font_path)
    glyph_set = font.getGlyphSet()
    order = font.getGlyphOrder()

    groups = []
    pen = 0  # font units
    x_min = y_min = float("inf")
    x_max = y_max = float("-inf")
    for gid, advance in shape(font_path):
        glyph = glyph_set[order[gid]]
        path = SvgPath(glyph_set)
        glyph.draw(path)
        bounds = BoundsPen(glyph_set)
        glyph.draw(bounds)
        if bounds.bounds:
            gx0, gy0, gx1, gy1 = bounds.bounds
            x_min, x_max = min(x_min, pen + gx0), max(x_max, pen + gx1)
            y_min, y_max = min(y_min, gy0), max(y_max, gy1)
        # Pen x in hundredths of a seal unit: exact, since every advance is a whole font unit.
        groups.append((pen * SCALE_HUNDREDTHS, path.text()))
        pen += advance

    # Centre the ink: the baseline origin sits so that the ink's middle meets the seal's middle.
    scale = SCALE_HUNDREDTHS / 100
    origin_x = round((VIEW_W / 2 - scale * (x_min + x_max) / 2) * 100)
    origin_y = round((VIEW_H / 2 + scale * (y_min + y_max) / 2) * 100)

    inner = "".join(
        f'<g transform="translate({hundredths(px)},0.00) scale(0.12000,-0.12000)">'
        f'<path d="{d}"></path></g>' for px, d in groups)
    return (
        '<svg xmlns="http://www.w3.org/2000/svg" class="brand-seal" viewBox="0 0 283 182" '
        f'width="53" height="34" role="img" aria-label="{WORD}" focusable="false">'
        '<rect x="3.0" y="3.0" width="277.0" height="176.0" rx="9" fill="none" '
        'stroke="currentColor" stroke-width="6"></rect>'
        '<rect x="16" y="16" width="251.0" height="150.0" rx="4" fill="none" '
        'stroke="currentColor" stroke-width="2"></rect>'
        f'<g transform="translate({hundredths(origin_x)},{hundredths(origin_y)})" '
        f'fill="currentColor">{inner}</g></svg>')


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--font", default=FONT)
    parser.add_argument("--check", action="store_true")
    parser.add_argument("output")
    args = parser.parse_args()
    svg = build(args.font) + "\n"
    if args.check:
        with open(args.output, encoding="utf-8") as f:
            if f.read() != svg:
                sys.exit(f"make_seal: {args.output} is not what the generator makes; rerun it")
        return
    with open(args.output, "w", encoding="utf-8", newline="\n") as f:
        f.write(svg)


if __name__ == "__main__":
    main()
