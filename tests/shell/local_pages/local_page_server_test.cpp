/*
 * Tests LocalPageServer, which turns a request path into a file from a config::LocalPageTable,
 * decodes its Brotli stream and picks a media type. For HTML pages it sends a
 * Content-Security-Policy header completed with a fresh style nonce, and writes the same nonce
 * into the page. When no candidate name decodes, the index page answers; status 500 comes only
 * when the index page cannot answer or no nonce can be drawn. The helpers read the expected files
 * from the dist folder, build tables from compressed or damaged streams, and read the nonce back
 * out of the header so each expected body can be rebuilt. The last test checks requested_name,
 * which cuts and decodes a path into a name.
 */
#include "shell/local_pages/local_page_server.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <iterator>
#include <thread>

#include "config/local_pages.h"
#include "config/security.h"

namespace kelvo::shell {
namespace {

// The configured policy of the program.
constexpr std::string_view k_policy =
    "default-src 'self' https://kelvo.io http://127.0.0.1:*; "
    "style-src 'self' 'unsafe-inline' https://kelvo.io http://127.0.0.1:*; "
    "img-src 'self' data: https://kelvo.io http://127.0.0.1:*; "
    "connect-src 'self' https://kelvo.io http://127.0.0.1:*";

// Opened in binary so the bytes match the stored file; a file that cannot be opened gives an empty
// string.
std::string read_dist(std::string_view name) {
    std::ifstream in(std::string(KELVO_SOURCE_DIR) + "/dist/" + std::string(name),
                     std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> compress(std::string_view text) {
    // The buffer starts at Brotli's upper bound for this input; size is passed in as the room
    // available and comes back as the bytes written.
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
    std::size_t size = out.size();
    // Quality 11 is Brotli's highest, and 22 is the base-2 logarithm of the window size.
    EXPECT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_TEXT, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                      out.data()));
    // Shrinks the buffer to the bytes actually written.
    out.resize(size);
    return out;
}

// Returns the first header whose name matches exactly, letter case included, or null; the pointer
// is valid only while the response lives.
const std::string* header(const LocalPageResponse& response, std::string_view name) {
    for (const auto& [key, value] : response.headers) {
        if (key == name) {
            return &value;
        }
    }
    return nullptr;
}

// The nonce that the policy header gives the page's style block.
std::string style_nonce(const LocalPageResponse& response) {
    const std::string* policy = header(response, "Content-Security-Policy");
    if (policy == nullptr) {
        return {};
    }
    // Takes the first nonce in the header; 7 is the length of "'nonce-". For "... 'nonce-42'", the
    // substring starts 7 past the opening quote and runs to the next quote, giving "42". With no
    // nonce the result is empty.
    const std::size_t at = policy->find("'nonce-");
    const std::size_t end = policy->find('\'', at + 1);
    return at == std::string::npos ? std::string() : policy->substr(at + 7, end - at - 7);
}

std::string with_nonce(std::string text, std::string_view nonce) {
    // Replaces only the first placeholder. An empty nonce still removes it, and text without a
    // placeholder comes back unchanged.
    const std::size_t at = text.find(config::style_nonce_placeholder);
    if (at != std::string::npos) {
        text.replace(at, config::style_nonce_placeholder.size(), nonce);
    }
    return text;
}

// A table made in the test: real streams, damaged ones and hash lists.
class TestTable {
public:
    // add stores a valid compressed stream; add_stream stores bytes as given, which is how damaged
    // entries get in.
    void add(std::string key, std::string_view content) { add_stream(key, compress(content)); }
    void add_stream(std::string key, std::vector<std::uint8_t> stream) {
        m_keys.push_back(std::move(key));
        m_streams.push_back(std::move(stream));
    }
    void add_global_hash(config::InlineHash hash) { m_global.push_back(hash); }
    // Each call adds a one-entry hash list under its key; two calls with the same key make two
    // separate entries.
    void add_page_hash(std::string key, config::InlineHash hash) {
        m_hash_keys.push_back(std::move(key));
        m_page_hash_lists.push_back({hash});
    }

    // Rebuilds m_files and m_pages from scratch on every call, pairing keys with streams and hash
    // lists by index.
    config::LocalPageTable table() {
        m_files.clear();
        for (std::size_t i = 0; i < m_keys.size(); ++i) {
            m_files.push_back({m_keys[i], m_streams[i]});
        }
        m_pages.clear();
        for (std::size_t i = 0; i < m_hash_keys.size(); ++i) {
            m_pages.push_back({m_hash_keys[i], m_page_hash_lists[i]});
        }
        return {m_files, m_global, m_pages};
    }

private:
    // A deque keeps its existing elements at the same address when new ones are added at the end.
    std::deque<std::string> m_keys;
    std::deque<std::vector<std::uint8_t>> m_streams;
    std::vector<config::InlineHash> m_global;
    std::deque<std::string> m_hash_keys;
    std::deque<std::vector<config::InlineHash>> m_page_hash_lists;
    std::vector<config::StoredFile> m_files;
    std::vector<config::PageHashes> m_pages;
};

// An index page with one style placeholder, so each response made from it carries a nonce.
const std::string k_index = "<!DOCTYPE html><title>index</title><style nonce=\"" +
                            std::string(config::style_nonce_placeholder) + "\"></style>";

TEST(LocalPageServer, PolicyUnderTestIsTheConfiguredOne) {
    // Ties k_policy to the configured policy, so the expected headers below are the ones the
    // program sends.
    EXPECT_EQ(k_policy, config::local_page_policy());
}

TEST(LocalPageServer, AnswersEachRequestFromTheRightFile) {
    struct Case {
        std::string_view request;
        std::string_view file;
        std::string_view media_type;
    };
    // Each request is cut at the first "?" or "#", percent-decoded and tried with one trailing "/"
    // dropped, as is and with ".html" added. Every miss falls back to index.html with status 200.
    // For example, "/notice-ar" misses because "notice-ar.html" does not exist, while
    // "/notice-ar.md" names its file exactly.
    const Case cases[] = {
        {"/starting", "starting.html", "text/html"},
        {"/starting.html", "starting.html", "text/html"},
        {"/starting.html/", "starting.html", "text/html"},
        {"/starting.html?x=1#top", "starting.html", "text/html"},
        {"/starting#top?x=1", "starting.html", "text/html"},
        {"/%73tarting.html", "starting.html", "text/html"},
        {"/offline", "offline.html", "text/html"},
        {"/Starting.html", "index.html", "text/html"},  // keys compare with letter case
        {"/", "index.html", "text/html"},
        {"", "index.html", "text/html"},
        {"/?x=1", "index.html", "text/html"},
        {"/index.html", "index.html", "text/html"},
        {"/nothing.html", "index.html", "text/html"},
        {"/notice", "index.html", "text/html"},
        {"/notice-ar", "index.html", "text/html"},  // only ".html" and "/index.html" are tried
        {"/notice-ar.md", "notice-ar.md", "text/html"},
        {"/tokens.css", "tokens.css", "text/css"},
        {"/tokens.css?v=2", "tokens.css", "text/css"},
        {"/tokens", "index.html", "text/html"},
        {"/starting.html//", "index.html", "text/html"},  // only one trailing "/" goes
        {"/%2Fstarting.html", "index.html", "text/html"},
        {"/%E0%A4.html", "index.html", "text/html"},  // not UTF-8
        {"/../tokens.css", "index.html", "text/html"},
    };
    const LocalPageServer server = make_local_page_server(config::local_page_table(), k_policy);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const LocalPageResponse response = server.serve(c.request);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.media_type, c.media_type);
        const bool html = std::string_view(c.file).ends_with(".html");
        // Only HTML answers carry the policy header, and then as their only header; other files go
        // out with none.
        EXPECT_EQ(header(response, "Content-Security-Policy") != nullptr, html);
        EXPECT_EQ(response.headers.size(), html ? 1u : 0u);
        // For files without a placeholder the nonce is empty and with_nonce changes nothing, so
        // the body must equal the file as stored.
        EXPECT_EQ(response.body, with_nonce(read_dist(c.file), style_nonce(response)));
    }
}

TEST(LocalPageServer, EveryHtmlPageGoesOutWithTheCompletedPolicy) {
    const LocalPageServer server = make_local_page_server(config::local_page_table(), k_policy);
    // Each listed page must hold a style placeholder; the non-empty nonce check depends on it.
    for (std::string_view page :
         {"starting.html", "scanner-starting.html", "engine-failed.html", "engine-unavailable.html",
          "engine-lost.html", "offline.html", "index.html"}) {
        SCOPED_TRACE(page);
        const LocalPageResponse response = server.serve("/" + std::string(page));
        const std::string nonce = style_nonce(response);
        ASSERT_FALSE(nonce.empty());
        // Going through stoull and back rejects padding: "007" would come back as "7" and fail.
        EXPECT_EQ(std::to_string(std::stoull(nonce)), nonce);  // decimal, no leading zeros
        // Only style-src changes, gaining the nonce at its end; the other three directives stay as
        // configured.
        EXPECT_EQ(*header(response, "Content-Security-Policy"),
                  "default-src 'self' https://kelvo.io http://127.0.0.1:*; "
                  "style-src 'self' 'unsafe-inline' https://kelvo.io http://127.0.0.1:* 'nonce-" +
                      nonce +
                      "'; img-src 'self' data: https://kelvo.io http://127.0.0.1:*; "
                      "connect-src 'self' https://kelvo.io http://127.0.0.1:*");
        EXPECT_NE(response.body.find("<style nonce=\"" + nonce + "\">"), std::string::npos);
        EXPECT_EQ(response.body.find(config::style_nonce_placeholder), std::string::npos);
        // The length shows that exactly one placeholder was swapped for the nonce and nothing else
        // was added.
        EXPECT_EQ(response.body.size(),
                  read_dist(page).size() - config::style_nonce_placeholder.size() + nonce.size());
    }
}

TEST(LocalPageServer, TwoResponsesCarryDifferentNonces) {
    const LocalPageServer server = make_local_page_server(config::local_page_table(), k_policy);
    // The same page is asked for twice from one server, so any difference comes from the nonce
    // alone.
    const LocalPageResponse first = server.serve("/starting.html");
    const LocalPageResponse second = server.serve("/starting.html");
    ASSERT_FALSE(style_nonce(first).empty());
    // Two 64-bit draws are equal with probability 2^-64.
    EXPECT_NE(style_nonce(first), style_nonce(second));
    EXPECT_NE(first.body.find("nonce=\"" + style_nonce(first) + "\""), std::string::npos);
    EXPECT_NE(second.body.find("nonce=\"" + style_nonce(second) + "\""), std::string::npos);
}

TEST(LocalPageServer, AnEntryThatDoesNotDecodeCountsAsAbsent) {
    TestTable files;
    files.add("/index.html", k_index);
    // These bytes are not a valid Brotli stream.
    files.add_stream("/starting.html", {0x1b, 0xff, 0x00, 0x42, 0x13});  // not Brotli
    std::vector<std::uint8_t> cut = compress("<p>offline</p>");
    // Half a valid stream: decoding stops before the end of the data.
    cut.resize(cut.size() / 2);
    files.add_stream("/offline.html", cut);
    std::vector<std::uint8_t> extended = compress("<p>lost</p>");
    // One extra byte after a complete stream also makes the entry count as absent.
    extended.push_back(0);
    files.add_stream("/engine-lost.html", extended);
    // "/engine-lost" must still reach this entry even though "/engine-lost.html" is damaged.
    files.add("/engine-lost", "<p>the name without its ending</p>");

    const LocalPageServer server = make_local_page_server(files.table(), k_policy);
    for (std::string_view request :
         {"/starting", "/starting.html", "/offline", "/engine-lost.html"}) {
        SCOPED_TRACE(request);
        const LocalPageResponse response = server.serve(request);
        EXPECT_EQ(response.status, 200);
        // Every damaged candidate falls through to the index page, with a nonce of its own.
        EXPECT_EQ(response.body, with_nonce(k_index, style_nonce(response)));
    }
    // A damaged entry does not stop the candidates after it.
    EXPECT_EQ(server.serve("/engine-lost").body, "<p>the name without its ending</p>");
}

TEST(LocalPageServer, FailsOnlyWhenTheIndexPageCannotAnswerEither) {
    TestTable files;
    // The index page itself is damaged, so nothing is left to fall back to.
    files.add_stream("/index.html", {0xde, 0xad, 0xbe, 0xef});
    files.add("/tokens.css", ":root{}");
    const LocalPageServer server = make_local_page_server(files.table(), k_policy);
    // No "/starting" entry exists and the fallback fails, so the answer is a 500 in plain text
    // with no policy header.
    const LocalPageResponse missing = server.serve("/starting");
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(missing.media_type, "text/plain");
    EXPECT_TRUE(missing.headers.empty());
    // A request whose own file decodes does not need the index page.
    EXPECT_EQ(server.serve("/tokens.css").status, 200);
}

TEST(LocalPageServer, FolderNamesFindTheirIndexPage) {
    TestTable files;
    files.add("/index.html", k_index);
    files.add("/docs/index.html", "<!DOCTYPE html><p>docs</p>");
    const LocalPageServer server = make_local_page_server(files.table(), k_policy);
    // "/docs" finds "/docs/index.html", "/docs/" loses its trailing "/" first, and "/docs/index"
    // gets ".html" added.
    for (std::string_view request : {"/docs", "/docs/", "/docs/index"}) {
        SCOPED_TRACE(request);
        const LocalPageResponse response = server.serve(request);
        EXPECT_EQ(response.body, "<!DOCTYPE html><p>docs</p>");
        EXPECT_EQ(response.media_type, "text/html");
        // No nonce and no hash: the policy goes out as configured.
        EXPECT_EQ(*header(response, "Content-Security-Policy"), k_policy);
    }
}

TEST(LocalPageServer, GlobalThenPageHashesJoinTheirDirective) {
    TestTable files;
    files.add("/index.html", k_index);
    files.add("/page.html", "<!DOCTYPE html><p>page</p>");
    files.add_global_hash({config::InlineKind::Style, "'sha256-global'"});
    files.add_page_hash("/page.html", {config::InlineKind::Style, "'sha256-page'"});
    files.add_page_hash("/index.html", {config::InlineKind::Script, "'sha256-index'"});
    // The policy has only style-src, so a script hash must create script-src.
    const LocalPageServer server = make_local_page_server(files.table(), "style-src 'self'");
    // This page has no placeholder, so no nonce: the global hashes come first, then the page's
    // own.
    EXPECT_EQ(*header(server.serve("/page"), "Content-Security-Policy"),
              "style-src 'self' 'sha256-global' 'sha256-page'");
    const LocalPageResponse index = server.serve("/");
    // The index page's nonce comes before the global style hash. Its script hash creates
    // script-src with 'self', and the global hash, being a style hash, stays out of it.
    EXPECT_EQ(*header(index, "Content-Security-Policy"),
              "style-src 'self' 'nonce-" + style_nonce(index) +
                  "' 'sha256-global'; script-src 'self' 'sha256-index'");
}

TEST(LocalPageServer, NoNonceMeansNoPageButOtherFilesStillGoOut) {
    // Built directly with a random source that always fails, in place of the one
    // make_local_page_server supplies.
    const LocalPageServer server(
        config::local_page_table(), k_policy,
        [](std::span<std::uint8_t>) -> Result<void> { return fail("random source unavailable"); });
    const LocalPageResponse page = server.serve("/starting");
    EXPECT_EQ(page.status, 500);
    EXPECT_TRUE(page.headers.empty());
    // The 500 body holds none of the page's HTML, so no page goes out without a completed policy.
    EXPECT_EQ(page.body.find("<html"), std::string::npos);
    // tokens.css needs no nonce, so the failing source does not affect it.
    EXPECT_EQ(server.serve("/tokens.css").status, 200);
}

TEST(LocalPageServer, ServesFromManyThreadsAtOnce) {
    // One const server is shared by four threads, each sending 50 requests.
    const LocalPageServer server = make_local_page_server(config::local_page_table(), k_policy);
    const std::string expected = read_dist("engine-failed.html");
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                const LocalPageResponse response = server.serve("/engine-failed");
                // Each body must match the nonce in its own header, so a nonce crossing between
                // threads would be counted as wrong.
                if (response.body != with_nonce(expected, style_nonce(response))) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST(RequestedName, CutsDecodesAndDefaults) {
    // The leading "/" is dropped and the path is cut at "?". An empty result becomes "index.html",
    // but "//" gives an empty name. Bad escapes such as "%4" stay as written, and a decoded byte
    // that is not UTF-8 becomes U+FFFD. "%3F" is decoded after the cut, so its "?" stays in the
    // name.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "index.html"},
        {"/", "index.html"},
        {"/?q", "index.html"},
        {"//", ""},
        {"starting", "starting"},
        {"/a%20b.html", "a b.html"},
        {"/%d9%83%D9%84", "كل"},
        {"/%ff", "\uFFFD"},
        {"/%4", "%4"},
        {"/%zz%", "%zz%"},
        {"/a/b/", "a/b"},
        {"/a%3Fb?c", "a?b"},
    };
    for (const auto& [path, name] : cases) {
        EXPECT_EQ(requested_name(path), name) << path;
    }
}

}  // namespace
}  // namespace kelvo::shell
