#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The sanitizer runtime of the development build may add its own "==pid==" lines.
std::string without_sanitizer_lines(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    std::string kept;
    while (std::getline(in, line)) {
        if (line.rfind("==", 0) != 0) {
            kept += line + "\n";
        }
    }
    return kept;
}

// Runs the child with its output in the two files and checks how the process ended. Standard
// error is written as text, so on Windows its lines end with CR LF.
#ifndef _WIN32
constexpr const char* kLineEnd = "\n";

void run_child_expecting_abort(const std::string& out_path, const std::string& err_path) {
    // The sanitizer allocator must hand the failure back to our handler instead of reporting it.
    const std::string command = "ASAN_OPTIONS=allocator_may_return_null=1 exec \"" OOM_CHILD
                                "\" >\"" +
                                out_path + "\" 2>\"" + err_path + "\"";
    const int status = std::system(command.c_str());
    // The shell reports a child killed by SIGABRT as 128 + 6.
    EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) ||
                (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGABRT))
        << "status " << status;
}
#else
constexpr const char* kLineEnd = "\r\n";

void run_child_expecting_abort(const std::string& out_path, const std::string& err_path) {
    // cmd.exe drops the first and the last quote of the line, hence the outer pair.
    const std::string command =
        "\"\"" OOM_CHILD "\" >\"" + out_path + "\" 2>\"" + err_path + "\"\"";
    const int status = std::system(command.c_str());
    // Ended by the system's fail-fast service: STATUS_STACK_BUFFER_OVERRUN.
    EXPECT_EQ(static_cast<unsigned>(status), 0xC0000409u);
}
#endif

TEST(OutOfMemory, FailedAllocationAbortsWithTheSizeOnStandardError) {
    const std::string err_path = ::testing::TempDir() + "oom_child.err";
    const std::string out_path = ::testing::TempDir() + "oom_child.out";
    run_child_expecting_abort(out_path, err_path);
    EXPECT_EQ(without_sanitizer_lines(read_file(err_path)),
              std::string("memory allocation of 1152921504606846976 bytes failed") + kLineEnd);
    EXPECT_EQ(read_file(out_path), "");
}

}  // namespace
