/*
 * Exercises what a mounted volume reports as an item's attributes and which changes to them it
 * accepts, refuses or carries out. Tests seed the catalogue, load the volume, then send requests
 * through a helper that waits for the completion, so the checks see the finished state. A change
 * is judged by its answer, by the item itself and, where a refusal must leave no trace, by the log
 * and the catalogue entry. Where an interval matters, the test clock is moved by hand.
 */
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>

#include "tests/FileSystemExtension/VolumeTestSupport.h"

namespace tarnu::test {
namespace {

using Attr = TarnuVolume::Attr;
using Request = TarnuVolume::SetAttributesRequest;

class VolumeAttributesTest : public VolumeOperationsTest {
  protected:
    // Turns the completion call into a returned value: the promise keeps the result whether the
    // completion runs inside the call or later on another thread. Waiting here also keeps `done`,
    // captured by reference, alive until it is set.
    VolumeResult<TarnuVolume::ItemAttributes> set(const ItemPtr& item, Request request) {
        std::promise<VolumeResult<TarnuVolume::ItemAttributes>> done;
        volume->setAttributes(item, std::move(request), [&](auto result) { done.set_value(std::move(result)); });
        return done.get_future().get();
    }
    static Request sized(std::uint64_t size) {
        Request request;
        request.size = size;
        return request;
    }
};

TEST_F(VolumeAttributesTest, ModesLinksAndSizesFollowTheItem) {
    for (bool readOnly : {false, true}) {
        // 10'000'000'000 is above 4'294'967'295, the largest unsigned 32-bit value, so a size
        // narrowed on the way would fail the size check below.
        seed({uploadedEntry("big.bin", 10'000'000'000), uploadedEntry("one.bin", 1)});
        load(readOnly);
        auto folder = readOnly ? nullptr : create("F", ItemType::directory);
        // Made on the read-only drive too, while the folder above is not: this name is expected to
        // be accepted there, with mode 0644 and nothing allocated.
        auto clutter = create("._x");
        struct Case {
            ItemPtr item;
            std::uint32_t mode;
            std::uint32_t links;
            std::uint64_t allocated;
        };
        // Allocation does not follow the length: one byte and ten billion bytes both report 4096,
        // folders and the `._x` file 0. Read-only loading takes the write bit from the stored
        // files, 0644 becoming 0444, but leaves the root at 0755.
        std::vector<Case> cases = {{volume->root, 0755, 2, 0},
                                   {find("hello.txt"), 0444, 1, 4096},
                                   {find("big.bin"), readOnly ? 0444u : 0644u, 1, 4096},
                                   {find("one.bin"), readOnly ? 0444u : 0644u, 1, 4096},
                                   {clutter, 0644, 1, 0}};
        if (folder) cases.push_back({folder, 0755, 2, 0});
        for (const auto& c : cases) {
            auto attributes = volume->getAttributes(c.item);
            ASSERT_TRUE(attributes);
            EXPECT_EQ(attributes->mode, c.mode) << c.item->name() << " read-only " << readOnly;
            EXPECT_EQ(attributes->linkCount, c.links) << c.item->name();
            EXPECT_EQ(attributes->allocatedSize, c.allocated) << c.item->name();
            EXPECT_EQ(attributes->fileID, c.item->identifier);
            EXPECT_EQ(attributes->modifyTime, c.item->modified);
            EXPECT_EQ(attributes->birthTime, c.item->created);
        }
        EXPECT_EQ(volume->getAttributes(find("big.bin"))->size, 10'000'000'000u);
    }
    EXPECT_EQ(volume->getAttributes(nullptr).error(), EINVAL);
}

TEST_F(VolumeAttributesTest, ReadOnlyDriveRefusesChangesButNotAccessTimes) {
    seed({uploadedEntry("r.bin", 3)});
    load(true);
    auto item = find("r.bin");
    Request modify;
    modify.modifyTime = clock->date();
    EXPECT_EQ(set(item, modify).error(), EROFS);
    Request access;
    access.accessTime = clock->date() - std::chrono::hours(1);
    auto before = item->modified;
    ASSERT_TRUE(set(item, access));
    EXPECT_EQ(item->modified, before);
}

TEST_F(VolumeAttributesTest, SizeAndTimesOfAStagedFile) {
    load();
    auto item = writeFile("t.txt", "0123456789");
    Request request = sized(4);
    // The 250 ns make the comparison strict: a time rounded to whole seconds or microseconds would
    // no longer equal `when`. The requested time must also stand although the same request cuts
    // the file.
    auto when = Date(std::chrono::seconds(1'600'000'000) + std::chrono::nanoseconds(250));
    request.modifyTime = when;
    request.mode = 0644;
    auto result = set(item, request);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->size, 4u);
    EXPECT_EQ(result->modifyTime, when);
    EXPECT_EQ(result->mode, 0644u) << "the mode it has already passes beside the size";
    EXPECT_EQ(textOf(*read(item, 0, 100)), "0123");

    // Folders and the demo file have no staged copy: only their own size passes.
    EXPECT_EQ(set(find("hello.txt"), sized(3)).error(), EPERM);
    EXPECT_TRUE(set(find("hello.txt"), sized(17)));
    // The size is handled before the times: 5 is refused for a folder, so the date sent along must
    // not reach it.
    Request both = sized(5);
    both.modifyTime = Date{};
    auto folder = create("F", ItemType::directory);
    auto folderTime = folder->modified;
    EXPECT_EQ(set(folder, both).error(), EPERM);
    EXPECT_EQ(folder->modified, folderTime) << "nothing after a failing step is applied";
}

TEST_F(VolumeAttributesTest, ModeAndOwnerPassOnlyWhenUnchanged) {
    auto storedEntry = uploadedEntry("stored.bin", 11);
    stored[storedEntry.fileId] = std::make_shared<InMemorySource>(bytesOf("hello world"));
    seed({storedEntry});
    load();
    auto file = writeFile("f.txt", "0123456789");
    auto folder = create("F", ItemType::directory);
    auto demo = find("hello.txt");
    auto storedItem = find("stored.bin");
    const std::uint32_t uid = ::getuid();
    const std::uint32_t gid = ::getgid();
    auto change = [](std::optional<std::uint32_t> mode, std::optional<std::uint32_t> uid,
                     std::optional<std::uint32_t> gid, std::optional<std::uint64_t> size = std::nullopt) {
        Request request;
        request.mode = mode;
        request.uid = uid;
        request.gid = gid;
        request.size = size;
        return request;
    };
    const auto none = std::nullopt;
    struct Case {
        const char* what;
        ItemPtr item;
        Request request;
        int error;
    };
    // A request is compared with the present values, so a chmod to the mode already there
    // succeeds. 04644 has the permission bits of 0644 and differs in the set-user-ID bit alone,
    // which shows that bits above 0777 count too. The last two rows pair a size that could be
    // applied with a mode that cannot: the mode must be refused before the size is touched.
    std::vector<Case> cases = {
        {"chmod 644 of a file", file, change(0644, none, none), 0},
        {"chmod 600 of a file", file, change(0600, none, none), EPERM},
        {"chmod 755 of a file", file, change(0755, none, none), EPERM},
        {"chmod u+s of a file", file, change(04644, none, none), EPERM},
        {"chmod 755 of a folder", folder, change(0755, none, none), 0},
        {"chmod 700 of a folder", folder, change(0700, none, none), EPERM},
        {"chmod 444 of the demo file", demo, change(0444, none, none), 0},
        {"chmod 644 of the demo file", demo, change(0644, none, none), EPERM},
        {"chown to the mounting user and group", file, change(none, uid, gid), 0},
        {"chown to another user", file, change(none, uid + 1, none), EPERM},
        {"chgrp to another group", folder, change(none, none, gid + 1), EPERM},
        {"chown of the owner with another group", file, change(none, uid, gid + 1), EPERM},
        {"truncate with a refused chmod", file, change(0600, none, none, 4), EPERM},
        {"resize of a stored file with a refused chmod", storedItem, change(0600, none, none, 5), EPERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto modified = c.item->modified;
        auto result = set(c.item, c.request);
        // `error()` is 0 for a success here, so one comparison covers both the accepted and the
        // refused rows.
        EXPECT_EQ(result.error(), c.error);
        if (!result) {
            EXPECT_EQ(c.item->modified, modified);
            continue;
        }
        EXPECT_EQ(result->mode, volume->getAttributes(c.item)->mode);
        EXPECT_EQ(result->uid, uid);
        EXPECT_EQ(result->gid, gid);
    }
    EXPECT_EQ(textOf(*read(file, 0, 100)), "0123456789") << "a refused request cuts nothing";
    EXPECT_FALSE(logged("drive: editing stored.bin")) << "nor fetches a stored file";
    EXPECT_EQ(volume->entry(storedEntry.fileId)->state, DriveEntry::State::uploaded);
}

TEST_F(VolumeAttributesTest, ResizingAStoredFileFetchesItFirstUnlessCutToNothing) {
    auto keep = uploadedEntry("keep.bin", 11);
    auto empty = uploadedEntry("empty.bin", 11);
    auto same = uploadedEntry("same.bin", 11);
    for (const auto& entry : {keep, empty, same}) {
        stored[entry.fileId] = std::make_shared<InMemorySource>(bytesOf("hello world"));
    }
    seed({keep, empty, same});
    load();

    auto cut = set(find("keep.bin"), sized(5));
    ASSERT_TRUE(cut) << cut.error();
    EXPECT_EQ(textOf(*read(find("keep.bin"), 0, 100)), "hello");
    EXPECT_TRUE(logged("drive: editing keep.bin (downloaded 11 bytes)"));

    // Cutting to 0 needs none of the old bytes, so the file starts from empty without a download.
    ASSERT_TRUE(set(find("empty.bin"), sized(0)));
    EXPECT_TRUE(logged("drive: editing empty.bin (rewritten from empty)"));
    EXPECT_EQ(find("empty.bin")->source()->size(), 0u);

    ASSERT_TRUE(set(find("same.bin"), sized(11)));
    EXPECT_EQ(volume->entry(same.fileId)->state, DriveEntry::State::uploaded);
}

TEST_F(VolumeAttributesTest, ActivityMarkerIsWrittenAtMostOnceASecond) {
    load();
    auto item = writeFile("a.txt", "abc");
    auto marker = *scope.activityURL();
    // Writing the file may already have touched the marker; moving on 2 seconds and removing it
    // makes the next request the one that writes it.
    clock->advance(std::chrono::seconds(2));
    std::filesystem::remove(marker);
    ASSERT_TRUE(set(item, sized(1)));
    EXPECT_TRUE(std::filesystem::exists(marker));
    std::filesystem::remove(marker);
    // The clock has not moved since the last write, so the marker stays away; 1001 ms later, just
    // past the second, it is written again.
    ASSERT_TRUE(set(item, sized(2)));
    EXPECT_FALSE(std::filesystem::exists(marker));
    clock->advance(std::chrono::milliseconds(1001));
    ASSERT_TRUE(set(item, sized(3)));
    EXPECT_TRUE(std::filesystem::exists(marker));

    // A marker already there gets the current time; only its date counts.
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
    std::filesystem::last_write_time(marker, old);
    clock->advance(std::chrono::milliseconds(1001));
    ASSERT_TRUE(set(item, sized(4)));
    // The marker was dated 24 hours back, so passing needs a date less than an hour older than
    // that moment's clock: it must be set anew, with ample slack.
    EXPECT_GT(std::filesystem::last_write_time(marker), old + std::chrono::hours(23));
    EXPECT_EQ(std::filesystem::file_size(marker), 0u);
}

}  // namespace
}  // namespace tarnu::test
