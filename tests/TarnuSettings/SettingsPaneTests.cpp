/*
 * Checks how the settings sidebar narrows while the user types and how panes are named. A query
 * gives the visible panes, those give the sections, and the first match is what Return selects;
 * the table runs all three steps for each query. The second test covers the names used for storing
 * and showing a pane.
 */
#include <gtest/gtest.h>

#include "Tarnu/Settings/Kit/SettingsPane.h"

namespace tarnu::test {
namespace {

using P = SettingsPane;

// Flattens sections into lines such as "Privacy: Encryption Agents", so a failed comparison prints
// readable names. Pane titles are joined by spaces, in the order they have in the section.
std::vector<std::string> titlesOf(const std::vector<SettingsSection>& sections) {
    std::vector<std::string> out;
    for (const auto& section : sections) {
        std::string line(section.title);
        line += ":";
        for (P pane : section.panes) line += " " + std::string(title(pane));
        out.push_back(line);
    }
    return out;
}

TEST(SettingsPaneTest, SearchNarrowsPanesAndSectionsAndPicksTheFirstForReturn) {
    struct Case {
        std::string query;
        std::vector<P> visible;
        std::vector<std::string> sections;
        std::optional<P> returnSelects;
    };
    // Account and About appear in no section, even when nothing is filtered. They can therefore be
    // visible while the section list is empty, as with "about".
    const std::vector<std::string> all{"Tarnu: General Drives Search Notifications",
                                       "Workspace: Workspace Team Uploads Shared links",
                                       "Privacy: Encryption Agents Permissions", "This Computer: Cache Advanced"};
    const std::vector<P> every(allSettingsPanes.begin(), allSettingsPanes.end());
    // Spaces around a query are ignored, and a blank one shows everything. Matching reaches beyond
    // titles: "key" finds General. A section's own title does not pull in its panes, so "privacy"
    // leaves out Encryption and Agents. "sharedlinks" finds nothing, because raw names are not
    // searched.
    const Case cases[] = {
        {"", every, all, P::account},
        {"   \t", every, all, P::account},
        {"  Cache ", {P::cache}, {"This Computer: Cache"}, P::cache},
        {"key",
         {P::general, P::team, P::encryption, P::agents, P::advanced},
         {"Tarnu: General", "Workspace: Team", "Privacy: Encryption Agents", "This Computer: Advanced"},
         P::general},
        {"email", {P::account, P::notifications}, {"Tarnu: Notifications"}, P::account},
        {"sign in", {P::account}, {}, P::account},
        {"mac", {P::account}, {}, P::account},
        {"about", {P::about}, {}, P::about},
        {"privacy", {P::permissions, P::about}, {"Privacy: Permissions"}, P::permissions},
        {"shared links", {P::sharedLinks}, {"Workspace: Shared links"}, P::sharedLinks},
        {"sharedlinks", {}, {}, std::nullopt},
        {"xyz", {}, {}, std::nullopt},
        // The Linux words find the panes that speak of the drive's module
        // and of the file manager.
        {"fuse", {P::drives, P::permissions}, {"Tarnu: Drives", "Privacy: Permissions"}, P::drives},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("query \"" + c.query + "\"");
        const auto visible = visibleSettingsPanes(c.query);
        EXPECT_EQ(visible, c.visible);
        // The sections are made from the visible panes and not from the query, so the two lists
        // cannot disagree.
        EXPECT_EQ(titlesOf(visibleSettingsSections(visible)), c.sections);
        // In the table this equals the first visible pane, or nothing if the list is empty.
        EXPECT_EQ(firstSettingsMatch(c.query), c.returnSelects);
    }
}

TEST(SettingsPaneTest, RawValuesAreExactCaseNames) {
    EXPECT_EQ(settingsPaneFromRawValue("sharedLinks"), P::sharedLinks);
    // No trimming, no case folding and no titles here, unlike the search: a near miss gives
    // nothing instead of a guess.
    for (const char* text : {"SharedLinks", "shared links", "", " account", "Account"})
        EXPECT_EQ(settingsPaneFromRawValue(text), std::nullopt) << text;
    // The round trip over the whole list also catches two panes that share a raw value, since one
    // of them would come back as the other.
    for (P pane : allSettingsPanes) EXPECT_EQ(settingsPaneFromRawValue(rawValue(pane)), pane);
    EXPECT_EQ(title(P::sharedLinks), "Shared links");
    EXPECT_EQ(title(P::account), "Account");
    EXPECT_EQ(symbol(P::agents), "key.horizontal");
    // Sentences name what a Linux user sees.
    EXPECT_EQ(subtitle(P::permissions), "What this computer needs to allow for the drive to work.");
    EXPECT_EQ(subtitle(P::drives), "The drives on this computer and how they show in the file manager.");
}

}  // namespace
}  // namespace tarnu::test
