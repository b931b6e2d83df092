/*
 * Tests that install_tls_provider installs the TLS provider once per process and names it, and
 * that building the watcher client installs it when start-up did not. Each check of process-wide
 * state runs inside EXPECT_EXIT, in a child process of its own. The child prints both results
 * through tls_provider_log_text to stderr and exits with 0 when the conditions hold, and the
 * parent checks the exit code and matches the printed text as a regular expression.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "connectivity/http_client.h"
#include "connectivity/reachability_probe.h"
#ifndef _WIN32
#include "platform/libcurl.h"
#endif

namespace kelvo::connectivity {
namespace {

// The provider is installed once per process, so each of these runs in a fresh process of its
// own (gtest starts the test program anew for the statement).
class TlsProvider : public ::testing::Test {
protected:
    // The threadsafe style runs the test program again for the statement instead of forking, so
    // the child starts with no provider installed.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The printed line lets a failing exit code be read alongside both results.
[[noreturn]] void exit_with(bool ok, const TlsProviderInstall& a, const TlsProviderInstall& b) {
    std::fprintf(stderr, "first=%s second=%s\n", tls_provider_log_text(a).c_str(),
                 tls_provider_log_text(b).c_str());
    std::exit(ok ? 0 : 1);
}

// The TLS library of each build's HTTP client: OpenSSL under libcurl, Windows' own Schannel.
#ifdef _WIN32
#define PROVIDER "Schannel"
#else
// A regular expression matching any version numbers after "OpenSSL/".
#define PROVIDER "OpenSSL/[0-9.]+"
#endif

TEST_F(TlsProvider, TheFirstInstallInstallsAndLaterOnesFindItInstalled) {
    EXPECT_EXIT(
        {
            const TlsProviderInstall first = install_tls_provider();
            const TlsProviderInstall second = install_tls_provider();
            exit_with(first.installed && !second.installed && first.provider == second.provider,
                      first, second);
        },
        ::testing::ExitedWithCode(0),
        "first=tls provider=" PROVIDER " installed=true second=tls provider=" PROVIDER
        " installed=false");
}

TEST_F(TlsProvider, TheWatcherClientIsBuiltWithTheProviderInstalledAtStartUp) {
    EXPECT_EXIT(
        {
            const TlsProviderInstall at_start_up = install_tls_provider();
            const bool built = watcher_client() != nullptr;
            const TlsProviderInstall after = install_tls_provider();
            exit_with(at_start_up.installed && built && !after.installed, at_start_up, after);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(TlsProvider, BuildingTheClientInstallsTheProviderWhenStartUpDidNot) {
    EXPECT_EXIT(
        {
            const bool built = watcher_client() != nullptr;
            const TlsProviderInstall after = install_tls_provider();
            exit_with(built && !after.installed, after, after);
        },
        ::testing::ExitedWithCode(0), "");
}

#ifndef _WIN32
// The library that start-up sets up is the one libcurl speaks TLS through, by the same name.
TEST_F(TlsProvider, TheProviderIsLibcurlsTlsLibrary) {
    EXPECT_EXIT(
        {
            const TlsProviderInstall install = install_tls_provider();
            auto curl = platform::libcurl();
            if (!curl) {
                // Without libcurl the child exits with 1, so the test fails and shows the loader's
                // error.
                std::fprintf(stderr, "no libcurl: %s\n", curl.error().c_str());
                std::exit(1);
            }
            const std::string& theirs = (*curl)->tls_library;
            std::fprintf(stderr, "ours=%s libcurl's=%s\n", install.provider.c_str(),
                         theirs.c_str());
            std::exit(install.installed && install.provider == theirs ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "ours=OpenSSL/[0-9.]+ libcurl's=OpenSSL/[0-9.]+");
}
#endif

TEST(TlsProviderLogText, NamesTheProviderAndTheOutcome) {
    // The text format is pure, so it is checked in this process, without a child.
    EXPECT_EQ(tls_provider_log_text({true, "OpenSSL/3.0.2"}),
              "tls provider=OpenSSL/3.0.2 installed=true");
    EXPECT_EQ(tls_provider_log_text({false, "none"}), "tls provider=none installed=false");
}

}  // namespace
}  // namespace kelvo::connectivity
