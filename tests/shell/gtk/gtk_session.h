// A desktop session of a test program's own: a virtual display (Xvfb), a session bus and a
// status-notifier watcher (the tray's host), with home, XDG folders, TMPDIR and LOCALAPPDATA in a
// folder of its own. Everything it starts ends with the test program.
//
//     ::testing::AddGlobalTestEnvironment(new kelvo::gtk_session::Session());
//
// The watcher is the program named by STATUS_NOTIFIER_WATCHER (kelvo_status_notifier_watcher).
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "temp_folder.h"

namespace kelvo::gtk_session {

// Starts a helper that ends with this process; its standard output goes to `stdout_fd` if given.
inline pid_t spawn(const std::vector<std::string>& args, int stdout_fd = -1) {
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(127);
        }
        if (stdout_fd >= 0) {
            dup2(stdout_fd, STDOUT_FILENO);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Reads one line from `fd` (a helper's answer on a pipe); what came when nothing more comes for
// a long while.
inline std::string read_line(int fd) {
    std::string line;
    char c = 0;
    pollfd wait{fd, POLLIN, 0};
    while (poll(&wait, 1, 60000) == 1 && read(fd, &c, 1) == 1 && c != '\n') {
        line += c;
    }
    return line;
}

// A session bus of its own: the daemon's pid and its address ("" when it did not start).
struct Bus {
    pid_t pid = -1;
    std::string address;
};

inline Bus start_session_bus() {
    int bus_pipe[2];
    if (pipe(bus_pipe) != 0) {
        return {};
    }
    Bus bus;
    bus.pid = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                     "--print-address=" + std::to_string(bus_pipe[1])});
    close(bus_pipe[1]);
    if (bus.pid > 0) {
        bus.address = read_line(bus_pipe[0]);
    }
    close(bus_pipe[0]);
    return bus;
}

class Session : public ::testing::Environment {
public:
    void SetUp() override {
        const auto root = m_folder.path();
        for (const char* name : {"home", "data", "config", "cache", "runtime", "tmp"}) {
            std::filesystem::create_directories(root / name);
        }
        std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
        setenv("HOME", (root / "home").c_str(), 1);
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
        setenv("TMPDIR", (root / "tmp").c_str(), 1);
        setenv("LOCALAPPDATA", (root / "data").c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);

        int display_pipe[2];
        ASSERT_EQ(pipe(display_pipe), 0);
        const pid_t xvfb = spawn({"Xvfb", "-displayfd", std::to_string(display_pipe[1]), "-screen",
                                  "0", "1280x800x24", "-nolisten", "tcp"});
        close(display_pipe[1]);
        ASSERT_GT(xvfb, 0) << "Xvfb does not start";
        const std::string display = read_line(display_pipe[0]);
        close(display_pipe[0]);
        ASSERT_FALSE(display.empty()) << "Xvfb names no display";
        setenv("DISPLAY", (":" + display).c_str(), 1);

        const Bus bus = start_session_bus();
        ASSERT_FALSE(bus.address.empty()) << "dbus-daemon does not start";
        setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);

        // The tray's watcher; it writes "ready", then one line per tray item that registers.
        int watcher_pipe[2];
        ASSERT_EQ(pipe(watcher_pipe), 0);
        const pid_t watcher = spawn({STATUS_NOTIFIER_WATCHER}, watcher_pipe[1]);
        close(watcher_pipe[1]);
        ASSERT_GT(watcher, 0);
        s_watcher_output = watcher_pipe[0];
        ASSERT_EQ(read_line(s_watcher_output), "ready");
    }

    // The watcher's output: one line per tray item that registered.
    static int watcher_output() { return s_watcher_output; }

    // The display, the bus and the watcher end with this process (their death signal), after GTK
    // has let go of them.

private:
    fixtures::TempFolder m_folder;
    static inline int s_watcher_output = -1;
};

}  // namespace kelvo::gtk_session
