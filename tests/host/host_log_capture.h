// The test program's own host log: settled once, in a folder of its own, and read back as the
// messages appended since a test began.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/host_log.h"
#include "platform/environment.h"
#include "temp_folder.h"

namespace kelvo::host::test_support {

class HostLogCapture {
public:
    // Settles the program's host log on first use (later uses share it) and notes its length.
    HostLogCapture() {
        static fixtures::TempFolder folder;
        static const bool settled = [] {
            EXPECT_TRUE(platform::set_variable("LOCALAPPDATA", folder.path().string()).ok());
            settle_host_log_path("io.kelvo.app");
            return true;
        }();
        (void)settled;
        m_start = read_all().size();
    }

    // The messages appended since construction, without their leading seconds.
    std::vector<std::string> messages() const {
        std::string text = read_all();
        std::vector<std::string> lines;
        std::size_t pos = m_start;
        while (pos < text.size()) {
            std::size_t end = text.find('\n', pos);
            if (end == std::string::npos) {
                end = text.size();
            }
            std::string line = text.substr(pos, end - pos);
            std::size_t blank = line.find(' ');
            lines.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
            pos = end + 1;
        }
        return lines;
    }

private:
    static std::string read_all() {
        if (!host_log_path()) {
            return {};
        }
        std::ifstream in(*host_log_path(), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    std::size_t m_start = 0;
};

}  // namespace kelvo::host::test_support
