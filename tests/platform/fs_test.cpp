/*
 * Exercises the portable file calls on a fresh temporary folder. It checks folder creation with
 * parents, append-only writing that keeps existing bytes and lets several handles share one file,
 * reading back every byte, errors that carry the system error text, UTF-8 path round trips and the
 * roaming application data folder.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>

#include "temp_folder.h"

namespace kelvo::platform {
namespace {

TEST(Folders, CreatedWithEveryMissingParent) {
    fixtures::TempFolder temp;
    const auto deep = temp.path() / "a" / "b" / "c";
    ASSERT_TRUE(create_folders(deep).ok());
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    // A second call on a folder that already exists must also succeed.
    EXPECT_TRUE(create_folders(deep).ok()) << "an existing folder is no error";
}

TEST(Folders, AFileInTheWayIsAnError) {
    fixtures::TempFolder temp;
    {
        // The inner scope closes the handle before create_folders meets the file.
        auto file = open_for_append(temp.path() / "file");
        ASSERT_TRUE(file.ok()) << file.error();
    }
    auto created = create_folders(temp.path() / "file" / "below");
    ASSERT_FALSE(created.ok());
    EXPECT_FALSE(created.error().empty());
}

TEST(Files, AppendKeepsWhatIsThereAndReadGivesEveryByte) {
    fixtures::TempFolder temp;
    const auto path = temp.path() / "log.txt";
    // The explicit length 5 keeps the embedded NUL, and the bytes check that no text conversion
    // happens on write or read.
    const std::string binary("a\0b\xFF\n", 5);
    // Two separate opens show that each one appends rather than truncates, giving ten bytes in
    // total.
    for (int round = 0; round < 2; ++round) {
        auto file = open_for_append(path);
        ASSERT_TRUE(file.ok()) << file.error();
        ASSERT_TRUE(file->write(binary).ok());
    }
    auto content = read_file(path);
    ASSERT_TRUE(content.ok()) << content.error();
    EXPECT_EQ(*content, binary + binary);
}

TEST(Files, WritesFromTwoHandlesBothLandAtTheEnd) {
    fixtures::TempFolder temp;
    const auto path = temp.path() / "shared.txt";
    auto first = open_for_append(path);
    auto second = open_for_append(path);
    ASSERT_TRUE(first.ok() && second.ok());
    ASSERT_TRUE(first->write("one\n").ok());
    // Interleaved writes landing in call order show that each handle writes at the current end of
    // the file, not at its own offset.
    ASSERT_TRUE(second->write("two\n").ok());
    ASSERT_TRUE(first->write("three\n").ok());
    EXPECT_EQ(read_file(path).value_or(""), "one\ntwo\nthree\n");
}

TEST(Files, OpeningInAMissingFolderOrReadingAMissingFileFails) {
    fixtures::TempFolder temp;
    auto opened = open_for_append(temp.path() / "missing" / "log.txt");
    ASSERT_FALSE(opened.ok());
    // Failure messages must carry the system error in the form "(os error ...".
    EXPECT_NE(opened.error().find("(os error "), std::string::npos) << opened.error();
    auto read = read_file(temp.path() / "missing.txt");
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.error().find("(os error "), std::string::npos) << read.error();
}

TEST(Paths, Utf8RoundTrip) {
    // Non-ASCII bytes and a space in the path must survive the conversion both ways.
    const std::string text = "folder/\xD9\x85\xD9\x84\xD9\x81 \xE2\x9C\x93.txt";
    EXPECT_EQ(utf8_from_path(path_from_utf8(text)), text);
}

TEST(RoamingAppData, IsAnAbsoluteFolder) {
    // Its location varies by platform; only its absoluteness is checked here.
    auto folder = roaming_app_data_folder();
    ASSERT_TRUE(folder.ok()) << folder.error();
    EXPECT_TRUE(folder->is_absolute()) << utf8_from_path(*folder);
}

}  // namespace
}  // namespace kelvo::platform
