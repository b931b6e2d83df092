// The test program's own host log: settled once, in a folder of its own, for every test of the
// program that reads what the host logged.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/host_log.h"
#include "platform/environment.h"
#include "temp_folder.h"

namespace kelvo::host::test_support {

// The settled log file (settling it on the first call).
inline std::filesystem::path settled_host_log() {
    static fixtures::TempFolder folder;
    static const bool settled = [] {
        (void)platform::set_variable("LOCALAPPDATA", folder.path().string());
        settle_host_log_path("io.kelvo.app");
        return true;
    }();
    (void)settled;
    return folder.path() / "io.kelvo.app" / "logs" / "host.log";
}

// Removes what the log holds so far.
inline void clear_host_log() {
    std::filesystem::remove(settled_host_log());
}

// The messages of the log's lines, without their leading seconds.
inline std::vector<std::string> host_log_messages() {
    std::vector<std::string> messages;
    std::ifstream in(settled_host_log(), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        const auto blank = line.find(' ');
        messages.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
    }
    return messages;
}

}  // namespace kelvo::host::test_support
