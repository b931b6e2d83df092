// How the POSIX socket source classes a failure's errno value (shared with its tests).
#pragma once

#include "platform/socket.h"

namespace kelvo::platform::posix {

// A failure of `connect()` or of the wait for it: only ETIMEDOUT is a time-out. EAGAIN (on Linux:
// no local port is free, or a Unix-domain listener's queue is full) is a failure to connect.
SocketError connect_error(int code);

// A failure of a send or a receive on a connected socket, or of an accept: EAGAIN, EWOULDBLOCK
// (what a receive time-out gives) and ETIMEDOUT are time-outs.
SocketError transfer_error(int code);

}  // namespace kelvo::platform::posix
