// Every change of a file's bytes or size is a version that reaches the
// uploader, whichever call made it, and an upload of the bytes it replaced is
// never taken for it.
#include <fmt/format.h>

#include <filesystem>
#include <future>

#include "Tarnu/Store/DriveResult.h"
#include "tests/FileSystemExtension/VolumeTestSupport.h"

namespace tarnu::test {
namespace {

using State = DriveEntry::State;
using Mode = TarnuVolume::OpenMode;

class VolumeVersionsTest : public VolumeOperationsTest {
  protected:
    VolumeResult<TarnuVolume::ItemAttributes> resize(const ItemPtr& item, std::uint64_t size) {
        TarnuVolume::SetAttributesRequest request;
        request.size = size;
        std::promise<VolumeResult<TarnuVolume::ItemAttributes>> done;
        volume->setAttributes(item, std::move(request), [&](auto result) { done.set_value(std::move(result)); });
        return done.get_future().get();
    }
    void deliver(const UUID& id, std::int64_t version) {
        DriveResult{.fileId = id,
                    .kind = DriveResult::Kind::uploaded,
                    .version = version,
                    .url = "https://objects.example/v/" + id.lowercased()}
            .write(scope);
        volume->applyResults();
    }
};

// A truncate by path (no open, no close): of a file whose upload is queued or
// running, and of stored files cut, cut to nothing and grown.
TEST_F(VolumeVersionsTest, ATruncateWithNoWriterIsANewVersionAtOnce) {
    auto cut = uploadedEntry("cut.bin", 11);
    auto emptied = uploadedEntry("emptied.bin", 11);
    auto grown = uploadedEntry("grown.bin", 11);
    for (const auto& entry : {cut, emptied, grown})
        stored[entry.fileId] = std::make_shared<InMemorySource>(bytesOf("hello world"));
    seed({cut, emptied, grown});
    load();
    writeFile("queued.txt", "hello world");

    struct Case {
        std::string name;
        std::uint64_t size;
        std::string content;
    };
    const Case cases[] = {{"queued.txt", 5, "hello"},
                          {"cut.bin", 5, "hello"},
                          {"emptied.bin", 0, ""},
                          {"grown.bin", 13, std::string("hello world\0\0", 13)}};
    for (const auto& c : cases) {
        auto item = find(c.name);
        auto before = *volume->entry(item->entryID);
        ASSERT_TRUE(resize(item, c.size)) << c.name;

        auto after = savedEntry(c.name);
        ASSERT_TRUE(after) << c.name;
        EXPECT_EQ(after->state, State::pending) << c.name << ": queued for upload with no close";
        EXPECT_EQ(after->size, c.size) << c.name;
        EXPECT_GT(after->version, before.version) << c.name;
        EXPECT_TRUE(
            logged(fmt::format("drive: {} changed with no writer ({} bytes), queued for upload", c.name, c.size)))
            << c.name;

        // The upload that read the earlier bytes is refused; the staged copy
        // stays, and only the new version's upload is taken.
        deliver(*item->entryID, before.version);
        EXPECT_EQ(savedEntry(c.name)->state, State::pending) << c.name;
        EXPECT_TRUE(std::filesystem::exists(*scope.stagingFile(*item->entryID))) << c.name;
        EXPECT_EQ(textOf(*read(item, 0, 100)), c.content) << c.name;
        deliver(*item->entryID, after->version);
        EXPECT_EQ(savedEntry(c.name)->state, State::uploaded) << c.name;
        EXPECT_EQ(savedEntry(c.name)->size, c.size) << c.name;
    }
}

// A truncate while a writer holds the file open is part of that writer's
// version, which its close ends; a truncate that changes nothing is no version.
TEST_F(VolumeVersionsTest, ATruncateUnderAWriterEndsWithItsCloseAndASameSizeOneIsNone) {
    load();
    auto item = writeFile("notes.txt", "hello world");
    auto written = *savedEntry("notes.txt");

    ASSERT_TRUE(resize(item, 11));
    EXPECT_EQ(savedEntry("notes.txt")->version, written.version) << "nothing changed";

    ASSERT_TRUE(volume->openItem(item, Mode::read));
    ASSERT_TRUE(volume->openItem(item, Mode::write));
    ASSERT_TRUE(resize(item, 4));
    EXPECT_EQ(volume->entry(item->entryID)->state, State::writing);
    EXPECT_EQ(savedEntry("notes.txt")->version, written.version) << "the writer's close ends the version";
    ASSERT_TRUE(write(item, "bye\n"));
    volume->closeItem(item, Mode::read);
    auto closed = *savedEntry("notes.txt");
    EXPECT_EQ(closed.state, State::pending);
    EXPECT_EQ(closed.size, 4u);
    EXPECT_EQ(closed.version, written.version + 1);

    // Only a reader is left: a truncate now is a version of its own.
    ASSERT_TRUE(resize(item, 3));
    EXPECT_EQ(savedEntry("notes.txt")->version, closed.version + 1);
    EXPECT_EQ(savedEntry("notes.txt")->size, 3u);
    volume->closeItem(item, 0);
    EXPECT_EQ(savedEntry("notes.txt")->version, closed.version + 1) << "the reader's close adds none";
}

// The kernel sends a handle's release without waiting: a shell's second
// redirect can open, truncate and write the file before the first handle's
// release is taken in, and that release, finding no writer in the kernel's
// count it was given, ends the version early. The bytes written after it
// still make a version of their own at the last close, and no version holds
// a size its staged copy does not.
TEST_F(VolumeVersionsTest, AnEarlierHandlesLateReleaseLeavesTheLaterWritesAVersion) {
    load();
    auto item = writeFile("fresh.txt", "hello world\n");
    ASSERT_TRUE(volume->openItem(item, Mode::write));  // the second redirect
    ASSERT_TRUE(resize(item, 0));
    volume->closeItem(item, 0);  // the first handle's release, taken in late
    auto early = *savedEntry("fresh.txt");
    EXPECT_EQ(early.state, State::pending);
    EXPECT_EQ(early.size, 0u);
    ASSERT_TRUE(write(item, "bye\n"));
    EXPECT_EQ(volume->entry(item->entryID)->state, State::writing) << "no upload takes bytes being written";
    volume->closeItem(item, 0);
    auto closed = *savedEntry("fresh.txt");
    EXPECT_EQ(closed.state, State::pending);
    EXPECT_EQ(closed.size, 4u);
    EXPECT_GT(closed.version, early.version);
    EXPECT_EQ(textOf(*read(item, 0, 100)), "bye\n");
}

}  // namespace
}  // namespace tarnu::test
