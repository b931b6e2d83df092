/*
 * Checks the built-in table of compressed front-end files against the files in the dist folder.
 * Each stored stream is decoded with the Brotli library directly and compared byte for byte with
 * its source file. A small bit reader parses the stream header and the first meta-block header, so
 * the tests can require one final meta-block holding the whole file in a 22-bit window. The
 * table's hash lists are checked as well: the global list is empty, and each of the seven HTML
 * pages has its own empty list.
 */
#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "config/local_pages.h"
#include "page_files.h"

namespace kelvo::config {
namespace {

using testing::read_dist;

// key is the table key, with a leading slash. decoded_size is the file's length in bytes once
// decompressed.
struct ExpectedFile {
    std::string_view key;
    std::size_t decoded_size;
};

// The nine sizes add up to the 43288 checked in the first test.
constexpr ExpectedFile k_files[] = {
    {"/starting.html", 3297},      {"/scanner-starting.html", 3198},
    {"/engine-failed.html", 3489}, {"/engine-unavailable.html", 3487},
    {"/engine-lost.html", 3363},   {"/offline.html", 3480},
    {"/tokens.css", 12121},        {"/index.html", 9040},
    {"/notice-ar.md", 1813},
};

// A linear search that returns the first entry whose key matches, or null when no entry has that
// key.
const StoredFile* find(const LocalPageTable& table, std::string_view key) {
    const auto it = std::find_if(table.files.begin(), table.files.end(),
                                 [&](const StoredFile& f) { return f.key == key; });
    return it == table.files.end() ? nullptr : &*it;
}

// Decodes independently of the server: the whole stream, and nothing after its end.
std::optional<std::string> decode(std::span<const std::uint8_t> stream) {
    // The decoder state is owned together with its destroy function, so it is released on every
    // return path.
    std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    // Decoding uses one call into a 64 KiB buffer. A file that decodes to more than 65536 bytes
    // would not report success, so decode would return nullopt; the largest expected file is 12121
    // bytes.
    std::string out(1 << 16, '\0');
    std::size_t in_left = stream.size();
    const std::uint8_t* in = stream.data();
    std::size_t out_left = out.size();
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data());
    const auto result =
        BrotliDecoderDecompressStream(state.get(), &in_left, &in, &out_left, &next_out, nullptr);
    // Leftover input after the stream's end also counts as failure; this is what "nothing after
    // its end" means.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || in_left != 0) {
        return std::nullopt;
    }
    // Shrinks the buffer to the bytes actually written.
    out.resize(out.size() - out_left);
    return out;
}

// The header of a Brotli stream and of its first meta-block (RFC 7932, sections 9.1 and 9.2).
struct StreamLayout {
    int window_bits = 0;
    bool is_last = false;
    bool is_empty = false;
    bool is_metadata = false;
    std::size_t length = 0;
};

StreamLayout read_layout(std::span<const std::uint8_t> stream) {
    std::size_t bit = 0;
    // Reads count bits, least significant bit first within each byte. Bits past the end of the
    // stream read as zero, so a truncated stream cannot index out of range.
    auto read = [&](int count) {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i, ++bit) {
            const std::uint8_t byte = bit / 8 < stream.size() ? stream[bit / 8] : 0;
            value |= static_cast<std::uint32_t>((byte >> (bit % 8)) & 1) << i;
        }
        return value;
    };
    StreamLayout layout;
    // Window size: if the first bit is 0 the window is 16 bits. Otherwise three bits n give 17 + n
    // when nonzero, so 22 needs n = 5. If n is zero, three more bits m give 8 + m, or 17 when m is
    // zero.
    if (read(1) == 0) {
        layout.window_bits = 16;
    } else if (const auto n = read(3); n != 0) {
        layout.window_bits = static_cast<int>(17 + n);
    } else {
        const auto m = read(3);
        layout.window_bits = m != 0 ? static_cast<int>(8 + m) : 17;
    }
    layout.is_last = read(1) == 1;
    // The empty flag is read only when the last flag is set; an empty last block has no length
    // field.
    if (layout.is_last && read(1) == 1) {
        layout.is_empty = true;
        return layout;
    }
    // Values 0 to 2 mean 4 to 6 nibbles of length, and 3 marks a metadata block, which has no
    // length here.
    const auto nibbles = read(2);
    if (nibbles == 3) {
        layout.is_metadata = true;
        return layout;
    }
    // The field stores the length minus one in 4 × (nibbles + 4) bits. For example, nibbles 0
    // gives 16 bits, which is enough for up to 65536 bytes.
    layout.length = read(static_cast<int>(4 * (nibbles + 4))) + 1;
    return layout;
}

TEST(LocalPageTable, HoldsTheNineFilesEachDecodingToItsSourceBytes) {
    const LocalPageTable table = local_page_table();
    EXPECT_EQ(table.files.size(), std::size(k_files));
    std::size_t total = 0;
    for (const ExpectedFile& expected : k_files) {
        SCOPED_TRACE(expected.key);
        const StoredFile* stored = find(table, expected.key);
        ASSERT_NE(stored, nullptr);
        const std::optional<std::string> decoded = decode(stored->stream);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->size(), expected.decoded_size);
        // The key without its leading slash is the file's name in the dist folder.
        EXPECT_EQ(*decoded, read_dist(expected.key.substr(1)));
        total += decoded->size();
    }
    EXPECT_EQ(total, 43288u);
}

TEST(LocalPageTable, EveryStreamIsOneFinalCompressedMetaBlockWithA22BitWindow) {
    for (const StoredFile& stored : local_page_table().files) {
        SCOPED_TRACE(stored.key);
        const StreamLayout layout = read_layout(stored.stream);
        EXPECT_EQ(layout.window_bits, 22);
        // A final meta-block is never stored uncompressed; one that holds the whole file is the
        // stream's only one.
        EXPECT_TRUE(layout.is_last);
        EXPECT_FALSE(layout.is_empty);
        EXPECT_FALSE(layout.is_metadata);
        // The first meta-block's length equals the whole source file, so that one block holds
        // every byte.
        EXPECT_EQ(layout.length, read_dist(stored.key.substr(1)).size());
        // Compressed, at well under half the size.
        EXPECT_LT(stored.stream.size() * 2, layout.length);
    }
}

TEST(LocalPageTable, HashListsAreEmptyWithOneListPerHtmlPage) {
    const LocalPageTable table = local_page_table();
    EXPECT_TRUE(table.global_hashes.empty());
    std::set<std::string_view> keys;
    for (const PageHashes& page : table.page_hashes) {
        EXPECT_TRUE(page.hashes.empty()) << page.key;
        keys.insert(page.key);
    }
    // Seven lists, one for each HTML key; the stylesheet and the notice have none.
    EXPECT_EQ(table.page_hashes.size(), 7u);
    EXPECT_EQ(keys,
              (std::set<std::string_view>{"/starting.html", "/scanner-starting.html",
                                          "/engine-failed.html", "/engine-unavailable.html",
                                          "/engine-lost.html", "/offline.html", "/index.html"}));
}

TEST(LocalPageTable, StreamLayoutReaderSeesOtherLayouts) {
    // The reader must be able to tell a wrong layout: the shortest stream, 0x06, has bit 0
    // clear (a 16-bit window), then ISLAST and ISLASTEMPTY set.
    const std::uint8_t empty_stream[] = {0x06};
    const StreamLayout layout = read_layout(empty_stream);
    EXPECT_EQ(layout.window_bits, 16);
    EXPECT_TRUE(layout.is_last);
    EXPECT_TRUE(layout.is_empty);
    // The decoder accepts this one-byte stream and produces no output.
    ASSERT_TRUE(decode(empty_stream).has_value());
    EXPECT_TRUE(decode(empty_stream)->empty());
}

}  // namespace
}  // namespace kelvo::config
