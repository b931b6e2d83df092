#!/usr/bin/env python3
"""Tests of the icon tools in tools/icons: the PNG codec, the icon-group directory for the Windows
resource file, and the build step that turns icon.ico into the window icon's source."""
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "icons")
sys.dont_write_bytecode = True  # the build leaves the source tree as it was
sys.path.insert(0, TOOLS)
import icon_files  # noqa: E402


def gradient(side):
    """A picture in which every filter type has something to predict."""
    return bytes((x * 7 + y * 3 + c * 50) & 0xFF if c < 3 else (x * y) & 0xFF
                 for y in range(side) for x in range(side) for c in range(4))


def png_with_filter(side, rgba, kind):
    """A PNG whose every row uses filter `kind`."""
    raw = bytearray()
    prev = bytes(side * 4)
    for y in range(side):
        row = rgba[y * side * 4:(y + 1) * side * 4]
        raw.append(kind)
        raw += icon_files._filter_row(kind, row, prev, 4)
        prev = row
    header = struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0)
    return (icon_files.PNG_SIGNATURE + icon_files._chunk(b"IHDR", header) +
            icon_files._chunk(b"IDAT", zlib.compress(bytes(raw))) +
            icon_files._chunk(b"IEND", b""))


class PngTest(unittest.TestCase):
    def test_every_filter_type_decodes_to_the_same_pixels(self):
        rgba = gradient(9)
        for kind in range(5):
            with self.subTest(filter=kind):
                self.assertEqual(icon_files.decode_png(png_with_filter(9, rgba, kind)),
                                 (9, 9, rgba))

    def test_encoder_writes_only_the_three_chunks(self):
        png = icon_files.encode_png(9, 9, gradient(9))
        self.assertEqual([k for k, _ in icon_files.png_chunks(png)], [b"IHDR", b"IDAT", b"IEND"])
        self.assertEqual(icon_files.decode_png(png), (9, 9, gradient(9)))

    def test_damaged_or_other_pngs_are_refused(self):
        png = bytearray(icon_files.encode_png(4, 4, gradient(4)))
        png[20] ^= 1  # inside IHDR: the CRC no longer matches
        with self.assertRaises(ValueError):
            icon_files.decode_png(bytes(png))
        rgb = icon_files._chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0))
        with self.assertRaises(ValueError):
            icon_files.decode_png(icon_files.PNG_SIGNATURE + rgb + icon_files._chunk(b"IEND", b""))


class IconGroupTest(unittest.TestCase):
    def test_group_entries_follow_the_ico_directory_with_resource_numbers(self):
        sides = (32, 16, 256)
        ico = icon_files.encode_ico([icon_files.encode_png(s, s, bytes(s * s * 4)) for s in sides])
        group = icon_files.group_icon_directory(ico)
        self.assertEqual(len(group), 6 + 14 * len(sides))
        self.assertEqual(group[:6], ico[:6])
        for i in range(len(sides)):
            ico_entry = ico[6 + 16 * i:6 + 16 * (i + 1)]
            group_entry = group[6 + 14 * i:6 + 14 * (i + 1)]
            self.assertEqual(group_entry[:12], ico_entry[:12])  # everything but the offset
            self.assertEqual(struct.unpack("<H", group_entry[12:])[0], i + 1)
        self.assertEqual(group[6 + 14 * 2], 0)  # 256 stored as 0

    def test_the_committed_icon_gives_a_90_byte_group(self):
        with open(os.path.join(TOOLS, "..", "..", "icons", "icon.ico"), "rb") as f:
            self.assertEqual(len(icon_files.group_icon_directory(f.read())), 90)


class IcoToRgbaTest(unittest.TestCase):
    def run_tool(self, ico):
        with tempfile.TemporaryDirectory() as folder:
            ico_path = os.path.join(folder, "icon.ico")
            out_path = os.path.join(folder, "out.cpp")
            with open(ico_path, "wb") as f:
                f.write(ico)
            result = subprocess.run(
                [sys.executable, os.path.join(TOOLS, "ico_to_rgba.py"), ico_path, out_path],
                capture_output=True, text=True)
            text = open(out_path).read() if os.path.exists(out_path) else None
            return result, text

    def test_writes_the_first_image_top_row_first(self):
        rgba = gradient(32)
        other = icon_files.encode_png(16, 16, bytes(16 * 16 * 4))
        result, text = self.run_tool(icon_files.encode_ico([icon_files.encode_png(32, 32, rgba),
                                                            other]))
        self.assertEqual(result.returncode, 0, result.stderr)
        body = text[text.index("= {{") + 4:text.index("}};")]
        values = bytes(int(v, 16) for v in body.replace("\n", " ").split(",") if v.strip())
        self.assertEqual(values, rgba)

    def test_refuses_a_first_image_that_is_not_32_pixels(self):
        for sides in [(16, 32), (256,)]:
            with self.subTest(sides=sides):
                ico = icon_files.encode_ico(
                    [icon_files.encode_png(s, s, bytes(s * s * 4)) for s in sides])
                result, text = self.run_tool(ico)
                self.assertEqual(result.returncode, 1)
                self.assertIn("not 32 x 32", result.stderr)
                self.assertIsNone(text)

    def test_refuses_a_file_that_is_not_an_icon(self):
        result, text = self.run_tool(b"\x89PNG not an icon")
        self.assertEqual(result.returncode, 1)
        self.assertIsNone(text)


if __name__ == "__main__":
    unittest.main()
