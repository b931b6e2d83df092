/*
 * Serves local pages from the compiled-in table. A request path becomes a name, and the name is
 * tried as up to four table keys. The first stored file found is Brotli-decoded into a new string
 * and given a media type from the requested name and its bytes. When its key ends in ".html", its
 * placeholders are filled while the Content-Security-Policy header is built. The server holds only
 * the table, the parsed policy and the random source, and serving changes none of them.
 */
#include "shell/local_pages/local_page_server.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "base/utf8.h"
#include "platform/random.h"
#include "shell/local_pages/media_type.h"

namespace kelvo::shell {

namespace {

// Lets unique_ptr destroy the decoder state on every return from decode_stored_file.
struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// "%" followed by two hex digits becomes that byte; any other "%" stays as it is.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            // For example "%41" becomes "A" and "%zz" stays as it is; i skips the two digits.
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

LocalPageResponse error_response(std::string text) {
    LocalPageResponse response;
    response.status = 500;
    response.media_type = "text/plain";
    response.body = std::move(text);
    return response;
}

}  // namespace

std::optional<std::string> decode_stored_file(std::span<const std::uint8_t> stream) {
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) {
        return std::nullopt;
    }
    // Text compresses to about a third; start at four times the stream and double when short.
    std::string out(stream.size() * 4 + 64, '\0');
    std::size_t written = 0;
    std::size_t available_in = stream.size();
    const std::uint8_t* next_in = stream.data();
    for (;;) {
        std::size_t available_out = out.size() - written;
        auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + written;
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // available_out came in as out.size() minus written, so this adds what the call wrote. For
        // a 100-byte stream the first buffer holds 464 bytes.
        written = out.size() - available_out;
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            if (available_in != 0) {
                return std::nullopt;  // bytes after the end of the stream
            }
            out.resize(written);
            return out;
        }
        if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            return std::nullopt;  // damaged, or cut short
        }
        // The buffer doubles, from 464 to 928 and so on, and the next pass resumes at written with
        // the input not yet consumed.
        out.resize(out.size() * 2);
    }
}

std::optional<std::string> look_up(const config::LocalPageTable& table, std::string_view key) {
    const auto it = std::find_if(table.files.begin(), table.files.end(),
                                 [&](const config::StoredFile& file) { return file.key == key; });
    if (it == table.files.end()) {
        return std::nullopt;
    }
    // The file is decoded on every look-up, so each caller gets its own string, which
    // complete_policy may rewrite.
    return decode_stored_file(it->stream);
}

std::vector<config::InlineHash> inline_hashes(const config::LocalPageTable& table,
                                              std::string_view key) {
    // Each page entry with this key adds its list after the global ones.
    std::vector<config::InlineHash> hashes(table.global_hashes.begin(), table.global_hashes.end());
    for (const config::PageHashes& page : table.page_hashes) {
        if (page.key == key) {
            hashes.insert(hashes.end(), page.hashes.begin(), page.hashes.end());
        }
    }
    return hashes;
}

std::string requested_name(std::string_view request_path) {
    std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
    if (path.ends_with('/')) {
        path.remove_suffix(1);
    }
    // Examples: "/" and "" both give "index.html", and "/docs/?x=1" gives "docs".
    std::string name = utf8::decode_lossy(percent_decode(path));
    if (name.empty()) {
        return "index.html";
    }
    if (name.front() == '/') {
        name.erase(0, 1);
    }
    return name;
}

LocalPageServer::LocalPageServer(config::LocalPageTable table,
                                 std::string_view content_security_policy, RandomSource random)
    : m_table(table),
      m_policy(config::parse_policy(content_security_policy)),
      m_random(std::move(random)) {}

LocalPageResponse LocalPageServer::serve(std::string_view request_path) const {
    const std::string name = requested_name(request_path);
    // For "docs" the keys tried are "/docs", "/docs.html", "/docs/index.html" and "/index.html".
    // An unknown name therefore gets the index page, and a 500 comes only when that is missing
    // too.
    const std::string candidates[] = {"/" + name, "/" + name + ".html", "/" + name + "/index.html",
                                      "/index.html"};
    for (const std::string& key : candidates) {
        std::optional<std::string> body = look_up(m_table, key);
        if (!body) {
            continue;
        }
        LocalPageResponse response;
        // This uses the requested name, not the key. "docs" answered by "/docs/index.html" has no
        // ending, so the body's bytes decide, with text/html as the last default.
        response.media_type = media_type_for(name, *body);
        if (key.ends_with(".html")) {
            Result<std::string> policy =
                complete_policy(m_policy, *body, inline_hashes(m_table, key), m_random);
            if (!policy) {
                // A failed random source gives a 500 whose body is the error text.
                return error_response(policy.error());
            }
            response.headers.emplace_back("Content-Security-Policy", std::move(*policy));
        }
        response.body = std::move(*body);
        return response;
    }
    return error_response("no local page answers this request");
}

LocalPageServer make_local_page_server(config::LocalPageTable table,
                                       std::string_view content_security_policy) {
    return LocalPageServer(table, content_security_policy,
                           [](std::span<std::uint8_t> out) { return platform::fill_random(out); });
}

}  // namespace kelvo::shell
