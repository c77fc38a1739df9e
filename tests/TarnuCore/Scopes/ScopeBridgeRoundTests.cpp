// Bridge rounds between the owner's drive and a simulated agent: the agent
// is a drive client over the scope's catalogue (what the agent's tool is),
// working on the same store in memory.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "MemoryScopeService.h"
#include "ScopeErrorOf.h"
#include "TarnuCore/ObjectStore/R2Error.h"
#include "TarnuCore/ScopeBridge/ScopeBridgeRound.h"
#include "TarnuCore/ScopeBridge/ScopeOperations.h"
#include "TarnuCore/Scopes/ScopeAgent.h"
#include "TarnuCore/Workspace/WorkspaceError.h"
#include "TarnuCrypto/ChunkCipher.h"
#include "TarnuCrypto/Manifest.h"
#include "TarnuCrypto/Teams/IdentityKey.h"
#include "support/InMemoryObjectStore.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

using namespace ScopeBridge;
using test::MemoryScopeService;
using test::scopeErrorOf;

const Date now = Date(std::chrono::seconds(1'800'000'000));

std::string text(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// The store of the tests, noting how each read was answered: "found" sent
// the object, "unchanged" answered a conditional read without it.
class AnsweringStore : public test::FaultyObjectStore {
  public:
    using FaultyObjectStore::FaultyObjectStore;

    StoredObject getObject(const std::string& key, const std::optional<std::string>& ifNoneMatch) override {
        StoredObject read = FaultyObjectStore::getObject(key, ifNoneMatch);
        const char* answer = read.kind == StoredObject::Kind::found       ? "found"
                             : read.kind == StoredObject::Kind::unchanged ? "unchanged"
                                                                          : "missing";
        std::lock_guard lock(mutex_);
        answers_[key].push_back(answer);
        return read;
    }
    // The answers to reads of the key since the last call.
    std::vector<std::string> answersSince(const std::string& key) {
        std::lock_guard lock(mutex_);
        return std::exchange(answers_[key], {});
    }

  private:
    std::mutex mutex_;
    std::map<std::string, std::vector<std::string>> answers_;  // guarded by mutex_
};

class BridgeRound : public ::testing::Test {
  protected:
    void SetUp() override {
        owner().makeFolder("Projects/Site");
        ownerPut("Projects/Site/a.txt", "the drive's bytes");
        made.emplace(createScope(owner_, "Projects/Site", drive, access(), "bot", std::nullopt, service, now));
        id = made->record.id;
        IdentityKey identity = IdentityKey::generate();
        auto [request, pairKey] = ScopeAgent::joinRequest(made->join.token(), identity);
        {
            std::lock_guard lock(service.mutex);
            service.scopes.at(id).agent =
                ScopeServiceInfo::Join{request.publicKey, request.signingKey, "ci", request.proof, now};
        }
        pairScope(owner_, id, service, now);
        record = confirmScope(owner_, id, service, request.publicKey, now);
        openAgent();
    }
    virtual ScopeAccess access() { return ScopeAccess::write; }

    // The agent's side with the keys granted so far. It writes whatever the
    // owner's record says, so that a read-only scope can be shown to ignore it.
    void openAgent() {
        record = *scopes(owner_).find(id);
        agentWorkspace.emplace(scopeWorkspace(FolderScope::make(id, ScopeAccess::write, record.keys, 0), base));
    }
    DriveClient agent() { return scopedClient(*agentWorkspace, SyncDevice{"agent", "Agent"}); }
    DriveClient owner() const { return owner_.client(drive, SyncDevice{"owner", "Owner"}); }

    std::filesystem::path source(const std::string& content) {
        const auto path = folder.path() / ("src-" + UUID::random().lowercased());
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    void ownerPut(const std::string& path, const std::string& content) {
        owner().upload(source(content), path, folder.path() / "owner-uploads", 4);
    }
    SyncItem agentPut(const std::string& path, const std::string& content) {
        return agent().upload(source(content), path, folder.path() / "agent-uploads", 4).item;
    }
    // The plaintext of a file from its object in the store, opened chunk by
    // chunk with its file key: the carried one, else the client's own.
    std::string read(const DriveClient& client, const SyncItem& item) {
        const SymmetricKey fileKey =
            item.fileKey ? SymmetricKey(*item.fileKey) : client.keys().vault(item)->fileKey(*item.contentId);
        const ChunkCipher cipher(fileKey, *item.contentId, ChunkLayout(item.size, item.chunkSize));
        const Bytes stored = *base->contents(client.keys().objectKey(item));
        std::string out;
        for (std::uint64_t chunk = 0; chunk < cipher.layout().chunkCount(); ++chunk) {
            const auto range = cipher.layout().ciphertextRange(chunk);
            out += text(cipher.open(ByteView(stored).subspan(range.lower, range.upper - range.lower), chunk));
        }
        return out;
    }
    static std::optional<SyncItem> find(const DriveClient& client, const std::string& path) {
        try {
            return client.snapshot().resolve(path);
        } catch (const DriveClientError&) {
            return std::nullopt;
        }
    }
    std::optional<SyncItem> inDrive(const std::string& path) { return find(owner(), path); }
    std::optional<SyncItem> inScope(const std::string& path) { return find(agent(), path); }

    BridgeResult round(bool upOnly = false) {
        return bridge(owner_, id, SyncDevice{"owner", "Owner"}, &service, state.path(), std::nullopt, upOnly, now);
    }
    std::int64_t generation() {
        auto stored = base->contents(FolderScope::listKey(id));
        if (!stored) return -1;
        const Bytes json = Manifest::openJSON(*stored, record.newestGranted()->second);
        return nlohmann::json::parse(json.begin(), json.end()).value("bridge", -1);
    }
    // Runs `then` before each store call, with its operation and key.
    void onCall(std::function<void(const std::string&)> then) {
        store->beforeCall = [this, then](int, const std::string&) { then(store->calls().back()); };
    }
    int count(const std::string& call) {
        int n = 0;
        for (const auto& each : store->calls()) n += each == call;
        return n;
    }

    std::shared_ptr<test::InMemoryObjectStore> base = std::make_shared<test::InMemoryObjectStore>();
    std::shared_ptr<AnsweringStore> store = std::make_shared<AnsweringStore>(base);
    Vault vault = Vault::generate();
    Workspace owner_{store, vault};
    DriveInfo drive = owner_.drive(std::nullopt);
    MemoryScopeService service;
    test::TemporaryFolder folder;
    test::TemporaryFolder state;
    std::optional<MadeScope> made;
    UUID id;
    ScopeRecord record;
    std::optional<Workspace> agentWorkspace;
};

TEST_F(BridgeRound, TheFirstRoundShowsTheFolderWithItsKeysAndTheNextFindsNothingToDo) {
    EXPECT_EQ(round(), (BridgeResult{0, true}));
    EXPECT_EQ(generation(), 1);
    const SyncItem a = *inDrive("Projects/Site/a.txt");
    {
        std::lock_guard lock(service.mutex);
        EXPECT_EQ(service.objects[id], (std::set<std::string>{"v/" + a.contentId->lowercased()}));
    }
    auto [stateRead, tag] = bridgeState(owner_, id);
    EXPECT_EQ(stateRead.bases.size(), 1u);
    EXPECT_TRUE(stateRead.bases.count(1));
    EXPECT_EQ(stateRead.exposed, (std::set<UUID>{*a.contentId}));

    // The agent opens the drive's object with the key the catalogue carries.
    const auto shown = inScope("a.txt");
    ASSERT_TRUE(shown);
    EXPECT_EQ(read(agent(), *shown), "the drive's bytes");

    const std::size_t before = store->calls().size();
    EXPECT_EQ(round(), BridgeResult::unchanged());
    for (std::size_t i = before; i < store->calls().size(); ++i) {
        EXPECT_EQ(store->calls()[i].rfind("get ", 0), 0u) << store->calls()[i];
    }
    EXPECT_EQ(service.count("objects"), 1);
}

TEST_F(BridgeRound, AnIdleRoundAsksWhetherAnythingChangedAndStillSeesEveryChange) {
    // How the scope catalogue, the bridge state and the drive catalogue were
    // answered in the next round.
    const std::vector<std::string> objects{FolderScope::listKey(id), FolderScope::bridgeKey(id), "manifest.enc"};
    auto roundAnswering = [&](std::vector<std::string>& answers) {
        for (const auto& key : objects) store->answersSince(key);
        const BridgeResult result = round();
        answers.clear();
        for (const auto& key : objects) {
            for (const auto& each : store->answersSince(key)) answers.push_back(each);
        }
        return result;
    };
    const std::vector<std::string> nothingSent{"unchanged", "unchanged", "unchanged"};
    std::vector<std::string> answers;

    round();
    EXPECT_EQ(roundAnswering(answers), BridgeResult::unchanged());
    EXPECT_EQ(answers, (std::vector<std::string>{"found", "found", "found"}));
    EXPECT_EQ(roundAnswering(answers), BridgeResult::unchanged());
    EXPECT_EQ(answers, nothingSent);

    // An edit elsewhere in the drive: only the drive catalogue is read again.
    owner().makeFolder("Elsewhere");
    EXPECT_EQ(roundAnswering(answers), BridgeResult::unchanged());
    EXPECT_EQ(answers, (std::vector<std::string>{"unchanged", "unchanged", "found"}));
    EXPECT_EQ(roundAnswering(answers), BridgeResult::unchanged());
    EXPECT_EQ(answers, nothingSent);

    // An edit inside the folder is shown to the agent.
    ownerPut("Projects/Site/b.txt", "the owner's b");
    EXPECT_EQ(round(), (BridgeResult{0, true}));
    ASSERT_TRUE(inScope("b.txt"));
    EXPECT_EQ(read(agent(), *inScope("b.txt")), "the owner's b");
    round();
    EXPECT_EQ(roundAnswering(answers), BridgeResult::unchanged());
    EXPECT_EQ(answers, nothingSent);

    // The agent's edit comes in.
    agentPut("c.txt", "the agent's c");
    EXPECT_EQ(round(), (BridgeResult{1, true}));
    ASSERT_TRUE(inDrive("Projects/Site/c.txt"));
    EXPECT_EQ(read(owner(), *inDrive("Projects/Site/c.txt")), "the agent's c");
    round();
    EXPECT_EQ(roundAnswering(answers), BridgeResult::unchanged());

    // A bridge state written meanwhile (one keeping no base) is read: the
    // catalogue is written again.
    base->putObject(FolderScope::bridgeKey(id), sealBridgeState(owner_, BridgeState{}), std::nullopt);
    EXPECT_EQ(roundAnswering(answers), (BridgeResult{0, true}));
    EXPECT_EQ(answers, (std::vector<std::string>{"unchanged", "found", "found"}));
    round();
    EXPECT_EQ(roundAnswering(answers), BridgeResult::unchanged());

    // A new scope key changes the record: everything is read again, and the
    // catalogue, set aside, is written anew under the new key.
    rotateScope(owner_, id, service, now);
    openAgent();
    EXPECT_EQ(roundAnswering(answers), (BridgeResult{0, true}));
    EXPECT_EQ(answers, (std::vector<std::string>{"found", "found", "found"}));
    EXPECT_EQ(generation(), 1);
    EXPECT_TRUE(inScope("c.txt"));
}

TEST_F(BridgeRound, WhatTheAgentAddsChangesMovesAndDeletesComesIntoTheDrive) {
    round();
    ownerPut("Projects/Site/Docs/keep.txt", "keep");
    round();

    // An added file: one upload under the derived id, one drive rewrite,
    // the agent's own object swept.
    const SyncItem added = agentPut("new.txt", "the agent's bytes");
    const int uploads = count("put v/" + broughtUp(id, *added.contentId).lowercased());
    const int rewrites = count("conditionalPut manifest.enc");
    EXPECT_EQ(round(), (BridgeResult{1, true}));
    EXPECT_EQ(count("put v/" + broughtUp(id, *added.contentId).lowercased()), uploads + 1);
    EXPECT_EQ(count("conditionalPut manifest.enc"), rewrites + 1);
    EXPECT_FALSE(base->contents(FolderScope::objectKey(*added.contentId, id)));
    const SyncItem inside = *inDrive("Projects/Site/new.txt");
    EXPECT_EQ(inside.contentId, broughtUp(id, *added.contentId));
    EXPECT_EQ(read(owner(), inside), "the agent's bytes");
    // The agent now sees the drive's content of it.
    EXPECT_EQ(read(agent(), *inScope("new.txt")), "the agent's bytes");

    // An overwrite keeps the old content as a version.
    const SyncItem before = *inDrive("Projects/Site/a.txt");
    agentPut("a.txt", "changed by the agent");
    EXPECT_EQ(round().up, 1);
    const SyncItem changed = *inDrive("Projects/Site/a.txt");
    EXPECT_EQ(read(owner(), changed), "changed by the agent");
    ASSERT_FALSE(changed.history.empty());
    EXPECT_EQ(changed.history.back().contentId, before.contentId);

    // A move, then a delete that lands in recently deleted.
    agent().move("new.txt", "Docs/moved.txt");
    EXPECT_EQ(round().up, 1);
    EXPECT_TRUE(inDrive("Projects/Site/Docs/moved.txt"));
    agent().remove("a.txt", false);
    EXPECT_EQ(round().up, 1);
    EXPECT_FALSE(inDrive("Projects/Site/a.txt"));
    bool listed = false;
    for (const auto& item : owner().snapshot().manifest.recentlyDeleted()) listed |= item.id == changed.id;
    EXPECT_TRUE(listed);

    // The owner adds a file to Docs after the agent last saw it; the agent
    // deletes Docs: the owner's file and the folder stay.
    ownerPut("Projects/Site/Docs/late.txt", "the owner's late file");
    agent().remove("Docs", true);
    round();
    EXPECT_TRUE(inDrive("Projects/Site/Docs/late.txt"));
    EXPECT_FALSE(inDrive("Projects/Site/Docs/keep.txt"));
    EXPECT_FALSE(inDrive("Projects/Site/Docs/moved.txt"));
}

TEST_F(BridgeRound, AFileTheAgentPutsInAFolderOfItsOwnLandsInThatFolder) {
    round();
    // The folder and its file in one round, and a file put later into a
    // folder the drive already holds from an earlier round.
    agentPut("out/x.csv", "x");
    round();
    agent().makeFolder("later");
    round();
    ASSERT_TRUE(inDrive("Projects/Site/later"));
    agentPut("later/y.csv", "y");
    round();
    for (const auto& [path, content] : {std::pair{"out/x.csv", "x"}, std::pair{"later/y.csv", "y"}}) {
        const auto placed = inDrive(std::string("Projects/Site/") + path);
        ASSERT_TRUE(placed) << path;
        EXPECT_EQ(read(owner(), *placed), content);
        EXPECT_TRUE(inScope(path)) << path;
    }
    EXPECT_FALSE(inDrive("Projects/Site/x.csv"));
    EXPECT_FALSE(inDrive("Projects/Site/y.csv"));
}

TEST_F(BridgeRound, AnAgentWritingMeanwhileRestartsTheRoundAndAFifthLossFailsIt) {
    round();
    // The agent writes between the round's read and its catalogue write.
    bool raced = false;
    onCall([&](const std::string& call) {
        if (!raced && call == "conditionalPut " + FolderScope::listKey(id)) {
            raced = true;
            agentPut("late.txt", "written meanwhile");
        }
    });
    agentPut("first.txt", "first");
    EXPECT_EQ(round(), (BridgeResult{2, true}));
    EXPECT_TRUE(inDrive("Projects/Site/first.txt"));
    EXPECT_TRUE(inDrive("Projects/Site/late.txt"));

    // Losing every time.
    onCall([&](const std::string& call) {
        if (call == "conditionalPut " + FolderScope::listKey(id)) agent().makeFolder("x" + UUID::random().lowercased());
    });
    agentPut("again.txt", "again");
    EXPECT_THROW(round(), WriteConflict);
}

TEST_F(BridgeRound, EditsTheRoundMayNotTakeBringNothing) {
    round();
    const SyncManifest drive = owner().snapshot().manifest;

    // A name leaving the folder, and a file of content never shown.
    agent().commit([&](SyncItems& live) {
        SyncItem escape = live.begin()->second;
        escape.id = UUID::random();
        escape.name = "../x";
        live[escape.id] = escape;
        SyncItem alien = escape;
        alien.id = UUID::random();
        alien.name = "alien.txt";
        alien.contentId = UUID::random();
        live[alien.id] = alien;
    });
    EXPECT_EQ(round().up, 2);
    EXPECT_EQ(owner().snapshot().manifest.items, drive.items);

    // A catalogue sealed under a key older than the newest granted is set
    // aside and replaced under the newest one.
    agentPut("old-key.txt", "under key 1");
    rotateScope(owner_, id, service, now);
    openAgent();
    EXPECT_EQ(round(), (BridgeResult{0, true}));
    EXPECT_FALSE(inDrive("Projects/Site/old-key.txt"));
    EXPECT_TRUE(inScope("a.txt"));
    EXPECT_FALSE(inScope("old-key.txt"));

    // A catalogue of a generation the state has no base for brings nothing.
    base->deleteObject(FolderScope::bridgeKey(id));
    agentPut("unknown-base.txt", "no base");
    EXPECT_EQ(round(), (BridgeResult{0, true}));
    EXPECT_FALSE(inDrive("Projects/Site/unknown-base.txt"));
}

class ReadOnlyBridgeRound : public BridgeRound {
    ScopeAccess access() override { return ScopeAccess::read; }
};

TEST_F(ReadOnlyBridgeRound, BringsNothingAndShowsTheDriveAgain) {
    round();
    agentPut("not-allowed.txt", "nope");
    EXPECT_EQ(round(), (BridgeResult{0, true}));
    EXPECT_FALSE(inDrive("Projects/Site/not-allowed.txt"));
    EXPECT_FALSE(inScope("not-allowed.txt"));
}

TEST_F(BridgeRound, AFileThatNeverComesInIsLeftOutAndTheRestComesIn) {
    round();
    const SyncItem good = agentPut("good.txt", "fine");
    const SyncItem spoiled = agentPut("spoiled.txt", "will not open");
    base->putObject(FolderScope::objectKey(*spoiled.contentId, id), Bytes(spoiled.size + 28, 1));
    agent().commit([&](SyncItems& live) {
        SyncItem unlaid = live.at(good.id);
        unlaid.id = UUID::random();
        unlaid.name = "no-layout.txt";
        unlaid.contentId = UUID::random();
        unlaid.chunkSize = 0;
        live[unlaid.id] = unlaid;
        // A key version the scope never had, and content never stored.
        SyncItem unkeyed = live.at(good.id);
        unkeyed.id = UUID::random();
        unkeyed.name = "no-key.txt";
        unkeyed.contentId = UUID::random();
        unkeyed.keyVersion = 7;
        live[unkeyed.id] = unkeyed;
        SyncItem missing = live.at(good.id);
        missing.id = UUID::random();
        missing.name = "missing.txt";
        missing.contentId = UUID::random();
        live[missing.id] = missing;
    });
    EXPECT_EQ(round(), (BridgeResult{5, true}));
    EXPECT_TRUE(inDrive("Projects/Site/good.txt"));
    for (const char* left : {"spoiled.txt", "no-layout.txt", "no-key.txt", "missing.txt"})
        EXPECT_FALSE(inDrive(std::string("Projects/Site/") + left)) << left;
    EXPECT_FALSE(std::filesystem::exists(stagingFolder(state.path(), id)));

    // A store failure still fails the round.
    const SyncItem later = agentPut("later.txt", "later");
    onCall([&](const std::string& call) {
        if (call == "get " + FolderScope::objectKey(*later.contentId, id)) throw R2Error::http(503, "SlowDown");
    });
    EXPECT_THROW(round(), R2Error);
}

TEST_F(BridgeRound, ARoundCutShortMidBringUpResumesWithoutANewDownload) {
    round();
    const SyncItem added = agentPut("big.txt", std::string(40, 'x'));
    const std::string derived = "v/" + broughtUp(id, *added.contentId).lowercased();
    const std::string agentObject = "get " + FolderScope::objectKey(*added.contentId, id);
    // The upload fails through all its retries: the round ends there.
    onCall([&](const std::string& call) {
        if (call == "put " + derived) throw R2Error::http(500, "InternalError");
    });
    EXPECT_THROW(round(), R2Error);
    store->beforeCall = nullptr;
    const auto staging = stagingFolder(state.path(), id);
    struct stat info {};
    ASSERT_EQ(::stat(staging.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    const auto plain = staging / (broughtUp(id, *added.contentId).lowercased() + ".plain");
    ASSERT_EQ(::stat(plain.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(inDrive("Projects/Site/big.txt"));

    // A staged file of a change that is gone by now goes with the round.
    std::ofstream(staging / (UUID::random().lowercased() + ".plain")) << "left from a change undone";
    const int downloads = count(agentObject);
    EXPECT_EQ(round(), (BridgeResult{1, true}));
    EXPECT_EQ(count(agentObject), downloads);
    EXPECT_EQ(read(owner(), *inDrive("Projects/Site/big.txt")), std::string(40, 'x'));
    EXPECT_FALSE(std::filesystem::exists(staging));

    // Cut after the upload, before the drive rewrite: the object is complete
    // and costs one size question, nothing is fetched or sent again. The
    // write fails through every attempt (one failure is read again and
    // merged).
    const SyncItem second = agentPut("second.txt", "second");
    const std::string secondKey = "v/" + broughtUp(id, *second.contentId).lowercased();
    bool failing = true;
    onCall([&](const std::string& call) {
        if (failing && call == "conditionalPut manifest.enc") throw R2Error::http(500, "InternalError");
    });
    EXPECT_THROW(round(), R2Error);
    failing = false;
    const int heads = count("head " + secondKey), puts = count("put " + secondKey);
    const int gets = count("get " + FolderScope::objectKey(*second.contentId, id));
    EXPECT_EQ(round().up, 1);
    EXPECT_EQ(count("head " + secondKey), heads + 1);
    EXPECT_EQ(count("put " + secondKey), puts);
    EXPECT_EQ(count("get " + FolderScope::objectKey(*second.contentId, id)), gets);
    EXPECT_TRUE(inDrive("Projects/Site/second.txt"));
}

TEST_F(BridgeRound, StagingIsNeverReachedThroughALink) {
    round();
    const auto elsewhere = folder.path() / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    std::filesystem::create_directory_symlink(elsewhere, stagingFolder(state.path(), id));
    agentPut("linked.txt", "must not land elsewhere");
    EXPECT_THROW(round(), std::system_error);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    EXPECT_FALSE(inDrive("Projects/Site/linked.txt"));
}

TEST_F(BridgeRound, RevokingBringsTheLastChangesUpOnlyAndRemovesStaging) {
    round();
    const SyncItem added = agentPut("last.txt", "the last words");
    std::filesystem::create_directories(stagingFolder(state.path(), id));
    const int objectCalls = service.count("objects");
    std::optional<BridgeResult> last;
    revokeScope(
        owner_, id, service, [&] { last = round(true); }, now, state.path());
    EXPECT_EQ(last, (BridgeResult{1, false}));
    EXPECT_TRUE(inDrive("Projects/Site/last.txt"));
    EXPECT_FALSE(base->contents(FolderScope::objectKey(*added.contentId, id)));
    EXPECT_EQ(service.count("objects"), objectCalls);
    EXPECT_FALSE(std::filesystem::exists(stagingFolder(state.path(), id)));
    EXPECT_EQ(scopeErrorOf([&] { round(); }), ScopeError::revoked());
}

TEST_F(BridgeRound, RefusalsBeforeAnythingIsWritten) {
    EXPECT_EQ(scopeErrorOf([&] {
                  bridge(owner_, UUID::random(), {}, &service, state.path(), std::nullopt, false, now);
              }).kind(),
              ScopeError::Case::noSuchScope);
    // A state sealed with another vault.
    base->putObject(FolderScope::bridgeKey(id), Vault::generate().sealMetadata(BridgeState{}.encode(), "x"));
    EXPECT_THROW(round(), WorkspaceError);
    EXPECT_FALSE(base->contents(FolderScope::listKey(id)));
    base->deleteObject(FolderScope::bridgeKey(id));
    // The folder deleted from the drive.
    owner().remove("Projects/Site", true);
    EXPECT_EQ(scopeErrorOf([&] { round(); }), ScopeError::folderGone());
}

TEST_F(BridgeRound, BringingTheSameContentTwiceSendsNothingTheSecondTime) {
    const SyncItem added = agentPut("twice.txt", "once is enough");
    const DriveKeys keys = owner_.keys(drive);
    const auto first = bringIntoDrive(owner_, added, record, keys, state.path());
    const std::size_t before = store->calls().size();
    EXPECT_EQ(bringIntoDrive(owner_, added, record, keys, state.path()), first);
    ASSERT_EQ(store->calls().size(), before + 1);
    EXPECT_EQ(store->calls().back(), "head v/" + first.contentId.lowercased());

    SyncItem noKey = added;
    noKey.keyVersion = 7;
    EXPECT_EQ(scopeErrorOf([&] { bringIntoDrive(owner_, noKey, record, keys, state.path()); }), ScopeError::noKey());
    EXPECT_EQ(store->calls().size(), before + 1);
}

}  // namespace
}  // namespace tarnu
