/*
 * Drives ShareSheetModel from its default options to a copied link, with a fake share service
 * answering the requests. Tests put files into `built`, open a model over them, and then compare
 * three records: the model's own state, the request bodies kept by `shares`, and the texts
 * returned by copies(). make() finishes on a later turn of the event loop, so a result is read
 * after makeAndWait or runUntil. The fake's fields are shared with its request handlers, so a test
 * that touches them directly takes shares.mutex first.
 */
#include "SheetTest.h"

namespace tarnu::test {
namespace {

TEST_F(SheetTest, ANewSheetStartsWithTheDefaultOptions) {
    built.file("a.txt");
    auto model = sheet({"a.txt"});
    EXPECT_EQ(model->expiry(), ShareExpiry::week);
    EXPECT_FALSE(model->usePassword());
    EXPECT_EQ(model->password(), "");
    EXPECT_FALSE(model->useLimit());
    EXPECT_EQ(model->limit(), 10);
    ASSERT_TRUE(model->selection());
    EXPECT_EQ(model->selection()->title, "a.txt");
    EXPECT_TRUE(model->canMake());
    // Both optionals are empty although limit() already reads 10: options() reports a password or
    // a limit only while its switch is on.
    EXPECT_EQ(model->options(), (ShareSheetModel::Options{ShareExpiry::week, std::nullopt, std::nullopt}));

    // An empty password keeps the button off; the text counts only while on.
    model->setUsePassword(true);
    EXPECT_FALSE(model->canMake());
    model->setPassword("p");
    EXPECT_TRUE(model->canMake());
    model->setUseLimit(true);
    EXPECT_EQ(model->options(), (ShareSheetModel::Options{ShareExpiry::week, "p", 10}));
}

TEST_F(SheetTest, SameOptionsCopyTheSameLinkAndAChangeMakesANewOne) {
    built.file("a.txt");
    auto model = sheet({"a.txt"});
    makeAndWait(*model);
    ASSERT_TRUE(model->made()) << model->error().value_or("");
    // A copy of the text, because the later makes replace what made() holds.
    const auto link = model->made()->link;
    // Searching backwards from position 0 can match only at the start, so a result of 0 means
    // "begins with". The fake's own address ends at the number; the # and what follows it are
    // added on the client's side.
    EXPECT_EQ(link.rfind(fixture.service.baseURL() + "/s/1#", 0), 0u) << link;
    EXPECT_TRUE(model->copied());

    makeAndWait(*model);
    // Still one request: with unchanged options the link made before is reused, yet it is put on
    // the clipboard again, hence two equal copies.
    EXPECT_EQ(shares.created(), 1u);
    EXPECT_EQ(copies(), (std::vector<std::string>{link, link}));

    // options() goes from no limit to 10 here, which is enough to rule out reusing the earlier
    // link.
    model->setUseLimit(true);
    makeAndWait(*model);
    EXPECT_EQ(shares.created(), 2u);
    ASSERT_TRUE(model->made());
    EXPECT_NE(model->made()->link, link);
    EXPECT_EQ(model->made()->options.limit, 10);
    // created() locks this same mutex, which is not recursive, so it must not be called while this
    // lock is held.
    std::lock_guard lock(shares.mutex);
    EXPECT_EQ(shares.bodies[1]["downloadLimit"], 10);
    // The default week in seconds: 7 * 86400 = 604800.
    EXPECT_EQ(shares.bodies[1]["expiresIn"], 604800);
}

TEST_F(SheetTest, ADoubleReturnMakesOneLink) {
    built.file("a.txt");
    auto model = sheet({"a.txt"});
    model->make();
    // The event loop has not run since make(), so working() has to turn on within the call itself.
    // That is what lets the second make() be ignored.
    EXPECT_TRUE(model->working());
    EXPECT_FALSE(model->canMake());
    model->make();
    ASSERT_TRUE(runUntil([&] { return !model->working(); }));
    drain();
    EXPECT_EQ(shares.created(), 1u);
    EXPECT_EQ(copies().size(), 1u);
}

TEST_F(SheetTest, AFileOfATeamDriveRefusesTheWholeSheet) {
    built.file("a.txt");
    const DriveScope team{UUID::random()};
    setCatalog(DriveScope::main, built.catalog);
    // One file of the main drive and one of the team drive: a single team file is enough to refuse
    // both.
    ShareSheetModel model(
        {{DriveScope::main, built.named("a.txt").fileId}, {team, UUID::random()}}, std::nullopt,
        [team](const DriveScope& drive) { return drive == team; }, services());
    EXPECT_FALSE(model.selection());
    EXPECT_EQ(model.refusal(), "Share links for team drives are coming in a later update.");
    model.make();
    EXPECT_FALSE(model.working());
}

TEST_F(SheetTest, NoLinkWithoutSessionOrVault) {
    built.file("a.txt");
    const std::string signedOut = TarnuAPI::ServiceError::signedOut().what();
    const std::string locked = "Your vault is locked. Unlock it in Settings, under Encryption.";
    const std::tuple<bool, std::optional<Bytes>, std::string> cases[] = {
        {false, Bytes(32, 7), signedOut},
        {true, std::nullopt, locked},
        // A key of another length is no vault.
        {true, Bytes(16, 7), locked},
    };
    for (const auto& [signedIn, key, expected] : cases) {
        if (signedIn)
            fixture.signIn();
        else
            fixture.store->put(std::nullopt);
        // The client is made again after the session store has changed, so each round starts from
        // the session that round describes.
        api = fixture.makeClient(false);
        setKey(key);
        auto model = sheet({"a.txt"});
        makeAndWait(*model);
        EXPECT_EQ(model->error(), expected);
        EXPECT_FALSE(model->made());
    }
    // Each case ends before a request is sent, so the fake has recorded nothing after three
    // rounds.
    EXPECT_EQ(shares.created(), 0u);
    EXPECT_TRUE(copies().empty());
}

TEST_F(SheetTest, AFailedMakeKeepsTheLastLinkAndCopiesNothing) {
    built.file("a.txt");
    auto model = sheet({"a.txt"});
    makeAndWait(*model);
    ASSERT_TRUE(model->made());
    const auto first = *model->made();

    // A reply whose link is not a safe address is handed to nobody.
    {
        // The braces release the lock before makeAndWait. The fake's handler needs the same mutex
        // to answer, so holding it longer would leave the make waiting.
        std::lock_guard lock(shares.mutex);
        shares.urlOverride = "http://evil.example/s/2";
    }
    // A changed option forces a new request; with the same options the last link would simply be
    // copied again.
    model->setExpiry(ShareExpiry::day);
    makeAndWait(*model);
    EXPECT_EQ(model->error(), TarnuAPI::ServiceError::unreachable("unexpected reply to /v1/shares").what());
    EXPECT_EQ(model->made(), first);

    {
        std::lock_guard lock(shares.mutex);
        shares.urlOverride.reset();
        shares.refuseCreate = true;
    }
    model->setExpiry(ShareExpiry::month);
    makeAndWait(*model);
    ASSERT_TRUE(model->error());
    EXPECT_NE(model->error()->find("Sharing is off."), std::string::npos) << *model->error();
    // The one copy comes from the first make; neither failure added another.
    EXPECT_EQ(copies(), (std::vector<std::string>{first.link}));
}

TEST_F(SheetTest, AClosedSheetStillHandsOutItsLink) {
    built.file("a.txt");
    auto model = sheet({"a.txt"});
    model->make();
    // Destroys the model while its request is under way. No model is left to ask, so the wait
    // below watches the clipboard record instead.
    model.reset();
    ASSERT_TRUE(runUntil([&] { return !copies().empty(); }));
    EXPECT_EQ(copies().front().rfind(fixture.service.baseURL() + "/s/1#", 0), 0u);
}

TEST_F(SheetTest, CopiedTurnsOffWithTheFirstCopysTime) {
    built.file("a.txt");
    setCatalog(DriveScope::main, built.catalog);
    // `this->` is needed because the new variable's name already hides the method inside its own
    // initializer.
    auto services = this->services();
    services.copiedFor = std::chrono::milliseconds(1000);
    ShareSheetModel model({{DriveScope::main, built.named("a.txt").fileId}}, std::nullopt, {}, services);
    model.copy("https://tarnu.app/s/x#k");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    drain();
    model.copy("https://tarnu.app/s/x#k");
    const auto second = std::chrono::steady_clock::now();
    EXPECT_TRUE(model.copied());
    ASSERT_TRUE(runUntil([&] { return !model.copied(); }));
    // The second copy's own second would end 1000 ms after it.
    EXPECT_LT(std::chrono::steady_clock::now() - second, std::chrono::milliseconds(900));
}

TEST_F(SheetTest, PicksFollowTheDrivesFirstAppearanceAndDropUnknownFiles) {
    CatalogBuilder other;
    other.file("o.txt");
    const DriveScope second{UUID::random()};
    built.file("a.txt");
    built.file("b.txt");
    setCatalog(DriveScope::main, built.catalog);
    setCatalog(second, other.catalog);
    const auto picks = ShareSheetModel::picks({{second, other.named("o.txt").fileId},
                                               {DriveScope::main, built.named("b.txt").fileId},
                                               {DriveScope::main, UUID::random()},
                                               {DriveScope::main, built.named("a.txt").fileId}},
                                              services().catalog);
    // The second drive comes first because its file was picked first. Within the main drive b.txt
    // stays ahead of a.txt, in the order of picking, although a.txt was added to the catalogue
    // earlier; the random id vanishes without a trace.
    ASSERT_EQ(picks.size(), 2u);
    EXPECT_EQ(picks[0].drive, second);
    ASSERT_EQ(picks[1].selected.size(), 2u);
    EXPECT_EQ(picks[1].selected[0].name, "b.txt");
    EXPECT_EQ(picks[1].selected[1].name, "a.txt");

    // A drive without a readable catalogue contributes nothing.
    ShareSheetModel model({{DriveScope{UUID::random()}, UUID::random()}}, std::nullopt, {}, services());
    // This refusal is known only once loading is over, unlike the one for team drives, which is
    // there as soon as the model is built.
    ASSERT_TRUE(runUntil([&] { return !model.loading(); }));
    EXPECT_EQ(model.refusal(), "Nothing to share yet.");
}

TEST(ShareTypes, TheMimeDatabaseNamesKnownExtensionsOnly) {
    const auto typeOf = ShareSheetModel::Services::standard().typeOf;
    EXPECT_EQ(typeOf("pdf"), "application/pdf");
    EXPECT_EQ(typeOf("JPG"), "image/jpeg");
    // An unknown extension gives no value rather than a catch-all type.
    EXPECT_EQ(typeOf("zz-no-such-type"), std::nullopt);
}

}  // namespace
}  // namespace tarnu::test
