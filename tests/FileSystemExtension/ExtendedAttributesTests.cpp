/*
 * Builds AppleDouble files byte by byte to test their parser, then tests extended attributes on a
 * loaded volume. The volume tests first write a catalog and, where needed, staged contents,
 * because load() reads both; the loaded items are then reached by number, from 1001 in catalog
 * order. Attributes are set and read through the volume, while its internal maps and flags are
 * inspected with its lock held. Together they cover the error for each policy, saving and pruning
 * across a reload, and the folding of "._" files into the attributes of the file they accompany.
 */
#include <cerrno>
#include <cstring>

#include "FileSystemExtension/ExtendedAttributes.h"
#include "tests/FileSystemExtension/VolumeFixture.h"

namespace tarnu::test {
namespace {

using State = DriveEntry::State;
using Policy = TarnuVolume::XattrPolicy;

const char* fileIdText = "0A000000-0000-4000-8000-00000000000A";
const char* otherIdText = "0B000000-0000-4000-8000-00000000000B";

// Writes the value with its highest byte first, so 0x00051607 becomes 00 05 16 07. The buffer
// grows when the four bytes don't fit, which lets callers both append and patch.
void put32(Bytes& out, std::size_t at, std::uint32_t value) {
    if (out.size() < at + 4) out.resize(at + 4);
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// An AppleDouble file: the given entries (id, data) after the header, and
// for the Finder info, optional extended attributes in the "ATTR" block.
Bytes appleDouble(std::vector<std::pair<std::uint32_t, Bytes>> entries,
                  std::vector<std::pair<std::string, Bytes>> attributes = {}, int nameLengthBias = 1) {
    // 26 header bytes, then 12 for each entry's descriptor. The data follows, so with one entry it
    // begins at 38 and with two at 50.
    Bytes out(26 + 12 * entries.size(), 0);
    put32(out, 0, 0x00051607);
    put32(out, 4, 0x00020000);
    // Only the low byte of the two-byte count is written, which limits this helper to 255 entries.
    out[25] = static_cast<std::uint8_t>(entries.size());
    for (std::size_t k = 0; k < entries.size(); ++k) {
        auto& [id, data] = entries[k];
        // Taken before the data is appended, so this is where the entry's data will begin in the
        // finished file.
        auto offset = out.size();
        if (id == 9 && !attributes.empty()) {
            // Finder info, padding, "ATTR" header, attribute entries, values.
            data.resize(32);
            // 32 bytes of Finder info and 2 of padding put "ATTR" at 34. The attribute entries
            // begin at 70, right after the low byte of their count at 69.
            Bytes block(70, 0);
            std::copy(data.begin(), data.end(), block.begin());
            std::memcpy(&block[34], "ATTR", 4);
            block[69] = static_cast<std::uint8_t>(attributes.size());
            std::vector<std::size_t> valueAt;
            // Each attribute entry starts at a multiple of 4 counted from the start of the file,
            // not of the block. In a one-entry file the block starts at 38, so the first needs no
            // padding (38 + 70 = 108). After the name "a.b" the block is 85 long, and a second
            // entry would need one byte (123 to 124).
            for (auto& [name, value] : attributes) {
                while ((offset + block.size()) % 4) block.push_back(0);
                valueAt.push_back(block.size());
                // The 11 fixed bytes are the value's offset (4), its size (4), two left at zero
                // and the name length, which is the last byte.
                block.resize(block.size() + 11);
                // The stored length includes the closing zero, so "a.b" is written as 4.
                block.back() = static_cast<std::uint8_t>(name.size() + nameLengthBias);
                block.insert(block.end(), name.begin(), name.end());
                block.push_back(0);
            }
            // A second pass, because the values come after all the entries and their positions
            // aren't known until those are laid out. Offsets count from the start of the file: for
            // "a.b" alone, 38 + 85 = 123. Indexes are remembered instead of pointers because the
            // block may be reallocated as it grows.
            for (std::size_t a = 0; a < attributes.size(); ++a) {
                put32(block, valueAt[a], static_cast<std::uint32_t>(offset + block.size()));
                put32(block, valueAt[a] + 4, static_cast<std::uint32_t>(attributes[a].second.size()));
                block.insert(block.end(), attributes[a].second.begin(), attributes[a].second.end());
            }
            // Replaces the entry's data, so the size in its descriptor covers the attributes too.
            data = block;
        }
        put32(out, 26 + 12 * k, id);
        put32(out, 30 + 12 * k, static_cast<std::uint32_t>(offset));
        put32(out, 34 + 12 * k, static_cast<std::uint32_t>(data.size()));
        out.insert(out.end(), data.begin(), data.end());
    }
    return out;
}

// Finder info that is zero except for byte 8, the one the tests vary.
Bytes finderInfo(std::uint8_t byte8) {
    Bytes info(32, 0);
    info[8] = byte8;
    return info;
}

TEST(AppleDouble, ReadsForkFinderInfoAndAttributes) {
    Bytes fork(300, 7);
    auto parsed = appleDoubleAttributes(
        appleDouble({{2, fork}, {9, finderInfo(0x01)}}, {{"com.example.tag", {1, 2, 3}}, {"user.note", {9}}}));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->at("com.apple.ResourceFork"), fork);
    EXPECT_EQ(parsed->at("com.apple.FinderInfo"), finderInfo(0x01));
    EXPECT_EQ(parsed->at("com.example.tag"), (Bytes{1, 2, 3}));
    EXPECT_EQ(parsed->at("user.note"), (Bytes{9}));
}

// The parse succeeds and returns an empty map, unlike a malformed file, which returns no map at
// all.
TEST(AppleDouble, EmptyForkAndZeroFinderInfoGiveNothingToKeep) {
    auto parsed = appleDoubleAttributes(appleDouble({{2, Bytes(286, 0)}, {9, Bytes(32, 0)}}));
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->empty());
}

TEST(AppleDouble, MalformedFilesGiveNothing) {
    auto good = appleDouble({{9, finderInfo(1)}}, {{"a.b", {1}}});
    auto truncated = good;
    // The file ends with the one-byte value of "a.b", so dropping a single byte puts that value
    // outside the file.
    truncated.resize(truncated.size() - 1);
    auto entryOutside = appleDouble({{2, Bytes(10, 1)}});
    // Position 30 holds the first descriptor's data offset, after the 26-byte header and the
    // 4-byte id.
    put32(entryOutside, 30, 0xFFFFFFF0);
    auto tooManyEntries = appleDouble({{2, Bytes(10, 1)}});
    // 200 descriptors would need 26 + 2400 bytes, while the file has 48.
    tooManyEntries[25] = 200;
    auto wrongMagic = good;
    wrongMagic[3] = 0;
    struct Case {
        const char* what;
        Bytes data;
    };
    for (const auto& c : std::vector<Case>{{"short", Bytes(good.begin(), good.begin() + 20)},
                                           {"wrong magic", wrongMagic},
                                           {"value past the end", truncated},
                                           {"entry data outside", entryOutside},
                                           {"descriptors past the end", tooManyEntries},
                                           {"name length 1", appleDouble({{9, finderInfo(1)}}, {{"", {1}}})}})
        EXPECT_FALSE(appleDoubleAttributes(c.data)) << c.what;
    // The unchanged file parses, so the refusals of its altered copies come from the alteration.
    EXPECT_TRUE(appleDoubleAttributes(good));
}

TEST_F(VolumeTest, RootFinderInfoAlwaysShowsTheCustomIcon) {
    auto volume = load();
    auto names = volume->listXattrs(*volume->root);
    EXPECT_EQ(*names, std::vector<std::string>{"user.com.apple.FinderInfo"});
    // The value is there before anything has been set on the root.
    EXPECT_EQ(*volume->getXattr(*volume->root, "user.com.apple.FinderInfo"), finderInfo(0x04));

    ASSERT_TRUE(volume->setXattr(*volume->root, "user.com.apple.FinderInfo", finderInfo(0x01), Policy::always));
    // The stored value lacks bit 0x04, but it still reads back with it: 0x01 | 0x04 = 0x05.
    EXPECT_EQ(*volume->getXattr(*volume->root, "user.com.apple.FinderInfo"), finderInfo(0x05));
}

TEST_F(VolumeTest, AttributePoliciesAndNamespaces) {
    auto file = entry(fileIdText, "a.txt", State::uploaded);
    writeCatalog({file});
    auto volume = load();
    auto item = volume->item(1001);
    Bytes value{1, 2};

    struct Step {
        const char* name;
        std::optional<ByteView> value;
        Policy policy;
        int error;
    };
    // The rows run in order on one item, and each depends on what the ones before it left behind.
    // Replacing fails until the create, a second create fails, and a second remove finds nothing.
    // A missing value is accepted with the remove policy but is EINVAL with always. Success is an
    // error of 0.
    for (auto s : std::vector<Step>{{"user.tag", value, Policy::mustReplace, ENODATA},
                                    {"user.tag", value, Policy::mustCreate, 0},
                                    {"user.tag", value, Policy::mustCreate, EEXIST},
                                    {"user.tag", value, Policy::mustReplace, 0},
                                    {"user.tag", std::nullopt, Policy::always, EINVAL},
                                    {"user.tag", std::nullopt, Policy::remove, 0},
                                    {"user.tag", std::nullopt, Policy::remove, ENODATA},
                                    {"security.capability", value, Policy::always, ENOTSUP},
                                    {"trusted.x", value, Policy::always, ENOTSUP}})
        EXPECT_EQ(volume->setXattr(*item, s.name, s.value, s.policy).error(), s.error) << s.name;
    EXPECT_EQ(volume->getXattr(*item, "user.tag").error(), ENODATA);
    // Reading from an unsupported namespace also gives ENOTSUP, so it differs from an attribute
    // that is merely absent.
    EXPECT_EQ(volume->getXattr(*item, "security.capability").error(), ENOTSUP);
    // The loader's own items hold no attributes.
    auto hello = TarnuVolume::demoItem();
    EXPECT_EQ(volume->setXattr(*hello, "user.tag", value, Policy::always).error(), ENOTSUP);
    EXPECT_TRUE(volume->listXattrs(*hello)->empty());
    EXPECT_EQ(volume->getXattr(*hello, "user.tag").error(), ENODATA);
}

TEST_F(VolumeTest, AttributesPersistAcrossAReload) {
    auto file = entry(fileIdText, "a.txt", State::uploaded);
    auto other = entry(otherIdText, "b.txt", State::uploaded);
    writeCatalog({file, other});
    {
        auto volume = load();
        ASSERT_TRUE(volume->setXattr(*volume->item(1001), "user.b", Bytes{2}, Policy::always));
        ASSERT_TRUE(volume->setXattr(*volume->item(1001), "user.a", Bytes{1}, Policy::always));
        ASSERT_TRUE(volume->setXattr(*volume->item(1002), "user.gone", Bytes{3}, Policy::always));
        // Declared after the volume, so the lock is released before the volume goes away at the
        // end of the block.
        std::lock_guard guard(volume->lock);
        volume->saveXattrs();
        EXPECT_FALSE(volume->xattrsDirty);
    }
    auto plist = readText(driveFolder() / "xattrs.plist");
    // Attributes are saved under the lowercase file ID, not the item number.
    EXPECT_NE(plist.find("<key>" + file.fileId.lowercased() + "</key>"), std::string::npos);

    // b.txt was deleted elsewhere meanwhile: its attributes go at the load.
    writeCatalog({file});
    auto volume = load();
    // "user.b" was set first, yet the names come back sorted.
    EXPECT_EQ(*volume->listXattrs(*volume->item(1001)), (std::vector<std::string>{"user.a", "user.b"}));
    EXPECT_EQ(*volume->getXattr(*volume->item(1001), "user.b"), Bytes{2});
    std::lock_guard guard(volume->lock);
    EXPECT_FALSE(volume->xattrs.contains(other.fileId));
    // The load has already written the pruned attributes: nothing is left to save, and the plist
    // no longer mentions the deleted file.
    EXPECT_FALSE(volume->xattrsDirty);
    EXPECT_EQ(readText(driveFolder() / "xattrs.plist").find(other.fileId.lowercased()), std::string::npos);
}

TEST_F(VolumeTest, AppleDoubleFilesAreFoldedIntoAttributes) {
    auto photo = entry(fileIdText, "photo.jpg", State::uploaded);
    auto companion = entry(otherIdText, "._photo.jpg", State::localOnly);
    // There is no "x" for this one to accompany. It is still removed, and its attributes are
    // dropped with it.
    auto lonely = entry("0F000000-0000-4000-8000-00000000000F", "._x", State::localOnly);
    // Its staged contents don't parse, so it stays in the volume as an ordinary file.
    auto junk = entry("0E000000-0000-4000-8000-00000000000E", "._junk", State::localOnly);
    writeCatalog({photo, companion, lonely, junk});
    auto ad = appleDouble({{9, finderInfo(0x01)}}, {{"com.example.tag", {7}}});
    // Built from iterators, so the zero bytes in the data don't cut the string short.
    stage(companion.fileId, std::string(ad.begin(), ad.end()));
    stage(lonely.fileId, std::string(ad.begin(), ad.end()));
    stage(junk.fileId, "not apple double");

    auto volume = load();
    // The AppleDouble name has no prefix; the volume shows it under "user.".
    EXPECT_EQ(*volume->getXattr(*volume->item(1001), "user.com.example.tag"), Bytes{7});
    EXPECT_EQ(*volume->getXattr(*volume->item(1001), "user.com.apple.FinderInfo"), finderInfo(0x01));
    std::lock_guard guard(volume->lock);
    EXPECT_FALSE(volume->items.child(ItemIDs::root, "._photo.jpg"));
    EXPECT_FALSE(volume->items.child(ItemIDs::root, "._x"));
    EXPECT_TRUE(volume->items.child(ItemIDs::root, "._junk"));
    // Only the photo has attributes.
    EXPECT_EQ(volume->xattrs.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(stagingFile(companion.fileId)));
    EXPECT_TRUE(logged("drive: moved 2 ._ files into extended attributes"));
    auto saved = DriveCatalog::load(DriveScope::main);
    // Four entries less the two folded ones. The shorter list is also in the saved catalog, so the
    // files don't return at the next load.
    EXPECT_EQ(saved->entries.size(), 2u);
}

}  // namespace
}  // namespace tarnu::test
