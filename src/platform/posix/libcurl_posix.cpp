#include "platform/libcurl.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/system_library.h"

namespace kelvo::platform {

namespace {

// The library by its name with the major version of its interface, as the program was linked
// against it before it was loaded at run time.
constexpr const char* kLibrary = "libcurl.so.4";

struct LoadedLibcurl {
    Libcurl functions;
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_version_info) version_info = nullptr;
    std::string error;  // empty when every function was found

    std::mutex lock;
    bool initialised = false;          // guarded by lock
    bool initialisation_said = false;  // guarded by lock
};

// Tells standard error, the one place that can take it whatever else is broken, why the program
// makes no HTTP request: callers fall back without a word (the app is then simply unreachable).
void say(const std::string& error) {
    std::fprintf(stderr, "kelvo: %s: HTTP requests cannot be made\n", error.c_str());
}

// Finds `name` and stores it in `slot`, or notes that it is missing.
template <typename Function>
void find(const SystemLibrary& library, const char* name, Function& slot, std::string& error) {
    slot = reinterpret_cast<Function>(library.function(name));
    if (slot == nullptr && error.empty()) {
        error = std::string(kLibrary) + " has no function " + name;
    }
}

LoadedLibcurl& loaded() {
    // Never destroyed: the library stays loaded, and the HTTP clients that use it may outlive
    // every static destructor.
    static LoadedLibcurl* const instance = [] {
        auto* state = new LoadedLibcurl;
        auto library = SystemLibrary::load(kLibrary);
        if (!library) {
            state->error = std::string(kLibrary) + " could not be loaded";
            say(state->error);
            return state;
        }
        Libcurl& f = state->functions;
        std::string& error = state->error;
        find(*library, "curl_easy_init", f.easy_init, error);
        find(*library, "curl_easy_cleanup", f.easy_cleanup, error);
        find(*library, "curl_easy_setopt", f.easy_setopt, error);
        find(*library, "curl_easy_perform", f.easy_perform, error);
        find(*library, "curl_easy_getinfo", f.easy_getinfo, error);
        find(*library, "curl_easy_strerror", f.easy_strerror, error);
        find(*library, "curl_slist_append", f.slist_append, error);
        find(*library, "curl_slist_free_all", f.slist_free_all, error);
        find(*library, "curl_url", f.url, error);
        find(*library, "curl_url_cleanup", f.url_cleanup, error);
        find(*library, "curl_url_set", f.url_set, error);
        find(*library, "curl_url_get", f.url_get, error);
        find(*library, "curl_url_strerror", f.url_strerror, error);
        find(*library, "curl_free", f.free, error);
        find(*library, "curl_global_init", state->global_init, error);
        find(*library, "curl_version_info", state->version_info, error);
        if (!error.empty()) {
            say(error);
        }
        return state;
    }();
    return *instance;
}

}  // namespace

Result<const Libcurl*> libcurl() {
    LoadedLibcurl& state = loaded();
    if (!state.error.empty()) {
        return fail(state.error);
    }
    std::lock_guard guard(state.lock);
    if (!state.initialised) {
        if (state.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            const std::string error = "libcurl could not be initialised";
            if (!state.initialisation_said) {
                state.initialisation_said = true;
                say(error);
            }
            return fail(error);
        }
        // Read once: curl_version_info() fills a static buffer, which concurrent calls would share.
        const curl_version_info_data* info = state.version_info(CURLVERSION_NOW);
        if (info != nullptr && (info->features & CURL_VERSION_SSL) != 0 &&
            info->ssl_version != nullptr) {
            state.functions.tls_library = info->ssl_version;
        }
        state.initialised = true;
    }
    return &state.functions;
}

}  // namespace kelvo::platform
