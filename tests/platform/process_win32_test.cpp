// What a Windows child gets beyond the portable contract: no console window, its standard
// handles, the environment block as the system holds it, only its own handles, exit code 1 when
// terminated.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_report.h"
#include "platform/environment.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "temp_folder.h"

namespace kelvo::platform {
namespace {

// The entries of a UTF-16LE environment block as the child reported it.
std::vector<std::wstring> block_entries(const std::string& bytes) {
    std::vector<std::wstring> entries;
    std::wstring entry;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto unit = static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                               static_cast<unsigned char>(bytes[i + 1]) << 8);
        if (unit == L'\0') {
            entries.push_back(entry);
            entry.clear();
        } else {
            entry += unit;
        }
    }
    return entries;
}

std::wstring name_of(const std::wstring& entry) {
    return entry.substr(0, entry.find(L'=', 1));
}

class Win32ProcessTest : public fixtures::ChildProcessTest {
protected:
    // Starts the child, waits for its report, lets it end, and returns the report.
    fixtures::ChildReport run_child(EnvironmentBlock environment) {
        auto child = spawn_child(std::move(environment));
        EXPECT_TRUE(child.ok()) << child.error();
        if (!child.ok()) {
            return {};
        }
        EXPECT_TRUE(fixtures::wait_for_report_line(report_path(), "ready"));
        child->close_stdin();
        EXPECT_TRUE(child->wait().ok());
        return fixtures::read_child_report(report_path());
    }
};

TEST_F(Win32ProcessTest, ChildHasNoConsoleWindowAPipeForInputAndTheNullDeviceForOutput) {
    fixtures::ChildReport report = run_child(EnvironmentBlock::current());
    EXPECT_EQ(report.facts["console-window"], "0");
    EXPECT_EQ(report.facts["stdin"], "pipe");
    // NUL is a character device.
    EXPECT_EQ(report.facts["stdout"], "char");
    EXPECT_EQ(report.facts["stderr"], "char");
}

TEST_F(Win32ProcessTest, EnvironmentBlockIsSortedByNameWithoutRegardToCase) {
    EnvironmentBlock environment = EnvironmentBlock::current();
    // Added out of order; a sort that heeded case would put "KELVO_ZB" before "kelvo_za".
    environment.set("kelvo_za", "3");
    environment.set("KELVO_ZB", "4");
    environment.set("Kelvo_Z", "2");
    environment.set("KELVO_Y", "1");
    fixtures::ChildReport report = run_child(environment);

    // Windows hands the child the block as given. Wine sets a few variables of its own again in
    // every new process, and they land at the end of the block: WINE* and SystemDrive,
    // SystemRoot. The order is checked over the rest, which both keep as given.
    std::vector<std::wstring> entries = block_entries(report.facts["environment"]);
    ASSERT_EQ(entries.size(), environment.entries().size());
    std::erase_if(entries, [](const std::wstring& entry) {
        const std::wstring name = name_of(entry);
        return name.rfind(L"WINE", 0) == 0 || name == L"SystemDrive" || name == L"SystemRoot";
    });
    std::vector<std::wstring> ours;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::wstring name = name_of(entries[i]);
        if (name.rfind(L"KELVO_", 0) == 0 || name.rfind(L"kelvo_", 0) == 0 ||
            name.rfind(L"Kelvo_", 0) == 0) {
            ours.push_back(entries[i]);
        }
        if (i > 0) {
            const std::wstring previous = name_of(entries[i - 1]);
            EXPECT_NE(CompareStringOrdinal(previous.data(), static_cast<int>(previous.size()),
                                           name.data(), static_cast<int>(name.size()), TRUE),
                      CSTR_GREATER_THAN)
                << "entry " << i << ": " << utf8_from_path(previous) << " before "
                << utf8_from_path(name);
        }
    }
    EXPECT_EQ(ours, (std::vector<std::wstring>{L"KELVO_Y=1", L"Kelvo_Z=2", L"kelvo_za=3",
                                               L"KELVO_ZB=4"}));
}

TEST_F(Win32ProcessTest, AnUnpairedSurrogateInheritedFromTheParentReachesTheChildUnchanged) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"KELVO_TEST_SURROGATE", L"a\xD800z"));
    EnvironmentBlock environment = EnvironmentBlock::current();
    SetEnvironmentVariableW(L"KELVO_TEST_SURROGATE", nullptr);
    fixtures::ChildReport report = run_child(environment);

    const std::vector<std::wstring> entries = block_entries(report.facts["environment"]);
    EXPECT_NE(std::find(entries.begin(), entries.end(), L"KELVO_TEST_SURROGATE=a\xD800z"),
              entries.end());
}

TEST_F(Win32ProcessTest, TerminatedChildEndsWithExitCodeOne) {
    auto child = spawn_child();
    ASSERT_TRUE(child.ok()) << child.error();
    ASSERT_TRUE(fixtures::wait_for_report_line(report_path(), "ready"));
    ASSERT_TRUE(child->terminate().ok());
    auto status = child->wait();
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(*status, (ExitStatus{1, std::nullopt}));
}

TEST_F(Win32ProcessTest, ChildInheritsNoOtherHandleOfTheParent) {
    // An inheritable pipe of the parent's own: were the child to inherit its write end, closing
    // the parent's copy would not end the pipe.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));

    auto child = spawn_child();
    ASSERT_TRUE(child.ok()) << child.error();
    ASSERT_TRUE(fixtures::wait_for_report_line(report_path(), "ready"));
    CloseHandle(write_end);
    DWORD available = 0;
    const BOOL peeked = PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr);
    const DWORD error = GetLastError();
    CloseHandle(read_end);
    EXPECT_FALSE(peeked);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));

    child->close_stdin();
    ASSERT_TRUE(child->wait().ok());
}

}  // namespace
}  // namespace kelvo::platform
