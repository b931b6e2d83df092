// libcurl, the HTTP library of the builds other than Windows, loaded the first time the program
// needs it instead of when it starts: libcurl brings some thirty libraries along (TLS, Kerberos,
// LDAP, SSH, RTMP and more), which the dynamic loader would otherwise map and relocate before
// `main`, at a cost that is a third of the host's whole start.
#pragma once

// The functions are called through pointers, which libcurl's type-checking macros cannot wrap.
#ifndef CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_TYPECHECK
#endif
#include <curl/curl.h>

#include <string>

#include "base/result.h"

namespace kelvo::platform {

// The functions of libcurl that this program calls, by their names without "curl_", and what the
// library said of itself when it was initialised.
struct Libcurl {
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_cleanup) url_cleanup = nullptr;
    decltype(&::curl_url_set) url_set = nullptr;
    decltype(&::curl_url_get) url_get = nullptr;
    decltype(&::curl_url_strerror) url_strerror = nullptr;
    decltype(&::curl_free) free = nullptr;

    // The TLS library libcurl speaks TLS through, by libcurl's name for it ("OpenSSL/3.0.2");
    // empty when it was built without TLS.
    std::string tls_library;
};

// libcurl, loaded and globally initialised, or why it cannot be used: the system has no libcurl
// of the version the program was built against, one of its functions is missing, or its global
// initialisation failed (a later call tries that again). Each of these is said once on standard
// error ("kelvo: ...: HTTP requests cannot be made"), since the callers go on without HTTP and say
// nothing themselves. The library is loaded once and stays for the whole process. Safe to call
// from any thread; the first call does the work.
Result<const Libcurl*> libcurl();

}  // namespace kelvo::platform
