// The facilities inside a running application on the headless backend: deep links, the opener's
// command, and window state across runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>

#include "harness.h"
#include "opener_record.h"
#include "platform/fs.h"
#include "shell/deep_link.h"
#include "shell/opener.h"
#include "shell/window_state.h"
#include "user_sandbox.h"

namespace kelvo::shell {
namespace {

using headless::PageRequest;
using headless::PageResponse;
using test_support::CompletedReports;
using test_support::context_with;
using test_support::kDeadline;
using test_support::RunningApp;
using test_support::window_config;

// Every deep-link test shares this context. The identifier names the desktop entry that
// registration writes: "io.kelvo.app" gives "io.kelvo.app.url-handler.desktop". The facility reads
// its schemes from the "deep-link" plugin section, and the first test expects that list to be just
// "kelvo".
config::ShellContext deep_link_context() {
    config::ShellContext context = context_with();
    context.config.identifier = "io.kelvo.app";
    context.config.product_name = "Kelvo";
    context.config.plugins.emplace("deep-link", config::deep_link_section());
    return context;
}

// --- Deep links.

std::shared_ptr<DeepLinkFacility> deep_link_facility(
    std::vector<std::string> arguments,
    std::optional<std::filesystem::path> executable = std::nullopt) {
    // The arguments stand in for the process's command line, program path first, so a link among
    // them is what the facility takes as the launch link. The executable is given only where
    // registration must write it into the desktop entry.
    DeepLinkOptions options;
    options.arguments = std::move(arguments);
    options.executable = std::move(executable);
    return std::make_shared<DeepLinkFacility>(options);
}

// The facility is passed as a shared pointer, so the test keeps its own handle and can query it
// after the app has taken it.
AppBuilder builder_with(std::shared_ptr<Facility> facility) {
    AppBuilder builder;
    builder.facility(std::move(facility));
    return builder;
}

// An absent list becomes an empty vector, so a test can compare links as plain strings whether or
// not the facility has any.
std::vector<std::string> hrefs(const std::optional<std::vector<url::Url>>& links) {
    std::vector<std::string> out;
    for (const auto& link : links.value_or(std::vector<url::Url>{})) {
        out.push_back(link.href());
    }
    return out;
}

// The launch link stays fixed while current() follows each accepted hand-over: after "/second"
// arrives, launch_links() still holds "/first".
TEST(DeepLinkFacility, KnowsTheLaunchLinkAndDeliversLaterOnes) {
    auto facility = deep_link_facility({"/opt/kelvo", "kelvo://open?path=/first"});
    RunningApp running(builder_with(facility), deep_link_context());

    EXPECT_EQ(facility->schemes(), std::vector<std::string>{"kelvo"});
    EXPECT_EQ(hrefs(facility->launch_links()),
              std::vector<std::string>{"kelvo://open?path=/first"});
    EXPECT_EQ(hrefs(facility->current()), std::vector<std::string>{"kelvo://open?path=/first"});

    std::vector<std::string> deliveries;
    facility->on_open_url([&](const std::string& delivery) { deliveries.push_back(delivery); });
    // Each pair is a later command line and whether the facility should accept it. Only a line
    // carrying exactly one link of the configured scheme is taken. No link, two links or an https
    // link all yield false and deliver nothing.
    const std::pair<std::vector<std::string>, bool> hand_overs[] = {
        {{"/opt/kelvo", "kelvo://open?path=/second"}, true},
        {{"/opt/kelvo"}, false},
        {{"/opt/kelvo", "kelvo://open?path=/x", "kelvo://open?path=/y"}, false},
        {{"/opt/kelvo", "https://kelvo.io/other-scheme"}, false},
    };
    for (const auto& [arguments, found] : hand_overs) {
        // handle_cli_arguments runs on the app's main thread through on_main. The arguments are
        // copied into the lambda, so the loop variable need not outlive the call.
        auto handled = running.backend->on_main<bool>([&, args = arguments]() -> Result<bool> {
            return facility->handle_cli_arguments(args);
        });
        EXPECT_EQ(handled.value(), found);
    }
    // A delivery is the JSON text of an array of links, here with one element. Only the one
    // accepted hand-over produced a delivery.
    EXPECT_EQ(deliveries, std::vector<std::string>{R"(["kelvo://open?path=/second"])"});
    EXPECT_EQ(hrefs(facility->current()), std::vector<std::string>{"kelvo://open?path=/second"});
    EXPECT_EQ(hrefs(facility->launch_links()),
              std::vector<std::string>{"kelvo://open?path=/first"});
}

TEST(DeepLinkFacility, WithoutALinkThereIsNoneAndABadSectionFailsTheBuild) {
    // A flag alone is no link, so the launch list and the current list are both absent rather than
    // present and empty.
    auto facility = deep_link_facility({"/opt/kelvo", "--verbose"});
    RunningApp running(builder_with(facility), deep_link_context());
    EXPECT_FALSE(facility->launch_links().has_value());
    EXPECT_FALSE(facility->current().has_value());

    config::ShellContext bad = deep_link_context();
    // Replacing the section with this shape must make build() fail before any run. The error has
    // to name the plugin, so the cause can be found.
    bad.config.plugins["deep-link"] = {{"desktop", {{"schemes", "kelvo"}}}};
    // A quiet headless backend is given here because this app is only built, never run through
    // RunningApp.
    auto built =
        builder_with(deep_link_facility({"/opt/kelvo"}))
            .backend(std::make_shared<headless::HeadlessBackend>(test_support::quiet_options()))
            .build(std::move(bad));
    ASSERT_FALSE(built.ok());
    EXPECT_NE(built.error().find("deep-link"), std::string::npos) << built.error();
}

#if defined(__linux__)
using DeepLinkRegistration = testing::UserSandbox;

// The sandbox supplies the data and config folders. Registration writes a desktop entry whose Exec
// quotes the executable and passes the link as %u. It also makes that entry the default handler
// for the scheme in mimeapps.list.
TEST_F(DeepLinkRegistration, RegistersEveryConfiguredSchemeForTheProgram) {
    auto facility = deep_link_facility({"kelvo"}, "/opt/kelvo/kelvo");
    RunningApp running(builder_with(facility), deep_link_context());

    auto registered = facility->register_all();
    ASSERT_TRUE(registered.ok()) << registered.error();
    auto entry = platform::read_file(data() / "applications" / "io.kelvo.app.url-handler.desktop");
    ASSERT_TRUE(entry.ok());
    EXPECT_NE(entry.value().find("Exec=\"/opt/kelvo/kelvo\" %u\n"), std::string::npos);
    EXPECT_NE(entry.value().find("MimeType=x-scheme-handler/kelvo;\n"), std::string::npos);
    EXPECT_EQ(platform::read_file(config() / "mimeapps.list").value(),
              "[Default Applications]\n"
              "x-scheme-handler/kelvo=io.kelvo.app.url-handler.desktop;\n");
}
#endif

// --- The opener's command.

class OpenerCommand : public testing::SystemOpenerStarts {
protected:
    // Order matters here. The base fixture is set up before the recording opener program can write
    // its starts to record(). The opener shares m_budget, so each test controls its clock. The
    // window's hooks and report listener are attached in setup before the app runs.
    void SetUp() override {
        SystemOpenerStarts::SetUp();
        OpenerOptions options;
        options.program = std::filesystem::path(RECORDING_OPENER);
        options.budget = m_budget;
        AppBuilder builder;
        builder.facility(std::make_shared<OpenerFacility>(options))
            .setup([this](AppHandle& app) -> Result<void> {
                auto window =
                    WindowBuilder::from_config(app, window_config("main"))
                        .value()
                        .on_new_window([this](const url::Url& url, const NewWindowFeatures&) {
                            m_new_windows.push_back(url.href());
                            return NewWindowResponse::deny();
                        })
                        .build();
                if (!window) {
                    return fail(window.error());
                }
                return m_reports.attach(*window);
            });
        // The permission store as the product configures it.
        m_running.emplace(std::move(builder), context_with());
        m_running->backend->set_loader(
            [](const PageRequest&) { return PageResponse::page(200, "<p>page</p>"); });
        ASSERT_TRUE(m_reports.next().has_value());  // the first page
        // Until this navigation the page is on no remote origin, so grant()'s remote URL pattern
        // could not apply to it.
        ASSERT_TRUE(m_running->backend->follow_link("main", "https://kelvo.io/scans").ok());
        ASSERT_TRUE(m_reports.next().has_value());
    }

    // Invokes a command as the page of window "main" would. On a timeout it records a failure and
    // returns a default reply instead of blocking the test.
    IpcReply call(nlohmann::json args, std::string command = "opener.open_url") {
        auto reply = m_running->backend->invoke("main", std::move(command), std::move(args));
        if (reply.wait_for(kDeadline) != std::future_status::ready) {
            ADD_FAILURE() << "no reply";
            return {};
        }
        return reply.get();
    }

    void grant() {
        config::Capability capability;
        capability.identifier = "opener-test";
        capability.windows = {"main"};
        capability.permissions = {"opener:allow-open-url"};
        capability.remote_urls = {"https://kelvo.io/*"};
        ASSERT_TRUE(m_running->app().add_capability(capability).ok());
    }

    // What the link-click script asks before it takes a click.
    IpcReply may_open() {
        return call({{"command", "opener.open_url"}}, std::string(command_allowed_query));
    }

    // The opener's budget, on a clock that moves only when the test moves it.
    std::atomic<std::int64_t> m_elapsed_ms = 0;
    // The clock reads m_elapsed_ms as time since the steady clock's epoch, so the budget sees no
    // time pass unless a test adds to it.
    std::shared_ptr<OpenerBudget> m_budget = std::make_shared<OpenerBudget>([this] {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(m_elapsed_ms));
    });
    // Declared before the app, so that they outlive the app's loop, which writes to them.
    CompletedReports m_reports;
    std::vector<std::string> m_new_windows;  // main thread
    std::optional<RunningApp> m_running;
};

TEST_F(OpenerCommand, EveryPageGetsTheLinkClickScript) {
    auto document = m_running->backend->document("main");
    ASSERT_TRUE(document.ok());
    ASSERT_TRUE(document.value().has_value());
    const auto& scripts = document.value()->scripts;
    // The script must be among those injected into the document of "main".
    EXPECT_NE(std::find(scripts.begin(), scripts.end(), OpenerFacility::link_click_script()),
              scripts.end());
    // The command names are the shell's own, filled in when the script is handed out.
    const std::string_view script = OpenerFacility::link_click_script();
    // The full command name is the facility name and the command name joined by a dot.
    EXPECT_EQ(facility_command(OpenerFacility::facility_name, OpenerFacility::open_url_command),
              "opener.open_url");
    EXPECT_NE(script.find("'opener.open_url'"), std::string_view::npos);
    EXPECT_NE(script.find("'" + std::string(command_allowed_query) + "'"), std::string_view::npos);
    EXPECT_EQ(script.find('@'), std::string_view::npos);
}

// As configured, no page may call the opener: the script leaves a new-window click to the web
// view, whose request reaches the window's new-window hook instead of a refused command.
TEST_F(OpenerCommand, AsConfiguredNewWindowLinksGoToTheWindowsHook) {
    // When no capability allows the command, the query answers with an ok reply whose value is
    // false, not with an error.
    IpcReply asked = may_open();
    ASSERT_TRUE(asked.ok) << asked.value.dump();
    EXPECT_EQ(asked.value, false);

    // The backend's open_window acts as a page asking for a new window. The window's hook records
    // the URL and denies it. No record file means the recording opener never started.
    auto answer = m_running->backend->open_window("main", "https://example.com/outside");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.value(), NewWindowResponse::Kind::Deny);
    // m_new_windows is written on the main thread, so it is read there as well.
    auto seen = m_running->backend->on_main<std::vector<std::string>>(
        [this]() -> Result<std::vector<std::string>> { return m_new_windows; });
    ASSERT_TRUE(seen.ok());
    EXPECT_EQ(seen.value(), (std::vector<std::string>{"https://example.com/outside"}));
    EXPECT_FALSE(std::filesystem::exists(record()));

    grant();
    asked = may_open();
    ASSERT_TRUE(asked.ok) << asked.value.dump();
    EXPECT_EQ(asked.value, true);
}

// None of these argument sets has a string "command": one has no key, one has a number, and one is
// not an object at all. Each gets the same invalid-argument error.
TEST_F(OpenerCommand, AllowedQueryNeedsACommandName) {
    for (const nlohmann::json& args :
         {nlohmann::json::object(), nlohmann::json{{"command", 1}}, nlohmann::json::array()}) {
        SCOPED_TRACE(args.dump());
        IpcReply reply = call(args, std::string(command_allowed_query));
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value,
                  invalid_argument_error(command_allowed_query, "command", "expected a string"));
    }
}

TEST_F(OpenerCommand, RefusedUntilACapabilityGrantsIt) {
    IpcReply refused = call({{"url", "https://example.com/"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, command_not_allowed_error("opener.open_url"));
    EXPECT_FALSE(std::filesystem::exists(record()));

    grant();
    // The space in the URL reaches the opener as %20, so the opener gets the parsed URL's text and
    // not the raw string. A successful call replies with null.
    IpcReply opened = call({{"url", "https://example.com/a b"}});
    EXPECT_TRUE(opened.ok) << opened.value.dump();
    EXPECT_EQ(opened.value, nullptr);
    auto starts = testing::wait_for_opener_starts(record());
    ASSERT_TRUE(starts.has_value());
    EXPECT_EQ(*starts, (std::vector<std::vector<std::string>>{{"https://example.com/a%20b"}}));
}

// Script, file, the app's own scheme, unparsable and relative URLs are each refused, as is a call
// without "url", and none of them starts the opener. Mail, phone and plain http links then start
// it once each, three starts in all.
TEST_F(OpenerCommand, OpensOnlyWebMailAndPhoneLinks) {
    grant();
    for (const char* url : {"javascript:alert(1)", "file:///etc/passwd", "kelvo://open?path=/x",
                            "not a url", "/relative"}) {
        SCOPED_TRACE(url);
        IpcReply reply = call({{"url", url}});
        EXPECT_FALSE(reply.ok);
    }
    IpcReply missing = call(nlohmann::json::object());
    EXPECT_FALSE(missing.ok);
    EXPECT_FALSE(std::filesystem::exists(record()));

    for (const char* url : {"mailto:team@kelvo.example", "tel:+1555", "http://example.com/"}) {
        EXPECT_TRUE(call({{"url", url}}).ok) << url;
    }
    auto starts = testing::wait_for_opener_starts(record(), 3);
    ASSERT_TRUE(starts.has_value());
    EXPECT_EQ(starts->size(), 3u);
}

// A page that asks the opener too often finds it refused beyond the budget, with nothing started;
// once the budget has regained a start, the opener opens again.
TEST_F(OpenerCommand, RefusedBeyondTheBudget) {
    grant();
    std::vector<std::string> rejected;
    // With the clock still, twelve calls give burst starts and twelve minus burst refusals. The
    // first refusal carries the budget's message.
    for (int i = 0; i < 12; ++i) {
        IpcReply reply = call({{"url", "https://example.com/" + std::to_string(i)}});
        if (!reply.ok) {
            rejected.push_back(reply.value.dump());
        }
    }
    ASSERT_EQ(rejected.size(), 12u - OpenerBudget::burst);
    EXPECT_NE(rejected.front().find("too many URLs to open"), std::string::npos) << rejected[0];
    // Not even a URL the opener never takes uses up the budget.
    EXPECT_FALSE(call({{"url", "file:///etc/passwd"}}).ok);

    // One second regains one start: the next call opens and the one after it is refused. The
    // record therefore ends with burst + 1 starts.
    m_elapsed_ms += 1000;
    EXPECT_TRUE(call({{"url", "https://example.com/later"}}).ok);
    EXPECT_FALSE(call({{"url", "https://example.com/too-soon"}}).ok);
    // The refused calls started nothing; the granted ones had started when they were answered.
    auto starts = testing::wait_for_opener_starts(record(), OpenerBudget::burst + 1);
    ASSERT_TRUE(starts.has_value());
    EXPECT_EQ(starts->size(), OpenerBudget::burst + 1);
}

// The application's own requests draw on the same budget as the pages'.
TEST_F(OpenerCommand, OpenUrlIsBoundByTheBudget) {
    auto opener = m_running->app().facility<OpenerFacility>();
    ASSERT_NE(opener, nullptr);
    int opened = 0;
    // Nine app-side calls open burst of them, so the page's first call after the grant is refused.
    // Two seconds then regain two starts, taken by one app call and one page call, so the next app
    // call is refused again.
    for (int i = 0; i < 9; ++i) {
        opened += opener->open_url("mailto:a" + std::to_string(i) + "@kelvo.example").ok() ? 1 : 0;
    }
    EXPECT_EQ(opened, OpenerBudget::burst);
    grant();
    EXPECT_FALSE(call({{"url", "https://example.com/"}}).ok);
    m_elapsed_ms += 2000;
    EXPECT_TRUE(opener->open_url("mailto:late@kelvo.example").ok());
    EXPECT_TRUE(call({{"url", "https://example.com/"}}).ok);
    EXPECT_FALSE(opener->open_url("mailto:later@kelvo.example").ok());
}

// Openers made without a budget of their own draw on the process's: what one has used up, another
// cannot use. (Each test runs in a process of its own, so the whole burst is there.)
TEST(OpenerFacilities, ShareTheProcesssBudget) {
    // Neither facility is given a program or a budget, and the open callback only records URLs. Of
    // 3 × burst calls on the first facility, burst succeed, and the second facility is refused at
    // once. The recorded count equals the granted count, so refused calls never reach the
    // callback.
    std::vector<std::string> opened;
    OpenerOptions options;
    options.open = [&](const std::string& url) -> Result<void> {
        opened.push_back(url);
        return {};
    };
    OpenerFacility first(options);
    OpenerFacility second(options);
    int granted = 0;
    for (int i = 0; i < 3 * OpenerBudget::burst; ++i) {
        granted += first.open_url("https://kelvo.io/" + std::to_string(i)).ok() ? 1 : 0;
    }
    EXPECT_EQ(granted, OpenerBudget::burst);
    EXPECT_FALSE(second.open_url("https://kelvo.io/second").ok());
    EXPECT_EQ(opened.size(), static_cast<std::size_t>(granted));
}

// --- Window state.

class WindowStateRuns : public ::testing::Test {
protected:
    // The state file lives in the fixture's temporary folder. It carries over between the runs of
    // one test and is absent when each test starts.
    std::filesystem::path file() const { return m_folder.path() / ".window-state.json"; }

    // Runs an application with window "main" (and `more`), calls `during` with it once it is
    // ready, and ends the run; `on_exit` runs in the application's own exit handler.
    void run(const std::function<void(AppHandle&)>& during,
             const std::function<void()>& on_exit = nullptr,
             std::vector<config::MainWindowSettings> more = {}) {
        // "main" is put first among the windows, so every run has it. The first test checks that
        // the state file already exists when the exit handler sees RunEvent Exit. The run ends
        // with exit(0) and must end with code 0.
        WindowStateOptions options;
        options.folder = m_folder.path();
        AppBuilder builder;
        builder.facility(std::make_shared<WindowStateFacility>(options));
        more.insert(more.begin(), window_config("main"));
        RunningApp running(std::move(builder), context_with(std::move(more)),
                           [on_exit](AppHandle&, const RunEvent& event) {
                               if (on_exit && event.kind() == RunEvent::Kind::Exit) {
                                   on_exit();
                               }
                           });
        during(running.app());
        running.app().exit(0);
        EXPECT_EQ(running.wait_exit(), 0);
    }

    static Window main_window(AppHandle& app) { return app.get_window("main").value(); }

    fixtures::TempFolder m_folder;
};

TEST_F(WindowStateRuns, SavesOnExitBeforeTheApplicationsHandlerAndRestoresNextRun) {
    bool written_before_handler = false;
    run(
        [](AppHandle& app) {
            Window main = main_window(app);
            ASSERT_TRUE(main.set_inner_size({1000, 700}).ok());
            ASSERT_TRUE(main.set_outer_position({40, 50}).ok());
        },
        [&] { written_before_handler = std::filesystem::exists(file()); });
    EXPECT_TRUE(written_before_handler);
    // The record holds width, height, x, y, prev_x, prev_y, maximized and further flags. For a
    // window that is not maximized, the previous position equals the current one.
    EXPECT_EQ(read_window_states(file()),
              (WindowStates{{"main", {1000, 700, 40, 50, 40, 50, false, true, true, false}}}));

    run([](AppHandle& app) {
        Window main = main_window(app);
        EXPECT_EQ(main.inner_size().value(), (PhysicalSize{1000, 700}));
        EXPECT_EQ(main.outer_position().value(), (PhysicalPosition{40, 50}));
        EXPECT_FALSE(main.is_maximized().value());
    });
}

TEST_F(WindowStateRuns, MaximizedWindowKeepsTheSizeToComeBackTo) {
    run([](AppHandle& app) {
        Window main = main_window(app);
        ASSERT_TRUE(main.set_inner_size({1000, 700}).ok());
        ASSERT_TRUE(main.set_outer_position({40, 50}).ok());
        ASSERT_TRUE(main.maximize().ok());
    });
    // Saved while maximized, the record keeps the size and position from before maximize(), so the
    // next run can return to them on unmaximize.
    const WindowStateRecord saved = read_window_states(file()).at("main");
    EXPECT_TRUE(saved.maximized);
    EXPECT_EQ(saved.width, 1000u);
    EXPECT_EQ(saved.height, 700u);
    EXPECT_EQ(saved.prev_x, 40);
    EXPECT_EQ(saved.prev_y, 50);

    run([](AppHandle& app) {
        Window main = main_window(app);
        EXPECT_TRUE(main.is_maximized().value());
        ASSERT_TRUE(main.unmaximize().ok());
        EXPECT_EQ(main.inner_size().value(), (PhysicalSize{1000, 700}));
        EXPECT_EQ(main.outer_position().value(), (PhysicalPosition{40, 50}));
    });
}

// A state saved on another screen (the headless one is 1920 x 1080, with a 30-pixel title bar):
// the window comes back on this one, no bigger than it, and the next save holds what the window
// then has.
TEST_F(WindowStateRuns, AWindowSavedOffTheScreenOrBiggerThanItComesBackOnIt) {
    struct Case {
        const char* name;
        WindowStateRecord saved;
        PhysicalPosition position;
        PhysicalSize size;
    };
    // On the headless 1920 x 1080 screen with a 30-pixel title bar, a 1000 x 700 window is centred
    // at x = (1920 − 1000) / 2 = 460 and y = (1080 − 700 − 30) / 2 = 175. A 5000 x 4000 record is
    // cut to 1920 x (1080 − 30) = 1050 at 0, 0. The wrapped case uses 100000 − 2 × 65536 = −31072.
    const Case cases[] = {
        {"far off the screen",
         {1000, 700, 100000, 100000, 100000, 100000},
         {460, 175},
         {1000, 700}},
        {"where X11 wraps 100000 to", {1000, 700, -31072, 40, -31072, 40}, {460, 175}, {1000, 700}},
        {"above the screen", {1000, 700, 40, -50, 40, -50}, {460, 175}, {1000, 700}},
        {"bigger than the screen", {5000, 4000, 0, 0, 0, 0}, {0, 0}, {1920, 1050}},
        {"maximized on a monitor that is gone",
         {1000, 700, 5000, 0, 5000, 0, true},
         {460, 175},
         {1000, 700}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_window_states(file(), {{"main", c.saved}}).ok());
        run([&](AppHandle& app) {
            Window main = main_window(app);
            EXPECT_EQ(main.is_maximized().value(), c.saved.maximized);
            // Unmaximize runs in every case, so the maximized one is checked on the geometry it
            // returns to, which is centred as well.
            ASSERT_TRUE(main.unmaximize().ok());
            EXPECT_EQ(main.inner_size().value(), c.size);
            EXPECT_EQ(main.outer_position().value(), c.position);
        });
        const WindowStateRecord saved = read_window_states(file()).at("main");
        EXPECT_EQ((PhysicalSize{saved.width, saved.height}), c.size);
        EXPECT_EQ((PhysicalPosition{saved.x, saved.y}), c.position);
        // After the run, both the position and the previous position hold where the window
        // actually was, not the saved values.
        EXPECT_EQ((PhysicalPosition{saved.prev_x, saved.prev_y}), c.position);
    }
}

TEST_F(WindowStateRuns, MalformedFileIsIgnoredAndReplaced) {
    for (const char* text : {"{\"main\": {\"width\": ", "[1, 2]", "\xff\xfe"}) {
        SCOPED_TRACE(text);
        {
            // The inner scope closes the stream, so the text is on disk before the run reads it.
            std::ofstream out(file(), std::ios::binary | std::ios::trunc);
            out << text;
        }
        // first is the window's size in the run that found the bad file, and the file written at
        // exit must hold that size for "main". The file is then removed, so each text is tried on
        // its own.
        PhysicalSize first{};
        run([&](AppHandle& app) { first = main_window(app).inner_size().value(); });
        const auto states = read_window_states(file());
        ASSERT_EQ(states.count("main"), 1u);
        EXPECT_EQ(states.at("main").width, first.width);
        EXPECT_EQ(states.at("main").height, first.height);
        std::filesystem::remove(file());
    }
}

TEST_F(WindowStateRuns, ClosedWindowsAndWindowsNotOpenedKeepTheirRecords) {
    // "ghost" is never opened in the run, yet its record must come through unchanged.
    const WindowStateRecord ghost{300, 200, 1, 2, 1, 2, false, true, true, false};
    ASSERT_TRUE(write_window_states(file(), {{"ghost", ghost}}).ok());
    run(
        [](AppHandle& app) {
            // "other" is closed during the run, and its record must still hold the size and
            // position it had when it closed.
            Window other = app.get_window("other").value();
            ASSERT_TRUE(other.set_inner_size({1100, 660}).ok());
            ASSERT_TRUE(other.set_outer_position({7, 8}).ok());
            ASSERT_TRUE(other.close().ok());
            EXPECT_FALSE(app.get_window("other").has_value());
        },
        nullptr, {window_config("other")});
    const auto states = read_window_states(file());
    EXPECT_EQ(states.at("ghost"), ghost);
    EXPECT_EQ(states.at("other"),
              (WindowStateRecord{1100, 660, 7, 8, 7, 8, false, true, true, false}));
    EXPECT_EQ(states.count("main"), 1u);
}

}  // namespace
}  // namespace kelvo::shell
