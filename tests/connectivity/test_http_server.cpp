#include "test_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace kelvo::test_server {
namespace {

[[noreturn]] void fail_setup(const std::string& what) {
    throw std::runtime_error("test server: " + what);
}

void add_extension(X509* certificate, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr || X509_add_ext(certificate, extension, -1) != 1) {
        fail_setup("cannot add certificate extension " + value);
    }
    X509_EXTENSION_free(extension);
}

std::string unique_temp_path(const char* suffix) {
    static std::atomic<int> counter{0};
    auto name = "kelvo-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + suffix;
    return (std::filesystem::temp_directory_path() / name).string();
}

// 127.0.0.1 on a port the system picks.
int bind_loopback(std::uint16_t& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail_setup("socket failed");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        fail_setup("cannot bind to 127.0.0.1");
    }
    port = ntohs(address.sin_port);
    return fd;
}

// The ALPN callback: records what the client offers and picks "http/1.1" when it is offered.
int select_protocol(SSL*, const unsigned char** out, unsigned char* out_length,
                    const unsigned char* in, unsigned in_length, void* record_pointer) {
    auto* record = static_cast<TestHttpServer::Record*>(record_pointer);
    std::vector<std::string> offered;
    int chosen = SSL_TLSEXT_ERR_NOACK;
    for (unsigned i = 0; i < in_length;) {
        const unsigned length = in[i];
        if (i + 1 + length > in_length) {
            break;
        }
        offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), length);
        if (offered.back() == "http/1.1") {
            *out = in + i + 1;
            *out_length = static_cast<unsigned char>(length);
            chosen = SSL_TLSEXT_ERR_OK;
        }
        i += 1 + length;
    }
    std::lock_guard guard(record->lock);
    record->offered_protocols.push_back(std::move(offered));
    return chosen;
}

}  // namespace

TestCertificate::TestCertificate(const std::string& names) {
    m_key = EVP_EC_gen("P-256");
    m_certificate = X509_new();
    if (m_key == nullptr || m_certificate == nullptr) {
        fail_setup("cannot make a key");
    }
    static std::atomic<long> serial{1};
    X509_set_version(m_certificate, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(m_certificate), serial++);
    X509_gmtime_adj(X509_getm_notBefore(m_certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(m_certificate), 24 * 3600);
    X509_set_pubkey(m_certificate, m_key);
    X509_NAME* subject = X509_get_subject_name(m_certificate);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("kelvo test server"), -1, -1,
                               0);
    X509_set_issuer_name(m_certificate, subject);
    add_extension(m_certificate, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(m_certificate, NID_subject_key_identifier, "hash");
    add_extension(m_certificate, NID_subject_alt_name, names);
    if (X509_sign(m_certificate, m_key, EVP_sha256()) == 0) {
        fail_setup("cannot sign the certificate");
    }
    m_pem_file = unique_temp_path(".pem");
    FILE* file = std::fopen(m_pem_file.c_str(), "w");
    if (file == nullptr) {
        fail_setup("cannot write " + m_pem_file);
    }
    const bool written = PEM_write_X509(file, m_certificate) == 1;
    std::fclose(file);
    if (!written) {
        fail_setup("cannot write " + m_pem_file);
    }
}

TestCertificate::~TestCertificate() {
    std::error_code ignored;
    std::filesystem::remove(m_pem_file, ignored);
    X509_free(m_certificate);
    EVP_PKEY_free(m_key);
}

Answer status_answer(int code, const std::string& headers) {
    return Answer{"HTTP/1.1 " + std::to_string(code) + " Test\r\nContent-Length: 0\r\n" + headers +
                  "\r\n"};
}

struct TestHttpServer::Connection {
    int fd = -1;
    SSL* ssl = nullptr;
    bool open = true;  // guarded by the server's m_connections_lock
    std::thread thread;

    long receive(char* buffer, int size) {
        if (ssl != nullptr) {
            return SSL_read(ssl, buffer, size);
        }
        return ::recv(fd, buffer, static_cast<size_t>(size), 0);
    }
    bool send_all(const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const auto rest = bytes.size() - sent;
            const long n = ssl != nullptr
                               ? SSL_write(ssl, bytes.data() + sent, static_cast<int>(rest))
                               : ::send(fd, bytes.data() + sent, rest, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<size_t>(n);
        }
        return true;
    }
};

TestHttpServer::TestHttpServer(Responder responder, const TestCertificate* certificate)
    : m_responder(std::move(responder)) {
    // A client that goes away while a TLS answer is written must not end the test program.
    signal(SIGPIPE, SIG_IGN);
    if (certificate != nullptr) {
        m_tls = SSL_CTX_new(TLS_server_method());
        if (m_tls == nullptr || SSL_CTX_use_certificate(m_tls, certificate->certificate()) != 1 ||
            SSL_CTX_use_PrivateKey(m_tls, certificate->key()) != 1) {
            fail_setup("cannot set up TLS");
        }
        SSL_CTX_set_alpn_select_cb(m_tls, &select_protocol, &m_record);
    }
    m_listener = bind_loopback(m_port);
    if (listen(m_listener, 16) != 0) {
        fail_setup("listen failed");
    }
    m_acceptor = std::thread([this] { accept_loop(); });
}

TestHttpServer::~TestHttpServer() {
    {
        std::lock_guard guard(m_connections_lock);
        m_stopping = true;
        // Wakes the blocked accept().
        shutdown(m_listener, SHUT_RDWR);
    }
    m_acceptor.join();
    {
        std::lock_guard guard(m_connections_lock);
        for (auto& connection : m_serving) {
            if (connection->open) {
                shutdown(connection->fd, SHUT_RDWR);
            }
        }
    }
    for (auto& connection : m_serving) {
        connection->thread.join();
    }
    close(m_listener);
    SSL_CTX_free(m_tls);
}

std::string TestHttpServer::url(std::string_view path) const {
    return std::string(m_tls != nullptr ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(m_port) + std::string(path);
}

int TestHttpServer::connections() const {
    std::lock_guard guard(m_record.lock);
    return m_record.connections;
}

std::vector<std::string> TestHttpServer::requests() const {
    std::lock_guard guard(m_record.lock);
    return m_record.requests;
}

std::vector<std::vector<std::string>> TestHttpServer::offered_protocols() const {
    std::lock_guard guard(m_record.lock);
    return m_record.offered_protocols;
}

void TestHttpServer::accept_loop() {
    for (;;) {
        const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard guard(m_connections_lock);
        if (m_stopping) {
            if (fd >= 0) {
                close(fd);
            }
            return;
        }
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;
        }
        {
            std::lock_guard record_guard(m_record.lock);
            ++m_record.connections;
        }
        // Small writes go out at once, as a real server's would; otherwise the TLS handshake
        // waits on delayed acknowledgements.
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        Connection& serving = *connection;
        m_serving.push_back(std::move(connection));
        serving.thread = std::thread([this, &serving] { serve(serving); });
    }
}

void TestHttpServer::serve(Connection& connection) {
    bool alive = true;
    if (m_tls != nullptr) {
        connection.ssl = SSL_new(m_tls);
        alive = connection.ssl != nullptr && SSL_set_fd(connection.ssl, connection.fd) == 1 &&
                SSL_accept(connection.ssl) == 1;
    }
    std::string pending;
    char buffer[4096];
    while (alive) {
        const auto end = pending.find("\r\n\r\n");
        if (end == std::string::npos) {
            const long n = connection.receive(buffer, sizeof(buffer));
            if (n <= 0) {
                break;
            }
            pending.append(buffer, static_cast<size_t>(n));
            continue;
        }
        const std::string head = pending.substr(0, end + 4);
        pending.erase(0, end + 4);
        {
            std::lock_guard guard(m_record.lock);
            m_record.requests.push_back(head);
        }
        const Answer answer = m_responder(head);
        if (answer.never) {
            // Hold the connection, answering nothing, until the client leaves or the server
            // stops; after 15 s at most, so that a client without a time limit fails its test
            // instead of waiting for ever.
            timeval limit{15, 0};
            setsockopt(connection.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
            while (connection.receive(buffer, sizeof(buffer)) > 0) {
            }
            break;
        }
        std::this_thread::sleep_for(answer.delay);
        alive = connection.send_all(answer.bytes) && !answer.close;
    }
    std::lock_guard guard(m_connections_lock);
    if (connection.ssl != nullptr) {
        SSL_shutdown(connection.ssl);
        SSL_free(connection.ssl);
        connection.ssl = nullptr;
    }
    close(connection.fd);
    connection.open = false;
    ERR_clear_error();
}

RefusingPort::RefusingPort() : m_socket(bind_loopback(m_port)) {}

RefusingPort::~RefusingPort() {
    close(m_socket);
}

ScopedEnvironment::ScopedEnvironment(
    std::initializer_list<std::pair<const char*, const char*>> changes) {
    for (const auto& [name, value] : changes) {
        const char* old = std::getenv(name);
        m_saved.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
}

ScopedEnvironment::~ScopedEnvironment() {
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
        if (it->second) {
            setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
            unsetenv(it->first.c_str());
        }
    }
}

ScopedEnvironment without_proxies() {
    return ScopedEnvironment{{"http_proxy", nullptr},  {"HTTP_PROXY", nullptr},
                             {"https_proxy", nullptr}, {"HTTPS_PROXY", nullptr},
                             {"all_proxy", nullptr},   {"ALL_PROXY", nullptr}};
}

}  // namespace kelvo::test_server
