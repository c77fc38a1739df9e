/*
 * Checks which badge a drive entry gets: work under way comes first, then a comment mark, then
 * whether the content is in the cache. The table passes the cache's answer in as a callback and
 * notes whether it was asked. The fixture test leaves the callback out and puts chunk files on
 * disk instead. The last test looks marks up by drive and file.
 */
#include <gtest/gtest.h>

#include "Tarnu/Store/BadgeRule.h"
#include "tests/Tarnu/Store/StoreFixture.h"

namespace tarnu {
namespace {

using Mark = CommentBadges::Mark;
using State = DriveEntry::State;

// The default of 10 bytes in chunks of 4 makes three chunks, of 4, 4 and 2 bytes. The file id is
// the same for each entry.
DriveEntry entry(State state, std::uint64_t size = 10) {
    auto e = DriveEntry::newFile(*UUID::parse("11111111-1111-4111-8111-111111111111"), "a.txt", std::nullopt, {});
    e.state = state;
    e.size = size;
    e.chunkSize = 4;
    return e;
}

TEST(BadgeRule, UploadingThenMarksThenTheCache) {
    struct Case {
        State state;
        std::optional<Mark> mark;
        bool cached;
        std::optional<Badge> expected;
    };
    // Writing and pending win over a mark. Folders, local-only and deleting entries get no badge
    // from the cache, even when it would say yes.
    const Case cases[] = {
        {State::writing, Mark::mention, true, Badge::uploading},
        {State::pending, Mark::comments, false, Badge::uploading},
        {State::uploaded, Mark::mention, true, Badge::mention},
        {State::uploaded, Mark::mention, false, Badge::mention},
        {State::uploaded, Mark::comments, true, Badge::comments},
        {State::uploaded, std::nullopt, true, Badge::local},
        {State::uploaded, std::nullopt, false, Badge::cloud},
        {State::folder, std::nullopt, true, std::nullopt},
        {State::folder, Mark::comments, false, Badge::comments},
        {State::localOnly, std::nullopt, true, std::nullopt},
        {State::localOnly, Mark::mention, false, Badge::mention},
        {State::deleting, std::nullopt, true, std::nullopt},
    };
    for (const auto& c : cases) {
        bool asked = false;
        auto result = badge(entry(c.state), c.mark, [&](const DriveEntry&) {
            asked = true;
            return c.cached;
        });
        EXPECT_EQ(result, c.expected) << rawValue(c.state) << " " << (c.mark ? rawValue(*c.mark) : "-");
        // The cache is listed only when it decides.
        EXPECT_EQ(asked, c.state == State::uploaded && !c.mark) << rawValue(c.state);
    }
}

class BadgeRuleCache : public test::StoreTest {};

TEST_F(BadgeRuleCache, EmptyFilesStayInTheCloudAndTheLastChunkMakesAFileLocal) {
    auto empty = entry(State::uploaded, 0);
    auto folder = *chunkFolder(empty.cacheName());
    test::writeText(folder / "0.c", "x");
    // An empty file has no chunks to wait for, yet a stray chunk file must not make it local.
    EXPECT_EQ(badge(empty, std::nullopt), Badge::cloud);

    auto file = entry(State::uploaded, 10);  // three chunks of 4 bytes
    // The folder found for the empty entry serves this one too, as both have the same file id.
    test::writeText(folder / "0.c", "x");
    test::writeText(folder / "2.c", "x");
    // Chunks 0 and 2 are there but 1 is missing, so having the highest chunk isn't enough.
    EXPECT_EQ(badge(file, std::nullopt), Badge::cloud);
    test::writeText(folder / "1.c", "x");
    EXPECT_EQ(badge(file, std::nullopt), Badge::local);
}

TEST(CommentMarks, TheMarkOfADriveFile) {
    const UUID drive = *UUID::parse("0E984725-C51C-4BF4-9960-E1C80E27ABA0");
    const UUID file = *UUID::parse("22222222-2222-4222-8222-222222222222");
    const UUID other = *UUID::parse("33333333-3333-4333-8333-333333333333");
    CommentBadges marks;
    marks.drives[drive][file] = Mark::mention;
    // Adds the drive with no marks, so a known drive without the file is tested apart from an
    // unknown drive.
    marks.drives[other];
    EXPECT_EQ(marks.mark(drive, file), Mark::mention);
    EXPECT_EQ(marks.mark(drive, other), std::nullopt);
    EXPECT_EQ(marks.mark(other, file), std::nullopt);
    EXPECT_EQ(marks.mark(file, file), std::nullopt);
}

}  // namespace
}  // namespace tarnu
