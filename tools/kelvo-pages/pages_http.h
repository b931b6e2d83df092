// The pieces of kelvo-pages, the development server of the local pages: one HTTP/1.1 exchange
// per connection on the loopback interface, answered by the shell's own local-page server, and
// the page set it serves (the compiled-in table, with test pages from a folder when asked).
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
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
// A client that sends nothing for `idle_limit` is dropped.
void serve_connection(platform::TcpStream connection, const shell::LocalPageServer& server,
                      std::chrono::milliseconds idle_limit);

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
