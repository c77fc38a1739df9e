/*
 * Checks when to offer proxies to someone who has video clips open in an editing application, and
 * for which drive. Open clips are first filtered by application, need, location and drive; those
 * left are grouped by drive, and the drive with the most distinct clips gets the single offer.
 */
#include <gtest/gtest.h>

#include "TarnuCore/Drive/ProxyOfferRules.h"

namespace tarnu {
namespace {

using ProxyOfferRules::Offer;

// The three ids differ early in their text, so they sort as A, B, C and the outcome of a tie is
// known.
const UUID driveA = *UUID::parse("0AAAAAAA-0000-4000-8000-000000000000");
const UUID driveB = *UUID::parse("0BBBBBBB-0000-4000-8000-000000000000");
const UUID driveC = *UUID::parse("0CCCCCCC-0000-4000-8000-000000000000");

// The defaults describe a clip that qualifies, so each case states just what it changes.
ProxyOfferClip open(const UUID& drive, const char* path, const char* app = "DaVinci Resolve", bool needs = true) {
    return ProxyOfferClip{drive, path, app, needs};
}

TEST(ProxyOfferRules, EditingApplications) {
    // Names must match exactly, case included, apart from Premiere Pro, which may be followed by
    // more, such as a year. "Adobe Premiere" without "Pro" is too short to match.
    for (auto app : {"DaVinci Resolve", "Final Cut Pro", "Adobe Premiere Pro", "Adobe Premiere Pro 2025"})
        EXPECT_TRUE(ProxyOfferRules::isEditor(app)) << app;
    for (auto app :
         {"Final Cut Pro X", "final cut pro", "DaVinci Resolve Studio", "Adobe Premiere", "QuickTime Player"})
        EXPECT_FALSE(ProxyOfferRules::isEditor(app)) << app;
}

TEST(ProxyOfferRules, PickTable) {
    // Drives in enabled or offered are left out altogether, and an empty expected value means that
    // no offer is made.
    struct Case {
        const char* name;
        std::vector<ProxyOfferClip> clips;
        std::set<UUID> enabled, offered;
        std::optional<Offer> expected;
    } cases[] = {
        {"nothing open", {}, {}, {}, std::nullopt},
        {"not an editor", {open(driveA, "a.mov", "QuickTime Player")}, {}, {}, std::nullopt},
        {"needs no proxy or is a proxy",
         {open(driveA, "a.mov", "Final Cut Pro", false), open(driveA, "Proxy/b.mov")},
         {},
         {},
         std::nullopt},
        {"enabled or offered", {open(driveA, "a.mov"), open(driveB, "b.mov")}, {driveA}, {driveB}, std::nullopt},
        {"one clip among skipped ones",
         {open(driveA, "Proxy/z.mov"), open(driveA, "b.mov", "Final Cut Pro"),
          open(driveA, "a.mov", "Final Cut Pro", false)},
         {},
         {},
         Offer{driveA, "Final Cut Pro", {"b.mov"}}},
        {"same clip in two editors counts once, first in the list names the app",
         {open(driveA, "a.mov", "Final Cut Pro"), open(driveA, "a.mov", "DaVinci Resolve")},
         {},
         {},
         Offer{driveA, "Final Cut Pro", {"a.mov"}}},
        {"tie: the id that sorts first",
         {open(driveB, "b2.mov"), open(driveB, "b1.mov"), open(driveA, "a2.mov"), open(driveA, "a1.mov")},
         {},
         {},
         Offer{driveA, "DaVinci Resolve", {"a1.mov", "a2.mov"}}},
        {"three clips beat two",
         {open(driveB, "b.mov"), open(driveB, "c.mov"), open(driveA, "a.mov"), open(driveA, "a2.mov"),
          open(driveC, "z1.mov", "Adobe Premiere Pro 2024"), open(driveC, "z2.mov"), open(driveC, "z3.mov")},
         {},
         {},
         Offer{driveC, "Adobe Premiere Pro 2024", {"z1.mov", "z2.mov", "z3.mov"}}},
    };
    // The application named is that of the chosen drive's first counted clip in list order: a
    // skipped Resolve clip ahead of a Final Cut one does not name it. The offer's paths are sorted
    // and free of duplicates, and the id decides only between equal counts, so C with three clips
    // wins over A with two.
    for (const auto& c : cases) EXPECT_EQ(ProxyOfferRules::pick(c.clips, c.enabled, c.offered), c.expected) << c.name;
}

}  // namespace
}  // namespace tarnu
