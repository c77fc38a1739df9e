/*
 * Checks the volume at both ends of a mount: the figures and root it answers when fresh, and what
 * synchronize and unmount leave on disk. The unmount test keeps a file open on purpose, so that
 * saving it falls to the unmount and not to a close.
 */
#include <cerrno>
#include <filesystem>

#include "tests/FileSystemExtension/VolumeTestSupport.h"

namespace tarnu::test {
namespace {

class VolumeLifecycleTest : public VolumeOperationsTest {};

TEST_F(VolumeLifecycleTest, StatisticsCountItemsAndReportAFreeTebibyte) {
    TarnuVolume::Options bare;
    // An empty list, as opposed to none, leaves only the root, so the count starts at 1 and the
    // three items created below make it 4.
    bare.items = std::vector<ItemPtr>{};
    bare.scope = scope;
    bare.clock = clock;
    // More room for staging than the store's figure, whatever this disk has.
    std::filesystem::create_directories(folder.path() / "container");
    bare.defaults = std::make_shared<SharedDefaults>(folder.path() / "container");
    bare.defaults->setInteger("debugDiskHeadroomMB", 2'000'000);
    volume = TarnuVolume::make(std::move(bare));
    EXPECT_EQ(volume->volumeStatistics().totalFiles, 1u);
    create("a");
    create("b");
    create("F", ItemType::directory);
    auto statistics = volume->volumeStatistics();
    EXPECT_EQ(statistics.totalFiles, 4u);
    EXPECT_EQ(statistics.blockSize, 4096u);
    // 268'435'456 blocks of 4096 bytes are 1'099'511'627'776 bytes, one tebibyte.
    EXPECT_EQ(statistics.totalBlocks, 268'435'456u);
    EXPECT_EQ(statistics.freeBlocks, statistics.totalBlocks);
    EXPECT_EQ(statistics.availableBlocks, statistics.totalBlocks);
    EXPECT_EQ(statistics.usedBlocks, 0u);
    EXPECT_EQ(TarnuVolume::readSymbolicLink().error(), EINVAL);
    EXPECT_EQ(TarnuVolume::createLink().error(), ENOTSUP);
    EXPECT_EQ(volume->activate(), volume->root);
}

TEST_F(VolumeLifecycleTest, UnmountSavesWhatIsStillBeingWritten) {
    load();
    auto item = create("open.txt");
    ASSERT_TRUE(volume->openItem(item, TarnuVolume::OpenMode::write));
    ASSERT_TRUE(write(item, "unsaved"));
    ASSERT_TRUE(volume->setXattr(*item, "user.tag", bytesOf("v"), TarnuVolume::XattrPolicy::always));

    // Synchronising makes bytes durable without rewriting the catalogue.
    auto catalogFile = *scope.catalogURL();
    // With the file gone, a catalogue written by synchronize would show up again, and the entry
    // read after the unmount can only come from the unmount.
    std::filesystem::remove(catalogFile);
    volume->synchronize();
    EXPECT_FALSE(std::filesystem::exists(catalogFile));

    volume->unmount();
    auto entry = *savedEntry("open.txt");
    EXPECT_EQ(entry.state, DriveEntry::State::writing);
    EXPECT_TRUE(std::filesystem::exists(*scope.xattrsURL()));
    // The 7 bytes of "unsaved".
    EXPECT_EQ(std::filesystem::file_size(*scope.stagingFile(entry.fileId)), 7u);
    EXPECT_TRUE(logged("[volume] unmount"));
}

}  // namespace
}  // namespace tarnu::test
