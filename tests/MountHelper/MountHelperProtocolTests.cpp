/*
 * Feeds literal strings to the text side of the mount helper: volume names to the path check,
 * requests and replies through encoding and back, and a sample mount table to the parser and the
 * lookup built on its result. Tables of cases pair an input with the expected outcome, and a
 * failing case prints its input.
 */
#include <gtest/gtest.h>

#include "MountHelper/Common/MountHelperProtocol.h"
#include "MountHelper/Common/MountInfo.h"

namespace tarnu {
namespace {

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(VolumeNameTest, AcceptsOnlyNamesThatCanBeOneFolder) {
    struct Case {
        std::string name;
        bool accepted;
    };
    // The limit is 64 grapheme clusters, whatever their size: "e" with a combining accent is two
    // code points in three bytes, and the joined emoji is three code points in eleven bytes, yet
    // each counts once. The NUL case passes its length explicitly, since the bare literal would
    // end at "a", an accepted name.
    const Case cases[] = {
        {"Photos", true},
        {"Team Photos", true},
        {"Fotos 2024 – Sommer", true},
        {repeat("a", 64), true},
        {repeat("a", 65), false},
        // Characters are grapheme clusters, not bytes or code points.
        {repeat("\xF0\x9F\x98\x80", 64), true},
        {repeat("\xF0\x9F\x98\x80", 65), false},
        {repeat("e\xCC\x81", 64), true},
        {repeat("\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", 64), true},
        {"", false},
        {".hidden", false},
        {"..", false},
        {"a/b", false},
        {"a:b", false},
        {std::string("a\0b", 3), false},
        {" leading", false},
        {"trailing ", false},
        {"tab\t", false},
        {"line\n", false},
        {"\xC2\xA0no-break", false},
        {"\xFF\xFE", false},
    };
    for (const auto& c : cases) {
        auto path = volumePath("/media/tarnu", c.name);
        EXPECT_EQ(path.has_value(), c.accepted) << c.name;
        if (path) {
            EXPECT_EQ(*path, std::filesystem::path("/media/tarnu/" + c.name));
        }
    }
}

TEST(HelperLinesTest, RequestsAndRepliesRoundTripAndBadLinesAreRefused) {
    for (const MountHelperRequest& request : {
             // Quotes and a newline inside the name must come out escaped, or the first newline
             // would no longer be the line's last character.
             MountHelperRequest{MountHelperRequest::Operation::prepare},
             MountHelperRequest{MountHelperRequest::Operation::remove, "Team \"Drive\"\n"},
         }) {
        auto line = request.encode();
        EXPECT_EQ(line.back(), '\n');
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
        EXPECT_EQ(MountHelperRequest::decode(line), request);
    }
    // A reply without an error is success, and it encodes as an empty object.
    EXPECT_EQ(MountHelperReply{}.encode(), "{}\n");
    EXPECT_EQ(MountHelperReply::decode(MountHelperReply{"no"}.encode()), MountHelperReply{"no"});

    for (std::string_view bad :
         {"", "[]", "{", R"({"operation":"mount"})", R"({"operation":"prepare","name":7})", R"({"name":"x"})"}) {
        EXPECT_FALSE(MountHelperRequest::decode(bad)) << bad;
    }
    EXPECT_FALSE(MountHelperRequest::decode(std::string(maxHelperLine + 1, ' ')));
    EXPECT_FALSE(MountHelperReply::decode(R"({"error":1})"));
}

TEST(MountInfoTest, ReadsEscapedPathsTypesAndFuseOwners) {
    // The number of fields before the lone "-" varies (master:1, shared:1 or none), so the type
    // and source have to be located from that separator. Octal escapes stand for characters in
    // paths: \040 is a space, \134 a backslash.
    const std::string table =
        "36 35 98:0 / /mnt1 rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n"
        "80 25 0:45 / /home/ann/Tarnu\\040Drives/Fotos\\040\xC3\xA9t\xC3\xA9 rw,nosuid,nodev shared:1 - fuse.tarnu "
        "/home/ann/.local/share/tarnu\\040volume/Drives/0e984725-c51c-4bf4-9960-e1c80e27aba0 "
        "rw,user_id=1000,group_id=1000\n"
        "81 25 0:46 / /back\\134slash rw - fuse.other src rw,user_id=1001\n"
        "garbage line\n"
        "82 25 0:47 / /tmp/x rw - tmpfs tmpfs rw,user_id=5\n";
    auto entries = parseMountInfo(table);
    // Five lines give four entries: the garbage line is skipped without spoiling its neighbours.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0], (MountInfoEntry{"/dev/root", "/mnt1", "ext3", 0}));
    EXPECT_EQ(entries[1],
              (MountInfoEntry{"/home/ann/.local/share/tarnu volume/Drives/0e984725-c51c-4bf4-9960-e1c80e27aba0",
                              "/home/ann/Tarnu Drives/Fotos \xC3\xA9t\xC3\xA9", "fuse.tarnu", 1000}));
    EXPECT_EQ(entries[2].mountPoint, "/back\\slash");
    EXPECT_EQ(entries[2].owner, 1001u);
    // Only FUSE volumes carry a mounting user; anything else is root's.
    EXPECT_EQ(entries[3].owner, 0u);

    EXPECT_EQ(mountAt(entries, "/mnt1")->type, "ext3");
    // The lookup wants the exact mount point; a prefix of /mnt1 finds nothing.
    EXPECT_FALSE(mountAt(entries, "/mnt"));
    // The added line mounts over /mnt1 again. Later lines lie on top, so the last match wins.
    auto stacked = parseMountInfo(table + "90 36 0:50 / /mnt1 rw - tmpfs none rw\n");
    EXPECT_EQ(mountAt(stacked, "/mnt1")->type, "tmpfs") << "the topmost mount";
}

}  // namespace
}  // namespace tarnu
