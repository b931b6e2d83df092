// WebView2's events as the Win32 backend maps them onto the shell's sinks, driven with small
// fakes of the SDK's argument interfaces; and the local-page responses built for WebView2.
#include "shell/win32/webview2.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/win32/text_win32.h"
#include "shell/local_page.h"
#include "webview2_fakes.h"

namespace kelvo::shell::win32 {
namespace {

using fakes::engine_string;
using fakes::Fake;
using fakes::FakeCompleted;
using fakes::FakeMessage;
using fakes::FakeResponse;
using fakes::FakeStarting;
using platform::win32::utf8_from_wide;
using platform::win32::wide_from_utf8;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// Window features with fixed answers: position is reported as present at (30, 40), while size is
// reported as absent even though Width and Height still return 400 and 300. The new-window test
// relies on this to show that the handler honours the Has flags rather than the raw numbers.
class FakeFeatures final : public Fake<ICoreWebView2WindowFeatures> {
public:
    HRESULT STDMETHODCALLTYPE get_HasPosition(BOOL* v) override { return set(v, TRUE); }
    HRESULT STDMETHODCALLTYPE get_HasSize(BOOL* v) override { return set(v, FALSE); }
    HRESULT STDMETHODCALLTYPE get_Left(UINT32* v) override { return set(v, 30u); }
    HRESULT STDMETHODCALLTYPE get_Top(UINT32* v) override { return set(v, 40u); }
    HRESULT STDMETHODCALLTYPE get_Height(UINT32* v) override { return set(v, 300u); }
    HRESULT STDMETHODCALLTYPE get_Width(UINT32* v) override { return set(v, 400u); }
    HRESULT STDMETHODCALLTYPE get_ShouldDisplayMenuBar(BOOL* v) override { return set(v, TRUE); }
    HRESULT STDMETHODCALLTYPE get_ShouldDisplayStatus(BOOL* v) override { return set(v, TRUE); }
    HRESULT STDMETHODCALLTYPE get_ShouldDisplayToolbar(BOOL* v) override { return set(v, TRUE); }
    HRESULT STDMETHODCALLTYPE get_ShouldDisplayScrollBars(BOOL* v) override { return set(v, TRUE); }

private:
    // Writes the value through the out pointer and returns S_OK, so each getter above stays a
    // single expression.
    template <typename T>
    static HRESULT set(T* out, T value) {
        *out = value;
        return S_OK;
    }
};

// New-window arguments that report a fixed, user-initiated request for the given URI and record
// whatever the handler stores through put_Handled. get_WindowFeatures hands out the address of the
// features member, so the object must outlive the handler call that reads it.
class FakeNewWindow final : public Fake<ICoreWebView2NewWindowRequestedEventArgs> {
public:
    explicit FakeNewWindow(std::string target) : uri(std::move(target)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* value) override {
        *value = engine_string(uri);
        return S_OK;
    }
    // The members the tests do not exercise return E_NOTIMPL, so a handler that came to depend on
    // them would get a failure code here.
    HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2**) override { return E_NOTIMPL; }
    // Keeps the handler's answer. A deny is expected to set TRUE (handled, nothing opens), and an
    // allow is expected to leave it FALSE.
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
        handled = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override {
        *value = handled;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
        *value = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures** value) override {
        *value = &features;
        return S_OK;
    }
    std::string uri;
    BOOL handled = FALSE;
    FakeFeatures features;
};

// A request that reports its URI and the method GET. Setters, content and headers are not
// supported and return E_NOTIMPL.
class FakeRequest final : public Fake<ICoreWebView2WebResourceRequest> {
public:
    explicit FakeRequest(std::string target) : uri(std::move(target)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* value) override {
        *value = engine_string(uri);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* value) override {
        *value = engine_string("GET");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Content(IStream**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders**) override {
        return E_NOTIMPL;
    }
    std::string uri;
};

// Resource-request arguments wrapping a FakeRequest for the given URI. put_Response only stores
// the raw pointer, so tests can compare it with the response the fake environment made. It stays
// nullptr when the handler leaves the request to the engine.
class FakeResourceArgs final : public Fake<ICoreWebView2WebResourceRequestedEventArgs> {
public:
    explicit FakeResourceArgs(std::string uri) : request(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** value) override {
        *value = &request;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* value) override {
        response = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE
    get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* value) override {
        *value = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
        return S_OK;
    }
    FakeRequest request;
    ICoreWebView2WebResourceResponse* response = nullptr;
};

#pragma GCC diagnostic pop

// A window sink that records each navigation URL, each new-window URL and its features, and each
// IPC request. It answers with the configurable allow and new_window values. ipc replies at once,
// inside the call, with ok and {"answer": 42}, so the reply is posted before the message handler
// returns.
class RecordingSink final : public WindowSink {
public:
    void close_requested() override {}
    void window_event(const WindowEvent&) override {}
    bool navigation_starting(const url::Url& url) override {
        navigations.push_back(url.href());
        return allow;
    }
    NewWindowResponse new_window_requested(const url::Url& url,
                                           const NewWindowFeatures& f) override {
        new_windows.push_back(url.href());
        features = f;
        return new_window;
    }
    void ipc(IpcRequest request, std::function<void(IpcReply)> reply) override {
        requests.push_back(std::move(request));
        reply(IpcReply{true, nlohmann::json{{"answer", 42}}});
    }

    // Navigations are allowed and new windows denied unless a test changes these.
    bool allow = true;
    NewWindowResponse new_window = NewWindowResponse::deny();
    std::vector<std::string> navigations;
    std::vector<std::string> new_windows;
    NewWindowFeatures features;
    std::vector<IpcRequest> requests;
};

// An app sink that uses the shell's own is_local_page test and records each path it is asked to
// serve. It returns a fixed HTML page with one CSP header. served is mutable because
// serve_local_page is const.
class PagesSink final : public AppSink {
public:
    void menu_activated(const std::string&) override {}
    void session_ending() override {}
    bool is_local_page(const url::Url& url) const override { return shell::is_local_page(url); }
    LocalPageResponse serve_local_page(std::string_view path) const override {
        served.push_back(std::string(path));
        LocalPageResponse response;
        response.media_type = "text/html";
        response.headers = {{"Content-Security-Policy", "default-src 'self'"}};
        // Non-ASCII UTF-8 body, so the serving test also shows that the bytes pass through
        // unchanged.
        response.body = "<p>سلام</p>";
        return response;
    }
    mutable std::vector<std::string> served;
};

// Each case uses a fresh sink so the recorded navigations belong to that case alone. Redirects go
// to the hook just like first loads, and cancel is set exactly when the hook refuses.
TEST(WebView2Events, NavigationStartingAsksTheHookForLoadsAndRedirectsAndCancelsARefusal) {
    struct Case {
        const char* uri;
        bool redirected;
        bool allow;
        bool cancelled;
    };
    const Case cases[] = {
        {"https://kelvo.io/app", false, true, false},
        {"https://kelvo.io/next", true, true, false},
        {"https://elsewhere.example/", false, false, true},
        {"https://elsewhere.example/moved", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        RecordingSink sink;
        sink.allow = c.allow;
        FakeStarting args(c.uri, c.redirected);
        EXPECT_EQ(on_navigation_starting(sink, &args), S_OK);
        EXPECT_EQ(sink.navigations, std::vector<std::string>{c.uri});
        // Compared as != FALSE because a BOOL counts as true for any non-zero value.
        EXPECT_EQ(args.cancel != FALSE, c.cancelled);
    }
}

// A URI that does not parse as a URL is cancelled without the sink ever being asked.
TEST(WebView2Events, NavigationStartingCancelsWhatIsNotAUrlWithoutAsking) {
    RecordingSink sink;
    FakeStarting args("not a url");
    EXPECT_EQ(on_navigation_starting(sink, &args), S_OK);
    EXPECT_TRUE(sink.navigations.empty());
    EXPECT_TRUE(args.cancel);
}

TEST(WebView2Events, NewWindowRequestsAreAnsweredAsTheHookSays) {
    RecordingSink sink;
    sink.new_window = NewWindowResponse::deny();
    FakeNewWindow denied("https://kelvo.io/popup");
    EXPECT_EQ(on_new_window_requested(sink, &denied), S_OK);
    EXPECT_TRUE(denied.handled);  // handled, with no new window: nothing opens
    EXPECT_EQ(sink.new_windows, std::vector<std::string>{"https://kelvo.io/popup"});
    // HasPosition is TRUE with Left 30 and Top 40, which gives position {30, 40}. HasSize is
    // FALSE, so size stays empty despite Width 400 and Height 300.
    ASSERT_TRUE(sink.features.position);
    EXPECT_EQ(*sink.features.position, (PhysicalPosition{30, 40}));
    EXPECT_FALSE(sink.features.size);

    sink.new_window = NewWindowResponse::allow();
    FakeNewWindow allowed("https://kelvo.io/other");
    EXPECT_EQ(on_new_window_requested(sink, &allowed), S_OK);
    EXPECT_FALSE(allowed.handled);  // the engine opens its own window
}

// An invoke message with id 7 becomes one IpcRequest carrying its command, its args and the
// sending page's URL. The sink's reply is then posted back as a "reply" message with the same id,
// ok, and the sink's value.
TEST(WebView2Events, WebMessagesOfTheIpcScriptReachTheSinkAndTheReplyGoesBack) {
    RecordingSink sink;
    FakeMessage message("http://kelvo.localhost/starting.html",
                        R"({"kelvo":"invoke","id":7,"command":"shell_info","args":{"a":1}})");
    std::vector<std::string> posted;
    EXPECT_EQ(on_web_message_received(sink, &message,
                                      [&](const std::string& json) { posted.push_back(json); }),
              S_OK);
    ASSERT_EQ(sink.requests.size(), 1u);
    EXPECT_EQ(sink.requests[0].command, "shell_info");
    EXPECT_EQ(sink.requests[0].args, (nlohmann::json{{"a", 1}}));
    EXPECT_EQ(sink.requests[0].page_url, "http://kelvo.localhost/starting.html");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(
        nlohmann::json::parse(posted[0]),
        (nlohmann::json{{"kelvo", "reply"}, {"id", 7}, {"ok", true}, {"value", {{"answer", 42}}}}));
}

TEST(WebView2Events, OtherWebMessagesAreIgnored) {
    // Each of these must be dropped without reaching the sink or posting anything: a bare string,
    // a message that is not an invoke, a negative id, a non-string command, a missing id, and text
    // that is not JSON. The handler still returns S_OK for every one.
    const char* messages[] = {
        R"("just text")",
        R"({"kelvo":"reply","id":1,"command":"x"})",
        R"({"kelvo":"invoke","id":-1,"command":"x"})",
        R"({"kelvo":"invoke","id":1,"command":5})",
        R"({"kelvo":"invoke","command":"x"})",
        "not json",
    };
    for (const char* json : messages) {
        SCOPED_TRACE(json);
        RecordingSink sink;
        FakeMessage message("http://kelvo.localhost/", json);
        bool posted = false;
        EXPECT_EQ(
            on_web_message_received(sink, &message, [&](const std::string&) { posted = true; }),
            S_OK);
        EXPECT_TRUE(sink.requests.empty());
        EXPECT_FALSE(posted);
    }
}

// A successful getter passes values through as they are: BOOL 5 reads as true and status -3 stays
// -3. A failing getter gives an error whose code is the HRESULT, here E_ACCESSDENIED, 0x80070005,
// with a non-empty message. native_error_text appends that code in hex inside parentheses.
TEST(WebView2Events, NavigationCompletedArgumentsAreReadUnchanged) {
    FakeCompleted failed(S_OK, FALSE, 7);
    CompletedArgs read(&failed);
    EXPECT_EQ(read.is_success().value(), false);
    EXPECT_EQ(read.web_error_status().value(), 7);

    FakeCompleted odd(S_OK, 5, -3);  // any non-zero BOOL is success; any status passes through
    CompletedArgs read_odd(&odd);
    EXPECT_EQ(read_odd.is_success().value(), true);
    EXPECT_EQ(read_odd.web_error_status().value(), -3);

    FakeCompleted broken(E_ACCESSDENIED, TRUE, 0);
    CompletedArgs read_broken(&broken);
    auto success = read_broken.is_success();
    ASSERT_FALSE(success.ok());
    EXPECT_EQ(success.error().code, 0x80070005u);
    EXPECT_FALSE(success.error().message.empty());
    EXPECT_EQ(native_error_text(success.error()), success.error().message + " (0x80070005)");
}

// The status maps to its reason phrase, 200 to OK. Content-Type comes first, followed by the
// page's own headers, joined with CRLF and without a trailing CRLF. The body is copied unchanged.
TEST(WebView2LocalPages, ResponsesCarryTheMediaTypeAndThePagesHeaders) {
    LocalPageResponse page;
    page.status = 200;
    page.media_type = "text/html";
    page.headers = {{"Content-Security-Policy", "default-src 'self'; script-src 'self' 'nonce-1'"}};
    page.body = "<!doctype html>";
    const WebResponseParts parts = webview2_response(page);
    EXPECT_EQ(parts.status, 200);
    EXPECT_EQ(parts.reason, L"OK");
    EXPECT_EQ(utf8_from_wide(parts.headers),
              "Content-Type: text/html\r\n"
              "Content-Security-Policy: default-src 'self'; script-src 'self' 'nonce-1'");
    EXPECT_EQ(parts.body, "<!doctype html>");

    LocalPageResponse missing;
    missing.status = 500;
    missing.media_type = "text/plain";
    // With no extra headers only Content-Type is sent, and 500 maps to Internal Server Error.
    const WebResponseParts failed = webview2_response(missing);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.reason, L"Internal Server Error");
    EXPECT_EQ(utf8_from_wide(failed.headers), "Content-Type: text/plain");
}

// The runtime is held for the test's scope and the environment is adopted by a ComPtr. A request
// for the local origin plus "/starting.html?lang=ar#top" reaches the sink as
// "/starting.html?lang=ar": the query is kept and the fragment dropped. The response the
// environment builds is the one handed to the arguments.
TEST(WebView2LocalPages, RequestsUnderTheLocalOriginAreAnsweredFromTheServer) {
    fakes::Runtime runtime;
    fakes::Runtime::Held held(runtime);
    PagesSink pages;
    auto environment =
        ComPtr<fakes::FakeEnvironment>::adopt(new fakes::FakeEnvironment(runtime, 0));
    FakeResourceArgs args(std::string(local_page_origin().serialize()) +
                          "/starting.html?lang=ar#top");
    EXPECT_EQ(serve_web_resource(pages, environment.get(), &args), S_OK);
    EXPECT_EQ(pages.served, std::vector<std::string>{"/starting.html?lang=ar"});
    EXPECT_EQ(args.response, &environment->made_response);
    EXPECT_EQ(environment->response_status, 200);
    EXPECT_EQ(environment->response_reason, "OK");
    EXPECT_EQ(environment->response_headers,
              "Content-Type: text/html\r\nContent-Security-Policy: default-src 'self'");
    EXPECT_EQ(environment->response_body, "<p>سلام</p>");
}

TEST(WebView2LocalPages, OtherRequestsAreLeftToTheEngine) {
    // A different origin, a host that merely begins with the local host name, and a data URL are
    // all left alone. Nothing is served, the response stays nullptr, and S_OK is still returned.
    for (const char* uri : {"https://kelvo.io/", "http://kelvo.localhost.example/x", "data:,x"}) {
        SCOPED_TRACE(uri);
        fakes::Runtime runtime;
        fakes::Runtime::Held held(runtime);
        PagesSink pages;
        auto environment =
            ComPtr<fakes::FakeEnvironment>::adopt(new fakes::FakeEnvironment(runtime, 0));
        FakeResourceArgs args(uri);
        EXPECT_EQ(serve_web_resource(pages, environment.get(), &args), S_OK);
        EXPECT_TRUE(pages.served.empty());
        EXPECT_EQ(args.response, nullptr);
    }
}

// top_frame_only puts newlines around the script inside the if block. A trailing line comment such
// as "// done" therefore cannot swallow the closing brace.
TEST(WebView2PageScripts, ActOnlyInTheTopFrame) {
    EXPECT_EQ(top_frame_only("var x = 1; // done"),
              "if (window === window.top) {\nvar x = 1; // done\n}\n");
    const std::string ipc = ipc_page_script();
    // The IPC script carries its own top-frame check, names its global in quotes, and builds
    // messages marked kelvo: 'invoke', which matches what the message handler accepts.
    EXPECT_NE(ipc.find("window !== window.top"), std::string::npos);
    EXPECT_NE(ipc.find("'" + std::string(ipc_global_name) + "'"), std::string::npos);
    EXPECT_NE(ipc.find("kelvo: 'invoke'"), std::string::npos);
}

// Empty settings give no arguments. Configured browser arguments come first, followed by
// --proxy-server=<proxy_url> separated by one space. Either one alone has no stray space.
TEST(WebView2Environment, BrowserArgumentsCarryTheConfiguredArgumentsAndTheProxy) {
    config::MainWindowSettings settings;
    EXPECT_EQ(browser_arguments(settings), L"");
    settings.browser_args = "--disable-gpu";
    EXPECT_EQ(browser_arguments(settings), L"--disable-gpu");
    settings.proxy_url = "http://127.0.0.1:3128";
    EXPECT_EQ(browser_arguments(settings), L"--disable-gpu --proxy-server=http://127.0.0.1:3128");
    settings.browser_args.reset();
    EXPECT_EQ(browser_arguments(settings), L"--proxy-server=http://127.0.0.1:3128");

    // The options object reports back the arguments it was built with, and it names a target
    // browser version that is not empty.
    auto options = environment_options(L"--disable-gpu");
    LPWSTR arguments = nullptr;
    ASSERT_EQ(options->get_AdditionalBrowserArguments(&arguments), S_OK);
    EXPECT_EQ(take_engine_string(arguments), "--disable-gpu");
    LPWSTR target = nullptr;
    ASSERT_EQ(options->get_TargetCompatibleBrowserVersion(&target), S_OK);
    EXPECT_FALSE(take_engine_string(target).empty());
}

}  // namespace
}  // namespace kelvo::shell::win32
