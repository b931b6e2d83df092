// The process's termination requests (POSIX: SIGINT, SIGTERM and SIGHUP; Windows: the console's
// Ctrl+C and Ctrl+Break) that arrive before an event loop is there to act on them.
//
// An event loop takes the requests over while it runs (its own handlers come first); what arrived
// before it is held here, so that the loop can act on it as soon as it starts instead of the
// process being ended by the request in the middle of its start.
#pragma once

namespace kelvo::platform {

// From now until the process ends, a termination request that no event loop takes ends nothing:
// it is recorded for `take_early_termination_request`. Calling it again does nothing more.
void hold_early_termination_requests();

// Whether a request was recorded since the last call; takes it. Any thread.
bool take_early_termination_request();

}  // namespace kelvo::platform
