#include "test_http_server.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif
#if KELVO_TEST_TLS
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#else
using SSL = struct ssl_st;
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "platform/environment.h"
#include "platform/process.h"

namespace kelvo::test_server {
namespace {

// Throws instead of returning an error, so any failure while building a server, certificate or
// socket ends the test's setup with a message starting "test server: ".
[[noreturn]] void fail_setup(const std::string& what) {
    throw std::runtime_error("test server: " + what);
}

// The few socket calls that differ between Winsock and POSIX.
#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
constexpr int kShutBoth = SD_BOTH;
constexpr int kNoSignal = 0;  // Winsock raises no signal for a peer that has gone

Socket new_socket() {
    static std::once_flag once;
    // Winsock must be started before the first socket; call_once starts it once per process even
    // when servers are built on several threads, and its result is not checked.
    std::call_once(once, [] {
        WSADATA data{};
        WSAStartup(MAKEWORD(2, 2), &data);
    });
    // WSA_FLAG_NO_HANDLE_INHERIT keeps the socket out of child processes, as SOCK_CLOEXEC does in
    // the POSIX branch.
    return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}
Socket accept_socket(Socket listener) {
    return ::accept(listener, nullptr, nullptr);
}
void close_socket(Socket s) {
    closesocket(s);
}
void set_receive_limit(Socket s, int seconds) {
    // Winsock takes the receive limit as a DWORD in milliseconds, so 15 seconds becomes 15000.
    const DWORD limit = static_cast<DWORD>(seconds) * 1000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof(limit));
}
bool interrupted() {
    return WSAGetLastError() == WSAEINTR;
}
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
constexpr int kShutBoth = SHUT_RDWR;
constexpr int kNoSignal = MSG_NOSIGNAL;

Socket new_socket() {
    // SOCK_CLOEXEC keeps the descriptor out of any child process a test starts.
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
Socket accept_socket(Socket listener) {
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}
void close_socket(Socket s) {
    close(s);
}
void set_receive_limit(Socket s, int seconds) {
    // POSIX takes the limit as a timeval, so 15 seconds becomes {15, 0}.
    timeval limit{seconds, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
}
bool interrupted() {
    // Accept failures that mean "try again": a signal interrupted the call, or a client gave up
    // before it was accepted; any other error ends the accept loop.
    return errno == EINTR || errno == ECONNABORTED;
}
#endif

#if KELVO_TEST_TLS
void add_extension(X509* certificate, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate is passed as both issuer and subject, as a self-signed certificate needs,
    // e.g. for the "hash" key identifier.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr || X509_add_ext(certificate, extension, -1) != 1) {
        fail_setup("cannot add certificate extension " + value);
    }
    // X509_add_ext stores its own copy, so the extension built here is freed after adding it.
    X509_EXTENSION_free(extension);
}

std::string unique_temp_path(const char* suffix) {
    static std::atomic<int> counter{0};
    // The process id keeps names apart between test processes running at once, and the counter
    // keeps them apart within one process, e.g. "kelvo-test-4242-0.pem" and then
    // "kelvo-test-4242-1.pem".
    auto name = "kelvo-test-" + std::to_string(platform::current_process_id()) + "-" +
                std::to_string(counter++) + suffix;
    return (std::filesystem::temp_directory_path() / name).string();
}
#endif

// 127.0.0.1 on a port the system picks.
Socket bind_loopback(std::uint16_t& port) {
    Socket fd = new_socket();
    if (fd == kNoSocket) {
        fail_setup("socket failed");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname then reads back the port it chose.
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close_socket(fd);
        fail_setup("cannot bind to 127.0.0.1");
    }
    port = ntohs(address.sin_port);
    return fd;
}

#if KELVO_TEST_TLS

// The ALPN callback: records what the client offers and picks "http/1.1" when it is offered.
int select_protocol(SSL*, const unsigned char** out, unsigned char* out_length,
                    const unsigned char* in, unsigned in_length, void* record_pointer) {
    auto* record = static_cast<TestHttpServer::Record*>(record_pointer);
    std::vector<std::string> offered;
    int chosen = SSL_TLSEXT_ERR_NOACK;
    // The offered list is length-prefixed: one length byte, then that many bytes of name, then the
    // next entry.
    for (unsigned i = 0; i < in_length;) {
        const unsigned length = in[i];
        // An entry that runs past the end stops the parse; the names read so far are still
        // recorded.
        if (i + 1 + length > in_length) {
            break;
        }
        offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), length);
        // The choice points into the client's own buffer; a later "http/1.1" entry would replace
        // an earlier one.
        if (offered.back() == "http/1.1") {
            *out = in + i + 1;
            *out_length = static_cast<unsigned char>(length);
            // Without "http/1.1" the result stays NOACK, so the handshake goes on with no protocol
            // chosen instead of failing.
            chosen = SSL_TLSEXT_ERR_OK;
        }
        i += 1 + length;
    }
    std::lock_guard guard(record->lock);
    // Each call adds one list, so the record holds one entry per handshake in which the client
    // offered protocols.
    record->offered_protocols.push_back(std::move(offered));
    return chosen;
}
#endif

}  // namespace

#if KELVO_TEST_TLS
TestCertificate::TestCertificate(const std::string& names) {
    m_key = EVP_EC_gen("P-256");
    m_certificate = X509_new();
    if (m_key == nullptr || m_certificate == nullptr) {
        fail_setup("cannot make a key");
    }
    // An atomic counter gives each certificate made in this process its own serial number.
    static std::atomic<long> serial{1};
    X509_set_version(m_certificate, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(m_certificate), serial++);
    // Valid from one hour before now until one day after.
    X509_gmtime_adj(X509_getm_notBefore(m_certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(m_certificate), 24 * 3600);
    X509_set_pubkey(m_certificate, m_key);
    X509_NAME* subject = X509_get_subject_name(m_certificate);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("kelvo test server"), -1, -1,
                               0);
    X509_set_issuer_name(m_certificate, subject);
    // CA:TRUE lets a client use this certificate directly as its trust anchor.
    add_extension(m_certificate, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(m_certificate, NID_subject_key_identifier, "hash");
    add_extension(m_certificate, NID_subject_alt_name, names);
    if (X509_sign(m_certificate, m_key, EVP_sha256()) == 0) {
        fail_setup("cannot sign the certificate");
    }
    // Only the certificate is written, not the key, for clients that take a file of trusted
    // certificates.
    m_pem_file = unique_temp_path(".pem");
    FILE* file = std::fopen(m_pem_file.c_str(), "w");
    if (file == nullptr) {
        fail_setup("cannot write " + m_pem_file);
    }
    const bool written = PEM_write_X509(file, m_certificate) == 1;
    // The file is closed before the result is checked, so a failed write does not leave it open.
    std::fclose(file);
    if (!written) {
        fail_setup("cannot write " + m_pem_file);
    }
}

TestCertificate::~TestCertificate() {
    std::error_code ignored;
    // Errors from removal are ignored, so the destructor never throws, even when the file is
    // already gone.
    std::filesystem::remove(m_pem_file, ignored);
    X509_free(m_certificate);
    EVP_PKEY_free(m_key);
}
#endif

Answer status_answer(int code, const std::string& headers) {
    // For example, 302 with "Location: /x\r\n" gives "HTTP/1.1 302 Test\r\nContent-Length:
    // 0\r\nLocation: /x\r\n\r\n"; the zero length lets the client finish reading without waiting
    // for a close.
    return Answer{"HTTP/1.1 " + std::to_string(code) + " Test\r\nContent-Length: 0\r\n" + headers +
                  "\r\n"};
}

struct TestHttpServer::Connection {
    Socket fd = kNoSocket;
    SSL* ssl = nullptr;
    bool open = true;  // guarded by the server's m_connections_lock
    std::thread thread;

    // Returns the byte count, or 0 or a negative value at end of stream or on error; serve treats
    // both as the end.
    long receive(char* buffer, int size) {
#if KELVO_TEST_TLS
        if (ssl != nullptr) {
            return SSL_read(ssl, buffer, size);
        }
#endif
        return ::recv(fd, buffer, size, 0);
    }
    // Loops because send and SSL_write may write only part of the bytes; any result of zero or
    // less reports failure.
    bool send_all(const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const auto rest = static_cast<int>(bytes.size() - sent);
#if KELVO_TEST_TLS
            const long n = ssl != nullptr ? SSL_write(ssl, bytes.data() + sent, rest)
                                          : ::send(fd, bytes.data() + sent, rest, kNoSignal);
#else
            const long n = ::send(fd, bytes.data() + sent, rest, kNoSignal);
#endif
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
#if KELVO_TEST_TLS
    // A client that goes away while a TLS answer is written must not end the test program.
    signal(SIGPIPE, SIG_IGN);
    if (certificate != nullptr) {
        m_tls = SSL_CTX_new(TLS_server_method());
        if (m_tls == nullptr || SSL_CTX_use_certificate(m_tls, certificate->certificate()) != 1 ||
            SSL_CTX_use_PrivateKey(m_tls, certificate->key()) != 1) {
            fail_setup("cannot set up TLS");
        }
        // This server's record is the callback argument, so protocols land in it; the context is
        // freed in the destructor body, before m_record is destroyed.
        SSL_CTX_set_alpn_select_cb(m_tls, &select_protocol, &m_record);
    }
#else
    if (certificate != nullptr) {
        fail_setup("this build has no TLS server");
    }
#endif
    // Kept as intptr_t so the header needs no socket types.
    m_listener = static_cast<std::intptr_t>(bind_loopback(m_port));
    if (listen(static_cast<Socket>(m_listener), 16) != 0) {
        fail_setup("listen failed");
    }
    // Started last, so the thread only ever sees a listening socket and fully built members.
    m_acceptor = std::thread([this] { accept_loop(); });
}

TestHttpServer::~TestHttpServer() {
    {
        std::lock_guard guard(m_connections_lock);
        // Set under the lock that accept_loop takes after each accept, so no connection can be
        // added once the list is walked below.
        m_stopping = true;
        // Wakes the blocked accept().
        shutdown(static_cast<Socket>(m_listener), kShutBoth);
#ifdef _WIN32
        // Winsock's accept does not wake for a shut-down listener; closing it does.
        close_socket(static_cast<Socket>(m_listener));
#endif
    }
    // Joining the acceptor first means m_serving no longer grows while it is walked and joined.
    m_acceptor.join();
    {
        std::lock_guard guard(m_connections_lock);
        for (auto& connection : m_serving) {
            // serve closes the socket and clears open under the same lock, so a socket serve has
            // already closed, whose descriptor may have been reused, is never touched here.
            if (connection->open) {
#ifdef _WIN32
                // Wine does not wake a receive under way for a shut-down socket; closing it
                // cancels the receive on Windows and Wine alike.
                close_socket(connection->fd);
                connection->open = false;
#else
                // Shutting down wakes a blocked recv or SSL_read with end of stream, so serve
                // leaves its loop and closes the socket itself.
                shutdown(connection->fd, kShutBoth);
#endif
            }
        }
    }
    // Joined outside the lock, because each serve takes m_connections_lock as it ends and would
    // otherwise wait here for ever.
    for (auto& connection : m_serving) {
        connection->thread.join();
    }
#ifndef _WIN32
    // On POSIX the listener is closed only after the acceptor has been joined.
    close_socket(static_cast<Socket>(m_listener));
#endif
#if KELVO_TEST_TLS
    SSL_CTX_free(m_tls);
#endif
}

std::string TestHttpServer::url(std::string_view path) const {
    return std::string(m_tls != nullptr ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(m_port) + std::string(path);
}

int TestHttpServer::connections() const {
    std::lock_guard guard(m_record.lock);
    return m_record.connections;
}

// Each of these returns a copy taken under the record's lock: a snapshot, while connection threads
// keep adding.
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
        const Socket fd = accept_socket(static_cast<Socket>(m_listener));
        // The lock is taken only after accept returns, so it is never held while blocked.
        std::lock_guard guard(m_connections_lock);
        // Checked before the accept error, because the destructor's shutdown itself makes accept
        // fail; a socket accepted during that race is closed.
        if (m_stopping) {
            if (fd != kNoSocket) {
                close_socket(fd);
            }
            return;
        }
        if (fd == kNoSocket) {
            if (interrupted()) {
                continue;
            }
            // Any other error ends the loop quietly; later clients are then not accepted.
            return;
        }
        {
            std::lock_guard record_guard(m_record.lock);
            ++m_record.connections;
        }
        // Small writes go out at once, as a real server's would; otherwise the TLS handshake
        // waits on delayed acknowledgements.
        const int on = 1;
        // TCP_NODELAY's result is not checked.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        // A unique_ptr keeps the Connection at one address while the vector grows, so the
        // reference the thread holds stays valid.
        Connection& serving = *connection;
        m_serving.push_back(std::move(connection));
        // Assigned under m_connections_lock, so the destructor, which walks the list only after
        // joining the acceptor, always finds the thread set.
        serving.thread = std::thread([this, &serving] { serve(serving); });
    }
}

void TestHttpServer::serve(Connection& connection) {
    bool alive = true;
#if KELVO_TEST_TLS
    // A failed handshake leaves alive false, so the connection goes straight to cleanup.
    if (m_tls != nullptr) {
        connection.ssl = SSL_new(m_tls);
        alive = connection.ssl != nullptr && SSL_set_fd(connection.ssl, connection.fd) == 1 &&
                SSL_accept(connection.ssl) == 1;
    }
#endif
    std::string pending;
    char buffer[4096];
    while (alive) {
        // Buffered data is searched before reading again, so requests sent back to back and
        // already received are answered without another receive.
        const auto end = pending.find("\r\n\r\n");
        if (end == std::string::npos) {
            const long n = connection.receive(buffer, sizeof(buffer));
            if (n <= 0) {
                break;
            }
            pending.append(buffer, static_cast<size_t>(n));
            continue;
        }
        // The head keeps its "\r\n\r\n"; any bytes after it stay in pending as the start of the
        // next head, e.g. from "GET / HTTP/1.1\r\n\r\nGET /b" the text "GET /b" remains.
        const std::string head = pending.substr(0, end + 4);
        pending.erase(0, end + 4);
        {
            std::lock_guard guard(m_record.lock);
            m_record.requests.push_back(head);
        }
        // The responder runs on this connection's thread, possibly at the same time as other
        // connections', and outside every lock.
        const Answer answer = m_responder(head);
        if (answer.never) {
            // Hold the connection, answering nothing, until the client leaves or the server
            // stops; after 15 s at most, so that a client without a time limit fails its test
            // instead of waiting for ever.
            set_receive_limit(connection.fd, 15);
            while (connection.receive(buffer, sizeof(buffer)) > 0) {
            }
            break;
        }
        std::this_thread::sleep_for(answer.delay);
        // A failed send or a closing answer ends the loop.
        alive = connection.send_all(answer.bytes) && !answer.close;
    }
    // Taken so the destructor cannot shut down or close this socket while it is freed and closed
    // here.
    std::lock_guard guard(m_connections_lock);
#if KELVO_TEST_TLS
    if (connection.ssl != nullptr) {
        // SSL_shutdown's result is ignored; the socket is closed below either way.
        SSL_shutdown(connection.ssl);
        SSL_free(connection.ssl);
        connection.ssl = nullptr;
    }
    // Clears this thread's OpenSSL error queue, so errors from failed reads or handshakes are not
    // left behind.
    ERR_clear_error();
#endif
    if (connection.open) {
        close_socket(connection.fd);
        connection.open = false;
    }
}

// Bound but never listening, so connections to this port are refused.
RefusingPort::RefusingPort() : m_socket(static_cast<std::intptr_t>(bind_loopback(m_port))) {}

RefusingPort::~RefusingPort() {
    close_socket(static_cast<Socket>(m_socket));
}

namespace {

// The results of setting and removing are discarded.
void set_or_remove(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        (void)platform::set_variable(name, *value);
    } else {
        (void)platform::remove_variable(name);
    }
}

}  // namespace

ScopedEnvironment::ScopedEnvironment(
    std::initializer_list<std::pair<const char*, const char*>> changes) {
    for (const auto& [name, value] : changes) {
        const platform::Variable old = platform::read_variable(name);
        // A variable that is missing, or holds no readable text, is saved as nullopt, so restoring
        // it removes it.
        m_saved.emplace_back(name, old.state == platform::Variable::State::Text
                                       ? std::optional<std::string>(old.text)
                                       : std::nullopt);
        set_or_remove(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
}

ScopedEnvironment::~ScopedEnvironment() {
    // Reverse order restores the oldest value last: for {"A","1"} then {"A","2"} the saved values
    // are the original and "1", so A ends with its original value.
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
        set_or_remove(it->first, it->second);
    }
}

ScopedEnvironment without_proxies() {
    // Returned by value through guaranteed copy elision, since copying is deleted and no move is
    // declared.
    return ScopedEnvironment{{"http_proxy", nullptr},  {"HTTP_PROXY", nullptr},
                             {"https_proxy", nullptr}, {"HTTPS_PROXY", nullptr},
                             {"all_proxy", nullptr},   {"ALL_PROXY", nullptr}};
}

}  // namespace kelvo::test_server
