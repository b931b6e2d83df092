#include "connectivity/reachability_probe.h"

#include <chrono>
#include <utility>

namespace kelvo::connectivity {

HttpClientSettings watcher_client_settings() {
    using namespace std::chrono_literals;
    HttpClientSettings settings;
    settings.connect_timeout = 700ms;
    settings.total_timeout = 700ms;
    settings.idle_connection_lifetime = 90s;
    return settings;
}

HttpClient* HttpClientCell::get() {
    std::call_once(m_once, [this] {
        m_client = m_builder();
        m_builder = nullptr;  // a build is never tried again; release what it captured
    });
    return m_client.get();
}

HttpClient* watcher_client() {
    // Deliberately never destroyed: the client stays usable until the process ends, also while
    // static destructors run.
    static HttpClientCell* cell = new HttpClientCell([]() -> std::unique_ptr<HttpClient> {
        // Building installs the TLS provider first; start-up has normally installed it already.
        auto built = HttpClient::build(watcher_client_settings());
        if (!built) {
            return nullptr;  // final: the watcher counts every probe as unreachable
        }
        return std::move(built).value();
    });
    return cell->get();
}

AppProbeReply probe_app_reachability(HttpClient& client, std::string_view url) {
    auto status = client.head(url);
    if (!status) {
        return AppProbeReply{};
    }
    return AppProbeReply{true, *status};
}

}  // namespace kelvo::connectivity
