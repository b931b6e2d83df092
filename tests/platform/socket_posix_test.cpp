#include <gtest/gtest.h>

#include <cerrno>

#include "platform/posix/socket_error_posix.h"

namespace kelvo::platform::posix {
namespace {

TEST(SocketErrorsPosix, OnlyAReportedTimeOutIsATimeOut) {
    using Kind = SocketError::Kind;
    struct Case {
        int code;
        Kind connect;
        Kind transfer;
    };
    const Case cases[] = {
        {ETIMEDOUT, Kind::TimedOut, Kind::TimedOut},
        // From connect(): no free local port (or a full Unix-domain queue), not a time-out. From a
        // receive: its time limit passed.
        {EAGAIN, Kind::Other, Kind::TimedOut},
        {EWOULDBLOCK, Kind::Other, Kind::TimedOut},
        {ECONNREFUSED, Kind::Other, Kind::Other},
        {ENETUNREACH, Kind::Other, Kind::Other},
        {EADDRNOTAVAIL, Kind::Other, Kind::Other},
        {ECONNRESET, Kind::Other, Kind::Other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const SocketError connecting = connect_error(c.code);
        EXPECT_EQ(connecting.kind, c.connect);
        EXPECT_FALSE(connecting.text.empty());
        EXPECT_EQ(transfer_error(c.code).kind, c.transfer);
    }
}

}  // namespace
}  // namespace kelvo::platform::posix
