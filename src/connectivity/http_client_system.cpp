// The HTTP client on the operating system's own stack (WinHTTP with Schannel on Windows): the
// system's certificate store, TLS and proxy settings.
#include <mutex>
#include <utility>

#include "connectivity/http_client.h"
#include "platform/system_http.h"

namespace kelvo::connectivity {

struct HttpClient::Impl {
    std::unique_ptr<platform::SystemHttpClient> client;
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpClient>> HttpClient::build(const HttpClientSettings& settings) {
    install_tls_provider();
    // The system's stack trusts the system's certificate store only; it takes no file of
    // anchors in its place.
    if (!settings.trust_anchors_file.empty()) {
        return fail("the system HTTP client takes no file of trust anchors");
    }
    auto client = platform::SystemHttpClient::create(platform::SystemHttpSettings{
        settings.connect_timeout, settings.total_timeout, settings.idle_connection_lifetime});
    if (!client) {
        return fail(client.error());
    }
    auto impl = std::make_unique<Impl>();
    impl->client = std::move(client).value();
    return std::unique_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

Result<std::uint16_t> HttpClient::head(std::string_view url) {
    return m_impl->client->head(url);
}

TlsProviderInstall install_tls_provider() {
    // The system's TLS stack needs no process-wide set-up; the first call counts as the one
    // that installs it, as with a TLS library that does.
    static std::once_flag once;
    bool installed = false;
    std::call_once(once, [&] { installed = true; });
    return TlsProviderInstall{installed, platform::system_tls_name()};
}

}  // namespace kelvo::connectivity
