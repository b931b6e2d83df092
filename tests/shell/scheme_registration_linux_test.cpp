/*
 * Tests the Linux path of scheme registration: the check on scheme names, the quoting of the
 * executable for a desktop entry's Exec line, the merging of a default into mimeapps.list text,
 * and register_scheme_handler itself. The register_scheme_handler tests run in a user sandbox
 * whose data and config directories stand in for the user's own. From what they read back,
 * registration writes a desktop entry under data()/applications and names it in the [Default
 * Applications] group of config()/mimeapps.list. The tests also cover repeated runs, the XDG
 * fallbacks, symbolic links, refusals and lists that are not regular files.
 */
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "shell/linux/desktop_entry.h"
#include "shell/scheme_registration.h"
#include "user_sandbox.h"

namespace kelvo::shell {
namespace {

using linux_desktop::exec_argument;
using linux_desktop::with_default_application;

// A scheme must start with a lower-case letter and may then hold letters, digits, '+', '-' and
// '.'; the empty string, upper case, a leading digit, a space, a colon, a slash and non-ASCII
// bytes are refused.
TEST(SchemeRegistration, AcceptsOnlyLowerCaseUrlSchemes) {
    for (const char* scheme : {"kelvo", "a", "web+kelvo", "x-y.z1"}) {
        EXPECT_TRUE(is_registrable_scheme(scheme)) << scheme;
    }
    for (const char* scheme : {"", "Kelvo", "1kelvo", "kel vo", "kelvo:", "a/b", "\xD8\xA7"}) {
        EXPECT_FALSE(is_registrable_scheme(scheme)) << scheme;
    }
}

// The path is wrapped in double quotes and escaped twice: once for the quoting and once more for
// the value, which doubles each backslash the first escape added.
TEST(DesktopEntry, ExecArgumentIsQuotedAndEscapedTwice) {
    const std::pair<const char*, const char*> cases[] = {
        {"/opt/kelvo/kelvo", R"("/opt/kelvo/kelvo")"},
        {"/home/u/My Apps/kelvo", R"("/home/u/My Apps/kelvo")"},
        // '"', '`' and '$' get one backslash from the quoting, which the value escape doubles.
        {"/a\"b`c$d", R"("/a\\"b\\`c\\$d")"},
        // A backslash becomes four.
        {"/a\\b", R"("/a\\\\b")"},
        {"/100%/k", R"("/100%%/k")"},
        {"/a\nb\tc", R"("/a\nb\tc")"},
        {"/\xD9\x83\xD9\x84", "\"/\xD9\x83\xD9\x84\""},
    };
    // A raw-string expectation holds a backslash and a letter where the input holds a real newline
    // or tab, so those two control characters come out as the two-character escapes; the
    // multi-byte UTF-8 path passes through unchanged.
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        auto quoted = exec_argument(path);
        ASSERT_TRUE(quoted.ok());
        EXPECT_EQ(quoted.value(), expected);
    }
    // A byte that is not valid UTF-8 makes the whole argument fail rather than be escaped.
    EXPECT_FALSE(exec_argument("/opt/\xff/kelvo").ok());
}

TEST(DesktopEntry, DefaultsKeepEverythingElse) {
    const std::vector<std::string> types{"x-scheme-handler/kelvo"};
    const char* id = "io.kelvo.app.url-handler.desktop";
    // For an existing default, as in "old.desktop;io.kelvo.app.url-handler.desktop;", ours goes
    // first, its second copy is dropped, old.desktop follows, and the spaces around '=' go.
    const std::pair<const char*, const char*> cases[] = {
        {"", "[Default Applications]\nx-scheme-handler/kelvo=io.kelvo.app.url-handler.desktop;\n"},
        // Another group only: ours is added after it, separated by a blank line.
        {"[Added Associations]\ntext/plain=ed.desktop;",
         "[Added Associations]\ntext/plain=ed.desktop;\n\n[Default Applications]\n"
         "x-scheme-handler/kelvo=io.kelvo.app.url-handler.desktop;\n"},
        // Inserted after the group's last entry, before the next group.
        {"[Default Applications]\ntext/html=firefox.desktop;\n\n[Added Associations]\na=b;\n",
         "[Default Applications]\ntext/html=firefox.desktop;\n"
         "x-scheme-handler/kelvo=io.kelvo.app.url-handler.desktop;\n\n[Added Associations]\n"
         "a=b;\n"},
        // An existing default moves behind ours; ours is not repeated.
        {"[Default Applications]\nx-scheme-handler/kelvo = old.desktop;"
         "io.kelvo.app.url-handler.desktop;\n",
         "[Default Applications]\nx-scheme-handler/kelvo=io.kelvo.app.url-handler.desktop;"
         "old.desktop;\n"},
        // The same key in another group is not ours to change.
        {"[Added Associations]\nx-scheme-handler/kelvo=old.desktop;\n",
         "[Added Associations]\nx-scheme-handler/kelvo=old.desktop;\n\n[Default Applications]\n"
         "x-scheme-handler/kelvo=io.kelvo.app.url-handler.desktop;\n"},
    };
    for (const auto& [before, after] : cases) {
        SCOPED_TRACE(before);
        EXPECT_EQ(with_default_application(before, types, id), after);
    }
}

// Registration tests against real files in the sandbox; each test starts from the sandbox's fresh
// directories.
class SchemeRegistrationFiles : public testing::UserSandbox {
protected:
    static void expect_registered(const SchemeHandler& handler) {
        auto registered = register_scheme_handler(handler);
        EXPECT_TRUE(registered.ok()) << registered.error();
    }

    // The executable path holds a space, so the Exec line below shows its quoting.
    SchemeHandler handler() const {
        return {"io.kelvo.app", "Kelvo", "/opt/Kelvo App/kelvo", {"kelvo"}};
    }
    std::filesystem::path desktop_file() const {
        return data() / "applications" / "io.kelvo.app.url-handler.desktop";
    }
};

// Registering keeps the list's other entries in the same group and adds ours after them; Exec
// takes the quoted path and then %u.
TEST_F(SchemeRegistrationFiles, WritesTheHandlerAndMakesItTheDefault) {
    std::filesystem::create_directories(config());
    {
        std::ofstream list(config() / "mimeapps.list");
        list << "[Default Applications]\ntext/html=firefox.desktop;\n";
    }
    expect_registered(handler());

    EXPECT_EQ(platform::read_file(desktop_file()).value(),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Kelvo\n"
              "Exec=\"/opt/Kelvo App/kelvo\" %u\n"
              "Terminal=false\n"
              "NoDisplay=true\n"
              "MimeType=x-scheme-handler/kelvo;\n");
    EXPECT_EQ(platform::read_file(config() / "mimeapps.list").value(),
              "[Default Applications]\ntext/html=firefox.desktop;\n"
              "x-scheme-handler/kelvo=io.kelvo.app.url-handler.desktop;\n");

    // Registering again changes nothing.
    expect_registered(handler());
    EXPECT_EQ(platform::read_file(config() / "mimeapps.list").value(),
              "[Default Applications]\ntext/html=firefox.desktop;\n"
              "x-scheme-handler/kelvo=io.kelvo.app.url-handler.desktop;\n");
}

// With XDG_DATA_HOME unset and a relative XDG_CONFIG_HOME, the files go under ~/.local/share and
// ~/.config instead, and the sandbox's data directory is left empty.
TEST_F(SchemeRegistrationFiles, WithoutXdgVariablesWritesUnderHome) {
    set("XDG_DATA_HOME", std::nullopt);
    set("XDG_CONFIG_HOME", "relative/is/ignored");
    expect_registered(handler());
    EXPECT_TRUE(std::filesystem::exists(home() / ".local/share/applications" /
                                        "io.kelvo.app.url-handler.desktop"));
    EXPECT_TRUE(std::filesystem::exists(home() / ".config/mimeapps.list"));
    EXPECT_FALSE(std::filesystem::exists(desktop_file()));
}

// A mimeapps.list that is a symbolic link stays a link; the file it points to is the one
// rewritten.
TEST_F(SchemeRegistrationFiles, UpdatesALinkedListWhereItLives) {
    std::filesystem::create_directories(config());
    const auto real = root() / "dotfiles-mimeapps.list";
    {
        std::ofstream list(real);
        list << "[Default Applications]\n";
    }
    std::filesystem::create_symlink(real, config() / "mimeapps.list");
    expect_registered(handler());
    EXPECT_TRUE(std::filesystem::is_symlink(config() / "mimeapps.list"));
    EXPECT_EQ(platform::read_file(real).value(),
              "[Default Applications]\n"
              "x-scheme-handler/kelvo=io.kelvo.app.url-handler.desktop;\n");
}

// Either a bad scheme added after a good one or an executable that is not UTF-8 makes registration
// fail before the applications directory or the list is created.
TEST_F(SchemeRegistrationFiles, RefusesBeforeWritingAnything) {
    SchemeHandler bad_scheme = handler();
    bad_scheme.schemes.push_back("Bad Scheme");
    SchemeHandler bad_path = handler();
    bad_path.executable = "/opt/\xff/kelvo";
    for (const SchemeHandler& refused : {bad_scheme, bad_path}) {
        EXPECT_FALSE(register_scheme_handler(refused).ok());
    }
    EXPECT_FALSE(std::filesystem::exists(data() / "applications"));
    EXPECT_FALSE(std::filesystem::exists(config() / "mimeapps.list"));
}

// A list that cannot be read fails the registration, and the directory in its place is left as it
// was.
TEST_F(SchemeRegistrationFiles, UnreadableListIsNotOverwritten) {
    std::filesystem::create_directories(config() / "mimeapps.list");  // a folder: cannot be read
    EXPECT_FALSE(register_scheme_handler(handler()).ok());
    EXPECT_TRUE(std::filesystem::is_directory(config() / "mimeapps.list"));
}

// What identifies a file's version on disk: a rewrite through a rename gives a new inode.
struct FileVersion {
    ino_t inode = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const FileVersion&) const = default;
};

// A failing stat is reported but does not stop the test; the zeroed fields are returned.
FileVersion version_of(const std::filesystem::path& file) {
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
    // The modification time is folded into nanoseconds, so two writes within the same second still
    // differ.
    return {info.st_ino,
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

// A start that changes nothing leaves both files alone; a changed file is written again.
TEST_F(SchemeRegistrationFiles, WritesEachFileOnlyWhenItsContentChanges) {
    expect_registered(handler());
    const auto list = config() / "mimeapps.list";
    const FileVersion entry_before = version_of(desktop_file());
    const FileVersion list_before = version_of(list);

    expect_registered(handler());
    EXPECT_EQ(version_of(desktop_file()), entry_before);
    EXPECT_EQ(version_of(list), list_before);

    // Another program made another handler the default, and the entry is stale: both are
    // written again.
    {
        std::ofstream out(list, std::ios::trunc);
        out << "[Default Applications]\nx-scheme-handler/kelvo=other.desktop;\n";
    }
    {
        std::ofstream out(desktop_file(), std::ios::app);
        out << "Comment=stale\n";
    }
    // The version is taken after the outside edits, so the check below compares against the edited
    // list, not the first one.
    const FileVersion list_changed = version_of(list);
    expect_registered(handler());
    EXPECT_NE(version_of(list), list_changed);
    EXPECT_NE(version_of(desktop_file()), entry_before);
    // The stale line is gone, and the other program's default is kept after ours rather than
    // dropped.
    EXPECT_EQ(platform::read_file(desktop_file()).value().find("Comment=stale"), std::string::npos);
    EXPECT_EQ(platform::read_file(list).value(),
              "[Default Applications]\nx-scheme-handler/kelvo=io.kelvo.app.url-handler.desktop;"
              "other.desktop;\n");
}

// A list that is a FIFO (reading waits for a writer) or a link to /dev/zero (reading never ends)
// is refused at once and left as it is.
TEST_F(SchemeRegistrationFiles, AListThatIsNotARegularFileIsRefusedAtOnce) {
    std::filesystem::create_directories(config());
    const auto list = config() / "mimeapps.list";
    // The same checks run once with a FIFO and once with a link to /dev/zero; the list is removed
    // before each run so the two cases do not mix.
    for (bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "FIFO" : "/dev/zero");
        std::filesystem::remove(list);
        if (fifo) {
            ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0);
        } else {
            std::filesystem::create_symlink("/dev/zero", list);
        }
        EXPECT_FALSE(register_scheme_handler(handler()).ok());
        // symlink_status does not follow the link, so this shows the FIFO or the link itself is
        // still in place, not replaced by a regular file.
        EXPECT_EQ(std::filesystem::symlink_status(list).type(),
                  fifo ? std::filesystem::file_type::fifo : std::filesystem::file_type::symlink);
    }
}

}  // namespace
}  // namespace kelvo::shell
