#include "pages_http.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "config/constants.h"
#include "config/local_pages.h"
#include "config/security.h"
#include "temp_folder.h"

namespace kelvo::pages_tool {
namespace {

TEST(ParseRequestHead, TakesThePathOfEitherTargetForm) {
    struct Case {
        std::string_view head;
        std::string_view method;
        std::string_view path;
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
    const std::pair<std::string_view, int> cases[] = {
        {"GET /", 400},
        {"GET  / HTTP/1.1", 400},
        {"GET / HTTP/2", 400},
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

// One served connection: the server side runs `serve_connection` on its own thread.
class Exchange : public ::testing::Test {
protected:
    std::string exchange(std::string_view request,
                         std::chrono::milliseconds idle_limit = std::chrono::seconds(10)) {
        auto listener = platform::listen_tcp({platform::ipv4_loopback, 0}, 4);
        EXPECT_TRUE(listener.ok());
        if (!listener) {
            return {};
        }
        std::thread serving([&] {
            auto connection = listener->accept();
            if (connection) {
                serve_connection(std::move(*connection), server, idle_limit);
            }
        });
        std::string reply;
        auto client = platform::connect_tcp({platform::ipv4_loopback, listener->port()},
                                            std::chrono::seconds(10));
        if (client.ok() && client->set_receive_timeout(std::chrono::seconds(20)).ok() &&
            client->send_all(request).ok()) {
            std::array<char, 4096> buffer{};
            for (;;) {
                auto got = client->receive(buffer);
                if (!got || *got == 0) {
                    break;
                }
                reply.append(buffer.data(), *got);
            }
        }
        serving.join();
        return reply;
    }

    const shell::LocalPageServer server = shell::make_local_page_server(
        config::local_page_table(), config::security_settings().content_security_policy);
};

TEST_F(Exchange, AnswersAPageWithItsPolicyAndClosesTheConnection) {
    const std::string reply = exchange("GET /starting HTTP/1.1\r\nHost: kelvo.localhost\r\n\r\n");
    const std::size_t head_end = reply.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << reply;
    const std::string head = reply.substr(0, head_end + 2);
    const std::string body = reply.substr(head_end + 4);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n")) << head;
    EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos);
    EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos);
    const std::size_t nonce_at = head.find("'nonce-");
    ASSERT_NE(nonce_at, std::string::npos) << head;
    const std::string nonce =
        head.substr(nonce_at + 7, head.find('\'', nonce_at + 7) - nonce_at - 7);
    EXPECT_NE(body.find("<style nonce=\"" + nonce + "\">"), std::string::npos);
    EXPECT_TRUE(body.starts_with("<!DOCTYPE html>"));
}

TEST_F(Exchange, HeadHasNoBodyAndAPostIsReadToItsEnd) {
    const std::string head = exchange("HEAD /tokens.css HTTP/1.1\r\n\r\n");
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
    EXPECT_TRUE(exchange("BREW /pot\r\n\r\n").starts_with("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_TRUE(exchange("GET / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n")
                    .starts_with("HTTP/1.1 431 "));
    EXPECT_TRUE(
        exchange("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
            .starts_with("HTTP/1.1 501 Not Implemented\r\n"));
    // A client that sends nothing is dropped after the idle limit, without an answer.
    EXPECT_EQ(exchange("", std::chrono::milliseconds(200)), "");
}

TEST(PageSet, TestPagesGoThroughTheSamePolicyStep) {
    fixtures::TempFolder folder;
    {
        std::ofstream page(folder.path() / "script-test.html", std::ios::binary);
        page << "<!DOCTYPE html><style nonce=\"" << config::style_nonce_placeholder
             << "\"></style><script>document.title = 'ran'</script>";
    }
    auto pages = PageSet::with_folder(config::local_page_table(), folder.path());
    ASSERT_TRUE(pages.ok()) << pages.error();
    EXPECT_EQ(pages->table().files.size(), config::local_page_table().files.size() + 1);
    const shell::LocalPageServer server = shell::make_local_page_server(
        pages->table(), config::security_settings().content_security_policy);

    const shell::LocalPageResponse test_page = server.serve("/script-test");
    ASSERT_EQ(test_page.headers.size(), 1u);
    // No "script-src" is added: the inline script falls under "default-src", which allows none.
    EXPECT_EQ(test_page.headers[0].second.find("script-src"), std::string::npos);
    EXPECT_EQ(test_page.body.find(config::style_nonce_placeholder), std::string::npos);
    // The program's own pages are still there.
    EXPECT_TRUE(server.serve("/starting").body.starts_with("<!DOCTYPE html><html lang=\"ar\""));
}

TEST(PageSet, RefusesToReplaceTheProgramsPagesOrAFolderThatIsNotThere) {
    fixtures::TempFolder folder;
    std::ofstream(folder.path() / "starting.html") << "<p>not the real page</p>";
    auto replaced = PageSet::with_folder(config::local_page_table(), folder.path());
    ASSERT_FALSE(replaced.ok());
    EXPECT_NE(replaced.error().find("starting.html"), std::string::npos);

    EXPECT_FALSE(PageSet::with_folder(config::local_page_table(), folder.path() / "missing").ok());
}

}  // namespace
}  // namespace kelvo::pages_tool
