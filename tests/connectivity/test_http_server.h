// A small HTTP/1.1 server on 127.0.0.1 for tests, plain or over TLS with a certificate made at
// run time. It answers each request head through a callback, keeps connections open between
// requests, and records what it saw: connections, request heads, and the protocols each TLS
// client offered in its protocol negotiation. Nothing in here leaves the machine.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

using X509 = struct x509_st;
using EVP_PKEY = struct evp_pkey_st;
using SSL_CTX = struct ssl_ctx_st;

namespace kelvo::test_server {

// A self-signed certificate (its own issuer, usable as a trust anchor) and its key. Only builds
// with a TLS library for the test server (KELVO_TEST_TLS) make one; elsewhere the class is only
// named, and a server cannot be asked for TLS.
class TestCertificate {
public:
    // `names`: the subject alternative names, such as "DNS:localhost" or "IP:127.0.0.1".
    explicit TestCertificate(const std::string& names);
    ~TestCertificate();
    TestCertificate(const TestCertificate&) = delete;
    TestCertificate& operator=(const TestCertificate&) = delete;

    // A PEM file holding the certificate, removed with this object.
    const std::string& pem_file() const { return m_pem_file; }

    X509* certificate() const { return m_certificate; }
    EVP_PKEY* key() const { return m_key; }

private:
    X509* m_certificate = nullptr;
    EVP_PKEY* m_key = nullptr;
    std::string m_pem_file;
};

// What the server does with one request.
struct Answer {
    std::string bytes;                   // sent after `delay`
    std::chrono::milliseconds delay{0};  // wait before sending
    bool close = false;                  // close the connection after sending
    bool never = false;  // send nothing; hold the connection until the client goes (15 s at most)
};

// A complete response head with no body: "HTTP/1.1 <code> <reason>" and `headers` (each line
// ending in "\r\n").
Answer status_answer(int code, const std::string& headers = "");

class TestHttpServer {
public:
    using Responder = std::function<Answer(const std::string& request_head)>;

    // A plain HTTP server; with `certificate`, an HTTPS server using it.
    explicit TestHttpServer(Responder responder, const TestCertificate* certificate = nullptr);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    std::uint16_t port() const { return m_port; }
    // "http://127.0.0.1:<port>" or "https://..." followed by `path`.
    std::string url(std::string_view path = "/") const;

    // TCP connections accepted so far.
    int connections() const;
    // Every request head received, in order of arrival, each ending in "\r\n\r\n".
    std::vector<std::string> requests() const;
    // For each TLS handshake in which the client offered protocols, the protocols it offered.
    std::vector<std::vector<std::string>> offered_protocols() const;

    // What the server saw; shared with its connection threads and the TLS callback.
    struct Record {
        mutable std::mutex lock;
        int connections = 0;
        std::vector<std::string> requests;
        std::vector<std::vector<std::string>> offered_protocols;
    };

private:
    struct Connection;
    void accept_loop();
    void serve(Connection& connection);

    Responder m_responder;
    SSL_CTX* m_tls = nullptr;
    std::intptr_t m_listener = -1;  // POSIX: the descriptor; Windows: the SOCKET
    std::uint16_t m_port = 0;
    std::thread m_acceptor;
    Record m_record;

    std::mutex m_connections_lock;
    bool m_stopping = false;                             // guarded by m_connections_lock
    std::vector<std::unique_ptr<Connection>> m_serving;  // guarded by m_connections_lock
};

// A loopback port that refuses connections: bound, so no one else takes it, but not listening.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    std::uint16_t port() const { return m_port; }

private:
    std::intptr_t m_socket = -1;
    std::uint16_t m_port = 0;
};

// Sets (or, with a null value, removes) environment variables for the life of this object.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::initializer_list<std::pair<const char*, const char*>> changes);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// A ScopedEnvironment that removes every proxy variable the HTTP client reads, so that a proxy
// set on the machine running the tests cannot take loopback requests elsewhere.
ScopedEnvironment without_proxies();

}  // namespace kelvo::test_server
