// The build's window backend: GTK 3 + WebKitGTK on Linux, Win32 + WebView2 on Windows. It is
// defined by that backend's library (`kelvo_shell_default`), which only the programs that show a
// window link; the shell's core and the host never call it.
#pragma once

#include <memory>

#include "base/result.h"
#include "shell/backend.h"

namespace kelvo::shell {

Result<std::shared_ptr<Backend>> make_default_backend();

}  // namespace kelvo::shell
