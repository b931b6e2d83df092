// A child program for the process tests. It writes what it sees to the file named by its first
// argument, then reads its standard input until end of file and ends.
//
// Report lines, in this order: "arg <hex>" for each further argument, "env <hex>" for each
// environment entry, "cwd <hex>" for its working folder, "ready"; after end of file on standard
// input, "eof". Texts are in hex so that any byte survives. An argument "--exit=N" sets the exit
// code (default 0); "--stderr=TEXT" writes TEXT to standard error. Before "ready", "fact <name>
// <hex>" lines give what the system tells beyond that (process_child_facts_*.cpp). An argument
// "--grandchild=FILE" makes it start, before "ready", a child of its own (this program, with FILE
// as its report and "--linger") and report "grandchild <pid>"; "--linger" makes it stay 60 s after
// end of file before it ends, as a helper that does not watch its parent would.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <chrono>
#include <thread>

#include "platform/exe_path.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "process_child_facts.h"

namespace {

std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

void line(std::FILE* report, const std::string& text) {
    std::fputs((text + "\n").c_str(), report);
    std::fflush(report);
}

}  // namespace

int main(int argc, char** argv, char** envp) {
    if (argc < 2) {
        return 2;
    }
    std::FILE* report = std::fopen(argv[1], "ab");
    if (report == nullptr) {
        return 3;
    }
    int exit_code = 0;
    bool linger = false;
    std::string grandchild_report;
    for (int i = 2; i < argc; ++i) {
        std::string_view arg(argv[i]);
        if (arg.rfind("--exit=", 0) == 0) {
            exit_code = std::atoi(argv[i] + 7);
        } else if (arg.rfind("--grandchild=", 0) == 0) {
            grandchild_report = std::string(arg.substr(13));
        } else if (arg == "--linger") {
            linger = true;
        } else if (arg.rfind("--stderr=", 0) == 0) {
            std::fputs(argv[i] + 9, stderr);
            std::fflush(stderr);
        }
        line(report, "arg " + hex(arg));
    }
    for (char** entry = envp; *entry != nullptr; ++entry) {
        line(report, "env " + hex(*entry));
    }
    line(report, "cwd " + hex(std::filesystem::current_path().string()));
    for (const auto& [name, value] : kelvo::fixtures::system_facts()) {
        line(report, "fact " + name + " " + hex(value));
    }
    // Kept until the end: destroying it would close the grandchild's input.
    std::optional<kelvo::platform::Process> grandchild;
    if (!grandchild_report.empty()) {
        auto self = kelvo::platform::executable_path();
        if (!self) {
            return 4;
        }
        kelvo::platform::ProcessOptions options;
        options.program = *self;
        options.arguments = {grandchild_report, "--linger"};
        options.environment = kelvo::platform::EnvironmentBlock::current();
        options.working_folder = std::filesystem::current_path();
        auto started = kelvo::platform::spawn_process(options);
        if (!started) {
            return 5;
        }
        line(report, "grandchild " + std::to_string(started->id()));
        grandchild.emplace(std::move(started).value());
    }
    line(report, "ready");

    char buffer[256];
    while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
    }
    line(report, "eof");
    if (linger) {
        std::this_thread::sleep_for(std::chrono::seconds(60));
    }
    std::fclose(report);
    return exit_code;
}
