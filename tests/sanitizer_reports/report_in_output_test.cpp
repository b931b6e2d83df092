// A discovered test that passes by itself but writes the first line of an AddressSanitizer report,
// as a report cut short by the end of its process leaves it; CTest expects the test to fail.
#include <gtest/gtest.h>

#include <cstdio>

namespace {

TEST(SanitizerReport, InTheOutputFailsTheTest) {
    std::fputs("==4242==ERROR: AddressSanitizer: SEGV on unknown address 0x000000000018\n", stderr);
    std::fflush(stderr);
}

}  // namespace
