// The native web-view interface: the few engine operations an application may reach beneath the
// shell, on the main thread, through `Window::with_native_webview`.
//
// It mirrors what a web engine exposes about its top-level navigations: the web view behind a
// window's controller can fail to be obtained, registering a handler can fail, and each finished
// navigation is reported with a success flag and a web error status whose reads can fail. Every
// backend feeds it from its own engine's load results, with the status numbers of `WebErrorStatus`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace kelvo::shell {

// A failure of the engine: its message (empty when the engine gave none) and its status code
// (an HRESULT-style 32-bit value).
struct NativeError {
    std::string message;
    std::uint32_t code = 0;
};

// Why a navigation failed. The numbers are part of the interface.
enum class WebErrorStatus : std::int32_t {
    Unknown = 0,
    CertificateCommonNameIsIncorrect = 1,
    CertificateExpired = 2,
    ClientCertificateContainsErrors = 3,
    CertificateRevoked = 4,
    CertificateIsInvalid = 5,
    ServerUnreachable = 6,
    Timeout = 7,
    ErrorHttpInvalidServerResponse = 8,
    ConnectionAborted = 9,
    ConnectionReset = 10,
    Disconnected = 11,
    CannotConnect = 12,
    HostNameNotResolved = 13,
    OperationCanceled = 14,
    RedirectFailed = 15,
    UnexpectedError = 16,
    ValidAuthenticationCredentialsRequired = 17,
    ValidProxyAuthenticationCredentialsRequired = 18,
};

// The report of one finished top-level navigation.
class NavigationCompletedArgs {
public:
    virtual ~NavigationCompletedArgs() = default;
    virtual Result<bool, NativeError> is_success() const = 0;
    // The status as the engine reports it: normally a `WebErrorStatus` number, but any value may
    // arrive.
    virtual Result<std::int32_t, NativeError> web_error_status() const = 0;
};

// Called on the main thread after every top-level navigation of the web view, success or not.
// `args` may be null (an event without arguments). The result goes back to the engine.
using NavigationCompletedHandler =
    std::function<Result<void, NativeError>(const NavigationCompletedArgs* args)>;

// The engine's web view.
class NativeCoreWebview {
public:
    virtual ~NativeCoreWebview() = default;
    // Registers `handler` for the rest of the web view's life.
    virtual Result<void, NativeError> add_navigation_completed(
        NavigationCompletedHandler handler) = 0;
};

// The window's web-view controller, as handed to a `with_native_webview` routine.
class NativeWebview {
public:
    virtual ~NativeWebview() = default;
    virtual Result<std::shared_ptr<NativeCoreWebview>, NativeError> core_webview() = 0;
};

}  // namespace kelvo::shell
