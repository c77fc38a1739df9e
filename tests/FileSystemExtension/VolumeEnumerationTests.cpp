/*
 * Lists folders page by page and checks which rows come back, with which cookies, and when a
 * listing touches the opened marker. A helper packs rows until its room is used up; the cookie of
 * the last row taken is where the next call goes on. Asking for attributes changes the listing
 * itself: "." and ".." drop out and the cookies count from the first real item.
 */
#include <cerrno>
#include <filesystem>

#include "tests/FileSystemExtension/VolumeTestSupport.h"

namespace tarnu::test {
namespace {

struct Packed {
    std::string name;
    ItemID identifier;
    std::uint64_t cookie;
    bool withAttributes;
    bool operator==(const Packed&) const = default;
};

class VolumeEnumerationTest : public VolumeOperationsTest {
  protected:
    // Packs up to `room` rows from `cookie` on.
    std::vector<Packed> list(const ItemPtr& directory, std::uint64_t cookie, std::size_t room = 1000,
                             std::optional<std::uint32_t> wanted = std::nullopt, std::int64_t* verifier = nullptr) {
        std::vector<Packed> rows;
        auto result =
            volume->enumerateDirectory(directory, cookie, wanted,
                                       [&](const std::string& name, ItemType, ItemID identifier, std::uint64_t next,
                                           const TarnuVolume::ItemAttributes* attributes) {
                                           // Refusing a row ends the call without taking it, so
                                           // that row can open the next page; a room of 0 refuses
                                           // the first row offered.
                                           if (rows.size() == room) return false;
                                           rows.push_back({name, identifier, next, attributes != nullptr});
                                           return true;
                                       });
        EXPECT_TRUE(result);
        if (verifier && result) *verifier = *result;
        return rows;
    }
    static std::vector<std::string> names(const std::vector<Packed>& rows) {
        std::vector<std::string> out;
        for (const auto& row : rows) out.push_back(row.name);
        return out;
    }
};

TEST_F(VolumeEnumerationTest, EmptyFolderListsDotsOnlyWhenNamesAreWanted) {
    load();
    auto folder = create("F", ItemType::directory);
    EXPECT_EQ(list(folder, 0),
              (std::vector<Packed>{{".", folder->identifier, 1, false}, {"..", ItemIDs::root, 2, false}}));
    std::int64_t verifier = 0;
    EXPECT_TRUE(list(folder, 0, 1000, TarnuVolume::Attr::all, &verifier).empty());
    EXPECT_EQ(verifier, 1);
    EXPECT_EQ(list(volume->root, 0, 2),
              (std::vector<Packed>{{".", ItemIDs::root, 1, false}, {"..", ItemIDs::root, 2, false}}));
    // A cookie past the last row gives an empty page, not an error: list() itself expects success.
    EXPECT_TRUE(list(folder, 1'000'000).empty());
    // The packer passed is empty, so a file must be refused before any row is offered.
    EXPECT_EQ(volume->enumerateDirectory(find("hello.txt"), 0, std::nullopt, {}).error(), ENOTDIR);
}

// Cookies are row indexes of a listing built afresh on every call: a page
// after a change sees the folder as it is now, in creation order.
TEST_F(VolumeEnumerationTest, PagesFollowTheFolderAsItChanges) {
    load();
    auto folder = create("F", ItemType::directory);
    for (auto name : {"c", "a", "b"}) create(name, ItemType::file, folder);

    auto first = list(folder, 0, 3);
    EXPECT_EQ(names(first), (std::vector<std::string>{".", "..", "c"}));
    ASSERT_TRUE(volume->removeItem(find("c", folder), "c", folder));
    create("d", ItemType::file, folder);
    // The rows were ., .., c, a, b, with cookie 3 after c. Now they are ., .., a, b, d: going on
    // at index 3 gives b and d, while a, moved to index 2, is passed over.
    auto second = list(folder, first.back().cookie);
    EXPECT_EQ(names(second), (std::vector<std::string>{"b", "d"})) << "the removal shifted the rows by one";
    EXPECT_EQ(second.back().cookie, 5u);

    // Without the dots the rows are a, b, d, so cookie 1 skips a; a cookie fits just the kind of
    // listing that gave it.
    auto withAttributes = list(folder, 1, 1000, TarnuVolume::Attr::size);
    EXPECT_EQ(names(withAttributes), (std::vector<std::string>{"b", "d"}));
    EXPECT_TRUE(withAttributes.front().withAttributes);
    EXPECT_TRUE(list(folder, 0, 0).empty()) << "a packer that takes nothing ends the call";
}

TEST_F(VolumeEnumerationTest, ListingTheRootTouchesTheOpenedMarkerEvery15Seconds) {
    load();
    auto folder = create("F", ItemType::directory);
    auto marker = *scope.openedURL();
    list(folder, 0);
    EXPECT_FALSE(std::filesystem::exists(marker));
    list(volume->root, 0);
    EXPECT_TRUE(std::filesystem::exists(marker));
    // Removing the marker makes the next touch visible. The listing at exactly 15 seconds must
    // neither touch it nor restart the interval, since a touch is expected 1 ms later.
    std::filesystem::remove(marker);
    clock->advance(std::chrono::seconds(15));
    list(volume->root, 0);
    EXPECT_FALSE(std::filesystem::exists(marker)) << "not strictly more than 15 seconds";
    clock->advance(std::chrono::milliseconds(1));
    list(volume->root, 0);
    EXPECT_TRUE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace tarnu::test
