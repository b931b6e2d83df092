#!/usr/bin/env python3
"""Inspects the built host executable of the Windows build: a 64-bit program of the GUI subsystem
that imports only system DLLs and carries exactly its version block, application icon and
manifest, all under language 1033; stripped, with its debugging information in KELVO_EXE.debug
beside it, which a debug link names.

Usage: exe_resources_test.py KELVO_EXE ICON_ICO CONSTANTS_H
Reads the executable with pefile (Debian's python3-pefile); the version block is taken apart here
byte by byte.
"""
import os
import re
import struct
import sys
import unittest
import xml.etree.ElementTree as ElementTree
import zlib

import pefile

EXE, ICON_ICO, CONSTANTS_H = sys.argv[1:4]

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
ENGLISH_US = 1033

# The DLLs of Windows itself that the program may import; the MinGW runtime's own DLLs
# (libstdc++-6, libgcc_s_seh-1, libwinpthread-1) must not appear: they are linked in statically.
SYSTEM_DLLS = {
    "advapi32.dll", "bcrypt.dll", "comctl32.dll", "comdlg32.dll", "crypt32.dll", "dwmapi.dll",
    "gdi32.dll", "icu.dll", "iphlpapi.dll", "kernel32.dll", "msvcrt.dll", "normaliz.dll",
    "ntdll.dll", "ole32.dll", "oleaut32.dll", "secur32.dll", "shell32.dll", "shlwapi.dll",
    "ucrtbase.dll", "user32.dll", "userenv.dll", "uxtheme.dll", "version.dll", "winhttp.dll",
    "ws2_32.dll",
}

# The icon group's entries in order: width and height byte (0 stands for 256) and the side of
# the PNG image that the entry's icon resource holds.
ICON_ENTRIES = [(32, 32), (16, 16), (24, 24), (48, 48), (64, 64), (0, 256)]


def string_constant(name):
    with open(CONSTANTS_H, encoding="utf-8") as f:
        match = re.search(r'std::string_view\s+' + name + r'\s*=\s*"([^"]*)"', f.read())
    return match.group(1)


def ico_images(path):
    """The image bytes of an .ico, in the file's order."""
    with open(path, "rb") as f:
        data = f.read()
    _, _, count = struct.unpack_from("<HHH", data, 0)
    images = []
    for i in range(count):
        size, offset = struct.unpack_from("<II", data, 6 + 16 * i + 8)
        images.append(data[offset:offset + size])
    return images


def png_side(png):
    assert png.startswith(b"\x89PNG\r\n\x1a\n") and png[12:16] == b"IHDR"
    return struct.unpack_from(">II", png, 16)


def version_block(data, pos=0):
    """One block of a version resource: (key, value type, value bytes, children). A block is its
    length, its value's length (in characters for text), its type (1 text, 0 binary), its key in
    UTF-16 ending in NUL, padding to 4 bytes, the value, padding, then the child blocks."""
    length, value_length, value_type = struct.unpack_from("<HHH", data, pos)
    end = pos + length
    key_end = pos + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[pos + 6:key_end].decode("utf-16-le")
    value_start = (key_end + 2 + 3) & ~3
    value_size = value_length * 2 if value_type == 1 else value_length
    value = data[value_start:value_start + value_size]
    children = []
    child = (value_start + value_size + 3) & ~3
    while child < end:
        block = version_block(data, child)
        children.append(block[:4])
        child = (child + block[4] + 3) & ~3
    return key, value_type, value, children, length


class ExecutableResources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(EXE)
        cls.resources = {}  # (type, number) -> [(language, bytes)]
        for kind in cls.pe.DIRECTORY_ENTRY_RESOURCE.entries:
            for item in kind.directory.entries:
                for language in item.directory.entries:
                    entry = language.data.struct
                    cls.resources.setdefault((kind.id, item.id), []).append(
                        (language.id, cls.pe.get_data(entry.OffsetToData, entry.Size)))

    def resource(self, kind, number):
        """The bytes of a resource that exists exactly once, under language 1033."""
        found = self.resources.get((kind, number), [])
        self.assertEqual([language for language, _ in found], [ENGLISH_US], (kind, number))
        return found[0][1]

    def test_is_a_64_bit_gui_program(self):
        self.assertEqual(self.pe.FILE_HEADER.Machine, 0x8664)  # x86-64
        self.assertEqual(self.pe.OPTIONAL_HEADER.Magic, 0x20B)  # PE32+
        self.assertEqual(self.pe.OPTIONAL_HEADER.Subsystem, 2)  # Windows GUI: no console

    def test_imports_only_system_dlls(self):
        imported = {entry.dll.decode("ascii").lower() for entry in self.pe.DIRECTORY_ENTRY_IMPORT}
        self.assertIn("kernel32.dll", imported)
        self.assertEqual(imported - SYSTEM_DLLS, set())

    def test_holds_only_the_icon_the_group_the_version_and_the_manifest(self):
        self.assertEqual(sorted(self.resources), [(RT_ICON, n) for n in range(1, 7)] +
                         [(RT_GROUP_ICON, 32512), (RT_VERSION, 1), (RT_MANIFEST, 1)])
        for kind, number in self.resources:
            self.resource(kind, number)  # each once, under 1033

    def test_icon_resources_are_the_ico_images_unchanged(self):
        images = ico_images(ICON_ICO)
        self.assertEqual(len(images), 6)
        for number, image in enumerate(images, 1):
            with self.subTest(icon=number):
                self.assertEqual(self.resource(RT_ICON, number), image)

    def test_icon_group_lists_the_six_images_in_order(self):
        group = self.resource(RT_GROUP_ICON, 32512)
        self.assertEqual(len(group), 6 + 6 * 14)
        self.assertEqual(struct.unpack_from("<HHH", group, 0), (0, 1, 6))
        for i, (side_byte, side) in enumerate(ICON_ENTRIES):
            with self.subTest(entry=i + 1):
                width, height, colours, reserved, planes, bits, size, number = (
                    struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i))
                self.assertEqual((width, height, colours, reserved, planes, bits),
                                 (side_byte, side_byte, 0, 0, 1, 32))
                self.assertEqual(number, i + 1)
                png = self.resource(RT_ICON, number)
                self.assertEqual(size, len(png))
                self.assertEqual(png_side(png), (side, side))

    def test_version_block(self):
        name = string_constant("product_name")
        version = string_constant("version_text")
        major, minor, patch = (int(n) for n in re.match(r"(\d+)\.(\d+)\.(\d+)", version).groups())
        key, _, fixed, children, _ = version_block(self.resource(RT_VERSION, 1))
        self.assertEqual(key, "VS_VERSION_INFO")
        self.assertEqual(struct.unpack("<13I", fixed), (
            0xFEEF04BD, 0x00010000,
            (major << 16) | minor, patch << 16,  # file version major.minor.patch.0
            (major << 16) | minor, patch << 16,  # product version, the same
            0x3F, 0, 0x00040004, 1, 0, 0, 0))
        self.assertEqual([child[0] for child in children], ["StringFileInfo", "VarFileInfo"])

        tables = children[0][3]
        self.assertEqual([table[0] for table in tables], ["000004b0"])
        strings = [(key, value_type, value.decode("utf-16-le"))
                   for key, value_type, value, _ in tables[0][3]]
        # Text values are stored with their terminating NUL.
        self.assertEqual(strings, [
            ("CompanyName", 1, name + "\0"), ("FileDescription", 1, name + "\0"),
            ("FileVersion", 1, version + "\0"), ("ProductName", 1, name + "\0"),
            ("ProductVersion", 1, version + "\0")])

        variables = children[1][3]
        self.assertEqual([(key, value_type, value) for key, value_type, value, _ in variables],
                         [("Translation", 0, struct.pack("<HH", 0x0000, 0x04B0))])

    def test_manifest_asks_for_common_controls_6_and_nothing_else(self):
        manifest = self.resource(RT_MANIFEST, 1)
        text = manifest.decode("ascii")
        self.assertFalse(text.lstrip().startswith("<?xml"), "no XML declaration")
        asm = "{urn:schemas-microsoft-com:asm.v1}"
        root = ElementTree.fromstring(text)
        self.assertEqual(root.tag, asm + "assembly")
        self.assertEqual(root.attrib, {"manifestVersion": "1.0"})
        self.assertEqual([child.tag for child in root], [asm + "dependency"])
        self.assertEqual([child.tag for child in root[0]], [asm + "dependentAssembly"])
        self.assertEqual([child.tag for child in root[0][0]], [asm + "assemblyIdentity"])
        identity = root[0][0][0]
        self.assertEqual(list(identity), [])
        self.assertEqual(list(identity.attrib.items()), [
            ("type", "win32"), ("name", "Microsoft.Windows.Common-Controls"),
            ("version", "6.0.0.0"), ("processorArchitecture", "*"),
            ("publicKeyToken", "6595b64144ccf1df"), ("language", "*")])


def section_names(pe, data):
    """The names of a PE file's sections, in order. A name longer than eight bytes is stored as
    "/" and its offset in the COFF string table, which follows the symbol table."""
    strings = pe.FILE_HEADER.PointerToSymbolTable + 18 * pe.FILE_HEADER.NumberOfSymbols
    names = []
    for section in pe.sections:
        raw = section.Name.rstrip(b"\0")
        if raw.startswith(b"/"):
            start = strings + int(raw[1:])
            raw = data[start:data.index(b"\0", start)]
        names.append(raw.decode("ascii"))
    return names


class StrippedExecutable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(EXE, "rb") as f:
            cls.data = f.read()
        cls.pe = pefile.PE(data=cls.data)
        cls.names = section_names(cls.pe, cls.data)

    def test_carries_no_debugging_information_or_symbols(self):
        self.assertIn(".text", self.names)
        self.assertEqual([name for name in self.names if name.startswith(".debug")], [])
        self.assertEqual(self.pe.FILE_HEADER.NumberOfSymbols, 0)

    def test_its_debug_link_names_the_debugging_information_beside_it(self):
        self.assertEqual(self.names.count(".gnu_debuglink"), 1, self.names)
        link = self.pe.sections[self.names.index(".gnu_debuglink")].get_data()
        # The file's name ending in NUL, padded to four bytes, then the file's CRC-32.
        name_end = link.index(b"\0")
        name = link[:name_end].decode("utf-8")
        (crc,) = struct.unpack_from("<I", link, (name_end + 4) & ~3)
        self.assertEqual(name, os.path.basename(EXE) + ".debug")
        with open(EXE + ".debug", "rb") as f:
            debug = f.read()
        self.assertEqual(zlib.crc32(debug), crc)
        debug_names = section_names(pefile.PE(data=debug), debug)
        self.assertIn(".debug_info", debug_names)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
