// kelvo-pages: serves the compiled-in local pages on a loopback port, through the shell's own
// local-page server, for page work in a browser and for browser tests.
//
// Usage: kelvo-pages PORT [--test-pages FOLDER]
//   PORT 0 lets the system pick a free port. The first line on standard output names the address,
//   "kelvo-pages: serving http://127.0.0.1:PORT/". Any host name that resolves to 127.0.0.1 (for
//   example one under "localhost") reaches the same pages. With --test-pages, the files of FOLDER
//   are served beside the program's own pages, under their own names.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "config/local_pages.h"
#include "config/security.h"
#include "pages_http.h"
#include "platform/fs.h"
#include "platform/thread.h"

namespace {

constexpr std::string_view k_usage = "usage: kelvo-pages PORT [--test-pages FOLDER]\n";

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

int usage_error(std::string_view why) {
    std::fprintf(stderr, "kelvo-pages: %.*s\n%.*s", static_cast<int>(why.size()), why.data(),
                 static_cast<int>(k_usage.size()), k_usage.data());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kelvo;
    if (argc != 2 && argc != 4) {
        return usage_error("expected a port");
    }
    const std::optional<std::uint16_t> port = parse_port(argv[1]);
    if (!port) {
        return usage_error("not a port: " + std::string(argv[1]));
    }
    pages_tool::PageSet pages(config::local_page_table());
    if (argc == 4) {
        if (std::string_view(argv[2]) != "--test-pages") {
            return usage_error("unknown option: " + std::string(argv[2]));
        }
        auto with_tests = pages_tool::PageSet::with_folder(config::local_page_table(),
                                                           platform::path_from_utf8(argv[3]));
        if (!with_tests) {
            std::fprintf(stderr, "kelvo-pages: %s\n", with_tests.error().c_str());
            return 1;
        }
        pages = std::move(*with_tests);
    }

    auto listener = platform::listen_tcp({platform::ipv4_loopback, *port}, 64);
    if (!listener) {
        std::fprintf(stderr, "kelvo-pages: cannot listen on 127.0.0.1:%u: %s\n", *port,
                     listener.error().c_str());
        return 1;
    }
    const auto server =
        std::make_shared<const shell::LocalPageServer>(shell::make_local_page_server(
            pages.table(), config::security_settings().content_security_policy));
    std::printf("kelvo-pages: serving http://127.0.0.1:%u/\n", listener->port());
    std::fflush(stdout);

    // Shared with the connections' threads, which give their place back when they end.
    const auto slots = std::make_shared<pages_tool::ConnectionSlots>(pages_tool::max_connections);
    for (;;) {
        // At most so many connections at once; the rest wait in the listener's queue.
        slots->acquire();
        auto connection = listener->accept();
        if (!connection) {
            std::fprintf(stderr, "kelvo-pages: accept failed: %s\n",
                         connection.error().text.c_str());
            // Out of descriptors and the like: give the open connections time to end.
            slots->release();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        // One thread per connection, so that a browser's idle spare connections hold up nobody.
        auto stream = std::make_shared<platform::TcpStream>(std::move(*connection));
        auto started = platform::start_thread(0, [stream, server, slots] {
            pages_tool::serve_connection(std::move(*stream), *server);
            slots->release();
        });
        if (!started) {
            slots->release();
            std::fprintf(stderr, "kelvo-pages: no thread for a connection: %s\n",
                         started.error().c_str());
        }
    }
}
