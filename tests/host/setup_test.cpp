// Setup in-process, on the headless backend, with the product's own context.
#include "host/setup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "config/local_pages.h"
#include "config/shell_context.h"
#include "host/engine_launch.h"
#include "host/host_log.h"
#include "host/run_events.h"
#include "host/run_state.h"
#include "host/setup_steps.h"
#include "host/worker_threads.h"
#include "loopback_server.h"
#include "platform/environment.h"
#include "settled_host_log.h"
#include "shell/deep_link.h"
#include "temp_folder.h"
#include "tests/shell/harness.h"
#include "tests/shell/user_sandbox.h"

#ifndef _WIN32
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <condition_variable>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <thread>
#endif

namespace kelvo::host {
namespace {

using shell::AppBuilder;
using shell::test_support::RunningApp;

[[maybe_unused]] config::ShellContext product_context() {
    return config::build_shell_context(config::local_page_table());
}

// The host log of this test program (shared with the other tests of the program); the test's own
// home and XDG folders (setup registers the deep-link scheme there); the app URL on a loopback
// port where nothing listens.
class Setup : public shell::testing::UserSandbox {
protected:
    void SetUp() override {
        UserSandbox::SetUp();
        test_support::clear_host_log();
        m_url = "  http://127.0.0.1:" + std::to_string(fixtures::unused_loopback_port()) + "/x ";
        set_text("KELVO_PUBLIC_APP_URL", m_url);
    }
    void set_text(const std::string& name, const std::optional<std::string>& value) {
        set(name, value ? std::optional<std::filesystem::path>(platform::path_from_utf8(*value))
                        : std::nullopt);
    }
    static std::vector<std::string> log_messages() { return test_support::host_log_messages(); }

    std::string m_url;
};

// Runs of setup register the deep-link scheme for the current user: in the test's own XDG folders
// on Linux, but in the user's registry on Windows, so they run on Linux only.
#ifndef _WIN32
// The test program has no engine beside it, so the launch fails and the host goes on without one.
TEST_F(Setup, WithoutAnEngineRegistersTheRecordsAndGoesOn) {
    AppBuilder builder;
    builder.setup(setup_host);
    RunningApp running(std::move(builder), product_context());

    auto state = running.app().try_state<ShellState>();
    ASSERT_TRUE(state);
    std::string trimmed = m_url.substr(2, m_url.size() - 5);
    EXPECT_EQ(state->app_origin, trimmed);
    EXPECT_EQ(state->scanner_origin, std::nullopt);
    EXPECT_EQ(*state->engine_status.lock(), EngineStatus::Unavailable);
    EXPECT_FALSE(state->pending_target.lock()->has_value());
    EXPECT_EQ(running.app().try_state<EngineChild>(), nullptr);
    auto flag = running.app().try_state<RunningFlag>();
    ASSERT_TRUE(flag);
    EXPECT_TRUE(flag->load());

    auto messages = log_messages();
    ASSERT_GE(messages.size(), 1u);
    EXPECT_TRUE(messages[0].starts_with("sidecar unavailable reason=")) << messages[0];
}

// An app server on 127.0.0.1 that takes one connection, reads its request and holds the answer
// until it is released; then it answers 200 and closes the connection.
class HeldAnswerServer {
public:
    HeldAnswerServer()
        : m_listener(
              platform::listen_tcp(platform::Ipv4Endpoint{platform::ipv4_loopback, 0}, 4).value()) {
        m_thread = std::thread([this] { serve(); });
    }
    ~HeldAnswerServer() {
        release();
        // Wakes an accept that is still waiting, with a connection that closes at once.
        (void)platform::connect_tcp(platform::Ipv4Endpoint{platform::ipv4_loopback, port()},
                                    std::chrono::seconds(5));
        m_thread.join();
    }

    std::uint16_t port() const { return m_listener.port(); }

    // Waits until a whole request has arrived; false after the deadline.
    bool wait_for_request() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, shell::test_support::kDeadline,
                                  [&] { return m_request_seen; });
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    void serve() {
        auto connection = m_listener.accept();
        if (!connection) {
            return;
        }
        std::string request;
        char buffer[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
            auto received = connection->receive(buffer);
            if (!received || *received == 0) {
                return;
            }
            request.append(buffer, *received);
        }
        {
            std::unique_lock lock(m_mutex);
            m_request_seen = true;
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return m_released; });
        }
        (void)connection->send_all("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    }

    platform::TcpListener m_listener;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_request_seen = false;
    bool m_released = false;
    std::thread m_thread;
};

// The run ends while the navigation watcher waits for the answer to its first probe, which the app
// server holds until the exit begins: when the run has ended, its workers have ended too and hold
// nothing of it any more.
TEST_F(Setup, ARunEndedInsideTheWatchersFirstProbeLeavesNoWorkerBehind) {
    HeldAnswerServer app_server;
    set_text("KELVO_PUBLIC_APP_URL", "http://127.0.0.1:" + std::to_string(app_server.port()));
    std::weak_ptr<RunningFlag> flag;
    std::weak_ptr<ShellState> shell_state;
    std::chrono::steady_clock::time_point exit_began;
    {
        AppBuilder builder;
        builder.setup(setup_host);
        RunningApp running(std::move(builder), product_context(),
                           [&](shell::AppHandle& app, const shell::RunEvent& event) {
                               if (event.kind() == shell::RunEvent::Kind::ExitRequested) {
                                   exit_began = std::chrono::steady_clock::now();
                                   app_server.release();
                               }
                               handle_run_event(app, event);
                           });
        flag = running.app().try_state<RunningFlag>();
        shell_state = running.app().try_state<ShellState>();
        ASSERT_FALSE(flag.expired());
        ASSERT_TRUE(app_server.wait_for_request()) << "the watcher never probed the app";
        running.app().exit(0);
        EXPECT_EQ(running.wait_exit(), 0);
    }
    // A worker still busy when the exit's wait for the workers was over is left to end on its
    // own: on a machine that slow, it is given time to.
    if (std::chrono::steady_clock::now() - exit_began >= worker_stop_bound) {
        const auto deadline = std::chrono::steady_clock::now() + shell::test_support::kDeadline;
        while (!flag.expired() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_TRUE(flag.expired()) << "a worker still holds the running flag";
    EXPECT_TRUE(shell_state.expired()) << "a worker still holds the shell state";
}

// Steps 10 and 12: the tray, the launch link parked, and the scheme registered for the user.
TEST_F(Setup, BuildsTheTrayParksTheLaunchLinkAndRegistersTheScheme) {
    shell::DeepLinkOptions options;
    options.arguments =
        std::vector<std::string>{"/opt/kelvo/kelvo", "kelvo://open?path=/scans?id=3"};
    AppBuilder builder;
    builder.facility(std::make_shared<shell::DeepLinkFacility>(options)).setup(setup_host);
    RunningApp running(std::move(builder), product_context());

    auto tray = running.app().tray_by_id("kelvo");
    ASSERT_TRUE(tray.has_value());
    EXPECT_EQ(tray->tooltip().value(), "كلفو — في انتظار الفحص");
    auto state = running.app().try_state<ShellState>();
    ASSERT_TRUE(state);
    EXPECT_EQ(*state->pending_target.lock(), state->app_origin + "/scans?id=3");
    EXPECT_TRUE(
        std::filesystem::exists(data() / "applications" / "io.kelvo.app.url-handler.desktop"));
}

#endif

// The host's app origin and what the engine is given, side by side, for values of
// KELVO_PUBLIC_APP_URL that the host accepts and refuses. Both read the variable as setup does;
// setup itself is not run, as its later steps would reach for the non-loopback origins.
TEST_F(Setup, TheEngineGetsTheAppUrlAsItWasGivenWhateverTheHostMakesOfIt) {
    struct Case {
        std::optional<std::string> value;
        const char* origin;
        const char* engine_gets;
    };
    const Case cases[] = {
        {std::nullopt, "https://kelvo.io", "https://kelvo.io"},
        {"", "https://kelvo.io", ""},
        {"   ", "https://kelvo.io", "   "},
        {" https://App.Example.com:443/scans?id=3 ", "https://app.example.com",
         " https://App.Example.com:443/scans?id=3 "},
        {"http://localhost:5173/x", "http://localhost:5173", "http://localhost:5173/x"},
        {"http://app.example.com", "https://kelvo.io", "http://app.example.com"},
        {"https://user:pw@app.example.com", "https://kelvo.io", "https://user:pw@app.example.com"},
        {"ftp://app.example.com", "https://kelvo.io", "ftp://app.example.com"},
    };
    fixtures::TempFolder place;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? "\"" + *c.value + "\"" : "unset");
        set_text("KELVO_PUBLIC_APP_URL", c.value);
        EXPECT_EQ(resolve_app_origin(), c.origin);
        auto options = engine_process_options({place.path(), place.path()}, 1);
        const std::string* given = options.environment.find("KELVO_PUBLIC_APP_URL");
        ASSERT_NE(given, nullptr);
        EXPECT_EQ(*given, c.engine_gets);
    }
}

#ifndef _WIN32
// From now on, the calling thread and the threads it starts get EACCES for every new IPv4 socket;
// other threads and every other call are left alone. A filter cannot be removed: call it only on
// a thread that ends with the test.
bool deny_ipv4_sockets_on_this_thread() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// No port can be picked: setup fails before the engine launch, the shell ends the run with its
// panic, and the panic hook writes that to the host log.
TEST_F(Setup, APortThatCannotBePickedFailsWithThePanicLineInTheLog) {
    install_log_panic();
    std::string reported;
    PanicHook previous = set_panic_hook([&](const PanicInfo& info) {
        log_panic(info, [&](const PanicInfo& i) { reported = i.message.value_or(""); });
    });
    std::optional<std::string> failure;
    AppBuilder builder;
    builder.setup([&](shell::AppHandle& app) -> Result<void> {
        Result<void> result = setup_host(app);
        if (!result) {
            failure = result.error();
        }
        return result;
    });
    builder.backend(
        std::make_shared<shell::headless::HeadlessBackend>(shell::test_support::quiet_options()));
    auto built = builder.build(product_context());
    ASSERT_TRUE(built.ok());
    // The run has a thread of its own, the only one whose sockets are refused.
    bool filtered = false;
    bool panicked = false;
    std::thread([&] {
        filtered = deny_ipv4_sockets_on_this_thread();
        if (!filtered) {
            return;
        }
        try {
            (void)built->run_return([](shell::AppHandle&, const shell::RunEvent&) {});
        } catch (...) {
            panicked = true;
            run_panic_hook(panic_info_from_current_exception());
        }
    }).join();
    set_panic_hook(previous);

    ASSERT_TRUE(filtered) << "the system refused the socket filter";
    ASSERT_TRUE(panicked);
    ASSERT_TRUE(failure.has_value());
    EXPECT_FALSE(failure->empty());
    const std::string message =
        "Failed to setup app: error encountered during setup hook: " + *failure;
    EXPECT_EQ(reported, message);
    auto messages = log_messages();
    ASSERT_EQ(messages.size(), 1u) << "nothing after the failed step";
    EXPECT_TRUE(messages[0].starts_with("panic os=windows version=0.1.0 at=")) << messages[0];
    EXPECT_TRUE(messages[0].ends_with(" message=" + sanitize_log_text(message))) << messages[0];
}
#endif

}  // namespace
}  // namespace kelvo::host
