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

TEST(OutOfMemory, FailedAllocationAbortsWithTheSizeOnStandardError) {
    const std::string err_path = ::testing::TempDir() + "oom_child.err";
    const std::string out_path = ::testing::TempDir() + "oom_child.out";
    // The sanitizer allocator must hand the failure back to our handler instead of reporting it.
    const std::string command = "ASAN_OPTIONS=allocator_may_return_null=1 exec \"" OOM_CHILD
                                "\" >\"" +
                                out_path + "\" 2>\"" + err_path + "\"";
    int status = std::system(command.c_str());
#ifndef _WIN32
    ASSERT_TRUE(WIFEXITED(status) || WIFSIGNALED(status));
    // The shell reports a child killed by SIGABRT as 128 + 6.
    EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) ||
                (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGABRT))
        << "status " << status;
#else
    EXPECT_NE(status, 0);
#endif
    EXPECT_EQ(without_sanitizer_lines(read_file(err_path)),
              "memory allocation of 1152921504606846976 bytes failed\n");
    EXPECT_EQ(read_file(out_path), "");
}

}  // namespace
