/*
 * Serves one HTTP exchange per loopback connection and builds the page set it serves from.
 * serve_connection reads until find_head_end sees the blank line, then parse_request_head checks
 * the head, the declared body is read and thrown away, and the shell's server answers through
 * format_response. Any refusal goes through refuse_and_close, which drains the client's remaining
 * bytes first. ConnectionSlots is the mutex-guarded counter that main's accept loop and the
 * connection threads share: acquire comes before each accept and release after each connection.
 * PageSet keeps its files in a shared Storage, so copies of a PageSet share one table.
 */
#include "pages_http.h"

#include <brotli/encode.h>

#include <algorithm>
#include <array>
#include <deque>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "platform/fs.h"

namespace kelvo::pages_tool {

namespace {

// Only 200 and the statuses this file itself refuses with have their own phrase. Every other
// status falls to the default, while the status line still carries its number.
std::string_view reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 413:
            return "Content Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 501:
            return "Not Implemented";
        default:
            return "Internal Server Error";
    }
}

// ASCII-only folding (+32 turns 'A'..'Z' into 'a'..'z'), so "content-LENGTH" matches
// "Content-Length"; other bytes must match exactly.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

// Strips spaces and tabs at both ends, so "  12\t" gives "12"; a value made only of blanks gives
// an empty view.
std::string_view trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

Err<RequestError> refuse(int status, std::string text) {
    return Err<RequestError>{RequestError{status, std::move(text)}};
}

shell::LocalPageResponse plain_response(int status, std::string text) {
    shell::LocalPageResponse response;
    response.status = status;
    response.media_type = "text/plain";
    response.body = std::move(text) + "\n";
    return response;
}

using Clock = std::chrono::steady_clock;

// Receives the next piece, waiting at most `idle` and never past `deadline`; nothing when the
// client closed, failed, stayed silent or the deadline passed.
std::optional<std::size_t> receive_before(platform::TcpStream& connection, std::span<char> buffer,
                                          std::chrono::milliseconds idle,
                                          Clock::time_point deadline) {
    // Rounded up, so a deadline 0.3 ms away still gives 1 ms instead of an immediate failure. The
    // receive timeout is the smaller of idle and what is left, so a steady trickle cannot carry
    // the read past the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds(0) ||
        !connection.set_receive_timeout(std::min(idle, left))) {
        return std::nullopt;
    }
    const auto got = connection.receive(buffer);
    // A zero-byte receive is the peer's orderly close.
    if (!got || *got == 0) {
        return std::nullopt;
    }
    return *got;
}

// Answers a request that is refused. The rest of what the client sent is read first (briefly, and
// no more than a large body), because closing a socket with unread bytes resets the connection,
// and the client may then lose the answer.
void refuse_and_close(platform::TcpStream& connection, int status, std::string text,
                      Clock::time_point deadline) {
    (void)connection.send_all(format_response(plain_response(status, std::move(text)), true));
    std::array<char, 4096> buffer{};
    // Stops at the first silence longer than 200 ms, at close, at the deadline, or once head plus
    // body limits (17 MiB here) have been read.
    for (std::size_t drained = 0; drained < max_head_bytes + max_body_bytes;) {
        const auto got =
            receive_before(connection, buffer, std::chrono::milliseconds(200), deadline);
        if (!got) {
            return;
        }
        drained += *got;
    }
}

}  // namespace

Result<RequestHead, RequestError> parse_request_head(std::string_view head) {
    std::vector<std::string_view> lines;
    // The condition is <=, so the text after the last LF forms a line too. An empty head still
    // yields one empty line, which keeps lines.front() valid; that line then fails the
    // request-line check.
    for (std::size_t start = 0; start <= head.size();) {
        std::size_t end = std::min(head.find('\n', start), head.size());
        std::string_view line = head.substr(start, end - start);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        start = end + 1;
    }

    // The request line: method, target and version, separated by single spaces.
    const std::string_view request_line = lines.front();
    const std::size_t first_space = request_line.find(' ');
    const std::size_t second_space = request_line.find(' ', first_space + 1);
    // Exactly two spaces: "GET / HTTP/1.1" passes, while "GET /a b HTTP/1.1" and doubled spaces
    // fail. The npos cases are tested here before any substr uses the positions.
    if (first_space == std::string_view::npos || second_space == std::string_view::npos ||
        request_line.find(' ', second_space + 1) != std::string_view::npos) {
        return refuse(400, "malformed request line");
    }
    RequestHead request;
    request.method = request_line.substr(0, first_space);
    std::string_view target = request_line.substr(first_space + 1, second_space - first_space - 1);
    const std::string_view version = request_line.substr(second_space + 1);
    // An empty method comes from a line starting with a space.
    if ((version != "HTTP/1.1" && version != "HTTP/1.0") || request.method.empty()) {
        return refuse(400, "malformed request line");
    }
    if (target.starts_with("http://")) {
        // An absolute URL: its path, query and fragment, the path being at least "/".
        const std::size_t path = std::min(target.find_first_of("/?#", 7), target.size());
        if (path == target.size() || target[path] != '/') {
            request.path.push_back('/');
        }
        request.path.append(target.substr(path));
    } else if (target.starts_with('/')) {
        request.path = target;
    } else {
        return refuse(400, "the request target is not a path");
    }

    bool has_length = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::size_t colon = lines[i].find(':');
        // The head excludes its closing blank line, so an empty header line here is malformed too.
        if (colon == std::string_view::npos || colon == 0) {
            return refuse(400, "malformed header line");
        }
        const std::string_view name = lines[i].substr(0, colon);
        const std::string_view value = trim(lines[i].substr(colon + 1));
        // Any Transfer-Encoding, whatever its value, is refused, so the body length comes only
        // from Content-Length.
        if (equal_ignoring_case(name, "Transfer-Encoding")) {
            return refuse(501, "request bodies must come with Content-Length");
        }
        if (equal_ignoring_case(name, "Content-Length")) {
            std::size_t length = 0;
            // Signs, spaces, commas and more than 12 digits are refused. A repeated header is
            // accepted only when it repeats the same number.
            if (value.empty() || value.size() > 12 ||
                !std::all_of(value.begin(), value.end(),
                             [](char c) { return c >= '0' && c <= '9'; })) {
                return refuse(400, "malformed Content-Length");
            }
            for (char c : value) {
                length = length * 10 + static_cast<std::size_t>(c - '0');
            }
            if (has_length && length != request.content_length) {
                return refuse(400, "conflicting Content-Length");
            }
            has_length = true;
            request.content_length = length;
        }
    }
    // Checked after all header lines, once the length is settled.
    if (request.content_length > max_body_bytes) {
        return refuse(413, "request body too large");
    }
    return request;
}

std::string format_response(const shell::LocalPageResponse& response, bool with_body) {
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                      std::string(reason(response.status)) + "\r\n";
    out += "Content-Type: " + response.media_type + "\r\n";
    // The length is the body's size even when with_body is false, so a HEAD answer announces what
    // a GET would send.
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    for (const auto& [name, value] : response.headers) {
        out += name + ": " + value + "\r\n";
    }
    // Every HTML response carries a nonce of its own, so nothing may be reused.
    out += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
    if (with_body) {
        out += response.body;
    }
    return out;
}

std::optional<HeadEnd> find_head_end(std::string_view received) {
    // The first line end followed at once by another (CR LF or LF).
    for (std::size_t at = received.find('\n'); at != std::string_view::npos;
         at = received.find('\n', at + 1)) {
        // Example "GET / HTTP/1.1\r\n\r\nxyz": the LF at 15 follows a CR, giving head_length 14,
        // and "\r\n" follows, giving body_start 18 where "xyz" begins. With bare LFs, "GET /
        // HTTP/1.1\n\n" gives 14 and 16.
        const std::size_t head_length = at > 0 && received[at - 1] == '\r' ? at - 1 : at;
        if (received.substr(at + 1).starts_with("\n")) {
            return HeadEnd{head_length, at + 2};
        }
        if (received.substr(at + 1).starts_with("\r\n")) {
            return HeadEnd{head_length, at + 3};
        }
    }
    return std::nullopt;
}

void serve_connection(platform::TcpStream connection, const shell::LocalPageServer& server,
                      std::chrono::milliseconds idle, std::chrono::milliseconds whole) {
    const auto deadline = Clock::now() + whole;
    std::string received;
    std::array<char, 4096> buffer{};
    std::optional<HeadEnd> head_end;
    for (;;) {
        head_end = find_head_end(received);
        // Before the end is found, the whole buffer counts, so a head without its blank line is
        // refused once the buffer passes 16 KiB, possibly by up to one 4096-byte piece.
        if ((head_end ? head_end->head_length : received.size()) > max_head_bytes) {
            refuse_and_close(connection, 431, "request head too large", deadline);
            return;
        }
        if (head_end) {
            break;
        }
        const auto got = receive_before(connection, buffer, idle, deadline);
        if (!got) {
            return;  // the client went away, stayed silent or took too long
        }
        received.append(buffer.data(), *got);
    }

    // Only the head is parsed; the blank line and anything after it stay out.
    const auto head =
        parse_request_head(std::string_view(received).substr(0, head_end->head_length));
    if (!head) {
        refuse_and_close(connection, head.error().status, head.error().text, deadline);
        return;
    }
    // Read the body to its end before answering, so that closing does not reset the connection
    // under the client. Its bytes are of no use: the answer depends on the path alone.
    std::size_t body_seen = received.size() - head_end->body_start;
    while (body_seen < head->content_length) {
        const auto got = receive_before(connection, buffer, idle, deadline);
        if (!got) {
            return;
        }
        body_seen += *got;
    }
    (void)connection.send_all(format_response(server.serve(head->path), head->method != "HEAD"));
}

void ConnectionSlots::acquire() {
    std::unique_lock lock(m_mutex);
    // The predicate is rechecked after every wake-up, so a spurious wake-up cannot push the count
    // past the cap.
    m_freed.wait(lock, [&] { return m_taken < m_cap; });
    ++m_taken;
}

void ConnectionSlots::release() {
    std::lock_guard lock(m_mutex);
    // Each acquire must be matched by exactly one release. main releases after a failed accept,
    // after a failed thread start, or at the end of the connection's thread.
    --m_taken;
    m_freed.notify_one();
}

// A snapshot only; it can change as soon as the lock is dropped.
std::size_t ConnectionSlots::taken() {
    std::lock_guard lock(m_mutex);
    return m_taken;
}

struct PageSet::Storage {
    // Deques do not move existing elements on push_back, so what a StoredFile takes from
    // keys.back() and streams.back() stays valid as more files are appended.
    std::deque<std::string> keys;
    std::deque<std::vector<std::uint8_t>> streams;
    std::vector<config::StoredFile> files;
    config::LocalPageTable table;
};

PageSet::PageSet(config::LocalPageTable compiled) {
    auto storage = std::make_shared<Storage>();
    // The compiled table is used as it is, and the other members stay empty.
    storage->table = compiled;
    m_storage = std::move(storage);
}

Result<PageSet> PageSet::with_folder(config::LocalPageTable compiled,
                                     const std::filesystem::path& folder) {
    auto storage = std::make_shared<Storage>();
    storage->files.assign(compiled.files.begin(), compiled.files.end());
    std::error_code error;
    std::vector<std::filesystem::path> paths;
    // Iteration errors end the loop and are reported below; subfolders and non-regular entries are
    // skipped, and nothing is read recursively.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        if (it->is_regular_file()) {
            paths.push_back(it->path());
        }
    }
    if (error) {
        return fail("cannot list " + platform::utf8_from_path(folder) + ": " + error.message());
    }
    // Sorted, so the files are added, and the first clash is reported, in the same order on every
    // run.
    std::sort(paths.begin(), paths.end());
    for (const std::filesystem::path& path : paths) {
        // Appended rather than concatenated: GCC 12 at -O3 misreports "/" + text as overlapping.
        std::string key = "/";
        key += platform::utf8_from_path(path.filename());
        // Only the compiled keys are checked: names in one folder are already distinct.
        const bool taken = std::any_of(compiled.files.begin(), compiled.files.end(),
                                       [&](const config::StoredFile& f) { return f.key == key; });
        if (taken) {
            return fail(platform::utf8_from_path(path) +
                        ": the program's own pages cannot be replaced; give the test page another "
                        "name");
        }
        Result<std::string> content = platform::read_file(path);
        if (!content) {
            return fail(platform::utf8_from_path(path) + ": " + content.error());
        }
        // The buffer is sized to Brotli's worst case so that compression cannot run out of room;
        // quality 5, a 2^22-byte window, text mode.
        std::vector<std::uint8_t> stream(BrotliEncoderMaxCompressedSize(content->size()));
        std::size_t size = stream.size();
        if (!BrotliEncoderCompress(5, 22, BROTLI_MODE_TEXT, content->size(),
                                   reinterpret_cast<const std::uint8_t*>(content->data()), &size,
                                   stream.data())) {
            return fail(platform::utf8_from_path(path) + ": cannot be compressed");
        }
        // Cut to the bytes actually written.
        stream.resize(size);
        storage->keys.push_back(std::move(key));
        storage->streams.push_back(std::move(stream));
        storage->files.push_back({storage->keys.back(), storage->streams.back()});
    }
    // Built only after the loop, because files may reallocate while being appended; both hash
    // lists come from the compiled table unchanged.
    storage->table = {storage->files, compiled.global_hashes, compiled.page_hashes};
    // The constructor's storage is replaced at once; only the folder's storage is kept.
    PageSet pages(compiled);
    pages.m_storage = std::move(storage);
    return pages;
}

// The reference lives as long as any PageSet sharing this storage.
const config::LocalPageTable& PageSet::table() const {
    return m_storage->table;
}

}  // namespace kelvo::pages_tool
