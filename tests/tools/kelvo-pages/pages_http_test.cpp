/*
 * Tests the HTTP layer of the local page tool. parse_request_head turns a request head into its
 * method, path and body length, or into an HTTP status to refuse it with, and find_head_end
 * locates the blank line that ends the head. ConnectionSlots caps how many connections are held at
 * once. serve_connection reads one request from a socket and answers it from a
 * shell::LocalPageServer, and the Exchange fixture drives it over a real loopback TCP connection.
 * PageSet adds a folder of test pages to the program's page table, and the server serves them
 * through the same policy step.
 */
#include "pages_http.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

#include "config/constants.h"
#include "config/local_pages.h"
#include "config/security.h"
#include "temp_folder.h"

namespace kelvo::pages_tool {
namespace {

// The path keeps its query and fragment; an absolute-form target loses its scheme, host and port,
// and an absolute target with no path becomes "/", keeping any query as "/?x".
TEST(ParseRequestHead, TakesThePathOfEitherTargetForm) {
    struct Case {
        std::string_view head;
        std::string_view method;
        std::string_view path;
        // content_length is 0 when the head has no Content-Length header.
        std::size_t length;
    };
    const Case cases[] = {
        {"GET /starting.html?x=1#top HTTP/1.1\r\nHost: kelvo.localhost", "GET",
         "/starting.html?x=1#top", 0},
        {"HEAD / HTTP/1.0", "HEAD", "/", 0},
        {"GET http://kelvo.localhost:8080/tokens.css HTTP/1.1", "GET", "/tokens.css", 0},
        {"GET http://kelvo.localhost HTTP/1.1", "GET", "/", 0},
        {"GET http://kelvo.localhost?x HTTP/1.1", "GET", "/?x", 0},
        {"POST /scope/sources HTTP/1.1\r\ncontent-length:  27 \r\nHost: x", "POST",
         "/scope/sources", 27},
        {"POST /a HTTP/1.1\nContent-Length: 3\nContent-Length: 3", "POST", "/a", 3},
    };
    // Header names are matched without regard to case, and the value is trimmed (" 27 " gives 27);
    // two equal Content-Length lines count as one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        const auto head = parse_request_head(c.head);
        ASSERT_TRUE(head.ok()) << head.error().text;
        EXPECT_EQ(head->method, c.method);
        EXPECT_EQ(head->path, c.path);
        EXPECT_EQ(head->content_length, c.length);
    }
}

TEST(ParseRequestHead, RefusesWhatItCannotAnswer) {
    // 400 for a malformed request line (no version, two spaces, HTTP/2 or 1.9, trailing junk, a
    // lowercase name, a target that is neither a path nor absolute, the asterisk form), a header
    // with no colon, a negative length, or two lengths that differ; 501 for a chunked body; 413
    // for a declared body of 1048577 bytes, which is 2^20 + 1.
    const std::pair<std::string_view, int> cases[] = {
        {"GET /", 400},
        {"GET  / HTTP/1.1", 400},
        {"GET / HTTP/2", 400},
        {"GET / HTTP/1.9", 400},
        {"GET / HTTP/1.1junk", 400},
        {"GET / HTTP/1.", 400},
        {"GET / http/1.1", 400},
        {"GET starting.html HTTP/1.1", 400},
        {"OPTIONS * HTTP/1.1", 400},
        {"GET / HTTP/1.1\r\nno colon here", 400},
        {"POST / HTTP/1.1\r\nContent-Length: -1", 400},
        {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2", 400},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked", 501},
        {"POST / HTTP/1.1\r\nContent-Length: 1048577", 413},
    };
    for (const auto& [text, status] : cases) {
        SCOPED_TRACE(text);
        const auto head = parse_request_head(text);
        ASSERT_FALSE(head.ok());
        EXPECT_EQ(head.error().status, status);
    }
}

TEST(FindHeadEnd, TakesTheFirstBlankLineWhateverItsLineEnds) {
    struct Case {
        std::string_view received;
        // head_length stops before the line end of the last head line; body_start lies just past
        // the blank line.
        std::optional<std::pair<std::size_t, std::size_t>> expected;  // head length, body start
    };
    // Worked: "GET / HTTP/1.1" is 14 bytes, and adding CRLF and "Host: x" gives 23, after which
    // the two CRLFs put the body at 27; with bare LFs it is 14 + 1 + 7 = 22 and 24; a CRLF then a
    // bare LF, or the reverse, also ends the head, at 14 and 17; a trailing lone CR is not yet a
    // blank line.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\nbody", std::pair{23, 27}},
        {"GET / HTTP/1.1\nHost: x\n\nbody", std::pair{22, 24}},
        {"GET / HTTP/1.1\r\n\nbody", std::pair{14, 17}},
        {"GET / HTTP/1.1\n\r\nbody", std::pair{14, 17}},
        {"GET / HTTP/1.1\r\nHost: x\r\n", std::nullopt},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.received);
        const auto end = find_head_end(c.received);
        ASSERT_EQ(end.has_value(), c.expected.has_value());
        if (end) {
            EXPECT_EQ(end->head_length, c.expected->first);
            EXPECT_EQ(end->body_start, c.expected->second);
        }
    }
}

TEST(ConnectionSlots, AcquireWaitsWhileAllAreTaken) {
    // With two slots, the third acquire must block until a release.
    ConnectionSlots slots(2);
    slots.acquire();
    slots.acquire();
    std::atomic<bool> third{false};
    std::thread waiting([&] {
        slots.acquire();
        third = true;
    });
    // The 200 ms gives the waiting thread time to get past acquire if it could.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(third);
    EXPECT_EQ(slots.taken(), 2u);
    slots.release();
    waiting.join();
    EXPECT_TRUE(third);
    // The release freed one slot and the waiting thread took it, so two are taken again.
    EXPECT_EQ(slots.taken(), 2u);
}

// One served connection: the server side runs `serve_connection` on its own thread.
class Exchange : public ::testing::Test {
protected:
    std::string exchange(std::string_view request,
                         std::chrono::milliseconds idle = std::chrono::seconds(10)) {
        // Port 0 lets the system choose a free port, which is read back through listener->port();
        // the backlog is 4.
        auto listener = platform::listen_tcp({platform::ipv4_loopback, 0}, 4);
        EXPECT_TRUE(listener.ok());
        if (!listener) {
            return {};
        }
        // The server thread accepts one connection only, so each call of exchange serves exactly
        // one request.
        std::thread serving([&] {
            auto connection = listener->accept();
            if (connection) {
                serve_connection(std::move(*connection), server, idle);
            }
        });
        std::string reply;
        auto client = platform::connect_tcp({platform::ipv4_loopback, listener->port()},
                                            std::chrono::seconds(10));
        // The 20 s receive timeout bounds the read loop if the server never closes.
        if (client.ok() && client->set_receive_timeout(std::chrono::seconds(20)).ok() &&
            client->send_all(request).ok()) {
            std::array<char, 4096> buffer{};
            // Reads until the server closes (receive gives 0) or an error occurs, so the reply is
            // everything the server wrote.
            for (;;) {
                auto got = client->receive(buffer);
                if (!got || *got == 0) {
                    break;
                }
                reply.append(buffer.data(), *got);
            }
        }
        // Joined before returning, because the serving thread refers to the listener and idle by
        // reference.
        serving.join();
        return reply;
    }

    // One server shared by the Exchange tests, built from the program's page table and its content
    // security policy.
    const shell::LocalPageServer server = shell::make_local_page_server(
        config::local_page_table(), config::security_settings().content_security_policy);
};

TEST_F(Exchange, AnswersAPageWithItsPolicyAndClosesTheConnection) {
    const std::string reply = exchange("GET /starting HTTP/1.1\r\nHost: kelvo.localhost\r\n\r\n");
    const std::size_t head_end = reply.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << reply;
    // The head kept here includes the CRLF of its last line, so every header can be looked up
    // together with its trailing CRLF.
    const std::string head = reply.substr(0, head_end + 2);
    const std::string body = reply.substr(head_end + 4);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n")) << head;
    // Content-Length must equal the size of the body actually received.
    EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos);
    EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos);
    // The nonce follows "'nonce-" (7 characters) up to the next quote; the same value must appear
    // in the page's style tag, which shows the placeholder was filled in.
    const std::size_t nonce_at = head.find("'nonce-");
    ASSERT_NE(nonce_at, std::string::npos) << head;
    const std::string nonce =
        head.substr(nonce_at + 7, head.find('\'', nonce_at + 7) - nonce_at - 7);
    EXPECT_NE(body.find("<style nonce=\"" + nonce + "\">"), std::string::npos);
    EXPECT_TRUE(body.starts_with("<!DOCTYPE html>"));
}

TEST_F(Exchange, HeadHasNoBodyAndAPostIsReadToItsEnd) {
    const std::string head = exchange("HEAD /tokens.css HTTP/1.1\r\n\r\n");
    // A HEAD reply carries the Content-Length the body would have and ends at the blank line; a
    // stylesheet gets no Content-Security-Policy header.
    EXPECT_TRUE(
        head.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/css\r\n"
                         "Content-Length: 12121\r\n"))
        << head;
    EXPECT_TRUE(head.ends_with("\r\n\r\n"));
    EXPECT_EQ(head.find("Content-Security-Policy"), std::string::npos);

    // The form post of the setup page: no file holds the path, so index.html answers.
    const std::string post = exchange(
        "POST /scope/sources HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 27\r\n\r\nsource=device&source=mailbox");
    EXPECT_TRUE(post.starts_with("HTTP/1.1 200 OK\r\n")) << post;
    EXPECT_NE(post.find("<title>إعداد فاحص المستندات</title>"), std::string::npos);
}

TEST_F(Exchange, BadRequestsAndSilentClients) {
    // A request line with no version is answered with 400.
    EXPECT_TRUE(exchange("BREW /pot\r\n\r\n").starts_with("HTTP/1.1 400 Bad Request\r\n"));
    // A 20000-byte header line makes the server answer 431 instead of reading on.
    EXPECT_TRUE(exchange("GET / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n")
                    .starts_with("HTTP/1.1 431 "));
    // A chunked body is refused with 501 even when it follows the head.
    EXPECT_TRUE(
        exchange("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
            .starts_with("HTTP/1.1 501 Not Implemented\r\n"));
    // A client that sends nothing is dropped after the idle limit, without an answer.
    EXPECT_EQ(exchange("", std::chrono::milliseconds(200)), "");
}

// A head whose lines end in a bare LF is answered at once, not after the idle limit.
TEST_F(Exchange, BareLineFeedsEndTheHead) {
    const auto start = std::chrono::steady_clock::now();
    const std::string reply = exchange("GET /starting HTTP/1.1\nHost: kelvo.localhost\n\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply.substr(0, 200);
    // The default idle limit in exchange is 10 s, so an answer within 9 s shows that the LF-only
    // blank line ended the head.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
    // An LF-only HTTP/1.0 head followed by a 3-byte body is read and answered as well; the status
    // line is still HTTP/1.1.
    EXPECT_TRUE(exchange("POST /a HTTP/1.0\nContent-Length: 3\n\nabc").starts_with("HTTP/1.1 200"));
}

// A client that sends a byte every 100 ms never meets the idle limit, but its connection ends
// when the whole limit has passed.
TEST_F(Exchange, ATricklingClientIsDroppedAtTheConnectionLimit) {
    // The same set-up as exchange, but serve_connection is given a 1 s connection limit besides
    // its 10 s idle limit.
    auto listener = platform::listen_tcp({platform::ipv4_loopback, 0}, 4);
    ASSERT_TRUE(listener.ok());
    std::thread serving([&] {
        auto connection = listener->accept();
        if (connection) {
            serve_connection(std::move(*connection), server, std::chrono::seconds(10),
                             std::chrono::seconds(1));
        }
    });
    auto client = platform::connect_tcp({platform::ipv4_loopback, listener->port()},
                                        std::chrono::seconds(10));
    ASSERT_TRUE(client.ok());
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        // No blank line ever ends this head: at one byte per 100 ms, its 219 bytes would take
        // about 22 s.
        const std::string request = "GET / HTTP/1.1\r\nX: " + std::string(200, 'a');
        for (char byte : request) {
            // stop ends the trickle once the server is done; a failed send ends it too.
            if (stop || !client->send_all(std::string_view(&byte, 1)).ok()) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    serving.join();
    const auto served = std::chrono::steady_clock::now() - start;
    stop = true;
    trickle.join();
    // Generous: without the limit the server would wait for the whole 20 s trickle.
    EXPECT_GE(served, std::chrono::milliseconds(900));
    EXPECT_LT(served, std::chrono::seconds(8));
}

TEST(PageSet, TestPagesGoThroughTheSamePolicyStep) {
    fixtures::TempFolder folder;
    {
        // The inner block closes the file before PageSet reads the folder.
        std::ofstream page(folder.path() / "script-test.html", std::ios::binary);
        page << "<!DOCTYPE html><style nonce=\"" << config::style_nonce_placeholder
             << "\"></style><script>document.title = 'ran'</script>";
    }
    auto pages = PageSet::with_folder(config::local_page_table(), folder.path());
    ASSERT_TRUE(pages.ok()) << pages.error();
    // The test page adds exactly one file to the program's table.
    EXPECT_EQ(pages->table().files.size(), config::local_page_table().files.size() + 1);
    const shell::LocalPageServer server = shell::make_local_page_server(
        pages->table(), config::security_settings().content_security_policy);

    // The page is found without its .html suffix.
    const shell::LocalPageResponse test_page = server.serve("/script-test");
    // Its only header is the content security policy.
    ASSERT_EQ(test_page.headers.size(), 1u);
    // No "script-src" is added: the inline script falls under "default-src", which allows none.
    EXPECT_EQ(test_page.headers[0].second.find("script-src"), std::string::npos);
    // The style nonce placeholder was replaced, as it is for the program's own pages.
    EXPECT_EQ(test_page.body.find(config::style_nonce_placeholder), std::string::npos);
    // The program's own pages are still there.
    EXPECT_TRUE(server.serve("/starting").body.starts_with("<!DOCTYPE html><html lang=\"ar\""));
}

TEST(PageSet, RefusesToReplaceTheProgramsPagesOrAFolderThatIsNotThere) {
    fixtures::TempFolder folder;
    // The temporary stream writes and closes within this statement, so the file exists before
    // with_folder runs.
    std::ofstream(folder.path() / "starting.html") << "<p>not the real page</p>";
    auto replaced = PageSet::with_folder(config::local_page_table(), folder.path());
    ASSERT_FALSE(replaced.ok());
    // The error names the file that would replace one of the program's pages.
    EXPECT_NE(replaced.error().find("starting.html"), std::string::npos);

    // A folder that does not exist is refused.
    EXPECT_FALSE(PageSet::with_folder(config::local_page_table(), folder.path() / "missing").ok());
}

}  // namespace
}  // namespace kelvo::pages_tool
