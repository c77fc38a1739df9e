/*
 * Checks which clip should get a proxy next, where that proxy goes, how large it is and when an
 * old one can be cleared away. Each file is tested against a list of reasons to skip it, using the
 * ledger's record for its current content; those that pass are ranked and one is handed out.
 * Comparing the ledger with the file list then finds proxies without a matching clip and records
 * no longer needed. A last test covers a process-wide flag for uploads, which works on its own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "TarnuCore/Drive/ProxyRules.h"
#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCore/Service/ProxyUploads.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using ProxyRules::Skip;
using Date = std::chrono::system_clock::time_point;
using Outcome = ProxyLedger::Outcome;

const UUID drive = *UUID::parse("0E984725-C51C-4BF4-9960-E1C80E27ABA0");
const Date base = Date(std::chrono::seconds(1'750'000'000));

// Passes each skip test as it stands: uploaded and exactly at the minimum size. The two ids come
// from different strings, so the file id and content id are not mixed up unnoticed.
ProxyFile clip(const std::string& path, Date modified = base) {
    return ProxyFile{.fileId = UUID::derived(path),
                     .path = path,
                     .size = ProxyRules::minSize,
                     .contentId = UUID::derived("content " + path),
                     .state = ProxyFile::State::uploaded,
                     .modified = modified};
}

// Ten bytes is far below the minimum size, so such a file can occupy a path, even one ending in
// .mov, without becoming a candidate itself.
ProxyFile plainFile(const std::string& path) {
    auto file = clip(path);
    file.size = 10;
    return file;
}

// Keeps the size and name of a valid clip, so that nothing but the folder flag can rule it out.
ProxyFile folder(const std::string& path) {
    auto file = clip(path);
    file.folder = true;
    return file;
}

TEST(ProxyRules, ProxyFolderAndVideoTests) {
    // The folder is matched in any case and at any depth, but something must follow it: "Proxy"
    // alone is the last piece and so is not inside a Proxy folder, and a trailing slash doesn't
    // change that.
    for (auto path : {"A/proxy/B.mov", "Proxy/x.mov", "a/PROXY/b/c", "//Proxy//x"})
        EXPECT_TRUE(ProxyRules::inProxyFolder(path)) << path;
    for (auto path : {"Proxy", "A/Proxy", "A/Proxys/B.mov", "", "Proxy/"})
        EXPECT_FALSE(ProxyRules::inProxyFolder(path)) << path;

    // The ending of the last piece decides, in any case. In "dir.mov/readme" the ending belongs to
    // the folder, so the file is no video.
    for (auto path : {"a.mov", "d/B.MP4", "c.M4v", "x.y.mov"}) EXPECT_TRUE(ProxyRules::isVideo(path)) << path;
    for (auto path : {"mov", "a.mov.txt", "a.mkv", "dir.mov/readme", "a.mo"})
        EXPECT_FALSE(ProxyRules::isVideo(path)) << path;
}

TEST(ProxyRules, ProxyPathTable) {
    // The last extension is replaced by .mov and nothing else in the name changes. A.mp4 and A.mov
    // in one folder therefore lead to the same proxy path, a clash that next has to settle.
    struct Case {
        const char* clip;
        const char* proxy;
    } cases[] = {
        {"Shoot/Day 1/A001.MP4", "Shoot/Day 1/Proxy/A001.mov"},
        {"clip.m4v", "Proxy/clip.mov"},
        {"x.MOV", "Proxy/x.mov"},
        {"a.b.mp4", "Proxy/a.b.mov"},
        {"noext", "Proxy/noext.mov"},
    };
    for (auto c : cases) EXPECT_EQ(ProxyRules::proxyPath(c.clip), c.proxy) << c.clip;
}

TEST(ProxyRules, WorthItAtTwiceTheProxyRateOrUnknown) {
    // The limit is 16,000,000, and reaching it is enough. Zero or less means the rate is unknown
    // and the proxy is made anyway. NaN is refused, as it compares false with any number.
    struct Case {
        double rate;
        bool expected;
    } cases[] = {{20'000'000, true}, {16'000'000, true}, {15'999'999, false},
                 {0, true},          {-1, true},         {std::numeric_limits<double>::quiet_NaN(), false},
                 {1'000'000, false}};
    for (auto c : cases) EXPECT_EQ(ProxyRules::worthIt(c.rate), c.expected) << c.rate;
}

TEST(ProxyRules, ProxySizeTable) {
    using Size = ProxyRules::FrameSize;
    // The frame is scaled to fit 1920 by 1080, or 1080 by 1920 when upright, and both sides end up
    // even and at least 2. For 4096x2160 the height comes to 1012.5 and becomes 1012; for
    // 1920x1081 the width comes to about 1918.2 and becomes 1918. Nothing is returned for a frame
    // that already fits or has a side of zero or less.
    struct Case {
        std::int64_t width, height;
        std::optional<Size> expected;
    } cases[] = {
        {3840, 2160, Size{1920, 1080}}, {4096, 2160, Size{1920, 1012}}, {2160, 3840, Size{1080, 1920}},
        {1920, 1080, std::nullopt},     {1080, 1920, std::nullopt},     {0, 1080, std::nullopt},
        {1920, -1, std::nullopt},       {1921, 1, Size{1920, 2}},       {1920, 1081, Size{1918, 1080}},
    };
    for (auto c : cases) EXPECT_EQ(ProxyRules::proxySize(c.width, c.height), c.expected) << c.width << "x" << c.height;
}

TEST(ProxyRules, SkipTable) {
    TestClock clock(base);
    auto now = clock.date();
    auto file = clip("A.mov");
    // Without a content id the record is about the file's current content; passing another one
    // stands for a record left from before the file changed.
    auto record = [&](Outcome outcome, std::int64_t attempts, Date at, std::optional<UUID> content = {}) {
        return std::optional(ProxyLedger::Record{content.value_or(file.contentId), outcome, {}, attempts, at});
    };
    // When several reasons apply, the order of the tests decides: a local-only folder is reported
    // as a folder, and a local-only file that is also not uploaded as local only. After a failure
    // there is a wait of 3600 s, and the third failure ends the attempts for that content however
    // long ago it was.
    struct Case {
        const char* name;
        ProxyFile file;
        std::optional<ProxyLedger::Record> record;
        std::optional<Skip> expected;
    } cases[] = {
        {"candidate at exactly 20 MiB", file, std::nullopt, std::nullopt},
        {"folder first",
         [&] {
             auto f = folder("A.mov");
             f.localOnly = true;
             return f;
         }(),
         {},
         Skip::folder},
        {"local only",
         [&] {
             auto f = file;
             f.localOnly = true;
             f.state = ProxyFile::State::other;
             return f;
         }(),
         {},
         Skip::localOnly},
        {"not uploaded",
         [&] {
             auto f = file;
             f.state = ProxyFile::State::other;
             return f;
         }(),
         {},
         Skip::notUploaded},
        {"not a video", plainFile("notes.txt"), {}, Skip::notVideo},
        {"proxy of a proxy", clip("Proxy/A.mov"), {}, Skip::inProxyFolder},
        {"one byte small",
         [&] {
             auto f = file;
             f.size = ProxyRules::minSize - 1;
             return f;
         }(),
         {},
         Skip::small},
        {"made", file, record(Outcome::made, 0, now), Skip::done},
        {"made for older content", file, record(Outcome::made, 0, now, UUID::random()), std::nullopt},
        {"not needed", file, record(Outcome::notNeeded, 0, now), Skip::notNeeded},
        {"gave up, long ago", file, record(Outcome::failed, 3, now - 24h * 400), Skip::gaveUp},
        {"failed 3599 s ago", file, record(Outcome::failed, 2, now - 3599s), Skip::failedRecently},
        {"failed 3600 s ago", file, record(Outcome::failed, 2, now - 3600s), std::nullopt},
        {"older content gave up", file, record(Outcome::failed, 3, now, UUID::random()), std::nullopt},
    };
    // A record of other content is ignored whatever its outcome, so an edited clip gets a fresh
    // start even after three failures.
    for (const auto& c : cases) EXPECT_EQ(ProxyRules::skip(c.file, c.record, now, {}), c.expected) << c.name;
    // The last argument holds proxy paths that are already taken; here the clip's own proxy path
    // is among them.
    EXPECT_EQ(ProxyRules::skip(file, std::nullopt, now, NameSet{"Proxy/A.mov"}), Skip::nameTaken);
}

TEST(ProxyRules, NextNeverHandsTwoClipsOneProxy) {
    ProxyLedger ledger;
    std::vector<ProxyFile> files{clip("Day/A.mp4", base + 10s), clip("Day/A.mov", base)};
    // A.mov sorts first and owns Day/Proxy/A.mov, even though A.mp4 is newer.
    EXPECT_EQ(ProxyRules::next(files, drive, ledger, base, {})->path, "Day/A.mov");
    // With A.mov done, A.mp4 is the sole clip without a record, but its proxy path belongs to
    // A.mov. Handing it out would overwrite a finished proxy, so the result is empty.
    ledger.set(drive, files[1].fileId, {files[1].contentId, Outcome::made, "Day/Proxy/A.mov", 0, base});
    files.push_back(clip("Day/Proxy/A.mov"));
    EXPECT_EQ(ProxyRules::next(files, drive, ledger, base, {}), std::nullopt);
}

TEST(ProxyRules, NextPassesOverAPersonsOwnFileAtTheProxyPath) {
    ProxyLedger ledger;
    auto a = clip("A.mov");
    std::vector<ProxyFile> files{a, plainFile("Proxy/A.mov")};
    // Nothing in the ledger explains the file at Proxy/A.mov, so it is taken to be someone's own
    // and the clip is passed over, not its proxy overwritten.
    EXPECT_EQ(ProxyRules::next(files, drive, ledger, base, {}), std::nullopt);

    // A file the ledger accounts for: a made path of this drive...
    ProxyLedger made;
    // The record belongs to an unrelated file id, which shows that the made path alone is enough
    // to account for the file.
    made.set(drive, UUID::random(), {UUID::random(), Outcome::made, "Proxy/A.mov", 0, base});
    EXPECT_EQ(ProxyRules::next(files, drive, made, base, {}), a);
    // ...or a record of the clip's current content (a failed attempt left it).
    ProxyLedger failed;
    // The attempt lies two hours back, past the 3600 s wait, so the clip is not held up for having
    // failed recently.
    failed.set(drive, a.fileId, {a.contentId, Outcome::failed, std::nullopt, 1, base - 2h});
    EXPECT_EQ(ProxyRules::next(files, drive, failed, base, {}), a);
    // The made path of another drive does not count.
    ProxyLedger elsewhere;
    elsewhere.set(UUID::random(), UUID::random(), {UUID::random(), Outcome::made, "Proxy/A.mov", 0, base});
    EXPECT_EQ(ProxyRules::next(files, drive, elsewhere, base, {}), std::nullopt);
}

TEST(ProxyRules, NextPrefersOpenThenNewestThenFirstPath) {
    ProxyLedger ledger;
    // The twins share a time one minute after the old clip, so they beat it by age and the path
    // decides between them: x-new.mov sorts before y-new.mov.
    auto old = clip("z-old.mov", base), newer = clip("y-new.mov", base + 1min), twin = clip("x-new.mov", base + 1min);
    std::vector<ProxyFile> files{old, newer, twin, folder("x-folder"), plainFile("a.txt")};
    EXPECT_EQ(ProxyRules::next(files, drive, ledger, base, {}), twin);
    // The last argument names the clips that are open. Being open outweighs age, so the oldest
    // clip is now chosen.
    EXPECT_EQ(ProxyRules::next(files, drive, ledger, base, NameSet{"z-old.mov"}), old);
    EXPECT_EQ(ProxyRules::next({}, drive, ledger, base, {}), std::nullopt);
}

TEST(ProxyRules, OrphansAreMadeProxiesWhoseClipIsGoneOrMoved) {
    ProxyLedger ledger;
    auto kept = clip("Keep.mov"), moved = clip("New/Moved.mov");
    auto goneId = UUID::random(), missingProxyId = UUID::random();
    ledger.set(drive, kept.fileId, {kept.contentId, Outcome::made, "Proxy/Keep.mov", 0, base});
    // The clip now lies in New/, so its proxy would belong at New/Proxy/Moved.mov. The recorded
    // path no longer matches, which makes the old proxy an orphan although the clip still exists.
    ledger.set(drive, moved.fileId, {moved.contentId, Outcome::made, "Proxy/Moved.mov", 0, base});
    ledger.set(drive, goneId, {UUID::random(), Outcome::made, "Proxy/Gone.mov", 0, base});
    // Clip and proxy are both absent from the file list, so there is no orphan to delete, just a
    // record to drop.
    ledger.set(drive, missingProxyId, {UUID::random(), Outcome::made, "Proxy/Deleted.mov", 0, base});
    ledger.set(drive, UUID::random(), {UUID::random(), Outcome::failed, std::nullopt, 1, base});
    std::vector<ProxyFile> files{kept, moved, plainFile("Proxy/Keep.mov"), plainFile("Proxy/Moved.mov"),
                                 plainFile("Proxy/Gone.mov")};
    // The result is ordered by proxy path, so Gone comes before Moved whatever the random ids are.
    EXPECT_EQ(ProxyRules::orphans(files, drive, ledger),
              (std::vector<ProxyRules::Orphan>{{goneId, "Proxy/Gone.mov"}, {moved.fileId, "Proxy/Moved.mov"}}));
    EXPECT_TRUE(ProxyRules::orphans(files, UUID::random(), ledger).empty());

    // Forgotten: clip and proxy both gone. The orphan with its proxy present
    // is not forgotten yet.
    auto forgotten = ProxyRules::forgotten(files, drive, ledger);
    // The two are the record of the deleted proxy and the failed one, whose file id matches no
    // file and which has no proxy path.
    ASSERT_EQ(forgotten.size(), 2u);
    EXPECT_TRUE(std::find(forgotten.begin(), forgotten.end(), missingProxyId) != forgotten.end());
    EXPECT_TRUE(std::find(forgotten.begin(), forgotten.end(), goneId) == forgotten.end());
    // A folder at the proxy path, or with the file's id, keeps the record too.
    files.push_back(folder("Proxy/Deleted.mov"));
    // The folder now occupies Proxy/Deleted.mov, so that record stays and just the failed one is
    // left to forget.
    EXPECT_EQ(ProxyRules::forgotten(files, drive, ledger).size(), 1u);
}

TEST(ProxyRules, SkipTexts) {
    EXPECT_EQ(rawValue(Skip::nameTaken), "nameTaken");
    // Parsing accepts the exact spelling alone; another case or an unknown word gives nothing.
    EXPECT_EQ(parseProxySkip("gaveUp"), Skip::gaveUp);
    EXPECT_EQ(parseProxySkip("GaveUp"), std::nullopt);
    EXPECT_EQ(parseProxyFileState("uploaded"), ProxyFile::State::uploaded);
    EXPECT_EQ(parseProxyFileState("pending"), std::nullopt);
}

TEST(ProxyUploads, FlagIsTrueOrNothing) {
    // Marks are kept outside any object here, so a random key prevents a mark set elsewhere in the
    // same run from affecting the first check.
    auto key = "v/" + UUID::random().lowercased();
    // An unmarked key gives an empty value and not false, so a caller must not expect false for
    // it.
    EXPECT_EQ(ProxyUploads::flag(key), std::nullopt);
    ProxyUploads::mark(key);
    EXPECT_EQ(ProxyUploads::flag(key), true);
    // Keys are compared whole: a longer key that starts with a marked one is not marked.
    EXPECT_EQ(ProxyUploads::flag(key + "x"), std::nullopt);
}

}  // namespace
}  // namespace tarnu
