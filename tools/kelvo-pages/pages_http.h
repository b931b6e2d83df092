// The pieces of kelvo-pages, the development server of the local pages: one HTTP/1.1 exchange
// per connection on the loopback interface, answered by the shell's own local-page server, and
// the page set it serves (the compiled-in table, with test pages from a folder when asked).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/local_page_table.h"
#include "platform/socket.h"
#include "shell/local_pages/local_page_server.h"

namespace kelvo::pages_tool {

// Limits of one request.
inline constexpr std::size_t max_head_bytes = 16 * 1024;
inline constexpr std::size_t max_body_bytes = 1024 * 1024;
// Limits of one connection: silence between two pieces, and the whole exchange.
inline constexpr std::chrono::milliseconds idle_limit{10'000};
inline constexpr std::chrono::milliseconds connection_limit{30'000};
// Connections served at the same time (one thread each); further ones wait in the queue.
inline constexpr std::size_t max_connections = 64;

// Where the head ends in what has arrived: the head's length (without the blank line) and where
// the body starts. A line may end in CR LF or in a bare LF.
struct HeadEnd {
    std::size_t head_length = 0;
    std::size_t body_start = 0;
};
std::optional<HeadEnd> find_head_end(std::string_view received);

struct RequestHead {
    std::string method;
    std::string path;  // the target's path, query and fragment, starting with "/"
    std::size_t content_length = 0;
};

// A request that cannot be answered: the status to answer with and why.
struct RequestError {
    int status = 400;
    std::string text;
};

// Parses the request line and the header lines (the head without its closing blank line). The
// target may be a path ("/starting.html?x=1") or an absolute http URL, whose path is taken. A
// body must come with Content-Length; a chunked one is refused (501).
Result<RequestHead, RequestError> parse_request_head(std::string_view head);

// The response's bytes: status line, Content-Type, Content-Length, the response's own headers,
// no caching, "Connection: close", then the body unless `with_body` is false (HEAD).
std::string format_response(const shell::LocalPageResponse& response, bool with_body);

// Reads one request from `connection`, answers it through `server` and closes the connection.
// A client that sends nothing for `idle` is dropped, and so is one whose exchange has not ended
// within `whole`, however steadily it sends.
void serve_connection(platform::TcpStream connection, const shell::LocalPageServer& server,
                      std::chrono::milliseconds idle = idle_limit,
                      std::chrono::milliseconds whole = connection_limit);

// Places for the connections being served: `acquire` waits until fewer than the cap are taken.
class ConnectionSlots {
public:
    explicit ConnectionSlots(std::size_t cap) : m_cap(cap) {}
    void acquire();
    void release();
    std::size_t taken();

private:
    std::mutex m_mutex;
    std::condition_variable m_freed;
    std::size_t m_cap;
    std::size_t m_taken = 0;
};

// The files served: the compiled-in table, plus (for browser tests) every file at the top of a
// folder under the key "/" + its name, compressed here so that it passes through the same
// decoding, look-up and policy step as the program's own pages. A name that the table already
// holds is refused: the program's pages are always served as compiled in.
class PageSet {
public:
    explicit PageSet(config::LocalPageTable compiled);
    static Result<PageSet> with_folder(config::LocalPageTable compiled,
                                       const std::filesystem::path& folder);

    const config::LocalPageTable& table() const;

private:
    struct Storage;
    std::shared_ptr<const Storage> m_storage;
};

}  // namespace kelvo::pages_tool
