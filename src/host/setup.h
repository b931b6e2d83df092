// The setup hook: runs once on the main thread when the event loop starts, before any window
// exists, and creates everything that lives for the whole run. It completes every step or fails
// the start of the program (the shell then ends it with a panic).
#pragma once

#include "base/result.h"
#include "shell/app.h"

namespace kelvo::host {

Result<void> setup_host(shell::AppHandle& app);

}  // namespace kelvo::host
