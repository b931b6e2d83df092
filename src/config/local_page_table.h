// The table of local files served under the local-page origin: every file compressed as one
// Brotli stream, keyed by "/" followed by its name, with the (empty) lists of inline-content
// hashes for the content-security policy of the HTML pages. Constant data made at build time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kelvo::config {

enum class InlineKind : std::uint8_t { Script, Style };

// One inline-content hash: what it covers and its hash source text ("'sha256-...'").
struct InlineHash {
    InlineKind kind;
    std::string_view source;
};

// One stored file: its key ("/starting.html") and its Brotli stream.
struct StoredFile {
    std::string_view key;
    std::span<const std::uint8_t> stream;
};

// One entry of `page_hashes`: a key and its list of hashes.
struct PageHashes {
    std::string_view key;
    std::span<const InlineHash> hashes;
};

// Read-only views of constant data; copying the table copies a handful of references.
struct LocalPageTable {
    std::span<const StoredFile> files;
    std::span<const InlineHash> global_hashes;
    std::span<const PageHashes> page_hashes;
};

}  // namespace kelvo::config
