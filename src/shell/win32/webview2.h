// The WebView2 side of the Win32 backend: the SDK's header, a small COM toolkit (references and
// handler objects, as the SDK's own helpers need a compiler other than ours) and the mapping of
// WebView2's events onto the shell's sinks. Everything here runs on the main thread, except
// where a function says otherwise.
//
// The mapping functions take the SDK's interfaces, so that tests can hand them small fakes of the
// event arguments and check what reaches the sinks and what goes back to the engine.
#pragma once

#include <windows.h>

#include <objbase.h>

#include <WebView2.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/backend.h"
#include "shell/window.h"

namespace kelvo::shell::win32 {

// --- COM references ---------------------------------------------------------------------------

// An owned COM reference: released when it goes.
template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    // Takes over a reference the caller owns.
    static ComPtr adopt(T* raw) {
        ComPtr p;
        p.m_raw = raw;
        return p;
    }
    // Adds a reference of its own.
    static ComPtr share(T* raw) {
        if (raw != nullptr) {
            raw->AddRef();
        }
        return adopt(raw);
    }
    ComPtr(const ComPtr& other) : m_raw(other.m_raw) {
        if (m_raw != nullptr) {
            m_raw->AddRef();
        }
    }
    ComPtr(ComPtr&& other) noexcept : m_raw(std::exchange(other.m_raw, nullptr)) {}
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(m_raw, other.m_raw);
        return *this;
    }
    ~ComPtr() { reset(); }

    void reset() {
        if (m_raw != nullptr) {
            std::exchange(m_raw, nullptr)->Release();
        }
    }
    T* get() const { return m_raw; }
    T* operator->() const { return m_raw; }
    explicit operator bool() const { return m_raw != nullptr; }
    // For an out parameter: drops the current reference first.
    T** put() {
        reset();
        return &m_raw;
    }
    // The same object through another of its interfaces, or null.
    template <typename U>
    ComPtr<U> query(const IID& iid) const {
        ComPtr<U> other;
        if (m_raw != nullptr &&
            FAILED(m_raw->QueryInterface(iid, reinterpret_cast<void**>(other.put())))) {
            other.reset();
        }
        return other;
    }

private:
    T* m_raw = nullptr;
};

// An exception that left a callback from the system (a window procedure, a WebView2 handler). It
// must not cross the system's frames: it is kept here and thrown again by the event loop.
void keep_escaped_exception(std::exception_ptr error);
// The exception kept since the last call, if any (main thread).
std::exception_ptr take_escaped_exception();

// COM objects are destroyed by their own `Release`, never through the interface, which has no
// virtual destructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// A COM object of ours implementing `Interface` (whose IID is `iid`): reference counted, deleted
// when the last reference goes.
template <typename Interface>
class ComObject : public Interface {
public:
    explicit ComObject(const IID& iid) : m_iid(iid) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, m_iid)) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&m_refs); }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = InterlockedDecrement(&m_refs);
        if (left == 0) {
            delete this;
        }
        return left;
    }

protected:
    virtual ~ComObject() = default;

private:
    const IID m_iid;
    LONG m_refs = 1;
};

// A COM object for one of the SDK's handler interfaces: `Interface` declares one method,
// `HRESULT Invoke(A, B)`, which calls `fn`. An exception from `fn` is kept for the event loop
// and E_FAIL goes back to the engine.
template <typename Interface, typename A, typename B>
class Handler final : public ComObject<Interface> {
public:
    using Fn = std::function<HRESULT(A, B)>;

    static ComPtr<Interface> make(const IID& iid, Fn fn) {
        return ComPtr<Interface>::adopt(new Handler(iid, std::move(fn)));
    }

    HRESULT STDMETHODCALLTYPE Invoke(A a, B b) override {
        try {
            return m_fn(a, b);
        } catch (...) {
            keep_escaped_exception(std::current_exception());
            return E_FAIL;
        }
    }

private:
    Handler(const IID& iid, Fn fn) : ComObject<Interface>(iid), m_fn(std::move(fn)) {}

    Fn m_fn;
};
#pragma GCC diagnostic pop

// --- Texts ------------------------------------------------------------------------------------

// Takes over a string the engine allocated (CoTaskMemAlloc) and returns it as UTF-8.
std::string take_engine_string(LPWSTR text);

// A failure of the engine: the description of the thread's error object when it has one for
// this failure, else the system's message for the code, trailing white space removed.
NativeError native_error(HRESULT code);

// "message (0x80070002)", or the code alone when there is no message.
std::string native_error_text(const NativeError& error);

// --- Local pages ------------------------------------------------------------------------------

// A local-page response as WebView2's `CreateWebResourceResponse` takes it.
struct WebResponseParts {
    int status = 200;
    std::wstring reason;
    // "Name: value" lines joined by CR LF: Content-Type first, then the page's own headers.
    std::wstring headers;
    std::string body;
};
WebResponseParts webview2_response(const LocalPageResponse& response);

// WebResourceRequested: a request under the local-page origin is answered from the shell's
// local-page server with a response made by `environment`; any other request is left to the
// engine.
HRESULT serve_web_resource(const AppSink& sink, ICoreWebView2Environment* environment,
                           ICoreWebView2WebResourceRequestedEventArgs* args);

// --- Navigation events ------------------------------------------------------------------------

// NavigationStarting (top-level loads and redirects): the sink decides; a refusal cancels it.
// A URL that does not parse is cancelled without asking.
HRESULT on_navigation_starting(WindowSink& sink, ICoreWebView2NavigationStartingEventArgs* args);

// NewWindowRequested: `Allow` leaves it to the engine; `Deny` marks it handled with no new
// window; `Create` marks it handled and sends the application's window to the URL.
HRESULT on_new_window_requested(WindowSink& sink, ICoreWebView2NewWindowRequestedEventArgs* args);

// What a window's features ask for, in physical pixels.
NewWindowFeatures new_window_features(ICoreWebView2WindowFeatures* features);

// WebMessageReceived (the top document only): a call of the IPC script ({"kelvo": "invoke",
// "id", "command", "args"}) goes to the sink; the reply goes back through `post_json` as
// {"kelvo": "reply", "id", "ok", "value"}. Anything else is ignored.
HRESULT on_web_message_received(WindowSink& sink, ICoreWebView2WebMessageReceivedEventArgs* args,
                                std::function<void(const std::string& json)> post_json);

// --- The native web-view interface ------------------------------------------------------------

// NavigationCompleted's arguments as the native web-view interface reads them.
class CompletedArgs final : public NavigationCompletedArgs {
public:
    explicit CompletedArgs(ICoreWebView2NavigationCompletedEventArgs* args) : m_args(args) {}
    Result<bool, NativeError> is_success() const override;
    Result<std::int32_t, NativeError> web_error_status() const override;

private:
    ICoreWebView2NavigationCompletedEventArgs* m_args;
};

// The NavigationCompleted handlers given to a window through the native web-view interface. Each
// is registered on the window's web view, and again on every web view made anew for the window
// (after its browser process ended), so that what a routine set up once lasts.
class CompletedHandlers {
public:
    // Registers `handler` on the web view (when the window has one now) and keeps it for the web
    // views to come. Not kept when the web view refuses it.
    Result<void, NativeError> add(NavigationCompletedHandler handler);
    // The window's web view from now on: every handler kept is registered on it. The first
    // refusal is the result; the others are still registered.
    Result<void, NativeError> attach(ComPtr<ICoreWebView2> webview);
    // The window has no web view (until the next `attach`).
    void detach() { m_webview.reset(); }

private:
    ComPtr<ICoreWebView2> m_webview;
    std::vector<NavigationCompletedHandler> m_handlers;
};

// The window's web view as a `with_native_webview` routine sees it.
class CoreWebview final : public NativeCoreWebview {
public:
    explicit CoreWebview(std::shared_ptr<CompletedHandlers> handlers)
        : m_handlers(std::move(handlers)) {}
    Result<void, NativeError> add_navigation_completed(NavigationCompletedHandler handler) override;

private:
    std::shared_ptr<CompletedHandlers> m_handlers;
};

class Controller final : public NativeWebview {
public:
    explicit Controller(std::shared_ptr<CompletedHandlers> handlers)
        : m_handlers(std::move(handlers)) {}
    Result<std::shared_ptr<NativeCoreWebview>, NativeError> core_webview() override;

private:
    std::shared_ptr<CompletedHandlers> m_handlers;
};

// Whether two interface pointers are the same COM object: only their IUnknown tells (an event's
// sender may be another interface pointer of the web view than the one the window holds).
bool same_object(IUnknown* a, IUnknown* b);

// --- Process failures -------------------------------------------------------------------------

// What a ProcessFailed event tells: the kind ("render-process-exited", "gpu-process-exited", ...)
// and, where the runtime gives them (the arguments' second version), the reason ("crashed",
// "unresponsive", ...), the exit code and the process's description, as the details of a
// `WebProcessFailed` window event.
struct ProcessFailedReport {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED;
    std::string kind_name;
    WindowEvent::Details details;
};
// Fails when the kind cannot be read.
Result<ProcessFailedReport, NativeError> read_process_failed(
    ICoreWebView2ProcessFailedEventArgs* args);

// --- The environment ----------------------------------------------------------------------------

// The browser process's extra arguments for a window's settings: its own arguments, then the
// proxy (`--proxy-server=`); empty when it names neither.
std::wstring browser_arguments(const config::MainWindowSettings& settings);

// Options for `CreateCoreWebView2EnvironmentWithOptions` that carry `arguments`.
ComPtr<ICoreWebView2EnvironmentOptions> environment_options(std::wstring arguments);

// --- The page side of the IPC -----------------------------------------------------------------

// The script that defines the IPC global in top-level documents.
std::string ipc_page_script();

// `script` wrapped so that it acts in top-level documents only.
std::string top_frame_only(const std::string& script);

}  // namespace kelvo::shell::win32
