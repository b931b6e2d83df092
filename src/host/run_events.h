// How the host reacts to the end of its window and of its run: a close of the main window only
// hides it; the run's end clears the running flag and, on the final exit, stops the engine and
// waits for it first, then stops the worker threads.
#pragma once

#include "shell/app.h"
#include "shell/window.h"

namespace kelvo::host {

// The shell's window-event handler: a close request of the window labelled exactly "main" is
// refused and the window hidden (a failure to hide is ignored); every other event and window is
// left alone, except that a web view whose process failed and was brought back writes "web view
// process failed kind={kind} action={action}" to the host log.
void handle_window_event(shell::Window& window, const shell::WindowEvent& event);

// The run-event handler. ExitRequested: clears the `RunningFlag` (the exit goes ahead). Exit: takes
// the engine out of the `EngineChild` slot (unless its lock is poisoned), terminates it, closes its
// standard input, waits for it without a time limit and drops it; then clears the `RunningFlag` and
// stops the `WorkerThreads` (waiting for them at most `worker_stop_bound`). Absent records are
// skipped.
void handle_run_event(shell::AppHandle& app, const shell::RunEvent& event);

}  // namespace kelvo::host
