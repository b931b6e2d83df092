// Fakes of the WebView2 SDK for the Win32 backend's tests: a small in-process runtime (`Runtime`:
// environments, controllers, web views and their settings) that behaves like the real one where
// the backend's faults live, and the event arguments the engine hands out.
//
// How a test uses the runtime:
//
//     fakes::Runtime runtime;              // first, so that it outlives the application
//     fakes::Runtime::Held held(runtime);  // at its end: lets go of the web views and fails the
//                                          // test when any of the runtime's objects is still held
//                                          // or was released after CoUninitialize
//     Win32Options options = runtime.options();  // `create_environment` is the runtime's
//
// Like the real runtime it is asynchronous: the completions of environment, controller and
// script creation and every event (NavigationStarting, SourceChanged, ContentLoading,
// NavigationCompleted, ProcessFailed, ZoomFactorChanged, the environment's BrowserProcessExited)
// are posted to the
// message loop of the thread that made the first environment and arrive after the call has
// returned, as the loop's messages are dispatched (a nested wait included). `delivery =
// Delivery::Immediate` delivers them inside the call instead, for tests of the mapping alone.
// `hold = true` keeps the completions of environment, controller and script creation back until
// `release_held()` (from any thread), so that a test can act while the backend waits for its web
// view. Meanwhile the loop's own work waits too (tasks posted to the application's main thread
// run only once the backend stops waiting): read the runtime under `mutex` from the test thread.
//
// Failures: `environment_failures` and `controller_failures` make the next creations fail, in
// order, either in the call or in the completion. `end_browser_process()` ends the browser
// process behind an environment: its web views and controllers refuse every call from then on
// (Close excepted, which lets go of their handlers), each of its web views raises ProcessFailed
// with BROWSER_PROCESS_EXITED, and the environment raises BrowserProcessExited, before or after
// them or only when the test says (`exit_order`: the SDK does not guarantee the order, and raises
// BrowserProcessExited once all of the browser's resources are released). An environment that the
// application no longer holds raises nothing (there is no environment left to raise it). Until
// the processes are gone the ended browser holds its data folder: a new environment on that
// folder fails (`kFolderInUse`).
// Completions asked of a browser that has ended fail (a controller) or never come (a page
// script). Closing the last web view of an environment ends its browser normally, which raises
// BrowserProcessExited too. `raise_process_failed` raises any other kind. `failing_pages` makes
// loads of a URL fail with a web error status.
//
// A page that hangs (`hang`) is reported as the runtime reports it: RENDER_PROCESS_UNRESPONSIVE,
// at the cadence the test sets, over and over until the page answers (a document commits in the
// web view, or the test says so with `answer`) or its web view is gone.
//
// Handlers are kept by the tokens their registrations were given: each registration is called,
// and one whose token was removed is not.
//
// Zoom: a factor set through the controller's property raises no ZoomFactorChanged and becomes
// the web view's default zoom, which every later page starts at; the user's zoom (`zoom_by_user`)
// is for the current page only: it raises ZoomFactorChanged, and so does the next navigation,
// which goes back to the default right after the page's ContentLoading. So does the zoom the
// runtime keeps for a site (`site_zoom`), which it applies to a page of that site then.
//
// A load that fails shows the engine's error page: ContentLoading says `IsErrorPage`, then
// NavigationCompleted says the failure. A cancelled navigation has no ContentLoading.
//
// Every object is reference counted and counted by kind while it lives (`alive`), so that a
// reference the backend never lets go of fails the test in `Held`'s destructor; so does any
// release or Close the backend makes on the loop's thread once COM is uninitialised there.
// Events name their web view through a separate COM object of the same identity (its IUnknown is
// the web view's), as COM allows: the backend must compare identities through IUnknown.
//
// Everything here runs on the application's main thread, except where a member says otherwise;
// the test thread reads the counters under `mutex`.
#pragma once

#include <windows.h>

#include <WebView2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32/text_win32.h"
#include "shell/win32/webview2.h"
#include "shell/win32/win32_backend.h"

namespace kelvo::shell::win32::fakes {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// What a closed web view, or one whose browser process has exited, answers.
inline const HRESULT kGone = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
// What a new environment gets while a browser that ended still holds its data folder.
inline const HRESULT kFolderInUse = HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION);

// The handlers of one event, each under the token its registration was given.
template <typename H>
class Registrations {
public:
    void add(H* handler, EventRegistrationToken* token) {
        static std::atomic<std::int64_t> tokens{0};
        token->value = ++tokens;
        m_handlers.emplace_back(token->value, ComPtr<H>::share(handler));
    }
    void remove(EventRegistrationToken token) {
        std::erase_if(m_handlers, [&](const auto& kept) { return kept.first == token.value; });
    }
    // Calls every handler registered when it starts.
    template <typename Sender, typename Args>
    void raise(Sender* sender, Args* args) {
        const auto handlers = m_handlers;
        for (const auto& kept : handlers) {
            kept.second->Invoke(sender, args);
        }
    }
    void clear() { m_handlers.clear(); }
    std::size_t size() const { return m_handlers.size(); }

private:
    std::vector<std::pair<std::int64_t, ComPtr<H>>> m_handlers;
};

// A string the way the engine hands it out: allocated with CoTaskMemAlloc.
inline LPWSTR engine_string(const std::string& text) {
    const std::wstring wide = platform::win32::wide_from_utf8(text);
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(wchar_t)));
    std::copy(wide.begin(), wide.end(), copy);
    copy[wide.size()] = L'\0';
    return copy;
}

// IUnknown for event arguments that live on the caller's stack.
template <typename I>
class Fake : public I {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
};

// --- Event arguments -----------------------------------------------------------------------------

class FakeStarting final : public Fake<ICoreWebView2NavigationStartingEventArgs> {
public:
    explicit FakeStarting(std::string target, bool moved = false)
        : uri(std::move(target)), redirected(moved) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* value) override {
        *value = engine_string(uri);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
        *value = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* value) override {
        *value = redirected;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* value) override {
        *value = cancel;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
        cancel = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* value) override {
        *value = 1;
        return S_OK;
    }
    std::string uri;
    BOOL redirected;
    BOOL cancel = FALSE;
};

class FakeCompleted final : public Fake<ICoreWebView2NavigationCompletedEventArgs> {
public:
    FakeCompleted(HRESULT result, BOOL succeeded, int error_status)
        : read(result), success(succeeded), status(error_status) {}
    HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* value) override {
        *value = success;
        return read;
    }
    HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* value) override {
        *value = static_cast<COREWEBVIEW2_WEB_ERROR_STATUS>(status);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* value) override {
        *value = 1;
        return S_OK;
    }
    HRESULT read;
    BOOL success;
    int status;
};

class FakeContentLoading final : public Fake<ICoreWebView2ContentLoadingEventArgs> {
public:
    explicit FakeContentLoading(bool error) : error_page(error ? TRUE : FALSE) {}
    HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* value) override {
        *value = error_page;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* value) override {
        *value = 1;
        return S_OK;
    }
    BOOL error_page;
};

class FakeMessage final : public Fake<ICoreWebView2WebMessageReceivedEventArgs> {
public:
    FakeMessage(std::string page, std::string text)
        : source(std::move(page)), json(std::move(text)) {}
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* value) override {
        *value = engine_string(source);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* value) override {
        *value = engine_string(json);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR*) override { return E_INVALIDARG; }
    std::string source;
    std::string json;
};

// A process failure as the runtime describes it (the second version of the arguments).
struct ProcessFailure {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
    COREWEBVIEW2_PROCESS_FAILED_REASON reason = COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED;
    int exit_code = -1073741819;  // 0xC0000005, an access violation
    std::string description;
};

class FakeProcessFailed final : public Fake<ICoreWebView2ProcessFailedEventArgs2> {
public:
    explicit FakeProcessFailed(COREWEBVIEW2_PROCESS_FAILED_KIND failed) { failure.kind = failed; }
    explicit FakeProcessFailed(ProcessFailure described) : failure(std::move(described)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (IsEqualIID(riid, IID_IUnknown) ||
            IsEqualIID(riid, IID_ICoreWebView2ProcessFailedEventArgs) ||
            IsEqualIID(riid, IID_ICoreWebView2ProcessFailedEventArgs2)) {
            *object = static_cast<ICoreWebView2ProcessFailedEventArgs2*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE
    get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* value) override {
        *value = failure.kind;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Reason(COREWEBVIEW2_PROCESS_FAILED_REASON* value) override {
        *value = failure.reason;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ExitCode(int* value) override {
        *value = failure.exit_code;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ProcessDescription(LPWSTR* value) override {
        *value = engine_string(failure.description);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    get_FrameInfosForFailedProcess(ICoreWebView2FrameInfoCollection** value) override {
        *value = nullptr;
        return E_NOTIMPL;
    }
    ProcessFailure failure;
};

class FakeBrowserExited final : public Fake<ICoreWebView2BrowserProcessExitedEventArgs> {
public:
    explicit FakeBrowserExited(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND how) : kind(how) {}
    HRESULT STDMETHODCALLTYPE
    get_BrowserProcessExitKind(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND* value) override {
        *value = kind;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* value) override {
        *value = 4242;
        return S_OK;
    }
    COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind;
};

class FakeResponse final : public Fake<ICoreWebView2WebResourceResponse> {
public:
    HRESULT STDMETHODCALLTYPE get_Content(IStream**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_StatusCode(int*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_StatusCode(int) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR) override { return E_NOTIMPL; }
};

// --- The interfaces, every method failing until a fake overrides it ------------------------------

class UnimplementedView : public ICoreWebView2 {
public:
    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler*,
                                                     EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler*,
                                                 EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE add_SourceChanged(ICoreWebView2SourceChangedEventHandler*,
                                                EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE add_HistoryChanged(ICoreWebView2HistoryChangedEventHandler*,
                                                 EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler*,
                                                      EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(
        ICoreWebView2NavigationStartingEventHandler*, EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(
        ICoreWebView2NavigationCompletedEventHandler*, EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(ICoreWebView2ScriptDialogOpeningEventHandler*,
                                                      EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler*,
                                                      EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler*,
                                                EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR,
                                            ICoreWebView2ExecuteScriptCompletedHandler*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE
    CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*,
                   ICoreWebView2CapturePreviewCompletedHandler*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Reload() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler*,
                                                     EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(
        LPCWSTR, LPCWSTR, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GoBack() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GoForward() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(
        LPCWSTR, ICoreWebView2DevToolsProtocolEventReceiver**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Stop() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler*,
                                                     EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(
        ICoreWebView2DocumentTitleChangedEventHandler*, EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE
    add_ContainsFullScreenElementChanged(ICoreWebView2ContainsFullScreenElementChangedEventHandler*,
                                         EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE
    remove_ContainsFullScreenElementChanged(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_WebResourceRequested(
        ICoreWebView2WebResourceRequestedEventHandler*, EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE
    AddWebResourceRequestedFilter(const LPCWSTR, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(
        const LPCWSTR, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(
        ICoreWebView2WindowCloseRequestedEventHandler*, EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
};

class UnimplementedController : public ICoreWebView2Controller {
public:
    HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(ICoreWebView2ZoomFactorChangedEventHandler*,
                                                    EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(ICoreWebView2MoveFocusRequestedEventHandler*,
                                                     EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE add_GotFocus(ICoreWebView2FocusChangedEventHandler*,
                                           EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_LostFocus(ICoreWebView2FocusChangedEventHandler*,
                                            EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(
        ICoreWebView2AcceleratorKeyPressedEventHandler*, EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Close() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2**) override { return E_NOTIMPL; }
};

class UnimplementedSettings : public ICoreWebView2Settings2 {
public:
    HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR) override { return E_NOTIMPL; }
};

class UnimplementedEnvironment : public ICoreWebView2Environment5 {
public:
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(
        IStream*, int, LPCWSTR, LPCWSTR, ICoreWebView2WebResourceResponse**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(
        ICoreWebView2NewBrowserVersionAvailableEventHandler*, EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateWebResourceRequest(LPCWSTR, LPCWSTR, IStream*, LPCWSTR,
                                                       ICoreWebView2WebResourceRequest**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2CompositionController(
        HWND, ICoreWebView2CreateCoreWebView2CompositionControllerCompletedHandler*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2PointerInfo(ICoreWebView2PointerInfo**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetAutomationProviderForWindow(HWND, IUnknown**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE add_BrowserProcessExited(
        ICoreWebView2BrowserProcessExitedEventHandler*, EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_BrowserProcessExited(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
};

// --- The runtime ---------------------------------------------------------------------------------

class FakeView;
class FakeEnvironment;

class Runtime {
public:
    enum class Delivery {
        // Through the message loop of the thread that made the first environment, as the real
        // runtime delivers them.
        Posted,
        // Inside the call that caused them.
        Immediate,
    };
    // When an ended browser's environment raises BrowserProcessExited.
    enum class ExitOrder {
        // After its web views' ProcessFailed.
        ProcessFailedFirst,
        // Before them.
        BrowserExitedFirst,
        // When the test calls `raise_browser_exited` (its processes linger, or the runtime never
        // says): its data folder stays in use until then.
        Held,
    };
    // A creation that fails: in the call itself (as a loader that finds no runtime does), or in
    // its completion handler.
    struct Failure {
        HRESULT code = E_FAIL;
        bool in_call = false;
    };

    Runtime() = default;
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime() {
        // Work still posted to a loop that outlives the runtime finds nobody.
        if (m_mailbox != nullptr) {
            SetWindowLongPtrW(m_mailbox, GWLP_USERDATA, 0);
        }
    }

    // Options whose windows get their web views from this runtime, without error dialogs.
    Win32Options options() {
        Win32Options options;
        options.error_dialogs = false;
        options.create_environment =
            [this](PCWSTR, PCWSTR folder, ICoreWebView2EnvironmentOptions*,
                   ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
                return create(folder, handler);
            };
        return options;
    }

    // --- How it behaves (set before the application starts, or on its main thread).
    Delivery delivery = Delivery::Posted;
    ExitOrder exit_order = ExitOrder::ProcessFailedFirst;
    // The completions of environment, controller and script creation wait for `release_held`
    // (under `mutex` once the application runs).
    bool hold = false;
    // The next creations' failures, in order; a creation with none left succeeds.
    std::deque<Failure> environment_failures;
    std::deque<Failure> controller_failures;
    // Loads of these URLs complete with the status instead of succeeding.
    std::map<std::string, COREWEBVIEW2_WEB_ERROR_STATUS> failing_pages;
    // The zoom factor the runtime keeps for a site, by origin ("https://kelvo.io").
    std::map<std::string, double> site_zoom;

    // --- What the backend did (under `mutex` from other threads).
    std::mutex mutex;
    int environments = 0;                                                   // creations asked for
    std::vector<std::chrono::steady_clock::time_point> environments_asked;  // when, each
    int controllers = 0;
    int closes = 0;
    int closes_without_com = 0;
    // Objects that are gone; releases made on the loop's thread once COM was uninitialised there.
    int released = 0;
    int released_without_com = 0;
    // The runtime's objects alive, by kind ("environment", "controller", "web view", ...).
    std::map<std::string, int> alive;
    // Every web view made, with a reference of the runtime's own until `let_go`.
    std::vector<FakeView*> views;
    // Each value a controller's put_IsVisible was given, in order.
    std::vector<bool> visible;

    // --- What a test does (main thread, unless said otherwise).
    // The `create_environment` of the backend's options.
    HRESULT create(PCWSTR folder,
                   ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
    // Ends the browser process of the latest environment (see the top of this file); also from
    // the test's thread while the loop waits with the creations held.
    void end_browser_process(ProcessFailure failure = {
                                 COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED,
                                 COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED, 1, ""});
    // Raises the BrowserProcessExited that `ExitOrder::Held` kept back.
    void raise_browser_exited();
    // Raises ProcessFailed on `view`.
    void raise_process_failed(FakeView* view, ProcessFailure failure);
    // The render process of `view`'s page stops answering: reported `cadence` after this and
    // every `cadence` after that while the page stays so (see the top of this file).
    void hang(FakeView* view, std::chrono::milliseconds cadence);
    // The hung page of `view` answers again: its reports stop.
    void answer(FakeView* view);
    // The user changes the zoom of `view` (Ctrl and the mouse wheel).
    void zoom_by_user(FakeView* view, double factor);
    // Delivers the completions `hold` kept back (any thread).
    void release_held();
    // How many completions `hold` keeps back now (under `mutex`).
    std::size_t held_count() const { return m_held.size(); }
    // The `index`th environment made, or null (main thread).
    FakeEnvironment* environment(std::size_t index) {
        std::lock_guard lock(mutex);
        return index < m_environments.size() ? m_environments[index] : nullptr;
    }
    // Drops the runtime's own references (and whatever was still to be delivered) (any thread,
    // once the application has ended).
    void let_go();
    // Lets go when it goes, then fails the test for every object still alive: one the backend
    // never released.
    struct Held {
        explicit Held(Runtime& r) : runtime(r) {}
        ~Held() {
            runtime.let_go();
            std::lock_guard lock(runtime.mutex);
            for (const auto& [kind, count] : runtime.alive) {
                EXPECT_EQ(count, 0) << "objects of kind \"" << kind << "\" still held";
            }
            EXPECT_EQ(runtime.released_without_com, 0) << "released after CoUninitialize";
            EXPECT_EQ(runtime.closes_without_com, 0) << "closed after CoUninitialize";
        }
        Runtime& runtime;
    };

    // --- Internal: the fakes' own.
    // Runs `work` as the runtime delivers events.
    void deliver(std::function<void()> work) {
        if (delivery == Delivery::Immediate) {
            work();
            return;
        }
        {
            std::lock_guard lock(mutex);
            m_posted.push_back(std::move(work));
        }
        PostMessageW(mailbox(), kMailMessage, 0, 0);
    }
    // Runs the completion of a creation: held, posted or at once.
    void complete(std::function<void()> completion) {
        {
            std::lock_guard lock(mutex);
            if (hold) {
                m_held.push_back(std::move(completion));
                return;
            }
        }
        deliver(std::move(completion));
    }
    void made(const std::string& kind) {
        std::lock_guard lock(mutex);
        ++alive[kind];
    }
    void gone(const std::string& kind) {
        std::lock_guard lock(mutex);
        --alive[kind];
        ++released;
    }
    // A release of one of the runtime's objects, about to be made.
    void releasing() {
        if (std::this_thread::get_id() != m_loop_thread.load() || com_initialised()) {
            return;
        }
        std::lock_guard lock(mutex);
        ++released_without_com;
    }
    // Whether the calling thread is in a COM apartment: a second CoInitializeEx says S_FALSE.
    static bool com_initialised() {
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        if (SUCCEEDED(hr)) {
            CoUninitialize();
        }
        return hr == S_FALSE;
    }
    std::optional<Failure> next_failure(std::deque<Failure>& failures) {
        std::lock_guard lock(mutex);
        if (failures.empty()) {
            return std::nullopt;
        }
        Failure failure = failures.front();
        failures.pop_front();
        return failure;
    }

private:
    static constexpr UINT kMailMessage = WM_APP + 77;

    // A message-only window of the thread that made the first environment: posted work runs as
    // its loop dispatches the window's messages.
    HWND mailbox() {
        if (m_mailbox == nullptr) {
            static const wchar_t kClass[] = L"KelvoFakeWebView2Runtime";
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof wc;
            wc.lpfnWndProc = &Runtime::mailbox_procedure;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.lpszClassName = kClass;
            RegisterClassExW(&wc);  // fails harmlessly when a runtime before registered it
            m_mailbox = CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                        GetModuleHandleW(nullptr), nullptr);
            m_loop_thread = std::this_thread::get_id();
            SetWindowLongPtrW(m_mailbox, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        }
        return m_mailbox;
    }
    static LRESULT CALLBACK mailbox_procedure(HWND hwnd, UINT message, WPARAM wparam,
                                              LPARAM lparam) {
        if (message == WM_TIMER) {
            auto* self = reinterpret_cast<Runtime*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
            if (self == nullptr || !self->report_hang(static_cast<UINT_PTR>(wparam))) {
                KillTimer(hwnd, wparam);
            }
            return 0;
        }
        if (message != kMailMessage) {
            return DefWindowProcW(hwnd, message, wparam, lparam);
        }
        auto* self = reinterpret_cast<Runtime*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (self == nullptr) {
            return 0;
        }
        std::function<void()> work;
        {
            std::lock_guard lock(self->mutex);
            if (self->m_posted.empty()) {
                return 0;
            }
            work = std::move(self->m_posted.front());
            self->m_posted.pop_front();
        }
        work();
        return 0;
    }

    // Ends the browser of `environment` (`how` it went): raises its BrowserProcessExited, which
    // frees its data folder.
    void browser_exited(FakeEnvironment* environment, COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND how);
    // The web view `view` was closed: the last of its environment ends the browser normally.
    void closed(FakeView* view);
    // Whether an ended browser whose processes are not all gone holds `folder` (main thread).
    bool folder_in_use(const std::wstring& folder);
    // The timer `timer` of a hung page is due: reports the page, while it still hangs and its web
    // view is there. False once it no longer does.
    bool report_hang(UINT_PTR timer);

    HWND m_mailbox = nullptr;
    UINT_PTR m_hangs = 0;  // the timers of hung pages made so far
    std::atomic<std::thread::id> m_loop_thread;
    std::vector<FakeEnvironment*> m_exits_held;  // `ExitOrder::Held`'s, for `raise_browser_exited`
    std::deque<std::function<void()>> m_posted;
    std::vector<std::function<void()>> m_held;
    std::vector<FakeEnvironment*> m_environments;  // a reference each until `let_go`
    friend class FakeEnvironment;
    friend class FakeController;
};

// A COM object of the runtime: reference counted, answering QueryInterface for its interface and
// the further ones in `more`, and counted in the runtime's `alive` while it lives.
template <typename Base>
class Counted : public ComObject<Base> {
public:
    Counted(Runtime& runtime, std::string kind, const IID& iid, std::vector<IID> more = {})
        : ComObject<Base>(iid),
          m_runtime(runtime),
          m_kind(std::move(kind)),
          m_more(std::move(more)) {
        m_runtime.made(m_kind);
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        for (const IID& also : m_more) {
            if (object != nullptr && IsEqualIID(riid, also)) {
                *object = static_cast<Base*>(this);
                this->AddRef();
                return S_OK;
            }
        }
        return ComObject<Base>::QueryInterface(riid, object);
    }
    ULONG STDMETHODCALLTYPE Release() override {
        m_runtime.releasing();
        return ComObject<Base>::Release();
    }

protected:
    ~Counted() override { m_runtime.gone(m_kind); }
    Runtime& m_runtime;

private:
    const std::string m_kind;
    const std::vector<IID> m_more;
};

class FakeController;

class FakeView final : public Counted<UnimplementedView> {
public:
    FakeView(Runtime& runtime, int browser_number)
        : Counted(runtime, "web view", IID_ICoreWebView2), browser(browser_number) {}

    // What a call gets once the web view is closed or its browser process has exited.
    HRESULT refused() const { return closed || exited ? kGone : S_OK; }

    // --- What the backend calls.
    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override;
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
        if (HRESULT hr = refused(); FAILED(hr)) {
            return hr;
        }
        *uri = engine_string(source);
        return S_OK;
    }
    // NavigationStarting comes later; unless its handler cancels, the page commits
    // (SourceChanged) and the load completes (NavigationCompleted).
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        if (HRESULT hr = refused(); FAILED(hr)) {
            return hr;
        }
        const std::string target = platform::win32::utf8_from_wide(uri);
        navigations.push_back(target);
        foreground_when_navigated = GetForegroundWindow();
        load(target);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reload() override {
        if (HRESULT hr = refused(); FAILED(hr)) {
            return hr;
        }
        ++reloads;
        load(source);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                     EventRegistrationToken* token) override {
        return keep(starting, h, token);
    }
    HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken token) override {
        return drop(starting, token);
    }
    HRESULT STDMETHODCALLTYPE add_SourceChanged(ICoreWebView2SourceChangedEventHandler* h,
                                                EventRegistrationToken* token) override {
        return keep(source_changed, h, token);
    }
    HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken token) override {
        return drop(source_changed, token);
    }
    HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* h,
                                                 EventRegistrationToken* token) override {
        return keep(content_loading, h, token);
    }
    HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken token) override {
        return drop(content_loading, token);
    }
    HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h,
                                                EventRegistrationToken* token) override {
        return keep(process_failed, h, token);
    }
    HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken token) override {
        return drop(process_failed, token);
    }
    HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                     EventRegistrationToken* token) override {
        return keep(new_window, h, token);
    }
    HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken token) override {
        return drop(new_window, token);
    }
    HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                     EventRegistrationToken* token) override {
        return keep(message, h, token);
    }
    HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken token) override {
        return drop(message, token);
    }
    HRESULT STDMETHODCALLTYPE add_WebResourceRequested(
        ICoreWebView2WebResourceRequestedEventHandler* h, EventRegistrationToken* token) override {
        return keep(resource, h, token);
    }
    HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken token) override {
        return drop(resource, token);
    }
    HRESULT STDMETHODCALLTYPE add_NavigationCompleted(
        ICoreWebView2NavigationCompletedEventHandler* h, EventRegistrationToken* token) override {
        return keep(completed_added, h, token);
    }
    HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken token) override {
        return drop(completed_added, token);
    }
    HRESULT STDMETHODCALLTYPE
    AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override {
        if (HRESULT hr = refused(); FAILED(hr)) {
            return hr;
        }
        filters.push_back(platform::win32::utf8_from_wide(uri));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script,
        ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
        if (HRESULT hr = refused(); FAILED(hr)) {
            return hr;
        }
        scripts.push_back(platform::win32::utf8_from_wide(script));
        // Never completed once the browser has ended meanwhile.
        m_runtime.complete(
            [self = ComPtr<FakeView>::share(this),
             done = ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>::share(
                 handler)] {
                if (!self->exited) {
                    done->Invoke(S_OK, L"script");
                }
            });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
        if (HRESULT hr = refused(); FAILED(hr)) {
            return hr;
        }
        posted.push_back(platform::win32::utf8_from_wide(json));
        return S_OK;
    }

    // --- What a test does (main thread).
    // A web message from the page `source_page`, as the IPC script posts it (at once).
    void deliver_message(const std::string& source_page, const std::string& json) {
        FakeMessage args(source_page, json);
        in_handler = true;
        message.raise(sender().get(), &args);
        in_handler = false;
    }
    // This web view as an event names it: another COM object of the same identity.
    ComPtr<ICoreWebView2> sender();

    // Closing lets go of the handlers, as the engine does.
    void close() {
        closed = true;
        starting.clear();
        source_changed.clear();
        content_loading.clear();
        process_failed.clear();
        new_window.clear();
        message.clear();
        resource.clear();
        completed_added.clear();
        zoom_changed.clear();
    }

    const int browser;  // the number of its environment
    bool closed = false;
    bool exited = false;
    bool in_handler = false;
    int reloads = 0;
    int loads_ended = 0;  // NavigationCompleted raised
    int focus_moves = 0;
    double zoom = 1.0;
    // What a navigation resets the zoom to: the last factor set through the property.
    double default_zoom = 1.0;
    std::string user_agent;
    std::string source;
    std::vector<std::string> navigations;
    HWND foreground_when_navigated = nullptr;  // at the latest Navigate
    UINT_PTR hang_timer = 0;                   // while its page hangs: the runtime's timer
    std::vector<std::string> filters;
    std::vector<std::string> scripts;
    std::vector<std::string> posted;
    Registrations<ICoreWebView2NavigationStartingEventHandler> starting;
    Registrations<ICoreWebView2SourceChangedEventHandler> source_changed;
    Registrations<ICoreWebView2ContentLoadingEventHandler> content_loading;
    Registrations<ICoreWebView2ProcessFailedEventHandler> process_failed;
    Registrations<ICoreWebView2NewWindowRequestedEventHandler> new_window;
    Registrations<ICoreWebView2WebMessageReceivedEventHandler> message;
    Registrations<ICoreWebView2WebResourceRequestedEventHandler> resource;
    Registrations<ICoreWebView2NavigationCompletedEventHandler> completed_added;
    Registrations<ICoreWebView2ZoomFactorChangedEventHandler> zoom_changed;  // the controller's
    FakeController* controller = nullptr;                                    // while it lives

private:
    template <typename H>
    HRESULT keep(Registrations<H>& handlers, H* handler, EventRegistrationToken* token) {
        if (HRESULT hr = refused(); FAILED(hr)) {
            return hr;
        }
        handlers.add(handler, token);
        return S_OK;
    }
    template <typename H>
    HRESULT drop(Registrations<H>& handlers, EventRegistrationToken token) {
        handlers.remove(token);
        return S_OK;
    }

    void load(std::string target) {
        m_runtime.deliver([self = ComPtr<FakeView>::share(this), target = std::move(target)] {
            if (FAILED(self->refused())) {
                return;
            }
            FakeStarting args(target);
            self->in_handler = true;
            self->starting.raise(self->sender().get(), &args);
            self->in_handler = false;
            if (args.cancel) {
                self->finish(COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
                return;
            }
            self->m_runtime.deliver([self, target] {
                if (FAILED(self->refused())) {
                    return;
                }
                auto failing = self->m_runtime.failing_pages.find(target);
                if (failing != self->m_runtime.failing_pages.end()) {
                    FakeContentLoading error_page(true);
                    self->content_loading.raise(self->sender().get(), &error_page);
                    self->reset_zoom();
                    self->finish(failing->second);
                    return;
                }
                self->source = target;
                self->m_runtime.answer(self.get());  // a new document: the page answers
                self->source_changed.raise(
                    self->sender().get(),
                    static_cast<ICoreWebView2SourceChangedEventArgs*>(nullptr));
                FakeContentLoading page(false);
                self->content_loading.raise(self->sender().get(), &page);
                self->reset_zoom();
                self->apply_site_zoom(target);
                self->finish(std::nullopt);
            });
        });
    }
    // The zoom the runtime keeps for the site of `page`, when it has one.
    void apply_site_zoom(const std::string& page);
    // Back to the web view's default zoom, as a navigation does right after ContentLoading (the
    // user's zoom was the old page's).
    void reset_zoom();
    void finish(std::optional<COREWEBVIEW2_WEB_ERROR_STATUS> failure) {
        ++loads_ended;
        FakeCompleted args(S_OK, failure ? FALSE : TRUE, failure ? static_cast<int>(*failure) : 0);
        completed_added.raise(sender().get(), &args);
    }
};

// A web view as an event names it: its own object, whose IUnknown is the web view's.
class ViewAlias final : public Counted<UnimplementedView> {
public:
    explicit ViewAlias(Runtime& runtime, FakeView* view)
        : Counted(runtime, "web view alias", IID_ICoreWebView2),
          m_view(ComPtr<FakeView>::share(view)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (IsEqualIID(riid, IID_IUnknown)) {
            return m_view->QueryInterface(riid, object);
        }
        return Counted::QueryInterface(riid, object);
    }
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override { return m_view->get_Source(uri); }

private:
    ComPtr<FakeView> m_view;
};

inline ComPtr<ICoreWebView2> FakeView::sender() {
    return ComPtr<ICoreWebView2>::adopt(new ViewAlias(m_runtime, this));
}

class FakeSettings final : public Counted<UnimplementedSettings> {
public:
    FakeSettings(Runtime& runtime, FakeView* view)
        : Counted(runtime, "settings", IID_ICoreWebView2Settings, {IID_ICoreWebView2Settings2}),
          m_view(ComPtr<FakeView>::share(view)) {}
    HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) override { return m_view->refused(); }
    HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) override { return m_view->refused(); }
    HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL) override { return m_view->refused(); }
    HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* value) override {
        if (HRESULT hr = m_view->refused(); FAILED(hr)) {
            return hr;
        }
        *value = engine_string(m_view->user_agent);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR value) override {
        if (HRESULT hr = m_view->refused(); FAILED(hr)) {
            return hr;
        }
        m_view->user_agent = platform::win32::utf8_from_wide(value);
        return S_OK;
    }

private:
    ComPtr<FakeView> m_view;
};

inline HRESULT FakeView::get_Settings(ICoreWebView2Settings** settings) {
    if (HRESULT hr = refused(); FAILED(hr)) {
        return hr;
    }
    *settings = new FakeSettings(m_runtime, this);
    return S_OK;
}

class FakeController final : public Counted<UnimplementedController> {
public:
    FakeController(Runtime& runtime, FakeView* view)
        : Counted(runtime, "controller", IID_ICoreWebView2Controller),
          m_view(ComPtr<FakeView>::share(view)) {
        m_view->controller = this;
    }

    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override {
        if (HRESULT hr = m_view->refused(); FAILED(hr)) {
            return hr;
        }
        m_view->AddRef();
        *view = m_view.get();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL value) override {
        if (HRESULT hr = m_view->refused(); FAILED(hr)) {
            return hr;
        }
        std::lock_guard lock(m_runtime.mutex);
        m_runtime.visible.push_back(value != FALSE);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT) override { return m_view->refused(); }
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override {
        if (HRESULT hr = m_view->refused(); FAILED(hr)) {
            return hr;
        }
        ++m_view->focus_moves;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
        return m_view->refused();
    }
    HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* value) override {
        if (HRESULT hr = m_view->refused(); FAILED(hr)) {
            return hr;
        }
        *value = m_view->zoom;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_ZoomFactor(double value) override {
        if (HRESULT hr = m_view->refused(); FAILED(hr)) {
            return hr;
        }
        // Set through the property: no ZoomFactorChanged, and the default of later pages.
        m_view->zoom = value;
        m_view->default_zoom = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(ICoreWebView2ZoomFactorChangedEventHandler* h,
                                                    EventRegistrationToken* token) override {
        if (HRESULT hr = m_view->refused(); FAILED(hr)) {
            return hr;
        }
        m_view->zoom_changed.add(h, token);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken token) override {
        m_view->zoom_changed.remove(token);
        return S_OK;
    }
    // Allowed at any time; lets go of the web view's handlers.
    HRESULT STDMETHODCALLTYPE Close() override {
        const bool com = Runtime::com_initialised();
        {
            std::lock_guard lock(m_runtime.mutex);
            ++m_runtime.closes;
            if (!com) {
                ++m_runtime.closes_without_com;
            }
        }
        if (!m_view->closed) {
            m_view->close();
            m_runtime.closed(m_view.get());
        }
        return S_OK;
    }

    // Raises ZoomFactorChanged (later).
    void zoom_changed() {
        m_runtime.deliver([self = ComPtr<FakeController>::share(this)] {
            if (SUCCEEDED(self->m_view->refused())) {
                self->m_view->zoom_changed.raise(self.get(), static_cast<IUnknown*>(nullptr));
            }
        });
    }

private:
    ~FakeController() override { m_view->controller = nullptr; }

    ComPtr<FakeView> m_view;
};

class FakeEnvironment final : public Counted<UnimplementedEnvironment> {
public:
    FakeEnvironment(Runtime& runtime, int browser_number, std::wstring data_folder = L"")
        : Counted(runtime, "environment", IID_ICoreWebView2Environment,
                  {IID_ICoreWebView2Environment2, IID_ICoreWebView2Environment3,
                   IID_ICoreWebView2Environment4, IID_ICoreWebView2Environment5}),
          browser(browser_number),
          folder(std::move(data_folder)) {}

    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
        {
            std::lock_guard lock(m_runtime.mutex);
            ++m_runtime.controllers;
        }
        if (exited) {
            return kGone;
        }
        const auto failure = m_runtime.next_failure(m_runtime.controller_failures);
        if (failure && failure->in_call) {
            return failure->code;
        }
        m_runtime.complete(
            [self = ComPtr<FakeEnvironment>::share(this), failure,
             done = ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::share(
                 handler)] {
                if (failure || self->exited) {
                    done->Invoke(failure ? failure->code : kGone, nullptr);
                    return;
                }
                Runtime& runtime = self->m_runtime;
                auto* view = new FakeView(runtime, self->browser);
                {
                    std::lock_guard lock(runtime.mutex);
                    runtime.views.push_back(view);  // the runtime's reference
                }
                auto controller = ComPtr<FakeController>::adopt(new FakeController(runtime, view));
                done->Invoke(S_OK, controller.get());
            });
        return S_OK;
    }
    // Records what the response is made of; the body is read from the stream.
    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(
        IStream* content, int status_code, LPCWSTR reason_phrase, LPCWSTR headers_text,
        ICoreWebView2WebResourceResponse** response) override {
        response_status = status_code;
        response_reason = platform::win32::utf8_from_wide(reason_phrase);
        response_headers = platform::win32::utf8_from_wide(headers_text);
        char buffer[4096];
        ULONG got = 0;
        response_body.clear();
        while (SUCCEEDED(content->Read(buffer, sizeof buffer, &got)) && got > 0) {
            response_body.append(buffer, got);
        }
        *response = &made_response;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_BrowserProcessExited(
        ICoreWebView2BrowserProcessExitedEventHandler* h, EventRegistrationToken* token) override {
        browser_exited.add(h, token);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_BrowserProcessExited(EventRegistrationToken token) override {
        browser_exited.remove(token);
        return S_OK;
    }

    // Whether a reference other than the runtime's own and one being delivered is held.
    bool held_by_app() {
        AddRef();
        return ComObject<UnimplementedEnvironment>::Release() > 2;
    }

    const int browser;
    const std::wstring folder;
    // The browser has ended; its processes are all gone (BrowserProcessExited was raised).
    bool exited = false;
    bool processes_gone = false;
    Registrations<ICoreWebView2BrowserProcessExitedEventHandler> browser_exited;
    int response_status = 0;
    std::string response_reason;
    std::string response_headers;
    std::string response_body;
    FakeResponse made_response;
};

inline HRESULT Runtime::create(
    PCWSTR folder, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    {
        std::lock_guard lock(mutex);
        ++environments;
        environments_asked.push_back(std::chrono::steady_clock::now());
    }
    const auto failure = next_failure(environment_failures);
    if (failure && failure->in_call) {
        return failure->code;
    }
    mailbox();  // on the loop's thread
    complete([this, failure, folder = std::wstring(folder != nullptr ? folder : L""),
              done = ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::share(
                  handler)] {
        if (failure || folder_in_use(folder)) {
            done->Invoke(failure ? failure->code : kFolderInUse, nullptr);
            return;
        }
        auto* environment =
            new FakeEnvironment(*this, static_cast<int>(m_environments.size()), folder);
        {
            std::lock_guard lock(mutex);
            m_environments.push_back(environment);  // the runtime's reference
        }
        done->Invoke(S_OK, environment);
    });
    return S_OK;
}

inline void Runtime::raise_process_failed(FakeView* view, ProcessFailure failure) {
    deliver([self = ComPtr<FakeView>::share(view), failure = std::move(failure)] {
        FakeProcessFailed args(failure);
        self->process_failed.raise(self->sender().get(), &args);
    });
}

inline void Runtime::hang(FakeView* view, std::chrono::milliseconds cadence) {
    answer(view);
    if (SetTimer(mailbox(), ++m_hangs, static_cast<UINT>(cadence.count()), nullptr) != 0) {
        view->hang_timer = m_hangs;
    }
}

inline void Runtime::answer(FakeView* view) {
    if (view->hang_timer != 0) {
        KillTimer(m_mailbox, view->hang_timer);
        view->hang_timer = 0;
    }
}

inline bool Runtime::report_hang(UINT_PTR timer) {
    ComPtr<FakeView> hung;
    {
        std::lock_guard lock(mutex);
        for (FakeView* view : views) {
            if (view->hang_timer == timer) {
                hung = ComPtr<FakeView>::share(view);
            }
        }
    }
    if (!hung) {
        return false;
    }
    if (FAILED(hung->refused())) {
        hung->hang_timer = 0;  // closed, or its browser ended: its processes are gone
        return false;
    }
    // The exit code of a process that does not answer is always STILL_ACTIVE.
    FakeProcessFailed args({COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE,
                            COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE,
                            static_cast<int>(STILL_ACTIVE), ""});
    hung->process_failed.raise(hung->sender().get(), &args);
    return true;
}

inline void Runtime::end_browser_process(ProcessFailure failure) {
    FakeEnvironment* environment = nullptr;
    std::vector<FakeView*> ended;
    {
        std::lock_guard lock(mutex);
        if (m_environments.empty()) {
            return;
        }
        environment = m_environments.back();
        for (FakeView* view : views) {
            if (view->browser == environment->browser && !view->closed) {
                ended.push_back(view);
            }
        }
    }
    if (environment->exited) {
        return;
    }
    environment->exited = true;
    for (FakeView* view : ended) {
        view->exited = true;
    }
    const auto failed = [&] {
        for (FakeView* view : ended) {
            raise_process_failed(view, failure);
        }
    };
    switch (exit_order) {
        case ExitOrder::ProcessFailedFirst:
            failed();
            browser_exited(environment, COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED);
            break;
        case ExitOrder::BrowserExitedFirst:
            browser_exited(environment, COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED);
            failed();
            break;
        case ExitOrder::Held: {
            failed();
            std::lock_guard lock(mutex);
            m_exits_held.push_back(environment);
            break;
        }
    }
}

inline void Runtime::raise_browser_exited() {
    std::vector<FakeEnvironment*> held;
    {
        std::lock_guard lock(mutex);
        held.swap(m_exits_held);
    }
    for (FakeEnvironment* environment : held) {
        browser_exited(environment, COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED);
    }
}

inline void Runtime::browser_exited(FakeEnvironment* environment,
                                    COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND how) {
    deliver([self = ComPtr<FakeEnvironment>::share(environment), how] {
        self->processes_gone = true;
        // Raised by the environment: one the application has let go of raises nothing.
        if (self->held_by_app()) {
            FakeBrowserExited args(how);
            self->browser_exited.raise(self.get(), &args);
        }
    });
}

inline void FakeView::apply_site_zoom(const std::string& page) {
    const auto path = page.find('/', page.find("://") + 3);
    auto kept = m_runtime.site_zoom.find(page.substr(0, path));
    if (kept == m_runtime.site_zoom.end() || kept->second == zoom || controller == nullptr) {
        return;
    }
    zoom = kept->second;
    controller->zoom_changed();
}

inline void FakeView::reset_zoom() {
    if (zoom == default_zoom || controller == nullptr) {
        return;
    }
    zoom = default_zoom;
    controller->zoom_changed();
}

inline void Runtime::closed(FakeView* view) {
    FakeEnvironment* environment = nullptr;
    {
        std::lock_guard lock(mutex);
        if (view->browser >= static_cast<int>(m_environments.size())) {
            return;
        }
        environment = m_environments[static_cast<std::size_t>(view->browser)];
        for (FakeView* other : views) {
            if (other->browser == view->browser && !other->closed) {
                return;
            }
        }
    }
    if (!environment->exited) {
        environment->exited = true;
        browser_exited(environment, COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_NORMAL);
    }
}

inline bool Runtime::folder_in_use(const std::wstring& folder) {
    std::lock_guard lock(mutex);
    return std::any_of(m_environments.begin(), m_environments.end(),
                       [&](const FakeEnvironment* environment) {
                           return environment->folder == folder && environment->exited &&
                                  !environment->processes_gone;
                       });
}

inline void Runtime::zoom_by_user(FakeView* view, double factor) {
    if (FAILED(view->refused()) || view->controller == nullptr) {
        return;
    }
    view->zoom = factor;
    view->controller->zoom_changed();
}

inline void Runtime::release_held() {
    std::vector<std::function<void()>> held;
    {
        std::lock_guard lock(mutex);
        held.swap(m_held);
    }
    for (auto& completion : held) {
        deliver(std::move(completion));
    }
}

inline void Runtime::let_go() {
    std::vector<FakeView*> held_views;
    std::vector<FakeEnvironment*> held_environments;
    std::deque<std::function<void()>> posted;
    std::vector<std::function<void()>> held;
    {
        std::lock_guard lock(mutex);
        held_views.swap(views);
        held_environments.swap(m_environments);
        posted.swap(m_posted);
        held.swap(m_held);
    }
    posted.clear();
    held.clear();
    {
        std::lock_guard lock(mutex);
        m_exits_held.clear();
    }
    for (auto* view : held_views) {
        view->Release();
    }
    for (auto* environment : held_environments) {
        environment->Release();
    }
}

#pragma GCC diagnostic pop

}  // namespace kelvo::shell::win32::fakes
