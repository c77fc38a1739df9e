#include <gtest/gtest.h>

#include "Tarnu/Trust/Screens/TrustSheet.h"

namespace tarnu::test {
namespace {

TeamTrustState::Fork::Option keeping(std::int64_t seq, std::uint8_t hash) {
    TeamTrustState::Fork::Option option;
    option.keep.head.seq = seq;
    option.keep.head.hash = Bytes{hash};
    return option;
}

// The id decides whether asking for a sheet replaces the open one.
TEST(TrustSheetTest, IdsNameTheCaseAndItsPayload) {
    const UUID photos = *UUID::parse("6f1c2a3b-4d5e-4f60-8172-839405a6b7c8");
    const UUID music = *UUID::parse("00000000-0000-4000-8000-000000000001");
    using Kind = TrustSheet::Kind;
    const std::vector<std::pair<TrustSheet, std::string>> cases = {
        {TrustSheet::check(TeamTrust::CheckMode::team()), "check.team"},
        {TrustSheet::check(TeamTrust::CheckMode::history()), "check.history"},
        {TrustSheet::check(TeamTrust::CheckMode::upgrade()), "check.upgrade"},
        {TrustSheet::check(TeamTrust::CheckMode::of(photos)), "check.drive(6F1C2A3B-4D5E-4F60-8172-839405A6B7C8)"},
        {TrustSheet::resolve(keeping(12, 1)), "resolve.12"},
        {TrustSheet::of(Kind::history), "history"},
        {TrustSheet::of(Kind::upgrade), "upgrade"},
        {TrustSheet::of(Kind::confirmUpgrade), "confirm"},
        {TrustSheet::of(Kind::redoUpgrade), "redo"},
        {TrustSheet::of(Kind::switchHistory), "switch"},
        {TrustSheet::of(Kind::startOver), "startOver"},
        {TrustSheet::of(Kind::trustService), "trustService"},
    };
    for (const auto& [sheet, id] : cases) EXPECT_EQ(sheet.id(), id);

    // Two drives differ; the same drive again is the same sheet.
    const auto first = TrustSheet::check(TeamTrust::CheckMode::of(photos));
    const auto second = TrustSheet::check(TeamTrust::CheckMode::of(music));
    EXPECT_NE(first.id(), second.id());
    EXPECT_NE(first, second);
    EXPECT_EQ(first, TrustSheet::check(TeamTrust::CheckMode::of(photos)));
    // Options keeping heads of one sequence number share an id but are not
    // equal values.
    EXPECT_EQ(TrustSheet::resolve(keeping(12, 1)).id(), TrustSheet::resolve(keeping(12, 2)).id());
    EXPECT_NE(TrustSheet::resolve(keeping(12, 1)), TrustSheet::resolve(keeping(12, 2)));
}

}  // namespace
}  // namespace tarnu::test
