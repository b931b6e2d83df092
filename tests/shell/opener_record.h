// Reading what the stand-in opener (recording_opener.cpp) recorded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/opener_budget.h"
#include "user_sandbox.h"

namespace kelvo::shell::testing {

// The argument lists of every start the record holds, once it holds `starts` complete ones;
// nothing when that does not happen within a generous deadline.
inline std::optional<std::vector<std::vector<std::string>>> wait_for_opener_starts(
    const std::filesystem::path& record, std::size_t starts = 1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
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

// An opener budget that never runs out: its clock moves a second each time it is read. For tests
// of what is opened rather than how often.
inline std::shared_ptr<OpenerBudget> unbounded_opener_budget() {
    auto now = std::make_shared<std::atomic<std::int64_t>>(0);
    return std::make_shared<OpenerBudget>(
        [now] { return std::chrono::steady_clock::time_point(std::chrono::seconds(++*now)); });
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
