#include <fmt/format.h>

#include "Tarnu/Store/DriveResult.h"
#include "tests/FileSystemExtension/VolumeFixture.h"
#include "tests/FileSystemExtension/VolumeTestSupport.h"

namespace tarnu::test {
namespace {

using Kind = DriveResult::Kind;

// A link the engine renewed for an earlier version of a file reaches the
// volume after the file moved on to another content (version 4 here). Taken,
// it named the earlier content, and at the next start the volume took the
// content id back from it beside the new content's size: the pair the drive
// then published and kept as a version that never opens. Only a link for
// the version the entry is at is taken.
TEST_F(VolumeOperationsTest, ALinkRenewedForAnEarlierVersionIsNotTaken) {
    const UUID earlier = UUID::random();
    auto file = uploadedEntry("notes.txt", 4);
    file.version = 4;
    const auto current = *file.contentId;
    const auto link = *file.url;
    seed({file});
    stored[file.fileId] = std::make_shared<InMemorySource>(bytesOf("new!"));
    load();

    DriveResult{.fileId = file.fileId,
                .kind = Kind::refreshedURL,
                .version = 3,
                .url = "https://objects.example/v/" + earlier.lowercased()}
        .write(scope);
    volume->applyResults();
    EXPECT_EQ(savedEntry("notes.txt")->url, link);
    EXPECT_TRUE(logged("drive: ignoring a stale link for notes.txt (v3, now v4 uploaded)"));
    EXPECT_TRUE(std::filesystem::is_empty(*scope.resultsFolder())) << "a stale record is deleted";

    volume.reset();
    load();
    EXPECT_EQ(savedEntry("notes.txt")->contentId, current);
    EXPECT_EQ(savedEntry("notes.txt")->size, 4u);

    DriveResult{.fileId = file.fileId,
                .kind = Kind::refreshedURL,
                .version = 4,
                .url = "https://objects.example/v/" + current.lowercased() + "?renewed"}
        .write(scope);
    volume->applyResults();
    EXPECT_EQ(savedEntry("notes.txt")->url, "https://objects.example/v/" + current.lowercased() + "?renewed");
}

}  // namespace
}  // namespace tarnu::test
