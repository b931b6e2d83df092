#include "host/setup_steps.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/socket.h"

namespace kelvo::host {
namespace {

using platform::Variable;

Variable text(std::string value) {
    return Variable{Variable::State::Text, std::move(value)};
}

struct OriginCase {
    const char* value;
    const char* origin;
};

TEST(AppOrigin, FromTheVariable) {
    const std::string fallback = "https://kelvo.io";
    const OriginCase cases[] = {
        {"", "https://kelvo.io"},
        {" \t\n ", "https://kelvo.io"},
        {"\u00A0\u3000", "https://kelvo.io"},
        {" https://App.Example.COM:443/scans?id=3#top ", "https://app.example.com"},
        {"\u2003https://app.example.com/x\u2003", "https://app.example.com"},
        {"https://app.example.com:8443/path", "https://app.example.com:8443"},
        {"https://app.example.com/", "https://app.example.com"},
        {"https://b\u00FCcher.example/", "https://xn--bcher-kva.example"},
        {"http://localhost:5173/app", "http://localhost:5173"},
        {"http://dev.localhost", "http://dev.localhost"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://127.3.4.5", "http://127.3.4.5"},
        {"http://[::1]:3000/", "http://[::1]:3000"},
        {"http://example.com", "https://kelvo.io"},
        {"http://10.0.0.1", "https://kelvo.io"},
        {"http://128.0.0.1", "https://kelvo.io"},
        {"https://user@app.example.com", "https://kelvo.io"},
        {"https://user:secret@app.example.com", "https://kelvo.io"},
        {"https://:secret@app.example.com", "https://kelvo.io"},
        {"http://user@localhost:3000", "https://kelvo.io"},
        {"ftp://app.example.com", "https://kelvo.io"},
        {"file:///etc/passwd", "https://kelvo.io"},
        {"kelvo://open?path=/", "https://kelvo.io"},
        {"app.example.com", "https://kelvo.io"},
        {"//app.example.com", "https://kelvo.io"},
        {"https://", "https://kelvo.io"},
        {"https://exa mple.com", "https://kelvo.io"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app_origin_from(text(c.value)), c.origin) << '"' << c.value << '"';
    }
    EXPECT_EQ(app_origin_from(Variable{}), fallback);
    EXPECT_EQ(app_origin_from(Variable{Variable::State::NotUnicode, ""}), fallback);
}

TEST(EnginePort, IsFreeOnceReturned) {
    auto port = pick_engine_port();
    ASSERT_TRUE(port.ok()) << port.error();
    EXPECT_NE(*port, 0);
    // Nothing holds it any more: it can be bound again at once.
    auto again = platform::listen_tcp({platform::ipv4_loopback, *port}, 1);
    EXPECT_TRUE(again.ok()) << again.error();
}

}  // namespace
}  // namespace kelvo::host
