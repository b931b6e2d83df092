// Whether the web app's origin answers over the network at all: one HEAD request of its root
// through one HTTP client that the whole process shares.
//
// The probe judges nothing: it reports whether a response head arrived and with which status.
// Timing the probe and deciding what counts as reachable is the navigation watcher's business.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "connectivity/http_client.h"

namespace kelvo::connectivity {

// The result of one probe.
struct AppProbeReply {
    // True when the head of an HTTP response arrived, whatever its status; false on every error,
    // the time limits included.
    bool responded = false;
    // The response's status code; meaningful only when `responded` is true.
    std::uint16_t status = 0;

    friend bool operator==(const AppProbeReply&, const AppProbeReply&) = default;
};

// What the watcher's client is built with: 700 ms to connect, 700 ms for the whole request,
// idle connections reused for 90 s, the system's certificate store.
HttpClientSettings watcher_client_settings();

// A cell that is filled at most once, by the first `get()`, with the client its builder gives
// (or with none when the builder gives none). A `get()` made while the build is under way waits
// for it. The cell is never reset, so a failed build is final.
class HttpClientCell {
public:
    using Builder = std::function<std::unique_ptr<HttpClient>()>;

    explicit HttpClientCell(Builder builder) : m_builder(std::move(builder)) {}
    HttpClientCell(const HttpClientCell&) = delete;
    HttpClientCell& operator=(const HttpClientCell&) = delete;

    // The client, or nullptr when building it failed.
    HttpClient* get();

private:
    std::once_flag m_once;
    Builder m_builder;
    std::unique_ptr<HttpClient> m_client;  // written once, inside m_once
};

// The process-wide HTTP client of the reachability probe, built on the first call (on the
// calling thread, which waits for the build) and never again; nullptr for the rest of the
// process when that build failed. Before building it installs the TLS provider, which start-up
// has normally installed already. The client lives until the process ends.
HttpClient* watcher_client();

// One HEAD request of `url` (the app origin's root) through `client`, with no header, body or
// option of its own: the client's settings apply. Blocks the calling thread until a response
// head arrives or the request fails; every failure is a reply with `responded` false, and
// nothing is logged. The probe never retries.
AppProbeReply probe_app_reachability(HttpClient& client, std::string_view url);

}  // namespace kelvo::connectivity
