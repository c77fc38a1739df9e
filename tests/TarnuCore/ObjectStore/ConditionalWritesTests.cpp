/*
 * Checks how the program finds out whether an object store honours If-None-Match and If-Match, and
 * what it then lets through. The stub plays stores that honour conditions, ignore them or differ
 * in how they compare entity tags. A probe writes a trial object and reports what it saw;
 * ConditionalWriteChecks keeps that answer in the shared defaults and hands out either the client
 * itself or a guarding store in its place. The stub's log of PUT requests shows what was really
 * sent, including writes that were refused.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "TarnuCore/Drive/DriveClient.h"
#include "TarnuCore/ObjectStore/ConditionalWrites.h"
#include "TarnuCore/Workspace/Workspace.h"
#include "TarnuCrypto/Vault.h"
#include "support/FaultStub.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

using test::FaultStub;

// The bucket and key id can be varied because a kept answer depends on both: it is filed under
// endpoint and bucket and holds only for the keys it was found with.
R2Credentials credentialsFor(const FaultStub& stub, std::string bucket = "b", std::string keyId = "AKID") {
    return R2Credentials{"acct", std::move(keyId), "secret", std::move(bucket),
                         R2Endpoint{"http", "127.0.0.1", stub.port()}};
}

// Counts the PUT requests that arrived, refused ones included, so it shows retries and not just
// the writes that took effect.
std::size_t writesTo(const FaultStub& stub, std::string_view suffix) {
    std::size_t count = 0;
    for (const auto& request : stub.requests())
        if (request.method == "PUT" && request.path.ends_with(suffix)) ++count;
    return count;
}

// GoogleTest builds a new fixture for each test, so every test begins with an empty folder and no
// kept answer. The folder is declared before checks, whose initializer opens the defaults inside
// it.
class ConditionalWrites : public ::testing::Test {
  protected:
    test::TemporaryFolder folder;
    // The variable belongs to the whole process, so TearDown removes it again; otherwise later
    // tests would be pointed at a folder that is gone.
    void SetUp() override { ::setenv("TARNU_CONTAINER", (folder.path() / "container").c_str(), 1); }
    void TearDown() override { ::unsetenv("TARNU_CONTAINER"); }
    ConditionalWriteChecks checks{SharedDefaults(folder.path())};
};

TEST_F(ConditionalWrites, ProbeTellsAStoreThatHonoursConditionsFromOneThatIgnoresThem) {
    for (bool honours : {true, false}) {
        SCOPED_TRACE(honours ? "honours" : "ignores");
        FaultStub stub;
        stub.serveObjects("/b/", honours);
        R2Client client(credentialsFor(stub));
        auto support = probeConditionalWrites(client, "probe/object");
        // The third member is left to its default here, so the stub's plain honouring mode must
        // also count as accepting the current tag.
        EXPECT_EQ(support, (ConditionalWriteSupport{honours, honours}));
        EXPECT_EQ(support.honoured(), honours);
        // Holds for both stores: the probe cleans up after itself even where the conditions had no
        // effect.
        EXPECT_TRUE(stub.objects().empty()) << "the probe object is removed";
    }
}

TEST_F(ConditionalWrites, TextNamesTheLackingFeature) {
    struct Case {
        ConditionalWriteSupport support;
        std::string lacking;
    };
    // Only the two ignored conditions vary. The default for the third member has to mean that the
    // current tag is taken, as {true, true} must name nothing lacking.
    const Case cases[] = {
        {{true, true}, ""},
        {{false, true}, "conditional writes (If-None-Match: *)"},
        {{true, false}, "conditional writes (If-Match)"},
        {{false, false}, "conditional writes (If-None-Match: * and If-Match)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.support.lackingFeature(), c.lacking);
        if (c.lacking.empty()) {
            EXPECT_EQ(c.support.message(), "");
            continue;
        }
        EXPECT_EQ(c.support.message(), "This object store can't keep several computers' changes safe: it ignores " +
                                           c.lacking +
                                           ". Catalogue and drive list changes are paused until you import keys for "
                                           "a store that supports them in Settings → Advanced.");
        // The exception carries the same text, so a caller that only prints what() still tells the
        // user what is wrong.
        EXPECT_STREQ(UnsafeStoreError(c.support).what(), c.support.message().c_str());
    }

    // A store that refuses the current tag in both forms says so, beside what it ignores.
    const std::string refuses =
        "refuses every write whose If-Match names the object's current entity tag, with its quotes or without. ";
    // Both conditions are honoured here and the store is still unfit: it refuses a write even when
    // the tag is current, so nothing could ever be replaced.
    ConditionalWriteSupport current{true, true, false};
    EXPECT_EQ(current.lackingFeature(), "conditional writes (If-Match with the current entity tag)");
    EXPECT_THAT(current.message(), ::testing::HasSubstr("changes safe: it " + refuses + "Catalogue"));
    // With both kinds of fault the message joins them with "and", the ignored condition first.
    ConditionalWriteSupport both{false, true, false};
    EXPECT_THAT(both.message(),
                ::testing::HasSubstr("it ignores conditional writes (If-None-Match: *) and " + refuses));
}

// Stores differ in how they compare "If-Match" with their tag: the probe and
// every later write find the form that works, and a store on which no form
// works is refused for shared records, saying why.
TEST_F(ConditionalWrites, TheTagFormThatTheStoreTakesIsLearnedAndKept) {
    using Comparison = FaultStub::TagComparison;
    struct Case {
        Comparison comparison;
        ConditionalWriteSupport support;
    };
    // In the last case no form works, so the third flag turns false and the form stays at quoted.
    const Case cases[] = {
        {Comparison::exact, {true, true, true, EntityTagForm::quoted}},
        {Comparison::unquoted, {true, true, true, EntityTagForm::unquoted}},
        {Comparison::never, {true, true, false, EntityTagForm::quoted}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.comparison));
        FaultStub stub;
        stub.serveObjects("/b/", c.comparison);
        R2Client probing(credentialsFor(stub));
        EXPECT_EQ(probeConditionalWrites(probing, "probe/object"), c.support);
        EXPECT_TRUE(stub.objects().empty());

        // A fresh client on a store whose kept answer predates the form
        // learns it at its first refused write and keeps it.
        test::TemporaryFolder home;
        SharedDefaults defaults(home.path());
        auto credentials = credentialsFor(stub);
        // An answer with the two conditions but neither the third flag nor a tag form. It is
        // written before the checks object is made, and guarded() must accept it as it stands:
        // even for the store that refuses every tag it returns the client.
        defaults.setValue(
            ConditionalWriteChecks::defaultsKey,
            {{credentials.endpoint() + "/b",
              {{"keyFingerprint", credentials.keyFingerprint()}, {"ifNoneMatch", true}, {"ifMatch", true}}}});
        ConditionalWriteChecks kept{defaults};
        auto client = std::make_shared<R2Client>(credentials);
        auto store = kept.guarded(client);
        ASSERT_EQ(store, client);
        // Treats a missing object as empty and adds one line, so the number of lines in the stored
        // object equals the number of updates that succeeded.
        auto appendLine = [](const std::optional<Bytes>& current) {
            Bytes next = current.value_or(Bytes{});
            append(next, "line\n");
            return std::optional<Bytes>(next);
        };
        // Takes the place of the pause between attempts and returns true at once, so the retries
        // run without delay.
        auto noWait = [](std::chrono::milliseconds, std::stop_token) { return true; };
        // The object doesn't exist yet, so this write carries no entity tag and succeeds on all
        // three stores with a single PUT.
        store->update("b/list", 3, appendLine, {}, noWait);
        if (c.comparison == Comparison::never) {
            EXPECT_THROW(store->update("b/list", 3, appendLine, {}, noWait), WriteConflict);
            // One PUT created the object; the second update then made three attempts with two
            // forms each: 1 + 3 * 2 = 7.
            EXPECT_EQ(writesTo(stub, "b/list"), 1u + 3 * 2) << "each attempt tries both forms once";
            continue;
        }
        // The first update that has a tag to send. If the form tried first is refused, the other
        // one follows within this call, which is how the client learns; from then on one PUT has
        // to be enough.
        store->update("b/list", 3, appendLine, {}, noWait);
        const auto writes = writesTo(stub, "b/list");
        store->update("b/list", 3, appendLine, {}, noWait);
        EXPECT_EQ(writesTo(stub, "b/list"), writes + 1) << "the learned form is sent first";
        // The path is the stub's "/b/" followed by the key "b/list". Three updates succeeded, so
        // there are three lines: a refused form must not leave a line of its own.
        EXPECT_EQ(stub.objects().at("/b/b/list"), "line\nline\nline\n");
        // What the client learned during a write has to reach the kept answer too, or each new
        // program would begin with a refused write again.
        EXPECT_EQ(kept.remembered(credentials)->tagForm, c.support.tagForm);
        R2Client later(credentials);
        kept.adopt(later, *kept.remembered(credentials));
        EXPECT_EQ(later.entityTagForm(), c.support.tagForm) << "a later program starts with the kept form";
    }
}

// A real conflict stays one: a stale tag is refused in both forms without a
// second write.
TEST_F(ConditionalWrites, AStaleTagIsAConflictInEitherForm) {
    // Both kinds of store are tried, since a refusal because of the form and one because of a
    // newer object must be told apart on each.
    for (auto comparison : {FaultStub::TagComparison::exact, FaultStub::TagComparison::unquoted}) {
        FaultStub stub;
        stub.serveObjects("/b/", comparison);
        R2Client client(credentialsFor(stub));
        client.putObject("k", toBytes("one"), WriteCondition::ifNoneExists());
        auto stale = client.getObject("k", std::nullopt).etag;
        ASSERT_TRUE(stale);
        // Written without a condition, so it replaces the object and makes the tag read just
        // before out of date.
        client.putObject("k", toBytes("two"));
        EXPECT_THROW(client.putObject("k", toBytes("three"), WriteCondition::ifMatch(*stale)), WriteConflict);
        // One PUT each for "one", "two" and "three". A fourth would mean that the stale write had
        // been sent again in the other tag form.
        EXPECT_EQ(writesTo(stub, "/k"), 3u);
        EXPECT_EQ(stub.objects().at("/b/k"), "two");
    }
}

TEST_F(ConditionalWrites, AnswerIsKeptPerEndpointAndBucketAndTriedAgainForNewKeys) {
    FaultStub stub;
    // Serves from the root and not from "/b/", because this test uses the buckets b and c.
    stub.serveObjects("/", false);
    auto probes = [&] { return writesTo(stub, ""); };

    R2Client first(credentialsFor(stub));
    EXPECT_FALSE(checks.remembered(first.credentials()));
    EXPECT_FALSE(checks.check(first).honoured());
    auto afterFirst = probes();
    EXPECT_GT(afterFirst, 0u);

    // Same endpoint, bucket and keys, even through another program's view of
    // the defaults: no request.
    ConditionalWriteChecks again{SharedDefaults(folder.path())};
    R2Client same(credentialsFor(stub));
    EXPECT_EQ(again.check(same), (ConditionalWriteSupport{false, false}));
    // The same count as before shows that the answer came from the defaults: a new trial would
    // have had to write.
    EXPECT_EQ(probes(), afterFirst);

    R2Client otherBucket(credentialsFor(stub, "c"));
    again.check(otherBucket);
    EXPECT_GT(probes(), afterFirst) << "another bucket is tried";
    auto afterBucket = probes();

    // Same endpoint and bucket but another key id. The kept answer doesn't apply to it, and
    // checking again replaces that answer rather than adding a second one beside it.
    R2Client newKeys(credentialsFor(stub, "b", "AKID2"));
    EXPECT_FALSE(again.remembered(newKeys.credentials()));
    again.check(newKeys);
    EXPECT_GT(probes(), afterBucket) << "new credentials are tried again";
    EXPECT_TRUE(again.remembered(newKeys.credentials()));
    EXPECT_FALSE(again.remembered(first.credentials())) << "one answer per endpoint and bucket: the newest keys'";
    EXPECT_TRUE(again.remembered(otherBucket.credentials())) << "the other bucket's answer stays";
}

TEST_F(ConditionalWrites, FailedTrialKeepsNothing) {
    // Nothing served: the trial's first write fails.
    FaultStub stub;
    R2Client client(credentialsFor(stub));
    EXPECT_THROW(checks.check(client), R2Error);
    // A trial that failed says nothing about the store. Keeping an answer here would settle the
    // matter without evidence, so the next check must start from nothing.
    EXPECT_FALSE(checks.remembered(client.credentials()));
}

// The lost update of the field report: another computer's catalogue and drive
// list must never be overwritten through a store that ignores conditions,
// while everything can still be read from it.
TEST_F(ConditionalWrites, GuardedStoreRefusesSharedRecordsAndKeepsReads) {
    FaultStub stub;
    stub.serveObjects("/b/", false);
    auto client = std::make_shared<R2Client>(credentialsFor(stub));
    auto store = checks.guarded(client);
    // A different object than the client means that the guard is in place.
    ASSERT_NE(store, client);
    Vault vault(SymmetricKey(Bytes(32, 3)));
    SyncDevice device{"device-1", "Laptop", std::nullopt};

    // Written before the check existed, straight through the client.
    DriveClient(client, vault, device, std::nullopt, "manifest.enc").makeFolder("Before");
    // The count to compare with: the folder made straight through the client has already written
    // the catalogue.
    auto catalogueWrites = writesTo(stub, "manifest.enc");

    DriveClient guarded(store, vault, device, std::nullopt, "manifest.enc");
    try {
        guarded.makeFolder("After");
        ADD_FAILURE() << "a catalogue was written";
    } catch (const UnsafeStoreError& error) {
        EXPECT_EQ(error.support(), (ConditionalWriteSupport{false, false}));
        EXPECT_EQ(error.what(), error.support().message());
    }
    // The refusal comes before any request: an error raised after the PUT would be too late on a
    // store that ignores the condition.
    EXPECT_EQ(writesTo(stub, "manifest.enc"), catalogueWrites);

    Workspace workspace = Workspace::shared("team-1", store, {{1, Bytes(32, 7)}});
    EXPECT_THROW(workspace.create("Photos", std::chrono::system_clock::now()), UnsafeStoreError);
    EXPECT_EQ(writesTo(stub, "drives.enc"), 0u);

    auto snapshot = guarded.snapshot();
    EXPECT_FALSE(snapshot.live.empty()) << "the catalogue still reads";
    // A write without a condition passes through the guard, as it promises nothing about other
    // computers' changes.
    store->putObject("content/object", toBytes("sealed bytes"));
    EXPECT_EQ(stub.objects().at("/b/content/object"), "sealed bytes") << "file contents still go up";
}

TEST_F(ConditionalWrites, StoreThatHonoursConditionsIsUsedAsItIs) {
    FaultStub stub;
    stub.serveObjects("/b/", true);
    auto client = std::make_shared<R2Client>(credentialsFor(stub));
    // The very same object comes back, so a store that honours conditions has no layer in between.
    EXPECT_EQ(checks.guarded(client), client);
    Workspace workspace = Workspace::shared("team-1", checks.guarded(client), {{1, Bytes(32, 7)}});
    workspace.create("Photos", std::chrono::system_clock::now());
    EXPECT_EQ(writesTo(stub, "drives.enc"), 1u);
}

}  // namespace
}  // namespace tarnu
