/*
 * Loads the user's identity record and its anchor through the team service and checks which copy
 * wins, what is written back and which requests that takes. Each test first lays out the copies in
 * the key store and the account store, the published identity and the team logs, then builds a
 * service object and calls anchorGate or identityKey on it. A loaded gate stays with its service
 * object, so a test that wants another load builds a new one. The table-driven tests call
 * startOver before each case, as all cases of a test share one fixture.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TeamServiceTestSupport.h"
#include "support/S3TestServer.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using namespace test;

std::string logPath(const std::string& team) { return "/v1/workspaces/" + team + "/log"; }

// The account store is a bucket of its own on the S3 test server, so that
// "identity.enc" is this test's.
class AnchorLoading : public TeamServiceTest {
  public:
    AnchorLoading() { store = newBucket(); }

    static std::shared_ptr<ObjectStore> newBucket() {
        return std::make_shared<R2Client>(S3TestServer::get().presignCredentialsInNewBucket());
    }
    // Everything of this computer and the account afresh: store, key store,
    // state folder, published identity and teams.
    void startOver() {
        store = newBucket();
        keychain = std::make_shared<RecordingKeychain>();
        // Earlier folder objects stay in the vector until the fixture goes away. The path set
        // below is not created here, so a test that puts a file there first has to make the
        // directory itself.
        states.push_back(std::make_unique<TemporaryFolder>());
        stateDirectory = states.back()->path() / "Reencrypt";
        // Held to the end of the function, so both resets are one step for whoever else takes this
        // mutex. The fake's record of requests is left as it was, which is why tests that count
        // requests clear it themselves.
        std::lock_guard lock(fake.model.mutex);
        fake.model.identity.reset();
        fake.model.teams.clear();
    }
    // Gives the sealed bytes as stored, or nothing when the object is not found. Comparing them
    // before and after a load shows whether the copy was replaced, without opening it.
    std::optional<Bytes> storedBytes() {
        auto object = store->getObject(TarnuTeamService::identityObjectKey, std::nullopt);
        if (object.kind != StoredObject::Kind::found) return std::nullopt;
        return object.data;
    }
    bool hasMarker() { return fs::exists(stateDirectory / ("first-time-" + me)); }

    std::vector<std::unique_ptr<TemporaryFolder>> states;
};

// Polls every 2 ms for at most 30 seconds and evaluates the condition once more at the end, so
// running out of time is a test failure. The ASSERT returns from this function alone; the calling
// test goes on after it.
template <class F>
void waitUntil(F&& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(condition());
}

TEST_F(AnchorLoading, CallersWithoutSetUpShareOneLoadAndTheGateIsKept) {
    putKeychain(recordWith(0x11));
    putStoreCopy(recordWith(0x11));
    auto teams = service();

    // With the key store held, the first load stays stuck in its read, which leaves time for the
    // other callers to arrive while it is under way.
    keychain->hold(true);
    std::shared_ptr<AnchorGate> first, second;
    std::thread a([&] { first = teams->anchorGate(false); });
    // Once the read is counted, thread a is the one loading, so b and c find a load to join
    // instead of racing to start it.
    waitUntil([&] { return keychain->reads == 1; });
    std::thread b([&] { second = teams->anchorGate(false); });
    // A caller that stops waiting ends only its own wait.
    std::stop_source impatient;
    std::thread c([&] { EXPECT_THROW(teams->anchorGate(false, impatient.get_token()), CancellationError); });
    // Nothing signals that b and c have begun to wait, so this pause gives them time to.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    impatient.request_stop();
    // Joined before the key store is released: c has to come back while the shared load is still
    // stuck, so its cancellation cannot depend on that load finishing.
    c.join();
    keychain->hold(false);
    // Both joins come before first and second are read, as the threads write them without a lock.
    a.join();
    b.join();
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    EXPECT_EQ(keychain->reads, 1);

    // Later calls, with set-up or without, read nothing and make nothing.
    EXPECT_EQ(teams->anchorGate(false), first);
    EXPECT_EQ(teams->anchorGate(true), first);
    EXPECT_EQ(teams->loadedGate(), first);
    EXPECT_EQ(keychain->reads, 1);
    EXPECT_EQ(keychain->writes + keychain->localWrites, 0);
    EXPECT_EQ(requests("GET", "/v1/workspaces"), 0u);
}

TEST_F(AnchorLoading, AFailedLoadLeavesNoGateAndTheNextCallLoadsAgain) {
    // The account store cannot be read, though the key store holds a good record.
    putKeychain(recordWith(0x11));
    auto faulty = std::make_shared<FaultyObjectStore>(store);
    // The first call on the store throws and later ones go through, so the same service object can
    // fail once and then load.
    faulty->failCall(1, std::make_exception_ptr(std::runtime_error("the store is down")));
    store = faulty;
    auto teams = service();
    EXPECT_THROW(teams->anchorGate(false), std::runtime_error);
    EXPECT_FALSE(teams->loadedGate());
    EXPECT_TRUE(teams->anchorGate(false));
    // One read for the failed attempt and one for the next: the retry starts from the key store
    // again.
    EXPECT_EQ(keychain->reads, 2);

    // One team's log page fails while copies that disagree are checked:
    // the load fails with the service's error, and succeeds once it answers.
    startOver();
    TeamLogBuilder t(owner);
    t.add(owner, meWith(0x11), TeamRole::member);
    serve(t);
    putKeychain(recordWith(0x11));
    // The two copies must hold different keys here. Copies of the same keys would be settled
    // without the logs, and the failing log page would not be reached.
    putStoreCopy(recordWith(0x12));
    failNext(logPath(t.workspaceId()));
    teams = service();
    EXPECT_EQ(serviceErrorOf([&] { teams->anchorGate(false); }).status(), 503);
    EXPECT_FALSE(teams->loadedGate());
    auto gate = teams->anchorGate(false);
    // The team's log knows the user with 0x11, so this computer's record stands against the store
    // copy's 0x12.
    EXPECT_TRUE(gate->record().sameKeys(identityWith(0x11)));
}

TEST_F(AnchorLoading, TheIdentityKeyIsPublishedUntilThatHasSucceeded) {
    const auto key = identityWith(0x11);
    struct Case {
        const char* name;
        // The identity already published for the user; nothing stands for an account without one.
        // A row that lacks the signing key counts as out of date even when its public key matches,
        // so it is put again.
        std::optional<IdentityKey> row;
        bool withSigningKey;
        bool puts;
    };
    const Case cases[] = {
        {"no published row", std::nullopt, true, true},
        {"the same key without a signing key", key, false, true},
        {"another key", identityWith(0x12), true, true},
        {"the same keys", key, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        putKeychain(recordWith(0x11));
        putStoreCopy(recordWith(0x11));
        if (c.row) publish(*c.row, c.withSigningKey);
        // Cleared after the set-up, so that the requests counted below are those of this load and
        // publication.
        fake.service.clearRequests();
        auto teams = service();
        EXPECT_EQ(teams->identityKey(false).signingPublicKey(), key.signingPublicKey());
        auto puts = fake.service.requests("PUT", "/v1/me/identity");
        ASSERT_EQ(puts.size(), c.puts ? 1u : 0u);
        if (c.puts) {
            auto body = nlohmann::json::parse(puts[0].body);
            // Compared as a whole object: the body carries the two public keys and no further
            // field.
            EXPECT_EQ(body, (nlohmann::json{{"publicKey", base64Encode(key.publicKey())},
                                            {"signingKey", base64Encode(key.signingPublicKey())}}));
        }
    }

    // A publication that failed is made by the next call; after that no call
    // asks the service anything.
    startOver();
    putKeychain(recordWith(0x11));
    putStoreCopy(recordWith(0x11));
    failNext("/v1/me/identity");
    fake.service.clearRequests();
    auto teams = service();
    EXPECT_EQ(serviceErrorOf([&] { teams->identityKey(false); }).status(), 503);
    // Loading and publishing succeed separately. The 503 concerns the publication, so the gate is
    // kept and the next call has just the PUT to repeat, which makes two PUTs in all.
    EXPECT_TRUE(teams->loadedGate());
    EXPECT_EQ(teams->identityKey(false).signingPublicKey(), key.signingPublicKey());
    EXPECT_EQ(requests("PUT", "/v1/me/identity"), 2u);
    fake.service.clearRequests();
    EXPECT_EQ(teams->identityKey(false).signingPublicKey(), key.signingPublicKey());
    EXPECT_TRUE(fake.service.requests().empty());
}

TEST_F(AnchorLoading, ANewIdentityOnlyForTheVaultsComputerOrAFreshAccountWithSetUp) {
    struct Case {
        const char* name;
        // The first flag is given to the service object when it is built, the second to the
        // anchorGate call. Either one lets a new identity be made on a fresh account; with
        // neither, the load ends in teamsNotSetUp.
        bool vaultCreatedHere, setup;
        std::function<void(AnchorLoading&)> before;
        std::optional<TeamError::Case> error;
        bool localItem, marker;
    };
    // Records sealed with this key cannot be opened with the test's own vault. That they exist
    // still shows the account was used before, so the load reports recordsMissing instead of
    // making a new identity over them.
    const auto otherVault = std::make_shared<const Vault>(SymmetricKey(Bytes(32, 0x77)));
    const Case cases[] = {
        {"the vault was made here", true, false, nullptr, std::nullopt, false, false},
        {"a fresh account without set-up", false, false, nullptr, TeamError::Case::teamsNotSetUp, false, false},
        {"a fresh account with set-up", false, true, nullptr, std::nullopt, true, true},
        {"a published identity", false, true, [](AnchorLoading& t) { t.publish(identityWith(0x12)); },
         TeamError::Case::recordsMissing, false, false},
        {"a team", false, true,
         [](AnchorLoading& t) {
             std::lock_guard lock(t.fake.model.mutex);
             t.fake.model.teams.push_back(FakeTarnuService::teamRow("0123456789abcdef0123456789abcdef"));
         },
         TeamError::Case::recordsMissing, false, false},
        {"key-store items of another vault", false, true,
         [&](AnchorLoading& t) {
             t.keychain->memory.writeLocal(recordWith(0x12).seal(*otherVault, IdentityRecord::keychainPurpose),
                                           anchorAccount(me));
         },
         TeamError::Case::recordsMissing, false, false},
        {"a store copy of another vault", false, true,
         [&](AnchorLoading& t) {
             t.store->putObject(TarnuTeamService::identityObjectKey,
                                recordWith(0x12).seal(*otherVault, IdentityRecord::storePurpose));
         },
         TeamError::Case::recordsMissing, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        if (c.before) c.before(*this);
        // Taken after the case's own preparation, since one case puts a copy in the store and that
        // copy has to survive the refusal byte for byte.
        const auto storedBefore = storedBytes();
        auto teams = service(c.vaultCreatedHere);
        if (c.error) {
            EXPECT_EQ(teamErrorOf([&] { teams->anchorGate(c.setup); }), c.error);
            // A refused load leaves no trace: nothing is written to the key store, as a
            // synchronised or a local item, and the store copy stays as it was.
            EXPECT_EQ(keychain->writes + keychain->localWrites, 0);
            EXPECT_EQ(storedBytes(), storedBefore);
            continue;
        }
        auto gate = teams->anchorGate(c.setup);
        // The new identity is in the store copy and, saved by the gate, in
        // the key store.
        auto copy = storeCopy();
        ASSERT_TRUE(copy);
        EXPECT_TRUE(copy->sameKeys(gate->identity()));
        auto kept = keychainRecords();
        ASSERT_FALSE(kept.empty());
        EXPECT_TRUE(kept.front().sameKeys(gate->identity()));
        EXPECT_EQ(kept.front().anchor, gate->anchor());
        EXPECT_GT(gate->anchor().counter, 0);
        // Set-up on a fresh account also writes a local key-store item and leaves a marker file. A
        // vault made on this computer gets neither.
        EXPECT_EQ(keychain->localWrites, c.localItem ? 1 : 0);
        EXPECT_EQ(hasMarker(), c.marker);
        if (c.marker) {
            std::ifstream marker(stateDirectory / ("first-time-" + me));
            std::string text((std::istreambuf_iterator<char>(marker)), {});
            // The marker names the new identity by its signing public key in base64, with nothing
            // after it. A later load uses that text to pick among the key store's records.
            EXPECT_EQ(text, base64Encode(gate->identity().signingPublicKey()));
        }
    }
}

TEST_F(AnchorLoading, CopiesOfTheSameKeysAreWrittenOnlyWhenTheStoreCopyIsBehind) {
    struct Case {
        const char* name;
        std::int64_t keychainCounter;
        std::function<void(AnchorLoading&)> storeCopy;
        int keychainWrites;
        std::int64_t counter;
    };
    const Case cases[] = {
        {"equal counters", 4,
         [](AnchorLoading& t) {
             t.putStoreCopy(recordWith(0x11, Anchor{4, {}, std::nullopt}));
         },
         0, 4},
        // Read in its version-1 form the copy is stale: the union goes to the
        // store, one above both counters, and the key store learns it.
        {"a version-1 store copy", 0,
         [](AnchorLoading& t) {
             // Sealed from the identity alone and not from a record, which gives the version-1
             // form. The key-store record has counter 0, so the union gets 0 + 1 = 1.
             t.store->putObject(TarnuTeamService::identityObjectKey, identityWith(0x11).seal(*t.vault));
         },
         1, 1},
        {"a key-store record ahead", 5,
         [](AnchorLoading& t) {
             // The larger counter counts, wherever it is: max(5, 2) + 1 = 6. The key store is
             // written too, so that both places end at 6.
             t.putStoreCopy(recordWith(0x11, Anchor{2, {}, std::nullopt}));
         },
         1, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        putKeychain(recordWith(0x11, Anchor{c.keychainCounter, {}, std::nullopt}));
        c.storeCopy(*this);
        const auto before = storedBytes();
        fake.service.clearRequests();
        auto gate = service()->anchorGate(false);
        // Copies of the same keys are never checked against the logs.
        EXPECT_EQ(requests("GET", "/v1/workspaces"), 0u);
        EXPECT_EQ(keychain->writes, c.keychainWrites);
        EXPECT_EQ(gate->anchor().counter, c.counter);
        auto copy = storeCopy();
        ASSERT_TRUE(copy);
        EXPECT_FALSE(copy->wasV1);
        EXPECT_EQ(copy->anchor.counter, c.counter);
        // Without a key-store write the store copy must be untouched as well, so its sealed bytes
        // are compared and not just its counter.
        if (c.keychainWrites == 0) {
            EXPECT_EQ(storedBytes(), before);
        } else {
            EXPECT_EQ(keychainRecords().front().anchor.counter, c.counter);
        }
    }
}

TEST_F(AnchorLoading, ANewerStoreCopyIsMergedOnlyWhereTheLogsBearItOut) {
    // Three teams: the store copy names a head the log has (adopted), one
    // beyond what the service serves (left out), and another entry at the
    // seq this computer anchored (a fork, kept as this computer had it).
    const auto ownerA = logPerson("owner-a", 0x53), ownerB = logPerson("owner-b", 0x54),
               ownerC = logPerson("owner-c", 0x55);
    TeamLogBuilder served(ownerA), cut(ownerB), forked(ownerC);
    for (auto [t, by] : {std::pair{&served, &ownerA}, std::pair{&cut, &ownerB}, std::pair{&forked, &ownerC}}) {
        t->add(*by, logPerson("x", 0x61), TeamRole::member);
        t->add(*by, logPerson("y", 0x62), TeamRole::member);
    }
    // The branch parts from the forked log after its second entry and gets another third one, so
    // both have a head at the same seq with different content.
    auto otherBranch = forked.branch(2);
    otherBranch.add(ownerC, logPerson("z", 0x63), TeamRole::member);
    // Checks the builder's whole log and anchors its first entry's hash and its head. For the cut
    // team this is the head of the full log, whatever the service serves of it.
    auto anchorOf = [](const TeamLogBuilder& t) {
        auto log = TeamLog::check(t.objects(), t.workspaceId());
        return Anchor::Team(*log.hash(1), AnchorHead(*log.head()), false);
    };
    serve(served);
    // The first two objects are served while the store copy's anchor names the head of the longer
    // log, so the service cannot bear that head out.
    serve(cut.workspaceId(), std::vector<LogObject>(cut.objects().begin(), cut.objects().begin() + 2));
    serve(forked);

    // This computer has anchored just the forked team, at counter 3. The store copy is ahead with
    // 7 and names all three teams, so each team exercises one outcome of the merge.
    Anchor mine{3, {{forked.workspaceId(), anchorOf(forked)}}, std::nullopt};
    Anchor newer{7,
                 {{served.workspaceId(), anchorOf(served)},
                  {cut.workspaceId(), anchorOf(cut)},
                  {forked.workspaceId(), anchorOf(otherBranch)}},
                 std::nullopt};
    putKeychain(recordWith(0x11, mine));
    putStoreCopy(recordWith(0x11, newer));

    auto gate = service()->anchorGate(false);
    const auto anchor = gate->anchor();
    EXPECT_EQ(anchor.teams.count(served.workspaceId()), 1u);
    EXPECT_EQ(anchor.teams.count(cut.workspaceId()), 0u);
    EXPECT_EQ(anchor.teams.at(forked.workspaceId()), anchorOf(forked));
    // A fork does not make the load fail. The gate keeps this computer's head for the team and
    // reports the team here.
    EXPECT_EQ(gate->forks(), std::set{forked.workspaceId()});
    // The merge gives one above the newer counter (8), the save one more,
    // and uniting with the store copy one more again.
    EXPECT_EQ(anchor.counter, 10);
    EXPECT_EQ(keychainRecords().front().anchor, anchor);
    // The forked team's log was never asked for: its newer head is not ahead.
    EXPECT_EQ(requests("GET", logPath(forked.workspaceId())), 0u);
}

TEST_F(AnchorLoading, AStoreCopyOfOtherKeysWinsOnlyWhenTheLogsContradictThisComputersRecord) {
    struct Case {
        const char* name;
        std::optional<std::uint8_t> logKeys;  // the keys a team log knows the user with
        std::uint8_t used;
    };
    // The logs decide, not the counters: the store copy is at 5 and this computer's record at 2 in
    // each case. With no log to consult, 0x11 stays. A log that knows 0x12 contradicts 0x11 and
    // bears out the copy. A log that knows 0x13 fits neither, so there is no ground to switch.
    const Case cases[] = {
        {"no team knows the user", std::nullopt, 0x11},
        {"a team knows the store copy's keys", 0x12, 0x12},
        {"a team knows a third identity", 0x13, 0x11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        if (c.logKeys) {
            TeamLogBuilder t(owner);
            t.add(owner, meWith(*c.logKeys), TeamRole::member);
            serve(t);
        }
        putKeychain(recordWith(0x11, Anchor{2, {}, std::nullopt}));
        putStoreCopy(recordWith(0x12, Anchor{5, {}, std::nullopt}));
        auto gate = service()->anchorGate(false);
        EXPECT_TRUE(gate->record().sameKeys(identityWith(c.used)));
        EXPECT_TRUE(keychainRecords().front().sameKeys(identityWith(c.used)));
        // Taking the store copy's keys makes the record this computer's.
        if (c.used == 0x12) {
            EXPECT_EQ(gate->record().deviceId,
                      anchorDeviceId(std::string_view("6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e")));
        }
        // Whichever identity is used, the store copy ends up holding it.
        EXPECT_TRUE(storeCopy()->sameKeys(identityWith(c.used)));
    }
}

TEST_F(AnchorLoading, AStoreCopyAloneIsUsedUnlessTheLogsContradictIt) {
    // Contradicted: the records are missing, and nothing is made.
    TeamLogBuilder t(owner);
    // The log knows the user with 0x12 while the lone store copy holds 0x11. Set-up is requested
    // below and still makes no new identity, because an account with a team and a store copy is
    // not a fresh one.
    t.add(owner, meWith(0x12), TeamRole::member);
    serve(t);
    putStoreCopy(recordWith(0x11));
    EXPECT_EQ(teamErrorOf([&] { service()->anchorGate(true); }), TeamError::Case::recordsMissing);

    // A version-1 copy: the teams without signed history are noted since now.
    startOver();
    const std::string legacy = "0123456789abcdef0123456789abcdef";
    // The team is listed with no log objects at all, which makes it one without signed history.
    serve(legacy, {});
    tracedTeam = legacy;
    store->putObject(TarnuTeamService::identityObjectKey, identityWith(0x11).seal(*vault));
    auto gate = service()->anchorGate(false);
    ASSERT_TRUE(gate->anchor().legacy);
    // The note pairs the team with the fixture's time, so the whole map can be compared exactly.
    EXPECT_EQ(*gate->anchor().legacy, (std::map<std::string, Anchor::Legacy>{{legacy, {now, std::nullopt}}}));
    EXPECT_EQ(keychainRecords().front().anchor, gate->anchor());
    EXPECT_FALSE(storeCopy()->wasV1);

    // A version-1 copy without a signing key gains one, and the store copy
    // holds the same one.
    startOver();
    // Built by hand, as this form holds the private key and no signing key. It is sealed under the
    // identity's own purpose, the way a version-1 copy is opened.
    const nlohmann::json oldForm{{"v", 1},
                                 {"privateKey", base64Encode(identityWith(0x11).privateKey.rawRepresentation())}};
    const std::string text = oldForm.dump();
    store->putObject(TarnuTeamService::identityObjectKey,
                     vault->sealMetadata(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                         IdentityKey::purpose));
    gate = service()->anchorGate(false);
    // The flag is off once the gained key has been settled. The gate, the store copy and the key
    // store then have to agree on that one signing key, which the comparisons below check.
    EXPECT_FALSE(gate->identity().gainedSigningKey);
    EXPECT_EQ(gate->identity().publicKey(), identityWith(0x11).publicKey());
    EXPECT_EQ(storeCopy()->identity.signingPublicKey(), gate->identity().signingPublicKey());
    EXPECT_EQ(keychainRecords().front().identity.signingPublicKey(), gate->identity().signingPublicKey());
}

TEST_F(AnchorLoading, TheFirstTimeMarkerHasTheKeyStoresRecordsCheckedFirst) {
    struct Case {
        const char* name;
        std::string marker;
        std::optional<std::uint8_t> logKeys;  // the keys a team log knows the user with
        std::optional<std::uint8_t> published;
        std::optional<std::uint8_t> used;  // nothing: keysOnAnotherMac
        // replayed tells whether the load listed the teams to check the records against their
        // logs; markerKept tells whether the marker file is still there afterwards.
        bool replayed, markerKept;
    };
    // The marker written at set-up has no line end. This one does, so the cases also show that a
    // trailing newline does not keep a marker from being understood.
    const auto markerOf = [](std::uint8_t seed) { return base64Encode(identityWith(seed).signingPublicKey()) + "\n"; };
    // The local item holds 0x11, the synchronised one 0x12.
    const Case cases[] = {
        {"a marker that is not base64", "not base64!", std::nullopt, std::nullopt, 0x11, false, true},
        {"a marker that names no record", markerOf(0x33), std::nullopt, std::nullopt, 0x11, true, true},
        {"a marker naming the second record", markerOf(0x12), 0x12, std::nullopt, 0x12, true, true},
        {"a picked record the logs contradict", markerOf(0x11), 0x12, std::nullopt, 0x12, true, false},
        {"every record contradicted", markerOf(0x11), 0x13, std::nullopt, std::nullopt, true, true},
        {"a picked record another identity is published for", markerOf(0x11), std::nullopt, 0x12, std::nullopt, true,
         true},
        {"a picked record that is published", markerOf(0x11), std::nullopt, 0x11, 0x11, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        if (c.logKeys) {
            TeamLogBuilder t(owner);
            t.add(owner, meWith(*c.logKeys), TeamRole::member);
            serve(t);
        }
        if (c.published) publish(identityWith(*c.published));
        putKeychain(recordWith(0x11), true);
        putKeychain(recordWith(0x12), false);
        fs::create_directories(stateDirectory);
        // The temporary stream is closed at the end of this statement, so the marker is complete
        // on disk before the service object looks for it.
        std::ofstream(stateDirectory / ("first-time-" + me)) << c.marker;
        fake.service.clearRequests();
        auto teams = service();
        if (!c.used) {
            EXPECT_EQ(teamErrorOf([&] { teams->anchorGate(false); }), TeamError::Case::keysOnAnotherMac);
        } else {
            EXPECT_TRUE(teams->anchorGate(false)->record().sameKeys(identityWith(*c.used)));
        }
        // Listing the teams is the first sign of a check against the logs, so it is asserted even
        // where the fake has no team to offer.
        EXPECT_EQ(requests("GET", "/v1/workspaces") > 0, c.replayed);
        EXPECT_EQ(hasMarker(), c.markerKept);
        if (!c.markerKept) {
            // The record that held up was written over the synchronised item.
            EXPECT_TRUE(
                IdentityRecord::open(*keychain->memory.read(anchorAccount(me)), *vault, IdentityRecord::keychainPurpose)
                    .sameKeys(identityWith(*c.used)));
        }
    }
}

}  // namespace
}  // namespace tarnu
