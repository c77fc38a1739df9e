/*
 * Runs the owner's side of a scope's life against an object store and a service held in memory.
 * The order is create, join, pair, confirm, and after that rotate and revoke; keys reach the
 * service only once the owner has confirmed the agent. Two states have to agree along the way: the
 * encrypted list in the store, read through stored(), and the service's own scopes, read through
 * wraps() or directly under its mutex. The tests also make writes collide and service calls fail,
 * to fix what is left behind.
 */
#include <gtest/gtest.h>

#include "MemoryScopeService.h"
#include "ScopeErrorOf.h"
#include "TarnuCore/ScopeBridge/ScopeOperations.h"
#include "TarnuCore/Scopes/ScopeAgent.h"
#include "TarnuCore/Workspace/WorkspaceError.h"
#include "TarnuCrypto/ScopeJoin.h"
#include "TarnuCrypto/Teams/IdentityKey.h"
#include "support/InMemoryObjectStore.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using namespace ScopeBridge;
using test::MemoryScopeService;
using test::scopeErrorOf;

// The operations take the time as an argument, so expiry and the limit for joining can be hit to
// the second.
const Date now = Date(std::chrono::seconds(1'800'000'000));

// Replaces the pause between write attempts. It returns at once, and with true the next attempt
// follows, as the run counts of 2 and 5 below show.
bool noSleep(std::chrono::milliseconds, std::stop_token) { return true; }

class ScopeOperations : public ::testing::Test {
  protected:
    // Leaves a folder Projects with a folder Site and a file notes.txt in it. The file is there
    // for the paths that must be refused as no folder.
    void SetUp() override {
        DriveClient client = owner.client(drive, SyncDevice{"owner", "Owner"});
        client.makeFolder("Projects/Site");
        const UUID file = UUID::random();
        // makeFolder also created Projects on the way to Site, so it can be looked up here.
        const std::optional<UUID> projects = client.snapshot().resolve("Projects")->id;
        // Only the tree entry is made; its place under Projects comes from parentId, and no
        // content is stored.
        client.commit([&](SyncItems& live) {
            SyncItem item;
            item.id = file;
            item.parentId = projects;
            item.name = "notes.txt";
            live[file] = item;
        });
    }

    // Reads the list afresh on each call, and the id must be in it. The record is returned as a
    // copy because find points into a temporary list that is gone after this statement.
    ScopeRecord stored(const UUID& id) { return *scopes(owner).find(id); }
    // Looks into base and not store, so that the check adds nothing to the call log.
    bool hasList() { return base->contents(std::string(scopesKey)).has_value(); }

    // The agent joins at the service with what its tool makes of the token.
    void join(const MadeScope& made, Date when, const IdentityKey& identity) {
        // The token and the agent's identity are all that is needed here. The pair key stays on
        // the agent's side and is not part of what the service gets.
        auto [request, pairKey] = ScopeAgent::joinRequest(made.join.token(), identity);
        agentPairKey.emplace(pairKey);
        std::lock_guard lock(service.mutex);
        // at() throws for an unknown id, so createScope must have registered the scope first.
        service.scopes.at(made.record.id).agent =
            ScopeServiceInfo::Join{request.publicKey, request.signingKey, "ci box", request.proof, when};
    }

    // Hands out a copy taken under the lock, which can be compared after the lock is gone.
    std::vector<ScopeKeyWrap> wraps(const UUID& id) {
        std::lock_guard lock(service.mutex);
        return service.scopes.at(id).wraps;
    }

    // Two ways to the same objects: store logs calls and can run a hook before them, while base
    // goes around both.
    std::shared_ptr<test::InMemoryObjectStore> base = std::make_shared<test::InMemoryObjectStore>();
    std::shared_ptr<test::FaultyObjectStore> store = std::make_shared<test::FaultyObjectStore>(base);
    Vault vault = Vault::generate();
    // Members are initialised in the order of their declaration: store and vault must stand before
    // owner, and owner before drive.
    Workspace owner{store, vault};
    DriveInfo drive = owner.drive(std::nullopt);
    MemoryScopeService service;
    IdentityKey agent = IdentityKey::generate();
    // Empty until join() has run.
    std::optional<SymmetricKey> agentPairKey;
};

TEST_F(ScopeOperations, CreatingRefusesPathsThatAreNoFolderBeforeWritingAnything) {
    struct Case {
        std::string path;
        DriveClientError expected;
    };
    // The refusal names the part that is at fault: for "Projects/notes.txt/inside" that is
    // "Projects/notes.txt", not the whole path. A ".." is a bad path as such and is not resolved.
    const std::vector<Case> cases = {
        {"", DriveClientError::badPath("")},
        {"/", DriveClientError::badPath("/")},
        {"Projects/../Site", DriveClientError::badPath("Projects/../Site")},
        {"Projects/notes.txt", DriveClientError::notAFolder("Projects/notes.txt")},
        {"Projects/notes.txt/inside", DriveClientError::notAFolder("Projects/notes.txt")},
        {"Projects/Missing", DriveClientError::notFound("Projects/Missing")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            createScope(owner, c.path, drive, ScopeAccess::read, "bot", std::nullopt, service, now);
            ADD_FAILURE() << "created";
        } catch (const DriveClientError& error) {
            EXPECT_EQ(error, c.expected);
        }
    }
    // No list object and no call to the service: the path is checked before the first write.
    EXPECT_FALSE(hasList());
    EXPECT_EQ(service.count("create"), 0);
}

TEST_F(ScopeOperations, ScopeListOnlyInThePersonsOwnWorkspace) {
    // Taken before the two workspaces are built, so the comparison at the end covers their
    // construction too.
    const std::size_t before = store->calls().size();
    Workspace team = Workspace::shared("T", store, {{1, Bytes(32, 1)}});
    Workspace scoped =
        scopeWorkspace(FolderScope::make(UUID::random(), ScopeAccess::read, {{1, Bytes(32, 2)}}, 0), store);
    // A let-in record the service knows: granting it from there would hand
    // out wraps the list could never record.
    ScopeRecord letIn;
    // Confirmed, with an agent, a pair key and an ungranted key, so nothing in the record stands
    // in the way and the refusal must come from the kind of workspace.
    letIn.id = UUID::random();
    letIn.keys = {{1, Bytes(32, 3)}};
    letIn.agent = ScopeRecord::Agent{"ci", agent.publicKey(), agent.signingPublicKey(), now};
    letIn.pairKey = Bytes(32, 4);
    letIn.confirmed = true;
    service.createScope(letIn.id, ScopeAccess::read, "x", std::nullopt, {});
    for (const Workspace* each : {&team, &scoped}) {
        EXPECT_EQ(scopeErrorOf([&] { scopes(*each); }), ScopeError::personalOnly());
        EXPECT_EQ(scopeErrorOf([&] { updateScopeList(*each, [](ScopeList&) {}); }), ScopeError::personalOnly());
        EXPECT_EQ(scopeErrorOf([&] { grantScopeKeys(*each, letIn, service); }), ScopeError::personalOnly());
    }
    // The log has not grown at all, which means the refusal comes before the list is even read.
    EXPECT_EQ(store->calls().size(), before);
    EXPECT_EQ(service.count("putKey"), 0);
}

TEST_F(ScopeOperations, AListOfAnotherVaultIsNamedAndLeftAlone) {
    // Uses the same store and therefore the same scopes.enc, but encrypts it with a vault that
    // owner does not have.
    Workspace other(store, Vault::generate());
    updateScopeList(other, [](ScopeList& list) { list.scopes.push_back(ScopeRecord{}); });
    const auto before = base->contents(std::string(scopesKey));
    try {
        // Were the unreadable list taken for an empty one, this update could replace the other
        // vault's list.
        updateScopeList(owner, [](ScopeList& list) { list.scopes.clear(); });
        ADD_FAILURE();
    } catch (const WorkspaceError& error) {
        EXPECT_STREQ(error.what(), "scopes.enc was made with a different vault; not touching it.");
    }
    EXPECT_EQ(base->contents(std::string(scopesKey)), before);
}

TEST_F(ScopeOperations, UpdatesRunAgainOnTheFreshListAndWriteOnlyChanges) {
    ScopeRecord mine;
    mine.id = UUID::random();
    ScopeRecord theirs;
    theirs.id = UUID::random();
    // Works on base, so its writes do not trigger the hook set on store. Through store, the hook
    // would call itself again.
    Workspace otherComputer(base, vault);

    // The first put loses to another computer's change; the change runs again
    // on the list with that record and both stay.
    bool raced = false;
    store->beforeCall = [&](int, const std::string& call) {
        if (call == "conditionalPut" && !raced) {
            // Set before the competing write so that the hook interferes with the first put only;
            // the second attempt then gets through.
            raced = true;
            updateScopeList(otherComputer, [&](ScopeList& list) { list.scopes.push_back(theirs); });
        }
    };
    int runs = 0;
    // The value returned is that of the run whose list was written. The first run saw an empty
    // list and gave 1, the second found theirs and gave 2.
    const std::size_t count = updateScopes<std::size_t>(
        owner,
        [&](ScopeList& list) {
            // A change can run more than once, so it has to work from the list it is given and not
            // rely on an earlier run.
            ++runs;
            list.scopes.push_back(mine);
            return list.scopes.size();
        },
        {}, noSleep);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(count, 2u);
    ScopeList list = scopes(owner);
    ASSERT_EQ(list.scopes.size(), 2u);
    // theirs comes first because it was already in the list when the second run appended mine.
    EXPECT_EQ(list.scopes[0].id, theirs.id);
    EXPECT_EQ(list.scopes[1].id, mine.id);

    // A change that leaves the list as it was writes nothing.
    store->beforeCall = {};
    const std::size_t before = store->calls().size();
    updateScopeList(owner, [&](ScopeList& stored) { stored.find(mine.id)->label = ""; });
    // Only entries logged since the update are looked at. Reads may be among them, but none may
    // start with conditionalPut.
    for (std::size_t i = before; i < store->calls().size(); ++i)
        EXPECT_EQ(store->calls()[i].rfind("conditionalPut", 0), std::string::npos);

    // Five lost writes in a row give WriteConflict, the other writer's list kept.
    runs = 0;
    int other = 0;
    // Here the hook interferes with every put. The label must be a new one each time: an unchanged
    // list would not be written, as shown above, and the owner's put would then succeed.
    store->beforeCall = [&](int, const std::string& call) {
        if (call != "conditionalPut") return;
        updateScopeList(otherComputer,
                        [&](ScopeList& stored) { stored.find(theirs.id)->label = std::to_string(++other); });
    };
    EXPECT_THROW(updateScopeList(
                     owner,
                     [&](ScopeList& stored) {
                         ++runs;
                         stored.scopes.clear();
                     },
                     {}, noSleep),
                 WriteConflict);
    // Five attempts in all, the first included.
    EXPECT_EQ(runs, 5);
    store->beforeCall = {};
    EXPECT_EQ(scopes(owner).scopes.size(), 2u);
    // The hook ran once per attempt, so its last label is "5", and none of the owner's clearing
    // runs reached the store.
    EXPECT_EQ(stored(theirs.id).label, "5");
}

TEST_F(ScopeOperations, GivingJoiningLettingInRotatingAndRevoking) {
    MadeScope made =
        createScope(owner, "Projects/Site", drive, ScopeAccess::write, "Build bot", std::nullopt, service, now);
    const UUID id = made.record.id;
    EXPECT_EQ(stored(id), made.record);
    EXPECT_EQ(made.record.keys.size(), 1u);
    // The list keeps the same secret as the token, because the owner later needs it to check the
    // proof and to derive the pair key.
    EXPECT_EQ(made.record.joinSecret, Bytes(made.join.secret().begin(), made.join.secret().end()));
    // The record points to the folder by id, not by path.
    EXPECT_EQ(made.record.folderId, owner.client(drive, {}).snapshot().resolve("Projects/Site")->id);
    EXPECT_EQ(service.count("create"), 1);

    // Nobody joined yet.
    EXPECT_EQ(pairScope(owner, id, service, now), std::nullopt);
    // With nobody joined, pairing leaves the record as it was.
    EXPECT_EQ(stored(id), made.record);
    EXPECT_EQ(scopeErrorOf([&] { confirmScope(owner, id, service, agent.publicKey(), now); }), ScopeError::notJoined());

    // A join is recorded and waits for the owner.
    join(made, now + 10min, agent);
    // An empty result does not mean that nothing happened: it is returned both before a join and
    // while the owner's confirmation is due. The stored record tells the two apart.
    EXPECT_EQ(pairScope(owner, id, service, now), std::nullopt);
    ScopeRecord paired = stored(id);
    ASSERT_TRUE(paired.agent);
    EXPECT_EQ(paired.agent->publicKey, agent.publicKey());
    EXPECT_EQ(paired.agent->fingerprint(), agent.fingerprint());
    // Both sides derive this key on their own, the owner from the join secret and the agent from
    // the token.
    EXPECT_EQ(paired.pairKey, Bytes(agentPairKey->bytes().begin(), agentPairKey->bytes().end()));
    // The secret has done its work once the join is checked and is not kept.
    EXPECT_FALSE(paired.joinSecret);
    EXPECT_TRUE(paired.awaitingConfirmation());
    EXPECT_EQ(pairScope(owner, id, service, now), std::nullopt);
    EXPECT_EQ(scopeErrorOf([&] { grantScopeKeys(owner, paired, service); }), ScopeError::notConfirmed());
    // Rotation is refused before a new key version is made, which is why one key remains.
    EXPECT_EQ(scopeErrorOf([&] { rotateScope(owner, id, service, now); }), ScopeError::notConfirmed());
    EXPECT_EQ(stored(id).keys.size(), 1u);

    // Letting in another computer's key changes nothing.
    EXPECT_EQ(scopeErrorOf([&] { confirmScope(owner, id, service, IdentityKey::generate().publicKey(), now); }),
              ScopeError::badJoin());
    // A wrong key leaves the scope waiting, so the owner can try again. This differs from a join
    // that fails its check, which revokes the scope.
    EXPECT_EQ(stored(id).confirmed, false);
    EXPECT_TRUE(wraps(id).empty());

    // With the key the person compared, version 1 is granted; the agent opens it.
    ScopeRecord letIn = confirmScope(owner, id, service, agent.publicKey(), now);
    EXPECT_EQ(letIn.confirmed, true);
    EXPECT_EQ(letIn.granted, (std::vector<std::int64_t>{1}));
    EXPECT_EQ(stored(id), letIn);
    // Plays the agent: it opens the wraps held by the service with its own identity and pair key,
    // and must arrive at the owner's key.
    FolderScope opened = FolderScope::open(id, ScopeAccess::write, wraps(id), agent, *agentPairKey, 0);
    EXPECT_EQ(opened.keys.at(1), *letIn.key(1));

    // Pairing again stores no wrap twice.
    EXPECT_EQ(pairScope(owner, id, service, now), letIn);
    EXPECT_EQ(wraps(id).size(), 1u);

    // A rotation grants version 2; one whose grant failed adds nothing next
    // time and grants what is missing.
    ScopeRecord rotated = rotateScope(owner, id, service, now);
    EXPECT_EQ(rotated.granted, (std::vector<std::int64_t>{1, 2}));
    {
        std::lock_guard lock(service.mutex);
        // Makes one putKey call fail; the rotation after it goes through again.
        service.failing["putKey"] = 1;
    }
    EXPECT_THROW(rotateScope(owner, id, service, now), std::runtime_error);
    // Three keys but two granted: the new key is in the list before it goes to the service, so a
    // failed upload does not lose it.
    EXPECT_EQ(stored(id).keys.size(), 3u);
    EXPECT_EQ(stored(id).granted, (std::vector<std::int64_t>{1, 2}));
    // Version 3 is still ungranted, so this call sends it and makes no version 4.
    rotated = rotateScope(owner, id, service, now);
    EXPECT_EQ(rotated.keys.size(), 3u);
    EXPECT_EQ(rotated.granted, (std::vector<std::int64_t>{1, 2, 3}));
    opened = FolderScope::open(id, ScopeAccess::write, wraps(id), agent, *agentPairKey, 0);
    EXPECT_EQ(opened.newest()->first, 3);

    // Revoking: the service first, one last round, the record, the scope's objects.
    base->putObject(FolderScope::listKey(id), Bytes{1});
    base->putObject(FolderScope::bridgeKey(id), Bytes{2});
    base->putObject(FolderScope::objectKey(UUID::random(), id), Bytes{3});
    int rounds = 0;
    revokeScope(
        owner, id, service,
        [&] {
            ++rounds;
            // The failure of the last round is swallowed; the checks below find the revocation
            // carried out in full.
            throw std::runtime_error("the round failed");
        },
        now + 1h);
    EXPECT_EQ(rounds, 1);
    EXPECT_EQ(stored(id).revoked, now + 1h);
    EXPECT_FALSE(base->contents(FolderScope::listKey(id)));
    EXPECT_FALSE(base->contents(FolderScope::bridgeKey(id)));
    EXPECT_EQ(service.count("revoke"), 1);

    base->putObject(FolderScope::listKey(id), Bytes{1});
    revokeScope(
        owner, id, service, [&] { ++rounds; }, now + 2h);
    // An already revoked scope gets no further round. The second call still tells the service and
    // deletes the scope's objects again, so it can finish a cleanup that was cut short, while the
    // first revocation time stays.
    EXPECT_EQ(rounds, 1);
    EXPECT_EQ(stored(id).revoked, now + 1h);
    EXPECT_FALSE(base->contents(FolderScope::listKey(id)));
    EXPECT_EQ(service.count("revoke"), 2);
    // After revocation these calls stop at the owner's own record, whatever the service knows of
    // the scope.
    for (auto call :
         std::vector<std::function<void()>>{[&] { pairScope(owner, id, service, now); },
                                            [&] { confirmScope(owner, id, service, agent.publicKey(), now); },
                                            [&] { rotateScope(owner, id, service, now); }})
        EXPECT_EQ(scopeErrorOf(call), ScopeError::revoked());
}

TEST_F(ScopeOperations, JoinsThatDoNotCheckRevokeTheScope) {
    struct Case {
        const char* what;
        std::function<void(ScopeServiceInfo::Join&)> spoil;
        Date when;
    };
    const IdentityKey other = IdentityKey::generate();
    // The first row swaps a key the proof was made over, the second cuts the signing key from 32
    // to 31 bytes. The third leaves the join intact but dates it 3601 s after creation.
    const std::vector<Case> cases = {
        {"proof over other keys", [&](ScopeServiceInfo::Join& j) { j.publicKey = other.publicKey(); }, now + 1min},
        {"31-byte signing key", [](ScopeServiceInfo::Join& j) { j.signingKey.pop_back(); }, now + 1min},
        {"one second after the hour", [](ScopeServiceInfo::Join&) {}, now + 3601s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MadeScope made = createScope(owner, "Projects/Site", drive, ScopeAccess::read, "x", std::nullopt, service, now);
        join(made, c.when, agent);
        {
            std::lock_guard lock(service.mutex);
            // Spoils a join that was valid when it was entered, so the one change is the only
            // reason for the refusal.
            c.spoil(*service.scopes.at(made.record.id).agent);
        }
        // The call itself is made at now, the moment of creation, even for the late join. The hour
        // is therefore measured from creation to the join time the service reports, not to the
        // time of pairing.
        EXPECT_EQ(scopeErrorOf([&] { pairScope(owner, made.record.id, service, now); }), ScopeError::badJoin());
        ScopeRecord record = stored(made.record.id);
        // A failed check closes the scope for good on both sides: the record is marked revoked
        // without its secret, and the service's scope is no longer live.
        EXPECT_EQ(record.revoked, now);
        EXPECT_FALSE(record.agent);
        EXPECT_FALSE(record.joinSecret);
        std::lock_guard lock(service.mutex);
        EXPECT_FALSE(service.scopes.at(made.record.id).live);
    }

    // Exactly on the hour still pairs.
    MadeScope made = createScope(owner, "Projects/Site", drive, ScopeAccess::read, "x", std::nullopt, service, now);
    join(made, now + 3600s, agent);
    // 3600 s is still within the limit, so the bound is inclusive.
    EXPECT_EQ(pairScope(owner, made.record.id, service, now), std::nullopt);
    EXPECT_TRUE(stored(made.record.id).agent);
}

TEST_F(ScopeOperations, RecordsWithoutConfirmedValue) {
    MadeScope made = createScope(owner, "Projects/Site", drive, ScopeAccess::read, "x", std::nullopt, service, now);
    const UUID id = made.record.id;
    join(made, now, agent);
    pairScope(owner, id, service, now);
    // As an older program left it: an agent, no confirmed value, nothing granted.
    updateScopeList(owner, [&](ScopeList& list) { list.find(id)->confirmed.reset(); });
    // With nothing granted, a missing confirmed value is treated as not yet confirmed, and no key
    // goes out.
    EXPECT_EQ(pairScope(owner, id, service, now), std::nullopt);
    EXPECT_EQ(scopeErrorOf([&] { grantScopeKeys(owner, stored(id), service); }), ScopeError::notConfirmed());
    EXPECT_TRUE(wraps(id).empty());

    // One that already handed keys over keeps working: missing versions go out.
    updateScopeList(owner, [&](ScopeList& list) {
        ScopeRecord& record = *list.find(id);
        // Marks version 1 as granted although the service holds no wrap for it at this point.
        record.granted = {1};
        record.keys.emplace(2, Bytes(32, 9));
    });
    ScopeRecord granted = *pairScope(owner, id, service, now);
    EXPECT_EQ(granted.granted, (std::vector<std::int64_t>{1, 2}));
    // Both versions went out, including version 1 that the record already called granted. What
    // counts as missing is thus judged by the wraps at the service.
    EXPECT_EQ(wraps(id).size(), 2u);
}

TEST_F(ScopeOperations, FailuresOfTheServiceAndMissingRecords) {
    {
        std::lock_guard lock(service.mutex);
        service.failing["create"] = 1;
    }
    EXPECT_THROW(createScope(owner, "Projects/Site", drive, ScopeAccess::read, "x", std::nullopt, service, now),
                 std::runtime_error);
    // The record is saved before the service is asked, so a failed registration leaves a waiting
    // record with its secret behind.
    ScopeList list = scopes(owner);
    ASSERT_EQ(list.scopes.size(), 1u);
    EXPECT_TRUE(list.scopes[0].joinSecret);
    EXPECT_FALSE(list.scopes[0].agent);

    const UUID missing = *UUID::parse("abcdef00-0000-4000-8000-000000000001");
    // The error names the id in upper case, although it was parsed from lower case.
    const ScopeError none = ScopeError::noSuchScope("ABCDEF00-0000-4000-8000-000000000001");
    EXPECT_EQ(scopeErrorOf([&] { pairScope(owner, missing, service, now); }), none);
    EXPECT_EQ(scopeErrorOf([&] { rotateScope(owner, missing, service, now); }), none);
    EXPECT_EQ(scopeErrorOf([&] { revokeScope(owner, missing, service, {}, now); }), none);

    // A waiting record that lost its join secret is refused without revoking.
    MadeScope made = createScope(owner, "Projects/Site", drive, ScopeAccess::read, "x", std::nullopt, service, now);
    join(made, now, agent);
    updateScopeList(owner, [&](ScopeList& stored) { stored.find(made.record.id)->joinSecret.reset(); });
    // The error is the same as for a spoiled join, but here the owner's record is incomplete and
    // the join could not be checked, so the scope stays unrevoked.
    EXPECT_EQ(scopeErrorOf([&] { pairScope(owner, made.record.id, service, now); }), ScopeError::badJoin());
    EXPECT_FALSE(stored(made.record.id).revoked);

    // An expired scope is not live.
    MadeScope expiring = createScope(owner, "Projects/Site", drive, ScopeAccess::read, "x", now + 1h, service, now);
    // Pairing at the very second of expiry is refused: a scope is live only before that time.
    EXPECT_EQ(scopeErrorOf([&] { pairScope(owner, expiring.record.id, service, now + 1h); }), ScopeError::revoked());
}

TEST(ScopeAgent, JoinRequestMatchesWhatTheOwnerDerives) {
    const UUID id = UUID::random();
    ScopeJoin join = ScopeJoin::generate(id);
    IdentityKey identity = IdentityKey::generate();
    auto [request, pairKey] = ScopeAgent::joinRequest(join.token(), identity);
    // The scope id comes out of the token; nothing else told the agent which scope it is joining.
    EXPECT_EQ(request.scopeId, id);
    EXPECT_EQ(request.publicKey, identity.publicKey());
    EXPECT_EQ(request.signingKey, identity.signingPublicKey());
    EXPECT_TRUE(join.checks(request.proof, request.publicKey, request.signingKey));
    // The owner needs only the public key from the request together with its own secret to reach
    // the same pair key.
    EXPECT_EQ(pairKey, join.pairKey(request.publicKey));
    // A malformed token surfaces as a ScopeError like any other bad join, not as a parsing error.
    EXPECT_EQ(scopeErrorOf([&] { ScopeAgent::joinRequest("TARNU-JOIN-NOPE", identity); }), ScopeError::badJoin());
}

}  // namespace
}  // namespace tarnu
