/*
 * Opens, reads, writes and closes files on a loaded volume and compares the answers with the
 * catalogue on disk, the state in memory and the log. The usual path is open with a mode, write,
 * then closeItem with the modes that stay open. The close that ends writing moves the file to
 * pending and, if bytes were written, raises its version. Refused opens are checked for their
 * errno and for leaving the open state as it was.
 */
#include <cerrno>

#include "tests/FileSystemExtension/VolumeTestSupport.h"

namespace tarnu::test {
namespace {

using State = DriveEntry::State;
using Mode = TarnuVolume::OpenMode;

class VolumeFileIOTest : public VolumeOperationsTest {};

TEST_F(VolumeFileIOTest, CloseQueuesWrittenFileAsNewVersion) {
    load();
    auto item = writeFile("a.txt", "hello");
    auto entry = *savedEntry("a.txt");
    EXPECT_EQ(entry.state, State::pending);
    EXPECT_EQ(entry.size, 5u);
    EXPECT_EQ(entry.version, 2) << "a new file written and closed once reaches the uploader as version 2";
    EXPECT_TRUE(logged("drive: a.txt closed (5 bytes), queued for upload"));

    // Opening for writing makes it writing in memory only, until the close.
    ASSERT_TRUE(volume->openItem(item, Mode::write));
    EXPECT_EQ(volume->entry(item->entryID)->state, State::writing);
    EXPECT_EQ(savedEntry("a.txt")->state, State::pending);
    // The second argument names the modes that stay open, so 0 closes the file fully. Nothing was
    // written since the open, so the version must stay at 2.
    volume->closeItem(item, 0);
    EXPECT_EQ(savedEntry("a.txt")->version, 2) << "no write since the last close";

    // Closing the writer while a reader stays finishes the write but keeps the
    // file open.
    ASSERT_TRUE(volume->openItem(item, Mode::read | Mode::write));
    // Offset 5 is the end of "hello", so the file grows to 6 bytes and the writer's close takes
    // the version from 2 to 3.
    ASSERT_TRUE(write(item, "!", 5));
    volume->closeItem(item, Mode::read);
    EXPECT_EQ(savedEntry("a.txt")->state, State::pending);
    EXPECT_EQ(savedEntry("a.txt")->size, 6u);
    EXPECT_EQ(savedEntry("a.txt")->version, 3);
    EXPECT_TRUE(isOpen(item));
    volume->closeItem(item, 0);
    EXPECT_FALSE(isOpen(item));
}

// The kernel sends no release for an open it was refused, so a refused open
// must not leave the file counted as open; one already open stays open.
TEST_F(VolumeFileIOTest, RefusedOpenForWritingDoesNotLeaveTheFileOpen) {
    seed({uploadedEntry("report.pdf", 3)});
    load(true);
    auto report = find("report.pdf");
    EXPECT_EQ(volume->openItem(report, Mode::write).error(), EROFS);
    EXPECT_FALSE(isOpen(report));

    ASSERT_TRUE(volume->openItem(report, Mode::read));
    // The file is already open for reading here, so refusing the added write mode must not take
    // that earlier open away.
    EXPECT_EQ(volume->openItem(report, Mode::read | Mode::write).error(), EROFS);
    EXPECT_TRUE(isOpen(report));
}

TEST_F(VolumeFileIOTest, OpenForWritingRefusesFoldersAndItemsWithoutEntry) {
    load();
    auto folder = create("F", ItemType::directory);
    EXPECT_EQ(volume->openItem(folder, Mode::write).error(), EPERM);
    EXPECT_FALSE(isOpen(folder));
    EXPECT_TRUE(volume->openItem(folder, Mode::read));
    // The demo file is there without being seeded and has no catalogue entry to mark as writing.
    EXPECT_EQ(volume->openItem(find("hello.txt"), Mode::write).error(), EPERM);
}

TEST_F(VolumeFileIOTest, ReadsAtAndPastTheEndAnswerEmpty) {
    load();
    auto empty = writeFile("empty", "");
    auto small = writeFile("small", "0123456789");
    struct Case {
        ItemPtr item;
        std::int64_t offset;
        std::size_t length;
        std::string expected;
    };
    // A length past the end is cut to what is left: 100 bytes from offset 8 of the ten-byte file
    // give "89". Offset 10 is exactly the end and answers empty, not an error.
    for (const auto& c : std::vector<Case>{{empty, 0, 0, ""},
                                           {empty, 0, 100, ""},
                                           {small, 0, 0, ""},
                                           {small, 8, 100, "89"},
                                           {small, 10, 5, ""},
                                           {small, 1'000'000, 5, ""},
                                           {find("hello.txt"), 5, 1000, " from tarnu\n"}}) {
        auto result = read(c.item, c.offset, c.length);
        ASSERT_TRUE(result) << c.item->name() << " at " << c.offset << ": errno " << result.error();
        EXPECT_EQ(textOf(*result), c.expected) << c.item->name() << " at " << c.offset;
    }
    // A negative offset is an error, unlike one past the end.
    EXPECT_EQ(read(small, -1, 5).error(), EINVAL);
    EXPECT_EQ(write(small, "x", -1).error(), EINVAL);
}

TEST_F(VolumeFileIOTest, ReadFailureIsLoggedAndPassedOn) {
    auto stored = uploadedEntry("gone.bin", 50);
    seed({stored});
    load();
    auto item = find("gone.bin");
    EXPECT_EQ(read(item, 0, 10).error(), EACCES);
    EXPECT_TRUE(logged("[volume] read failed: "));
    EXPECT_TRUE(logged("read failed: gone.bin offset=0 length=10: "));
}

TEST_F(VolumeFileIOTest, SparseAndOverwritingWritesLandInTheStagedCopy) {
    load();
    auto item = create("s.bin");
    ASSERT_TRUE(volume->openItem(item, Mode::write));
    // The tail goes first and makes the file 10 bytes long; "AB" then covers bytes 0 and 1. Bytes
    // 2 to 5 are not written and must read as zeros.
    ASSERT_TRUE(write(item, "tail", 6));
    ASSERT_TRUE(write(item, "AB", 0));
    volume->closeItem(item, 0);
    // The explicit length keeps the zero bytes; without it the expected string would end at "AB".
    EXPECT_EQ(textOf(*read(item, 0, 100)), std::string("AB\0\0\0\0tail", 10));
    EXPECT_EQ(savedEntry("s.bin")->size, 10u);
}

}  // namespace
}  // namespace tarnu::test
