"""Reading and writing the icon file formats the product ships: PNG (8-bit RGBA, chunks IHDR, IDAT
and IEND only), Windows .ico with PNG images, Apple .icns with PNG images, and the icon-group
directory that a Windows resource file keeps for an .ico.

Python standard library only (zlib for the PNG streams).
"""
import struct
import zlib

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


# ---------------------------------------------------------------------------------------------
# PNG

def _chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def _filter_row(kind, row, prev, bpp):
    out = bytearray(len(row))
    for i, x in enumerate(row):
        a = row[i - bpp] if i >= bpp else 0
        b = prev[i]
        c = prev[i - bpp] if i >= bpp else 0
        if kind == 0:
            pred = 0
        elif kind == 1:
            pred = a
        elif kind == 2:
            pred = b
        elif kind == 3:
            pred = (a + b) // 2
        else:
            pred = _paeth(a, b, c)
        out[i] = (x - pred) & 0xFF
    return out


def encode_png(width, height, rgba):
    """A PNG of `rgba` (straight alpha, rows from the top): bit depth 8, colour type 6, no
    interlacing, and only the IHDR, IDAT and IEND chunks. Each row takes the filter whose output
    has the smallest sum of absolute values, the usual heuristic."""
    stride = width * 4
    if len(rgba) != stride * height:
        raise ValueError("pixel data does not match the size")
    raw = bytearray()
    prev = bytes(stride)
    for y in range(height):
        row = rgba[y * stride:(y + 1) * stride]
        best = None
        for kind in range(5):
            filtered = _filter_row(kind, row, prev, 4)
            score = sum(v if v < 128 else 256 - v for v in filtered)
            if best is None or score < best[0]:
                best = (score, kind, filtered)
        raw.append(best[1])
        raw += best[2]
        prev = row
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (PNG_SIGNATURE + _chunk(b"IHDR", header) +
            _chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + _chunk(b"IEND", b""))


def png_chunks(data):
    """The (kind, payload) pairs of a PNG file, checking the signature and every CRC."""
    if not data.startswith(PNG_SIGNATURE):
        raise ValueError("not a PNG file")
    chunks = []
    pos = len(PNG_SIGNATURE)
    while pos < len(data):
        if pos + 12 > len(data):
            raise ValueError("truncated PNG chunk")
        (length,) = struct.unpack_from(">I", data, pos)
        kind = data[pos + 4:pos + 8]
        payload = data[pos + 8:pos + 8 + length]
        if len(payload) != length or pos + 12 + length > len(data):
            raise ValueError("truncated PNG chunk")
        (crc,) = struct.unpack_from(">I", data, pos + 8 + length)
        if crc != zlib.crc32(kind + payload) & 0xFFFFFFFF:
            raise ValueError("PNG chunk %r has a wrong CRC" % kind)
        chunks.append((kind, payload))
        pos += 12 + length
    return chunks


def decode_png(data):
    """(width, height, rgba) of an 8-bit RGBA, non-interlaced PNG; rows from the top, straight
    alpha, as the file stores them. Any other kind of PNG is refused."""
    chunks = png_chunks(data)
    if not chunks or chunks[0][0] != b"IHDR" or chunks[-1][0] != b"IEND":
        raise ValueError("a PNG starts with IHDR and ends with IEND")
    width, height, depth, colour, compression, filtering, interlace = struct.unpack(
        ">IIBBBBB", chunks[0][1])
    if (depth, colour, compression, filtering, interlace) != (8, 6, 0, 0, 0):
        raise ValueError("only 8-bit RGBA PNGs without interlacing are read")
    raw = zlib.decompress(b"".join(p for k, p in chunks if k == b"IDAT"))
    stride = width * 4
    if len(raw) != (stride + 1) * height:
        raise ValueError("PNG image data has the wrong length")
    out = bytearray()
    prev = bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        row = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        if kind > 4:
            raise ValueError("unknown PNG filter type %d" % kind)
        for i in range(stride):
            a = row[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            if kind == 1:
                row[i] = (row[i] + a) & 0xFF
            elif kind == 2:
                row[i] = (row[i] + b) & 0xFF
            elif kind == 3:
                row[i] = (row[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                row[i] = (row[i] + _paeth(a, b, c)) & 0xFF
        out += row
        prev = row
    return width, height, bytes(out)


def png_size(data):
    """(width, height) from a PNG's IHDR."""
    chunks = png_chunks(data)
    if not chunks or chunks[0][0] != b"IHDR":
        raise ValueError("a PNG starts with IHDR")
    return struct.unpack_from(">II", chunks[0][1])


# ---------------------------------------------------------------------------------------------
# .ico: a 6-byte header, one 16-byte entry per image, then the images (PNG files here).

ICO_ENTRY = struct.Struct("<BBBBHHII")  # width, height, colours, reserved, planes, bits, size, offset


def encode_ico(pngs):
    """An .ico holding `pngs` (PNG files) in the given order. A side of 256 is stored as 0."""
    header = struct.pack("<HHH", 0, 1, len(pngs))
    offset = len(header) + ICO_ENTRY.size * len(pngs)
    entries = b""
    for png in pngs:
        width, height = png_size(png)
        if width > 256 or height > 256:
            raise ValueError("an icon image is at most 256 pixels a side")
        entries += ICO_ENTRY.pack(width % 256, height % 256, 0, 0, 1, 32, len(png), offset)
        offset += len(png)
    return header + entries + b"".join(pngs)


def read_ico(data):
    """The entries of an .ico: dicts with the directory's fields and the image bytes."""
    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    if reserved != 0 or kind != 1:
        raise ValueError("not an icon file")
    entries = []
    for i in range(count):
        width, height, colours, res, planes, bits, size, offset = ICO_ENTRY.unpack_from(
            data, 6 + i * ICO_ENTRY.size)
        if offset + size > len(data):
            raise ValueError("icon image %d lies outside the file" % i)
        entries.append({"width": width, "height": height, "colours": colours, "reserved": res,
                        "planes": planes, "bits": bits, "size": size, "offset": offset,
                        "image": data[offset:offset + size]})
    return entries


def group_icon_directory(ico_data, first_resource_number=1):
    """The RT_GROUP_ICON resource for an .ico whose images become icon resources numbered from
    `first_resource_number` in the file's order: the .ico header, then each 16-byte entry with its
    32-bit file offset replaced by the 16-bit resource number (14 bytes an entry)."""
    entries = read_ico(ico_data)
    out = struct.pack("<HHH", 0, 1, len(entries))
    for number, e in enumerate(entries, first_resource_number):
        out += struct.pack("<BBBBHHIH", e["width"], e["height"], e["colours"], e["reserved"],
                           e["planes"], e["bits"], e["size"], number)
    return out


# ---------------------------------------------------------------------------------------------
# .icns: "icns", the total length, then (type, length including its 8-byte header, data) entries.

# The PNG-holding types and the pixel size each holds.
ICNS_TYPES = [
    (b"icp4", 16), (b"icp5", 32), (b"icp6", 64), (b"ic07", 128), (b"ic08", 256), (b"ic09", 512),
    (b"ic10", 1024), (b"ic11", 32), (b"ic12", 64), (b"ic13", 256), (b"ic14", 512),
]


def encode_icns(png_for_size):
    """An .icns with one PNG entry for every type of ICNS_TYPES; `png_for_size(px)` gives the
    PNG file of a side of px pixels."""
    body = b""
    for kind, px in ICNS_TYPES:
        png = png_for_size(px)
        body += kind + struct.pack(">I", 8 + len(png)) + png
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def read_icns(data):
    """(type, data) pairs of an .icns."""
    if data[:4] != b"icns" or struct.unpack_from(">I", data, 4)[0] != len(data):
        raise ValueError("not an icns file, or its length is wrong")
    entries = []
    pos = 8
    while pos < len(data):
        kind = data[pos:pos + 4]
        (length,) = struct.unpack_from(">I", data, pos + 4)
        if length < 8 or pos + length > len(data):
            raise ValueError("icns entry %r has a wrong length" % kind)
        entries.append((kind, data[pos + 8:pos + length]))
        pos += length
    return entries
