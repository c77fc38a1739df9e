/*
 * Checks how computers sharing a drive use small marker files to agree on which one makes a proxy.
 * A marker sits beside the proxy and carries an owner, a time and a state; the rules first ask
 * whether another computer holds the work, then, after a settling time, whether this one must give
 * way. The same markers, together with the paths already recorded as made, tell generated proxies
 * from a person's own files.
 */
#include <gtest/gtest.h>

#include "TarnuCore/Drive/ProxyClaims.h"
#include "TarnuCore/Platform/ContinuousClock.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using State = ProxyMarker::State;

TEST(ProxyClaims, MarkerPathsAndNames) {
    // The marker keeps the full file name, extension included, between a leading dot and ".tarnu",
    // and stays in the same folder.
    EXPECT_EQ(ProxyClaims::markerPath("Proxy/clip.mov"), "Proxy/.clip.mov.tarnu");
    EXPECT_EQ(ProxyClaims::markerPath("Shoot/Proxy/A001.mov"), "Shoot/Proxy/.A001.mov.tarnu");
    EXPECT_EQ(ProxyClaims::markerPath("clip.mov"), ".clip.mov.tarnu");

    EXPECT_TRUE(ProxyClaims::isMarker(".A.mov.tarnu", "A.mov"));
    // The marker of A.mov is not the marker of a person's own file A.m.
    EXPECT_FALSE(ProxyClaims::isMarker(".A.mov.tarnu", "A.m"));
    EXPECT_FALSE(ProxyClaims::isMarker(".A.mov.tarnu", "A"));
    EXPECT_FALSE(ProxyClaims::isMarker(".A.mov.TARNU", "A.mov"));

    // Without a file name, just the shape is tested: a leading dot and the exact ending ".tarnu",
    // in lower case.
    EXPECT_TRUE(ProxyClaims::isMarker(".A.mov.tarnu"));
    EXPECT_FALSE(ProxyClaims::isMarker(".A.mov.TARNU"));
    EXPECT_FALSE(ProxyClaims::isMarker("A.mov.tarnu"));
    EXPECT_FALSE(ProxyClaims::isMarker(".A.mov.tarnux"));
}

TEST(ProxyClaims, TakenElsewhereTable) {
    TestClock clock;
    auto now = clock.date();
    // A marker in the making state holds for less than 7200 s: at 7199 s it still blocks, at 7200
    // s it no longer does. A made marker has no such limit, and one's own markers are skipped in
    // either state.
    struct Case {
        const char* name;
        std::vector<ProxyMarker> markers;
        bool expected;
    } cases[] = {
        {"no markers", {}, false},
        {"only mine", {{"me", now, State::making}, {"me", now - 24h * 365, State::made}}, false},
        {"other making, fresh", {{"other", now - 7199s, State::making}}, true},
        {"other making, exactly stale", {{"other", now - 7200s, State::making}}, false},
        {"other made a year ago", {{"other", now - 24h * 365, State::made}}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(ProxyClaims::takenElsewhere("me", c.markers, now), c.expected) << c.name;
}

TEST(ProxyClaims, ShouldYieldTable) {
    TestClock clock;
    auto since = clock.date();
    // The clock moves on by the settling time, so markers written at about the same moment as
    // since are judged at the age they would really have. That age must stay below 7200 s, or the
    // earlier claim would count as stale.
    clock.advance(ProxyClaims::settle);
    auto now = clock.date();
    // The earlier claim wins, and at the same instant the smaller id does: m-2 yields to m-1 but
    // not to m-3. Two computers that see each other's fresh claims therefore reach opposite
    // answers, and just one goes on.
    struct Case {
        const char* name;
        std::vector<ProxyMarker> markers;
        bool expected;
    } cases[] = {
        {"only mine", {{"m-2", since, State::making}}, false},
        {"other one second later", {{"m-3", since + 1s, State::making}}, false},
        {"other one second earlier", {{"m-3", since - 1s, State::making}}, true},
        {"same instant, smaller id", {{"m-1", since, State::making}}, true},
        {"same instant, larger id", {{"m-3", since, State::making}}, false},
        {"earlier but stale", {{"m-1", now - 7200s, State::making}}, false},
        {"made, any age", {{"m-9", now - 24h * 365, State::made}}, true},
        {"mine made is passed over", {{"m-2", since - 1h, State::made}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(ProxyClaims::shouldYield("m-2", since, c.markers, now), c.expected) << c.name;
}

TEST(ProxyClaims, SystemProxiesAreThoseMadeOrClaimed) {
    std::set<std::string> paths{
        "A.mov",
        "Proxy/A.mov",
        "Proxy/.A.mov.tarnu",
        "Proxy/A.m",  // a person's own file: the marker of A.mov does not claim it
        "Proxy/notes.txt",
        "Shoot/Proxy/B.mov",
        "Shoot/Proxy/.C.mov.tarnu",
        "Shoot/Proxy/C.mov",
        "Other/.X.mov.tarnu",  // not in a Proxy folder
        "Proxy/Made.mov",
    };
    // A.mov and C.mov count because of the marker beside them, B.mov and Made.mov because they are
    // passed in as made. Both result lists come out in path order.
    auto files = ProxyClaims::tarnuProxies(paths, {"Shoot/Proxy/B.mov", "Proxy/Made.mov"});
    EXPECT_EQ(files.proxies,
              (std::vector<std::string>{"Proxy/A.mov", "Proxy/Made.mov", "Shoot/Proxy/B.mov", "Shoot/Proxy/C.mov"}));
    EXPECT_EQ(files.markers, (std::vector<std::string>{"Proxy/.A.mov.tarnu", "Shoot/Proxy/.C.mov.tarnu"}));
    // A marker in another Proxy folder does not claim a namesake here.
    auto elsewhere = ProxyClaims::tarnuProxies({"Day/Proxy/.A.mov.tarnu", "Proxy/A.mov"}, {});
    EXPECT_TRUE(elsewhere.proxies.empty());
}

TEST(ProxyClaims, MarkerStateTexts) {
    EXPECT_EQ(rawValue(State::making), "making");
    // Reading a state back is case-sensitive, and an unknown text gives nothing instead of a
    // default.
    EXPECT_EQ(parseProxyMarkerState("made"), State::made);
    EXPECT_EQ(parseProxyMarkerState("Made"), std::nullopt);
}

}  // namespace
}  // namespace tarnu
