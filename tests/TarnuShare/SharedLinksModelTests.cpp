/*
 * Checks how SharedLinksModel lists a person's links, words their status and counts, copies them
 * and turns them off. The text tests pass hand-built Share values and a fixed time to static
 * functions. The others run a model against the LinksTest fixture: setListing() decides what the
 * service will answer, and with() reaches the state where copies and forced failures are kept.
 * Listings and turn-offs finish on a later turn of the event loop, so tests prepare the answer
 * first, start the work, and wait with runUntil before reading the model.
 */
#include "LinksTest.h"

namespace tarnu::test {
namespace {

using Clock = std::chrono::system_clock;
// Expiry times are counted from linksNow and not from the real clock, so cases one second apart
// stay exact.
const Clock::time_point now{std::chrono::seconds(linksNow)};

// `expiresIn` is in seconds from linksNow; a negative value lies in the past, and no value leaves
// the share without an expiry.
Share shareOf(const std::string& state, std::optional<std::int64_t> expiresIn) {
    Share share;
    share.id = "x";
    share.state = state;
    if (expiresIn) share.expiresAt = linksNow + *expiresIn;
    return share;
}

// The state is weighed before the time: a revoked link with five days left reads "Turned off", and
// an expired one with a day left reads "Expired". A state without a text of its own, such as
// "paused", shows its expiry text but does not count as live.
TEST(SharedLinksTexts, StatusTextsAtTheirBoundaries) {
    struct Case {
        std::string state;
        std::optional<std::int64_t> expiresIn;
        const char* text;
        bool live;
    };
    // From 86400 seconds up, days are rounded to the nearest: 129600 is 1.5 days and reads 2,
    // while 215136 is 2.49 days and also reads 2. Below a day, hours are rounded up, so 3601 gives
    // 2 hours and 86399 gives 24. From 3600 down to 1 the text is "within an hour", and 0 already
    // counts as expired.
    const Case cases[] = {
        {"revoked", 86400 * 5, "Turned off", false},
        {"limit_reached", std::nullopt, "Download limit reached", false},
        {"expired", 86400, "Expired", false},
        {"live", std::nullopt, "Never expires", true},
        {"paused", std::nullopt, "Never expires", false},
        {"live", 0, "Expired", false},
        {"live", -1, "Expired", false},
        {"live", 86400, "Expires in 1 day", true},
        {"live", 86399, "Expires in 24 hours", true},
        {"live", 129600, "Expires in 2 days", true},
        {"live", 215136, "Expires in 2 days", true},
        {"live", 3600, "Expires within an hour", true},
        {"live", 30, "Expires within an hour", true},
        {"live", 3601, "Expires in 2 hours", true},
        {"live", 86400 * 1000, "Expires in 1000 days", true},
    };
    for (const auto& c : cases) {
        const Share share = shareOf(c.state, c.expiresIn);
        // In a failure message -99 marks a row without an expiry; no row uses that number itself.
        EXPECT_EQ(SharedLinksModel::statusText(share, now), QString::fromUtf8(c.text))
            << c.state << " " << c.expiresIn.value_or(-99);
        EXPECT_EQ(SharedLinksModel::isLive(share, now), c.live) << c.state << " " << c.expiresIn.value_or(-99);
    }
}

TEST(SharedLinksTexts, CountsTexts) {
    struct Case {
        std::int64_t views, downloads;
        std::optional<std::int64_t> limit;
        const char* text;
    };
    // Only a count of exactly 1 takes the singular, so 0 is plural. The noun follows the downloads
    // and not the limit, as in "1 download of 5", and large numbers get no separators.
    const Case cases[] = {
        {1, 0, std::nullopt, "1 view \u00B7 0 downloads"},
        {0, 1, 5, "0 views \u00B7 1 download of 5"},
        {3, 12, 20, "3 views \u00B7 12 downloads of 20"},
        {12345, 1000, std::nullopt, "12345 views \u00B7 1000 downloads"},
    };
    for (const auto& c : cases) {
        Share share;
        share.views = c.views;
        share.downloads = c.downloads;
        share.downloadLimit = c.limit;
        EXPECT_EQ(SharedLinksModel::countsText(share), QString::fromUtf8(c.text));
    }
}

class SharedLinksModelTest : public LinksTest {};

TEST_F(SharedLinksModelTest, SignedOutListsNothingAndSigningInLists) {
    setListing({link("a")});
    SharedLinksModel model(services());
    model.load();
    drain();
    EXPECT_EQ(model.content(), SharedLinksModel::Content::signedOut);
    // load() was called and a link was waiting, yet no request went out, because nobody is signed
    // in.
    EXPECT_EQ(listings(), 0u);

    // Setting the account starts a listing by itself. Until its first answer there is nothing to
    // show but the placeholder.
    model.setAccount("u1");
    EXPECT_EQ(model.content(), SharedLinksModel::Content::placeholder);
    ASSERT_TRUE(runUntil([&] { return !model.loading(); }));
    EXPECT_EQ(model.content(), SharedLinksModel::Content::list);
    EXPECT_EQ(listings(), 1u);

    model.setAccount(std::nullopt);
    EXPECT_EQ(model.content(), SharedLinksModel::Content::signedOut);
    // Signing out drops the links at once, without a turn of the event loop, so they cannot linger
    // on screen.
    EXPECT_FALSE(model.shares());
}

TEST_F(SharedLinksModelTest, SplitsLiveAndEndedInTheServicesOrder) {
    setListing({link("a", "live", 3600), link("b", "revoked", 86400 * 3), link("c", "live", -1), link("d", "live"),
                link("e", "paused"), link("f", "live", 0)});
    SharedLinksModel model(services());
    signInAndList(model);
    // Link a has an hour left and d is given no expiry. Among the ended ones, b is revoked despite
    // three days left, c and f are at or past their time, and e is in a state that is not live.
    // Neither group is sorted.
    EXPECT_EQ(ids(model.liveShares()), (std::vector<std::string>{"a", "d"}));
    EXPECT_EQ(ids(model.endedShares()), (std::vector<std::string>{"b", "c", "e", "f"}));
    EXPECT_EQ(model.title(model.shares()->front()), QStringLiteral("Title a"));
    EXPECT_TRUE(model.canCopy(model.shares()->front()));

    // All expired: nothing live. None at all: the empty message.
    setListing({link("c", "live", -1)});
    model.load();
    ASSERT_TRUE(runUntil([&] { return !model.loading(); }));
    EXPECT_TRUE(model.liveShares().empty());
    EXPECT_EQ(model.endedShares().size(), 1u);
    setListing(nlohmann::json::array());
    model.load();
    ASSERT_TRUE(runUntil([&] { return !model.loading(); }));
    // An answer with no links has its own content value, distinct from the placeholder shown
    // before the first answer.
    EXPECT_EQ(model.content(), SharedLinksModel::Content::empty);
}

TEST_F(SharedLinksModelTest, CopyPutsExactlyTheLinkForTwoSeconds) {
    auto outside = link("bad");
    outside["url"] = "http://example.com/s/bad";
    auto broken = link("box");
    broken["ownerBox"] = "not base64!";
    setListing({link("a"), outside, broken});
    SharedLinksModel model(services());
    signInAndList(model);
    // Nothing below loads this model again, so `listed` keeps naming the same three links.
    const auto& listed = *model.shares();

    model.copy(listed[0]);
    // The copied text is the service's address, a # and the link's secret; the address alone would
    // not equal it.
    with([&](State& s) { EXPECT_EQ(s.copies, std::vector<std::string>{listed[0].url + "#secret-a"}); });
    EXPECT_EQ(model.copied(), "a");
    clock().advance(1.5);
    // A second copy does not lengthen the first one's two seconds.
    model.copy(listed[0]);
    // Time since the first copy: 1.5 + 0.49 = 1.99 seconds, still on; the next step makes it 2.01
    // and turns it off.
    clock().advance(0.49);
    EXPECT_EQ(model.copied(), "a");
    clock().advance(0.02);
    EXPECT_FALSE(model.copied());
    // This runs past the point where the second copy's own two seconds would have ended, to show
    // that no leftover timer changes the state.
    clock().advance(2);
    EXPECT_FALSE(model.copied());

    // An address outside the https rule, or a box that does not open: listed,
    // but nothing is copied.
    EXPECT_EQ(model.title(listed[1]), QStringLiteral("Title bad"));
    EXPECT_FALSE(model.canCopy(listed[1]));
    // The title comes from the opened box, so a box that does not open leaves a general name. The
    // link before this one has a readable box, and therefore keeps its title even though it cannot
    // be copied.
    EXPECT_EQ(model.title(listed[2]), QStringLiteral("Shared link"));
    EXPECT_FALSE(model.canCopy(listed[2]));
    model.copy(listed[1]);
    model.copy(listed[2]);
    // These are the two copies of the first link; the two calls just above added none.
    with([&](State& s) { EXPECT_EQ(s.copies.size(), 2u); });
    EXPECT_FALSE(model.copied());

    // Without a clipboard a copy puts nothing anywhere.
    auto bare = services();
    bare.pasteboard = nullptr;
    SharedLinksModel noClipboard(bare);
    signInAndList(noClipboard);
    noClipboard.copy(noClipboard.shares()->front());
    with([&](State& s) { EXPECT_EQ(s.copies.size(), 2u); });
}

TEST_F(SharedLinksModelTest, TurningOffMovesTheLinkToEndedWithoutListing) {
    setListing({link("a"), link("b")});
    SharedLinksModel model(services());
    signInAndList(model);
    // Held by value, because turning the link off changes the record in the model's list.
    const Share a = model.shares()->front();

    // Asking only records which link is meant. Cancelling forgets it, which is why the link has to
    // be asked about again before confirming.
    model.askTurnOff(a);
    ASSERT_TRUE(model.turningOff());
    model.cancelTurnOff();
    EXPECT_FALSE(model.turningOff());
    model.askTurnOff(a);
    model.confirmTurnOff();
    // The question closes as soon as it is confirmed, while the request may still be under way.
    EXPECT_FALSE(model.turningOff());
    ASSERT_TRUE(runUntil([&] { return model.shares()->front().state == "revoked"; }));
    // The count is still that of signing in: the ended state was taken over without a second
    // listing.
    EXPECT_EQ(listings(), 1u);
    EXPECT_EQ(ids(model.liveShares()), std::vector<std::string>{"b"});
    EXPECT_EQ(ids(model.endedShares()), std::vector<std::string>{"a"});
    EXPECT_EQ(SharedLinksModel::statusText(model.endedShares().front(), model.now()), QStringLiteral("Turned off"));

    // A failed turn-off shows the error and keeps the old record; trying
    // again lists and clears it.
    with([](State& s) { s.refuseRevoke = true; });
    // turnOff() acts directly, without the question that askTurnOff() puts first.
    model.turnOff(model.shares()->back());
    ASSERT_TRUE(runUntil([&] { return model.error().has_value(); }));
    EXPECT_EQ(*model.error(), "No such link.");
    EXPECT_EQ(model.content(), SharedLinksModel::Content::error);
    // The record changes only on success, so after a refusal the link is still shown as live.
    EXPECT_EQ(model.shares()->back().state, "live");
    model.load();
    ASSERT_TRUE(runUntil([&] { return !model.loading(); }));
    EXPECT_EQ(model.content(), SharedLinksModel::Content::list);
}

TEST_F(SharedLinksModelTest, AFailedListingKeepsTheLinksBehindTheErrorUntilOneSucceeds) {
    setListing({link("a")});
    SharedLinksModel model(services());
    signInAndList(model);
    with([](State& s) { s.listStatus = 503; });
    model.load();
    ASSERT_TRUE(runUntil([&] { return !model.loading(); }));
    EXPECT_EQ(model.content(), SharedLinksModel::Content::error);
    EXPECT_FALSE(model.error()->empty());
    // The error takes over the content, but the links and their opened boxes stay in the model,
    // ready for when the error clears.
    EXPECT_EQ(model.shares()->size(), 1u);
    EXPECT_EQ(model.boxes().size(), 1u);
    with([](State& s) { s.listStatus = 200; });
    model.load();
    ASSERT_TRUE(runUntil([&] { return !model.loading(); }));
    EXPECT_FALSE(model.error());
    EXPECT_EQ(model.content(), SharedLinksModel::Content::list);
}

TEST_F(SharedLinksModelTest, WithoutAWholeVaultKeyEveryLinkIsUntitledButCanBeTurnedOff) {
    // No key at all and a key of 16 bytes must behave alike: neither opens a box.
    for (const std::optional<Bytes>& key : {std::optional<Bytes>(), std::optional<Bytes>(Bytes(16, 7))}) {
        // The key is set before the model is built and signed in, so it is in place when the
        // listing's boxes would be opened.
        with([&](State& s) { s.key = key; });
        setListing({link("a"), link("b")});
        SharedLinksModel model(services());
        signInAndList(model);
        ASSERT_EQ(model.shares()->size(), 2u);
        // Boxes that cannot be opened leave no entries behind, and title() then falls back to the
        // general name.
        EXPECT_TRUE(model.boxes().empty());
        for (const auto& share : *model.shares()) {
            EXPECT_EQ(model.title(share), QStringLiteral("Shared link"));
            EXPECT_FALSE(model.canCopy(share));
        }
        model.turnOff(model.shares()->front());
        // Turning off works without the vault key, so a person can still end a link whose title
        // cannot be read.
        ASSERT_TRUE(runUntil([&] { return model.shares()->front().state == "revoked"; }));
    }
}

TEST_F(SharedLinksModelTest, OnlyTheNewestListingOfTheSignedInPersonPublishes) {
    // The first person's listing is held while someone else signs in.
    setListing({link("theirs")});
    // The hold has to be in place before setAccount(), which starts the listing it is meant to
    // catch.
    holdNextListing();
    SharedLinksModel model(services());
    model.setAccount("u1");
    // Wait until the first listing is really held; otherwise the hold could catch the second
    // person's listing instead.
    ASSERT_TRUE(runUntil([&] { return listingHeld(); }));
    setListing({link("mine")});
    model.setAccount("u2");
    // Waits for the links and not for loading() to end, since the first person's listing is still
    // held.
    ASSERT_TRUE(runUntil([&] { return model.shares().has_value(); }));
    EXPECT_EQ(ids(*model.shares()), std::vector<std::string>{"mine"});
    release();
    ASSERT_TRUE(runUntil([&] { return !model.loading(); }));
    // The late answer belongs to an account that is no longer signed in, so it must not replace
    // the present links.
    EXPECT_EQ(ids(*model.shares()), std::vector<std::string>{"mine"});
    EXPECT_EQ(model.title(model.shares()->front()), QStringLiteral("Title mine"));

    // A listing started before a turn-off answers after it, still live.
    holdNextListing();
    model.load();
    ASSERT_TRUE(runUntil([&] { return listingHeld(); }));
    model.turnOff(model.shares()->front());
    ASSERT_TRUE(runUntil([&] { return model.shares()->front().state == "revoked"; }));
    release();
    ASSERT_TRUE(runUntil([&] { return !model.loading(); }));
    // Taking over the held answer would make a link that has just been turned off look live again.
    EXPECT_EQ(model.shares()->front().state, "revoked");

    // Of two listings, the older answering last changes nothing.
    holdNextListing();
    model.load();
    ASSERT_TRUE(runUntil([&] { return listingHeld(); }));
    setListing({link("mine"), link("newer")});
    model.load();
    // Two links can only come from the newer listing, which shows that it was published while the
    // older one was still held.
    ASSERT_TRUE(runUntil([&] { return model.shares()->size() == 2; }));
    release();
    ASSERT_TRUE(runUntil([&] { return !model.loading(); }));
    // The order in which listings were started decides, not the order in which their answers
    // arrive.
    EXPECT_EQ(ids(*model.shares()), (std::vector<std::string>{"mine", "newer"}));
}

}  // namespace
}  // namespace tarnu::test
