// The local-page server: answers every request under the local-page origin from the compiled-in
// local page table, decoding the stored file per request and completing the content-security
// policy for each HTML page.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/local_page_table.h"
#include "shell/local_pages/content_security_policy.h"

namespace kelvo::shell {

struct LocalPageResponse {
    int status = 200;        // 200, or 500 when nothing in the table can answer
    std::string media_type;  // "text/html", "text/css", ...
    std::vector<std::pair<std::string, std::string>> headers;  // besides the media type
    std::string body;
};

// Decodes one complete Brotli stream. Nothing when it is damaged, truncated or followed by
// other bytes.
std::optional<std::string> decode_stored_file(std::span<const std::uint8_t> stream);

// The table's look-up: the decoded bytes of `key` (exact, case-sensitive match), newly made for
// the caller; nothing when the key is absent or its stream does not decode.
std::optional<std::string> look_up(const config::LocalPageTable& table, std::string_view key);

// The inline-content hashes that apply to the page `key`: the global list, then the page's own.
std::vector<config::InlineHash> inline_hashes(const config::LocalPageTable& table,
                                              std::string_view key);

// The name a request asks for: the path cut at the first "?" or "#", one trailing "/" removed,
// percent-decoded (bytes that are not UTF-8 become U+FFFD) and without its leading "/";
// "index.html" when nothing is left.
std::string requested_name(std::string_view request_path);

class LocalPageServer {
public:
    // `table` views constant data that must outlive the server (the compiled-in table does);
    // `content_security_policy` is the configured policy text; `random` supplies the nonces and
    // is called from every thread that serves.
    LocalPageServer(config::LocalPageTable table, std::string_view content_security_policy,
                    RandomSource random);

    // Answers one request. `request_path` is the request URL's text after the origin: the path,
    // optionally followed by the query and the fragment ("/starting.html?x=1#top"). The method
    // does not matter. Safe to call from any thread at the same time.
    LocalPageResponse serve(std::string_view request_path) const;

private:
    config::LocalPageTable m_table;
    std::vector<config::PolicyDirective> m_policy;
    RandomSource m_random;
};

// A server whose nonces come from the operating system's random source.
LocalPageServer make_local_page_server(config::LocalPageTable table,
                                       std::string_view content_security_policy);

}  // namespace kelvo::shell
