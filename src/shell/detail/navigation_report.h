// The report of one finished navigation as a backend hands it to the native web view's handlers.
#pragma once

#include "shell/native_webview.h"

namespace kelvo::shell::detail {

class NavigationReport final : public NavigationCompletedArgs {
public:
    NavigationReport(bool success, WebErrorStatus status) : m_success(success), m_status(status) {}
    Result<bool, NativeError> is_success() const override { return m_success; }
    Result<std::int32_t, NativeError> web_error_status() const override {
        return static_cast<std::int32_t>(m_status);
    }

private:
    bool m_success;
    WebErrorStatus m_status;
};

}  // namespace kelvo::shell::detail
