/*
 * Checks the record kept per drive and file of what became of its proxy. Setting a record replaces
 * the old one, while failing builds on it: the attempt count grows as long as the content and the
 * failed outcome stay the same. Lookups on unknown drives or files give empty results and leave
 * the ledger as it was.
 */
#include <gtest/gtest.h>

#include "TarnuCore/Drive/ProxyLedger.h"
#include "TarnuCore/Platform/ContinuousClock.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using Outcome = ProxyLedger::Outcome;

const UUID drive = *UUID::parse("0E984725-C51C-4BF4-9960-E1C80E27ABA0");

ProxyFile clip() {
    return ProxyFile{.fileId = *UUID::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF"),
                     .path = "A.mov",
                     .size = 30'000'000,
                     .contentId = *UUID::parse("11111111-2222-4333-8444-555555555555"),
                     .state = ProxyFile::State::uploaded};
}

TEST(ProxyLedger, FailCountsPerContentAndRestartsAfterOtherOutcomes) {
    TestClock clock;
    ProxyLedger ledger;
    auto file = clip();
    // Each failure stores its own time as well as the count. The clock moves after the check, so
    // the expected time is still that of the call.
    for (std::int64_t expected : {1, 2, 3}) {
        ledger.fail(drive, file, clock.date());
        EXPECT_EQ(ledger.record(drive, file.fileId),
                  (ProxyLedger::Record{file.contentId, Outcome::failed, std::nullopt, expected, clock.date()}));
        clock.advance(1h);
    }
    ledger.set(drive, file.fileId, {file.contentId, Outcome::made, "Proxy/A.mov", 0, clock.date()});
    // A success in between ends the run of failures, so the count starts again at 1, not 4, and
    // the path of the made proxy is dropped.
    ledger.fail(drive, file, clock.date());
    EXPECT_EQ(ledger.record(drive, file.fileId)->attempts, 1);
    EXPECT_EQ(ledger.record(drive, file.fileId)->proxyPath, std::nullopt);

    // This brings the count to 2, so a count wrongly carried over to the new content would show as
    // 3.
    ledger.fail(drive, file, clock.date());
    file.contentId = UUID::random();
    ledger.fail(drive, file, clock.date());
    EXPECT_EQ(ledger.record(drive, file.fileId)->attempts, 1);
}

TEST(ProxyLedger, RemoveKeepsTheDriveAndMadePathsFilter) {
    ProxyLedger ledger;
    auto file = clip();
    EXPECT_EQ(ledger.record(drive, file.fileId), std::nullopt);
    EXPECT_TRUE(ledger.madePaths(drive).empty());
    ledger.remove(drive, file.fileId);  // nothing to remove
    // The lookups and the removal above must not create an entry for the drive as a side effect.
    EXPECT_TRUE(ledger.drives.empty());

    ledger.set(drive, file.fileId, {file.contentId, Outcome::made, "Proxy/A.mov", 0, {}});
    // A made record without a path has nothing to list, and a path under another outcome does not
    // count, so one of the four records remains.
    ledger.set(drive, UUID::random(), {file.contentId, Outcome::made, std::nullopt, 0, {}});
    ledger.set(drive, UUID::random(), {file.contentId, Outcome::notNeeded, "Proxy/N.mov", 0, {}});
    ledger.set(drive, UUID::random(), {file.contentId, Outcome::failed, "Proxy/F.mov", 1, {}});
    EXPECT_EQ(ledger.madePaths(drive), (std::set<std::string>{"Proxy/A.mov"}));
    EXPECT_TRUE(ledger.madePaths(UUID::random()).empty());

    ProxyLedger single;
    single.set(drive, file.fileId, {file.contentId, Outcome::made, "Proxy/A.mov", 0, {}});
    single.remove(drive, file.fileId);
    // Removing the last record leaves the drive present but empty. The ASSERT keeps the next line
    // from looking up a drive that is absent.
    ASSERT_TRUE(single.drives.contains(drive));
    EXPECT_TRUE(single.drives.at(drive).empty());
}

TEST(ProxyLedger, OutcomeTexts) {
    EXPECT_EQ(rawValue(Outcome::notNeeded), "notNeeded");
    EXPECT_EQ(parseProxyOutcome("failed"), Outcome::failed);
    EXPECT_EQ(parseProxyOutcome("Made"), std::nullopt);
}

}  // namespace
}  // namespace tarnu
