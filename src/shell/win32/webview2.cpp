/*
 * Connects the WebView2 engine's COM events to the shell's sinks. It serves local pages from the
 * app sink and lets the window sink decide navigations and new windows. It turns web messages from
 * the injected IPC script into IPC requests, whose replies return as JSON web messages matched by
 * id. Engine strings arrive as COM-allocated buffers that take_engine_string converts and frees,
 * and failed HRESULTs become NativeError values carrying the thread's error description or the
 * system message. NavigationCompleted handlers sit in a shared list, so handlers added before a
 * web view exists are registered once one is attached.
 */
#include "shell/win32/webview2.h"

#include <shlwapi.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "platform/win32/text_win32.h"
#include "shell/ipc.h"
#include "url/url.h"

namespace kelvo::shell::win32 {

namespace {

// Holds the first exception that escaped a callback until take_escaped_exception hands it over;
// later ones are dropped while one is held.
std::exception_ptr g_escaped;  // main thread only

// Eight upper-case hex digits of the code's bits, so E_FAIL reads "0x80004005"; 16 bytes fit those
// ten characters and the terminator.
std::string hex_code(HRESULT code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
    return text;
}

// The description of the thread's error object, when it has one.
std::string error_info_description() {
    // GetErrorInfo gives S_FALSE and no object when none is set, so only S_OK with a pointer
    // counts as having a description.
    IErrorInfo* raw = nullptr;
    if (GetErrorInfo(0, &raw) != S_OK || raw == nullptr) {
        return {};
    }
    auto info = ComPtr<IErrorInfo>::adopt(raw);
    BSTR description = nullptr;
    std::string text;
    if (SUCCEEDED(info->GetDescription(&description)) && description != nullptr) {
        text = platform::win32::utf8_from_wide(description);
        // The BSTR belongs to the caller and is freed only after its text has been copied.
        SysFreeString(description);
    }
    return text;
}

// Drops trailing spaces, tabs and line breaks only; leading ones stay, and an all-blank text
// becomes empty.
std::string trim_right(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.pop_back();
    }
    return text;
}

// Only 200, 404 and 500 have a phrase; any other status, such as 403, is sent with "Unknown" while
// its number stays as given.
std::wstring reason_phrase(int status) {
    switch (status) {
        case 200:
            return L"OK";
        case 404:
            return L"Not Found";
        case 500:
            return L"Internal Server Error";
        default:
            return L"Unknown";
    }
}

}  // namespace

// Keeps the first exception only, so a later escape cannot replace the one already held.
void keep_escaped_exception(std::exception_ptr error) {
    if (!g_escaped) {
        g_escaped = std::move(error);
    }
}

// Hands the kept exception over and leaves none behind, so each is taken at most once; empty when
// none was kept.
std::exception_ptr take_escaped_exception() {
    return std::exchange(g_escaped, nullptr);
}

// Converts an engine-allocated string to UTF-8 and frees it with CoTaskMemFree, so each string
// out-parameter must pass through here exactly once; null gives an empty string.
std::string take_engine_string(LPWSTR text) {
    if (text == nullptr) {
        return {};
    }
    std::string result = platform::win32::utf8_from_wide(text);
    CoTaskMemFree(text);
    return result;
}

// Prefers the description the failing call left on the thread and falls back to the system's
// message for the code; trailing line breaks are dropped and the code is kept as its unsigned
// bits.
NativeError native_error(HRESULT code) {
    std::string message = error_info_description();
    if (message.empty()) {
        message = platform::win32::system_message(static_cast<DWORD>(code));
    }
    return NativeError{trim_right(std::move(message)), static_cast<std::uint32_t>(code)};
}

// Example: message "Invalid pointer" with E_POINTER gives "Invalid pointer (0x80004003)"; with no
// message only "0x80004003".
std::string native_error_text(const NativeError& error) {
    const std::string code = hex_code(static_cast<HRESULT>(error.code));
    return error.message.empty() ? code : error.message + " (" + code + ")";
}

// --- Local pages ------------------------------------------------------------------------------

WebResponseParts webview2_response(const LocalPageResponse& response) {
    // Turns a local page answer into the pieces CreateWebResourceResponse takes: status, a wide
    // reason phrase, a wide header block and the body bytes.
    WebResponseParts parts;
    parts.status = response.status;
    parts.reason = reason_phrase(response.status);
    std::string headers;
    // Content-Type comes first when a media type is set and each further header follows after
    // CRLF, so "text/html" plus Cache-Control: no-store gives "Content-Type:
    // text/html\r\nCache-Control: no-store".
    if (!response.media_type.empty()) {
        headers = "Content-Type: " + response.media_type;
    }
    for (const auto& [name, value] : response.headers) {
        if (!headers.empty()) {
            headers += "\r\n";
        }
        headers += name + ": " + value;
    }
    parts.headers = platform::win32::wide_from_utf8(headers);
    parts.body = response.body;
    return parts;
}

HRESULT serve_web_resource(const AppSink& sink, ICoreWebView2Environment* environment,
                           ICoreWebView2WebResourceRequestedEventArgs* args) {
    // Without the event's args or an environment to build a response, no response is set and the
    // engine handles the request itself.
    if (args == nullptr || environment == nullptr) {
        return S_OK;
    }
    ComPtr<ICoreWebView2WebResourceRequest> request;
    if (HRESULT hr = args->get_Request(request.put()); FAILED(hr)) {
        return hr;
    }
    LPWSTR raw_uri = nullptr;
    if (HRESULT hr = request->get_Uri(&raw_uri); FAILED(hr)) {
        return hr;
    }
    auto uri = url::Url::parse(take_engine_string(raw_uri));
    // A URL that does not parse or is not a local page gets no response, which leaves the request
    // to the engine.
    if (!uri || !sink.is_local_page(*uri)) {
        return S_OK;  // the engine loads it
    }
    // The sink sees the path with its query, such as "/a/b?x=1"; the fragment is not passed on.
    const std::string path = std::string(uri->pathname()) + std::string(uri->search());
    const WebResponseParts parts = webview2_response(sink.serve_local_page(path));
    auto stream = ComPtr<IStream>::adopt(SHCreateMemStream(
        reinterpret_cast<const BYTE*>(parts.body.data()), static_cast<UINT>(parts.body.size())));
    // A null stream means the memory stream could not be made, and the request then fails with
    // E_OUTOFMEMORY instead of going to the engine.
    if (!stream) {
        return E_OUTOFMEMORY;
    }
    ComPtr<ICoreWebView2WebResourceResponse> response;
    if (HRESULT hr =
            environment->CreateWebResourceResponse(stream.get(), parts.status, parts.reason.c_str(),
                                                   parts.headers.c_str(), response.put());
        FAILED(hr)) {
        return hr;
    }
    // Setting the response is the last step; any earlier failure returns its HRESULT with no
    // response set.
    return args->put_Response(response.get());
}

// --- Navigation events ------------------------------------------------------------------------

HRESULT on_navigation_starting(WindowSink& sink, ICoreWebView2NavigationStartingEventArgs* args) {
    if (args == nullptr) {
        return S_OK;
    }
    LPWSTR raw_uri = nullptr;
    if (HRESULT hr = args->get_Uri(&raw_uri); FAILED(hr)) {
        return hr;
    }
    // A redirect asks again, with the URL it leads to.
    auto uri = url::Url::parse(take_engine_string(raw_uri));
    // A URL that fails to parse is cancelled just like one the sink refuses, so only URLs the sink
    // has seen and allowed go on loading.
    const bool allowed = uri && sink.navigation_starting(*uri);
    if (!allowed) {
        return args->put_Cancel(TRUE);
    }
    return S_OK;
}

// Size and position are each filled only when the page asked for them and both of their getters
// succeed; otherwise they stay empty, and null features give an empty result.
NewWindowFeatures new_window_features(ICoreWebView2WindowFeatures* features) {
    NewWindowFeatures result;
    if (features == nullptr) {
        return result;
    }
    BOOL has_size = FALSE;
    UINT32 width = 0;
    UINT32 height = 0;
    if (SUCCEEDED(features->get_HasSize(&has_size)) && has_size &&
        SUCCEEDED(features->get_Width(&width)) && SUCCEEDED(features->get_Height(&height))) {
        result.size = PhysicalSize{width, height};
    }
    BOOL has_position = FALSE;
    UINT32 left = 0;
    UINT32 top = 0;
    if (SUCCEEDED(features->get_HasPosition(&has_position)) && has_position &&
        SUCCEEDED(features->get_Left(&left)) && SUCCEEDED(features->get_Top(&top))) {
        result.position =
            PhysicalPosition{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top)};
    }
    return result;
}

HRESULT on_new_window_requested(WindowSink& sink, ICoreWebView2NewWindowRequestedEventArgs* args) {
    if (args == nullptr) {
        return S_OK;
    }
    LPWSTR raw_uri = nullptr;
    if (HRESULT hr = args->get_Uri(&raw_uri); FAILED(hr)) {
        return hr;
    }
    auto uri = url::Url::parse(take_engine_string(raw_uri));
    if (!uri) {
        return args->put_Handled(TRUE);  // nothing opens for what is not a URL
    }
    ComPtr<ICoreWebView2WindowFeatures> features;
    // Features that cannot be read count as none, so the sink still decides, with empty features.
    if (FAILED(args->get_WindowFeatures(features.put()))) {
        features.reset();
    }
    const NewWindowResponse response =
        sink.new_window_requested(*uri, new_window_features(features.get()));
    // Allow returns without Handled, letting the engine open its own window; Deny marks the
    // request handled with nothing opened; Create sends the sink's window to the URL, ignoring
    // that navigation's result, and marks it handled.
    switch (response.kind()) {
        case NewWindowResponse::Kind::Allow:
            return S_OK;
        case NewWindowResponse::Kind::Deny:
            return args->put_Handled(TRUE);
        case NewWindowResponse::Kind::Create:
            if (response.window()) {
                (void)response.window()->navigate(*uri);
            }
            return args->put_Handled(TRUE);
    }
    return S_OK;
}

HRESULT on_web_message_received(WindowSink& sink, ICoreWebView2WebMessageReceivedEventArgs* args,
                                std::function<void(const std::string& json)> post_json) {
    if (args == nullptr) {
        return S_OK;
    }
    LPWSTR raw_source = nullptr;
    if (HRESULT hr = args->get_Source(&raw_source); FAILED(hr)) {
        return hr;
    }
    // The sending page's source goes into the request unchanged, as UTF-8 text.
    std::string source = take_engine_string(raw_source);
    LPWSTR raw_json = nullptr;
    if (HRESULT hr = args->get_WebMessageAsJson(&raw_json); FAILED(hr)) {
        return hr;
    }
    // Parsing without exceptions turns malformed JSON into a discarded value, which fails the
    // object check below and is ignored.
    const nlohmann::json message =
        nlohmann::json::parse(take_engine_string(raw_json), nullptr, /*allow_exceptions=*/false);
    // A call must be an object with "kelvo" set to "invoke", an unsigned integer id and a string
    // command, the shape invoke in ipc_page_script posts; anything else is dropped without a
    // reply.
    if (!message.is_object() || message.value("kelvo", "") != "invoke" || !message.contains("id") ||
        !message["id"].is_number_unsigned() || !message.contains("command") ||
        !message["command"].is_string()) {
        return S_OK;  // not a call of the IPC script
    }
    const std::uint64_t id = message["id"].get<std::uint64_t>();
    // Missing args become JSON null, the same as the page script sends for undefined.
    nlohmann::json call_args = message.contains("args") ? message["args"] : nlohmann::json();
    // The reply callback owns the id and its own post_json, so it works whenever the sink calls
    // it, and it answers with an object the page script matches by id to resolve or reject its
    // promise.
    sink.ipc(
        IpcRequest{message["command"].get<std::string>(), std::move(call_args), std::move(source)},
        [id, post_json = std::move(post_json)](IpcReply reply) {
            nlohmann::json answer = {
                {"kelvo", "reply"}, {"id", id}, {"ok", reply.ok}, {"value", reply.value}};
            // Compact output; the replace handler swaps invalid UTF-8 in the value for replacement
            // characters instead of throwing.
            post_json(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        });
    return S_OK;
}

// --- The native web-view interface ------------------------------------------------------------

Result<bool, NativeError> CompletedArgs::is_success() const {
    // A failing getter becomes a NativeError, kept apart from a navigation that simply reports no
    // success.
    BOOL success = FALSE;
    if (HRESULT hr = m_args->get_IsSuccess(&success); FAILED(hr)) {
        return Err<NativeError>{native_error(hr)};
    }
    return success != FALSE;
}

Result<std::int32_t, NativeError> CompletedArgs::web_error_status() const {
    COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
    if (HRESULT hr = m_args->get_WebErrorStatus(&status); FAILED(hr)) {
        return Err<NativeError>{native_error(hr)};
    }
    return static_cast<std::int32_t>(status);
}

namespace {

// `handler` registered on `webview`'s NavigationCompleted.
Result<void, NativeError> register_completed(ICoreWebView2* webview,
                                             NavigationCompletedHandler handler) {
    // Wraps the handler as a COM event handler: null args reach it as nullptr, and a failed
    // handler result goes back to the engine as its code.
    auto object = Handler<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*,
                          ICoreWebView2NavigationCompletedEventArgs*>::
        make(IID_ICoreWebView2NavigationCompletedEventHandler,
             [handler = std::move(handler)](
                 ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) -> HRESULT {
                 std::optional<CompletedArgs> read;
                 if (args != nullptr) {
                     read.emplace(args);
                 }
                 auto result = handler(read ? &*read : nullptr);
                 return result ? S_OK : static_cast<HRESULT>(result.error().code);
             });
    // The token is not kept, so nothing here removes the registration.
    EventRegistrationToken token{};
    if (HRESULT hr = webview->add_NavigationCompleted(object.get(), &token); FAILED(hr)) {
        return Err<NativeError>{native_error(hr)};
    }
    return {};
}

}  // namespace

// With a web view attached the handler is registered first and stored only if that worked, so a
// failed add leaves nothing for a later attach; before attachment it is only stored.
Result<void, NativeError> CompletedHandlers::add(NavigationCompletedHandler handler) {
    if (m_webview) {
        if (auto added = register_completed(m_webview.get(), handler); !added) {
            return added;
        }
    }
    m_handlers.push_back(std::move(handler));
    return {};
}

// Registers every stored handler on the new web view, carrying on past failures and returning the
// first one; an empty list succeeds.
Result<void, NativeError> CompletedHandlers::attach(ComPtr<ICoreWebView2> webview) {
    m_webview = std::move(webview);
    Result<void, NativeError> result;
    for (const auto& handler : m_handlers) {
        if (auto added = register_completed(m_webview.get(), handler); !added && result) {
            result = std::move(added);
        }
    }
    return result;
}

Result<void, NativeError> CoreWebview::add_navigation_completed(
    NavigationCompletedHandler handler) {
    return m_handlers->add(std::move(handler));
}

Result<std::shared_ptr<NativeCoreWebview>, NativeError> Controller::core_webview() {
    // Each CoreWebview made here shares the controller's handler list, so handlers added through
    // any of them reach the one attached web view.
    return std::shared_ptr<NativeCoreWebview>(std::make_shared<CoreWebview>(m_handlers));
}

// COM identity: querying IUnknown yields one pointer per object whatever interface is held, so two
// interfaces of one object compare equal; two nulls are equal, null and non-null are not.
bool same_object(IUnknown* a, IUnknown* b) {
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    auto identity = [](IUnknown* object) {
        auto unknown = ComPtr<IUnknown>::share(object).query<IUnknown>(IID_IUnknown);
        return unknown.get();  // the reference goes; the object lives on with the caller's
    };
    return identity(a) == identity(b);
}

// --- Process failures -------------------------------------------------------------------------

namespace {

// Known kinds get a fixed name; any other value, such as 42, reads "process-failed-42".
std::string process_failed_kind_name(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    switch (kind) {
        case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
            return "browser-process-exited";
        case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
            return "render-process-exited";
        case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
            return "render-process-unresponsive";
        case COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED:
            return "frame-render-process-exited";
        case COREWEBVIEW2_PROCESS_FAILED_KIND_UTILITY_PROCESS_EXITED:
            return "utility-process-exited";
        case COREWEBVIEW2_PROCESS_FAILED_KIND_SANDBOX_HELPER_PROCESS_EXITED:
            return "sandbox-helper-process-exited";
        case COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED:
            return "gpu-process-exited";
        case COREWEBVIEW2_PROCESS_FAILED_KIND_PPAPI_PLUGIN_PROCESS_EXITED:
            return "ppapi-plugin-process-exited";
        case COREWEBVIEW2_PROCESS_FAILED_KIND_PPAPI_BROKER_PROCESS_EXITED:
            return "ppapi-broker-process-exited";
        case COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED:
            return "unknown-process-exited";
    }
    return "process-failed-" + std::to_string(static_cast<int>(kind));
}

// Reasons without a name fall back to the bare number, such as "9".
std::string process_failed_reason_name(COREWEBVIEW2_PROCESS_FAILED_REASON reason) {
    switch (reason) {
        case COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED:
            return "unexpected";
        case COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE:
            return "unresponsive";
        case COREWEBVIEW2_PROCESS_FAILED_REASON_TERMINATED:
            return "terminated";
        case COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED:
            return "crashed";
        case COREWEBVIEW2_PROCESS_FAILED_REASON_LAUNCH_FAILED:
            return "launch-failed";
        case COREWEBVIEW2_PROCESS_FAILED_REASON_OUT_OF_MEMORY:
            return "out-of-memory";
        case COREWEBVIEW2_PROCESS_FAILED_REASON_PROFILE_DELETED:
            return "profile-deleted";
    }
    return std::to_string(static_cast<int>(reason));
}

}  // namespace

Result<ProcessFailedReport, NativeError> read_process_failed(
    ICoreWebView2ProcessFailedEventArgs* args) {
    // Null args fail with E_POINTER's NativeError rather than giving an empty report.
    if (args == nullptr) {
        return Err<NativeError>{native_error(E_POINTER)};
    }
    ProcessFailedReport report;
    if (HRESULT hr = args->get_ProcessFailedKind(&report.kind); FAILED(hr)) {
        return Err<NativeError>{native_error(hr)};
    }
    report.kind_name = process_failed_kind_name(report.kind);
    // Reason, exit code and process description come from the second args interface; each is added
    // only when its own getter succeeds, and the description only when it is not empty.
    auto more =
        ComPtr<ICoreWebView2ProcessFailedEventArgs>::share(args)
            .query<ICoreWebView2ProcessFailedEventArgs2>(IID_ICoreWebView2ProcessFailedEventArgs2);
    if (!more) {
        return report;  // a runtime older than the details
    }
    COREWEBVIEW2_PROCESS_FAILED_REASON reason{};
    if (SUCCEEDED(more->get_Reason(&reason))) {
        report.details.emplace_back("reason", process_failed_reason_name(reason));
    }
    int exit_code = 0;
    if (SUCCEEDED(more->get_ExitCode(&exit_code))) {
        report.details.emplace_back("exit-code", std::to_string(exit_code));
    }
    LPWSTR description = nullptr;
    if (SUCCEEDED(more->get_ProcessDescription(&description))) {
        if (std::string text = take_engine_string(description); !text.empty()) {
            report.details.emplace_back("process", std::move(text));
        }
    }
    return report;
}

// --- The environment ----------------------------------------------------------------------------

namespace {

// Strings handed to the engine are allocated with CoTaskMemAlloc, the COM rule for out-parameter
// strings, so the engine can free them; null when allocation fails.
LPWSTR engine_copy(const std::wstring& text) {
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (copy != nullptr) {
        std::copy(text.begin(), text.end(), copy);
        copy[text.size()] = L'\0';
    }
    return copy;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
// Options the application supplies for environment creation: it keeps arguments, language and
// target version as set, always answers that single sign-on is off and ignores attempts to turn it
// on.
class EnvironmentOptions final : public ComObject<ICoreWebView2EnvironmentOptions> {
public:
    explicit EnvironmentOptions(std::wstring arguments)
        : ComObject(IID_ICoreWebView2EnvironmentOptions), m_arguments(std::move(arguments)) {}

    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
        return give(m_arguments, value);
    }
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override {
        m_arguments = value != nullptr ? value : L"";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override {
        return give(m_language, value);
    }
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override {
        m_language = value != nullptr ? value : L"";
        return S_OK;
    }
    // The runtime this SDK was made for, as the loader's own default would say.
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
        return give(m_target, value);
    }
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
        m_target = value != nullptr ? value : L"";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
        if (allow == nullptr) {
            return E_POINTER;
        }
        *allow = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override {
        return S_OK;
    }

private:
    // Each getter hands out a fresh copy; a null out-pointer gives E_POINTER and a failed
    // allocation E_OUTOFMEMORY.
    static HRESULT give(const std::wstring& text, LPWSTR* value) {
        if (value == nullptr) {
            return E_POINTER;
        }
        *value = engine_copy(text);
        return *value != nullptr ? S_OK : E_OUTOFMEMORY;
    }

    std::wstring m_arguments;
    std::wstring m_language;
    std::wstring m_target = L"131.0.2903.40";
};
#pragma GCC diagnostic pop

}  // namespace

std::wstring browser_arguments(const config::MainWindowSettings& settings) {
    std::string arguments = settings.browser_args.value_or("");
    if (settings.proxy_url) {
        if (!arguments.empty()) {
            arguments += ' ';
        }
        arguments += "--proxy-server=" + *settings.proxy_url;
    }
    return platform::win32::wide_from_utf8(arguments);
}

ComPtr<ICoreWebView2EnvironmentOptions> environment_options(std::wstring arguments) {
    return ComPtr<ICoreWebView2EnvironmentOptions>::adopt(
        new EnvironmentOptions(std::move(arguments)));
}

// --- The page side of the IPC -----------------------------------------------------------------

std::string ipc_page_script() {
    // Calls go out as web messages with a number of their own; replies come back as web messages
    // that name that number. Frames have no such global: the script leaves them alone.
    return R"JS((function () {
  'use strict';
  if (window !== window.top || !window.chrome || !window.chrome.webview) {
    return;
  }
  var webview = window.chrome.webview;
  var pending = new Map();
  var next = 0;
  webview.addEventListener('message', function (event) {
    var reply = event.data;
    if (!reply || typeof reply !== 'object' || reply.kelvo !== 'reply') {
      return;
    }
    var call = pending.get(reply.id);
    if (!call) {
      return;
    }
    pending.delete(reply.id);
    if (reply.ok) {
      call.resolve(reply.value);
    } else {
      call.reject(reply.value);
    }
  });
  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      next += 1;
      pending.set(next, { resolve: resolve, reject: reject });
      webview.postMessage({
        kelvo: 'invoke',
        id: next,
        command: String(command),
        args: args === undefined ? null : args
      });
    });
  }
  Object.defineProperty(window, ')JS" +
           std::string(ipc_global_name) + R"JS(', {
    value: Object.freeze({ invoke: invoke }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
)JS";
}

// Frames skip the whole wrapped script, since their window is not window.top.
std::string top_frame_only(const std::string& script) {
    // A block keeps the script's own var and function declarations global, as they would be
    // unwrapped; the line breaks keep a trailing line comment from swallowing the brace.
    return "if (window === window.top) {\n" + script + "\n}\n";
}

}  // namespace kelvo::shell::win32
