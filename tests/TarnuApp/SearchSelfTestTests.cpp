#include <gtest/gtest.h>

#include "Tarnu/App/SearchSelfTest.h"

namespace tarnu::test {
namespace {

LauncherRow row(std::string title, std::string path, std::optional<std::string> detail = std::nullopt,
                std::optional<std::string> trailing = std::nullopt) {
    LauncherRow made;
    made.id = title;
    made.kind = LauncherRow::Kind::file;
    made.title = std::move(title);
    made.path = std::move(path);
    made.detail = std::move(detail);
    made.trailing = std::move(trailing);
    made.driveName = "Tarnu";
    return made;
}

TEST(SearchSelfTest, TheRowsSummaryNamesEachPlaceAndStopsAtEight) {
    const std::pair<LauncherRow, std::string> rows[] = {
        {row("kyoto.jpg", "Trips/Japan/kyoto.jpg"), "    kyoto.jpg \u00b7 Tarnu/Trips/Japan"},
        // A detail is the place, even beside a path.
        {row("kyoto.jpg", "Trips/kyoto.jpg", "temple, garden"), "    kyoto.jpg \u00b7 temple, garden"},
        // A file at the top of its drive: the drive's name alone.
        {row("notes.txt", "notes.txt", std::nullopt, "2 MB"), "    notes.txt \u00b7 Tarnu \u00b7 2 MB"},
    };
    for (const auto& [given, line] : rows)
        EXPECT_EQ(launcherRowsSummary({given}), std::vector<std::string>{line}) << line;

    std::vector<LauncherRow> twelve(12, row("a", "a"));
    EXPECT_EQ(launcherRowsSummary(twelve).size(), 8u);
    EXPECT_TRUE(launcherRowsSummary({}).empty());
}

}  // namespace
}  // namespace tarnu::test
