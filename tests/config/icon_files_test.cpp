// Checks the committed icon files and the compiled-in window icon against an independent PNG
// decoder (libpng), not the build's own.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/window_icon.h"

namespace kelvo::config {
namespace {

using Bytes = std::vector<std::uint8_t>;

// KELVO_SOURCE_DIR comes from the build; a file that fails to open records a failure and yields no
// bytes, so later size checks fail too.
Bytes read_icon_file(const std::string& name) {
    const auto path = std::filesystem::path(KELVO_SOURCE_DIR) / "icons" / name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Little-endian: bytes 0x34, 0x12 give 0x1234. at() throws on short input instead of reading past
// the end.
std::uint32_t le16(const Bytes& b, std::size_t at) {
    return b.at(at) | (b.at(at + 1) << 8);
}
std::uint32_t le32(const Bytes& b, std::size_t at) {
    return le16(b, at) | (le16(b, at + 2) << 16);
}
// Big-endian, as PNG chunk and icns lengths are stored; the first byte is widened before the shift
// by 24 so the shift stays in unsigned arithmetic.
std::uint32_t be32(const Bytes& b, std::size_t at) {
    return (std::uint32_t{b.at(at)} << 24) | (b.at(at + 1) << 16) | (b.at(at + 2) << 8) |
           b.at(at + 3);
}

struct Decoded {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Bytes rgba;
};

// Decodes with libpng into 8-bit RGBA, straight alpha, rows from the top.
Decoded decode_with_libpng(const Bytes& png) {
    png_image image;
    // The simplified libpng API needs a zeroed png_image with its version set before any read.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    Decoded out;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
        ADD_FAILURE() << "libpng: " << image.message;
        return out;
    }
    // The format is set between begin and finish, so libpng converts whatever the file stores into
    // 8-bit RGBA.
    image.format = PNG_FORMAT_RGBA;
    out.width = image.width;
    out.height = image.height;
    // For RGBA, PNG_IMAGE_SIZE is width times height times 4; a row stride of 0 at finish asks for
    // packed rows from the top.
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        ADD_FAILURE() << "libpng: " << image.message;
    }
    return out;
}

// Checks that `png` is an 8-bit RGBA, non-interlaced PNG of side x side pixels holding only the
// IHDR, IDAT and IEND chunks, and that libpng decodes it.
void expect_plain_png(const Bytes& png, std::uint32_t side) {
    static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    ASSERT_GE(png.size(), 8u);
    ASSERT_EQ(std::memcmp(png.data(), signature, 8), 0);
    std::vector<std::string> kinds;
    std::size_t pos = 8;
    while (pos < png.size()) {
        // Each chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, hence 12 +
        // length; both bounds are asserted before anything is read.
        ASSERT_LE(pos + 12, png.size());
        const std::uint32_t length = be32(png, pos);
        ASSERT_LE(pos + 12 + length, png.size());
        kinds.emplace_back(png.begin() + static_cast<std::ptrdiff_t>(pos) + 4,
                           png.begin() + static_cast<std::ptrdiff_t>(pos) + 8);
        if (kinds.size() == 1) {
            ASSERT_EQ(kinds[0], "IHDR");
            ASSERT_EQ(length, 13u);
            // IHDR data starts at pos + 8: width, height at +12, bit depth +16, colour type +17,
            // then compression, filter, and interlace at +20.
            EXPECT_EQ(be32(png, pos + 8), side);   // width
            EXPECT_EQ(be32(png, pos + 12), side);  // height
            EXPECT_EQ(png[pos + 16], 8);           // bit depth
            EXPECT_EQ(png[pos + 17], 6);           // colour type: RGBA
            EXPECT_EQ(png[pos + 20], 0);           // no interlacing
        }
        pos += 12 + length;
    }
    // IHDR, at least one IDAT and IEND; requiring every middle chunk to be IDAT rules out any
    // other chunk.
    ASSERT_GE(kinds.size(), 3u);
    EXPECT_EQ(kinds.back(), "IEND");
    for (std::size_t i = 1; i + 1 < kinds.size(); ++i) {
        EXPECT_EQ(kinds[i], "IDAT") << "chunk " << i;
    }
    const Decoded decoded = decode_with_libpng(png);
    EXPECT_EQ(decoded.width, side);
    EXPECT_EQ(decoded.height, side);
}

struct IcoEntry {
    std::uint32_t width_byte, height_byte, colours, reserved, planes, bits, size, offset;
    Bytes image;
};

// An ICO starts with a reserved 0, a type of 1 and a count, followed by 16-byte entries, so entry
// 2 begins at 6 + 32 = 38.
std::vector<IcoEntry> read_ico(const Bytes& ico) {
    std::vector<IcoEntry> entries;
    EXPECT_EQ(le16(ico, 0), 0u);
    EXPECT_EQ(le16(ico, 2), 1u);
    const std::uint32_t count = le16(ico, 4);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = 6 + 16 * i;
        IcoEntry e{ico.at(at),        ico.at(at + 1),     ico.at(at + 2),
                   ico.at(at + 3),    le16(ico, at + 4),  le16(ico, at + 6),
                   le32(ico, at + 8), le32(ico, at + 12), {}};
        // The sum is taken in size_t so a large offset cannot wrap; an entry out of bounds keeps
        // an empty image and fails later checks.
        EXPECT_LE(std::size_t{e.offset} + e.size, ico.size()) << "entry " << i;
        if (std::size_t{e.offset} + e.size <= ico.size()) {
            e.image.assign(ico.begin() + e.offset, ico.begin() + e.offset + e.size);
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

TEST(IconFiles, TheIcoHoldsSixPngImagesInTheApplicationIconsOrder) {
    const auto entries = read_ico(read_icon_file("icon.ico"));
    const std::uint32_t sides[] = {32, 16, 24, 48, 64, 256};
    ASSERT_EQ(entries.size(), 6u);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        const IcoEntry& e = entries[i];
        // An entry stores its side in one byte, so 256 % 256 gives the 0 expected.
        EXPECT_EQ(e.width_byte, sides[i] % 256);  // 256 is stored as 0
        EXPECT_EQ(e.height_byte, sides[i] % 256);
        EXPECT_EQ(e.colours, 0u);
        EXPECT_EQ(e.reserved, 0u);
        EXPECT_EQ(e.planes, 1u);
        EXPECT_EQ(e.bits, 32u);
        // The recorded size is the whole PNG file: it ends exactly with its IEND chunk.
        ASSERT_GE(e.image.size(), 12u);
        // IEND is the final 12 bytes (length, type, CRC), so its type sits eight to four bytes
        // from the end.
        EXPECT_EQ(std::string(e.image.end() - 8, e.image.end() - 4), "IEND");
        expect_plain_png(e.image, sides[i]);
    }
}

TEST(IconFiles, ThePngFilesAreThePlainKind) {
    const struct {
        const char* name;
        std::uint32_t side;
    } files[] = {{"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}};
    for (const auto& file : files) {
        SCOPED_TRACE(file.name);
        expect_plain_png(read_icon_file(file.name), file.side);
    }
}

TEST(IconFiles, TheIcnsHoldsThePngSizesOfItsTypes) {
    const Bytes icns = read_icon_file("icon.icns");
    ASSERT_GE(icns.size(), 8u);
    EXPECT_EQ(std::string(icns.begin(), icns.begin() + 4), "icns");
    // After the "icns" magic, a big-endian total length must equal the file size.
    EXPECT_EQ(be32(icns, 4), icns.size());
    const std::map<std::string, std::uint32_t> sides = {
        {"icp4", 16},   {"icp5", 32}, {"icp6", 64}, {"ic07", 128}, {"ic08", 256}, {"ic09", 512},
        {"ic10", 1024}, {"ic11", 32}, {"ic12", 64}, {"ic13", 256}, {"ic14", 512}};
    std::set<std::string> seen;
    std::size_t pos = 8;
    // Each entry is a 4-byte type and a 4-byte length that counts those 8 bytes, followed by a
    // PNG.
    while (pos + 8 <= icns.size()) {
        const std::string kind(icns.begin() + static_cast<std::ptrdiff_t>(pos),
                               icns.begin() + static_cast<std::ptrdiff_t>(pos) + 4);
        const std::uint32_t length = be32(icns, pos + 4);
        // A length below 8 would stop pos from advancing past the entry header.
        ASSERT_GE(length, 8u);
        ASSERT_LE(pos + length, icns.size());
        SCOPED_TRACE(kind);
        ASSERT_TRUE(sides.contains(kind));
        seen.insert(kind);
        expect_plain_png(Bytes(icns.begin() + static_cast<std::ptrdiff_t>(pos) + 8,
                               icns.begin() + static_cast<std::ptrdiff_t>(pos + length)),
                         sides.at(kind));
        pos += length;
    }
    // No partial entry may be left over, and every listed type must appear.
    EXPECT_EQ(pos, icns.size());
    EXPECT_EQ(seen.size(), sides.size());
}

TEST(WindowIcon, IsTheDecodedFirstImageOfTheIco) {
    const auto entries = read_ico(read_icon_file("icon.ico"));
    ASSERT_FALSE(entries.empty());
    const Decoded first = decode_with_libpng(entries[0].image);
    ASSERT_EQ(first.width, 32u);
    ASSERT_EQ(first.height, 32u);
    // 32 × 32 pixels × 4 bytes = 4096.
    ASSERT_EQ(WINDOW_ICON_RGBA.size(), 4096u);
    ASSERT_EQ(first.rgba.size(), 4096u);
    EXPECT_TRUE(std::equal(first.rgba.begin(), first.rgba.end(), WINDOW_ICON_RGBA.begin()));
}

TEST(WindowIcon, TheMarkPinsRowAndChannelOrder) {
    // The equality above rules out a bottom-up or blue-first copy only if the picture differs
    // from its upside-down and its red-blue-swapped forms.
    Bytes flipped(4096);
    Bytes swapped(WINDOW_ICON_RGBA.begin(), WINDOW_ICON_RGBA.end());
    for (std::size_t y = 0; y < 32; ++y) {
        // Each row is 32 × 4 = 128 bytes; row y of flipped takes row 31 - y.
        std::memcpy(&flipped[y * 128], &WINDOW_ICON_RGBA[(31 - y) * 128], 128);
    }
    for (std::size_t i = 0; i < swapped.size(); i += 4) {
        // Swapping bytes 0 and 2 of each pixel exchanges red and blue.
        std::swap(swapped[i], swapped[i + 2]);
    }
    EXPECT_FALSE(std::equal(flipped.begin(), flipped.end(), WINDOW_ICON_RGBA.begin()));
    EXPECT_FALSE(std::equal(swapped.begin(), swapped.end(), WINDOW_ICON_RGBA.begin()));
    // The glyph's violet (#3D34A8) appears as such.
    bool violet = false;
    for (std::size_t i = 0; i < WINDOW_ICON_RGBA.size(); i += 4) {
        // Alpha must be 255 as well, so the match is an opaque pixel of exactly that colour.
        violet = violet || (WINDOW_ICON_RGBA[i] == 0x3D && WINDOW_ICON_RGBA[i + 1] == 0x34 &&
                            WINDOW_ICON_RGBA[i + 2] == 0xA8 && WINDOW_ICON_RGBA[i + 3] == 255);
    }
    EXPECT_TRUE(violet);
}

}  // namespace
}  // namespace kelvo::config
