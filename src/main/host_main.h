// The host's start-up: builds the compiled-in configuration, settles the host log, installs the
// panic hook, writes the first log lines, assembles and builds the shell and hands the main thread
// to its event loop for good. The programs `kelvo` and `kelvo-headless` differ only in the backend
// they pass here.
#pragma once

#include <memory>

#include "shell/app.h"
#include "shell/backend.h"

namespace kelvo::host {

// The shell of the host, assembled: the single-instance, deep-link, opener and window-state
// facilities, the page-call and window-event handlers and the setup hook, in that order, on
// `backend`, the one the program links (without one the build fails). `host_main` builds it with
// the product's context.
shell::AppBuilder host_app_builder(std::shared_ptr<shell::Backend> backend);

// Runs the host on `backend`. Never returns: the process ends in the shell's event loop with the
// exit code asked for, with 101 when the configuration cannot be built, or with 1 when the shell
// cannot be built.
[[noreturn]] void host_main(std::shared_ptr<shell::Backend> backend);

// `host_main`, with a panic that leaves it reported through the panic hook (the host log's panic
// line, then the report on standard error) and ending the process with exit code 101.
[[noreturn]] void run_host(std::shared_ptr<shell::Backend> backend);

}  // namespace kelvo::host
