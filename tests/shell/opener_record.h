// Reading what the stand-in opener (recording_opener.cpp) recorded.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "user_sandbox.h"

namespace kelvo::shell::testing {

// The argument lists of every start the record holds, once it holds `starts` complete ones;
// nothing when that does not happen within a generous deadline.
inline std::optional<std::vector<std::vector<std::string>>> wait_for_opener_starts(
    const std::filesystem::path& record, std::size_t starts = 1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        std::vector<std::vector<std::string>> found;
        std::ifstream in(record, std::ios::binary);
        std::string line;
        std::vector<std::string> current;
        while (std::getline(in, line)) {
            if (line.rfind("arg ", 0) == 0) {
                std::string bytes;
                for (std::size_t i = 4; i + 1 < line.size(); i += 2) {
                    bytes += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
                }
                current.push_back(bytes);
            } else if (line == "done") {
                found.push_back(std::move(current));
                current.clear();
            }
        }
        if (found.size() >= starts) {
            return found;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A sandboxed test whose stand-in opener records into `record()`.
class SystemOpenerStarts : public UserSandbox {
protected:
    void SetUp() override {
        UserSandbox::SetUp();
        set("KELVO_TEST_OPENER_RECORD", record());
    }
    std::filesystem::path record() const { return root() / "record.txt"; }
};

}  // namespace kelvo::shell::testing
