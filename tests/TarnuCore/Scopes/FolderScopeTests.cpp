/*
 * Checks which keys a folder scope holds, which of them may seal, and which wrapped keys it
 * accepts, along with its object names, error texts and the JSON of a wrap. Test keys are one
 * repeated byte, so comparing a key tells which version or wrap it came from. Granting builds
 * wraps with real signatures, good or bad, for the tests of open(). The last test takes a scope on
 * into a workspace and a drive client over a store in memory.
 */
#include <gtest/gtest.h>

#include "TarnuCore/ScopeBridge/ScopeOperations.h"
#include "TarnuCore/Scopes/FolderScope.h"
#include "TarnuCore/Scopes/ScopeError.h"
#include "TarnuCrypto/DriveKey.h"
#include "TarnuCrypto/ScopeJoin.h"
#include "TarnuCrypto/Teams/IdentityKey.h"
#include "support/InMemoryObjectStore.h"

namespace tarnu {
namespace {

// The letters in the id are upper case so that the lower-casing in object names can be seen.
const UUID scopeId = *UUID::parse("00000000-0000-4000-8000-00000000ABCD");

// 32 bytes make a usable key; another size gives one that the scope must drop.
Bytes key(std::uint8_t fill, std::size_t size = 32) { return Bytes(size, fill); }

// The map is ordered, so the versions come out ascending and can be compared with a plain list.
std::vector<std::int64_t> versionsOf(const std::map<std::int64_t, Vault>& vaults) {
    std::vector<std::int64_t> out;
    for (const auto& [version, vault] : vaults) out.push_back(version);
    return out;
}

// False for a missing vault as well as for a wrong key, so absence has to be checked on the vault
// itself.
bool opensAs(const std::optional<Vault>& vault, std::uint8_t fill) {
    return vault && vault->masterKey() == SymmetricKey(key(fill));
}

TEST(FolderScope, KeepsUsableKeysAndRaisesTheFloor) {
    struct Case {
        const char* what;
        std::map<std::int64_t, Bytes> keys;
        std::int64_t floor;
        std::int64_t expectedFloor;
        // Versions kept in keys, which can be more than those in vaults: an old key still reads
        // after it may no longer seal.
        std::vector<std::int64_t> held;
        std::vector<std::int64_t> vaults;
        std::optional<std::int64_t> newest;
    };
    // The floor becomes the larger of the given floor and the newest usable version: keys 1 to 3
    // with floor 0 give 3, and keys 0 and 1 with floor 4 give 4. A dropped key does not count, so
    // the short key 2 leaves the floor at 1. Only versions at or above the floor get a vault,
    // which is why a floor above the newest key leaves nothing to seal with.
    const std::vector<Case> cases = {
        {"version 0 and a short key dropped", {{0, key(0)}, {1, key(1)}, {2, key(2, 16)}}, 0, 1, {1}, {1}, 1},
        {"given floor above the newest kept", {{0, key(0)}, {1, key(1)}}, 4, 4, {1}, {}, std::nullopt},
        {"only the newest seals", {{1, key(1)}, {2, key(2)}, {3, key(3)}}, 0, 3, {1, 2, 3}, {3}, 3},
        {"floor 5 leaves nothing to seal", {{1, key(1)}, {2, key(2)}}, 5, 5, {1, 2}, {}, std::nullopt},
        {"no keys", {}, 0, 0, {}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FolderScope scope = FolderScope::make(scopeId, ScopeAccess::read, c.keys, c.floor);
        EXPECT_EQ(scope.floor, c.expectedFloor);
        std::vector<std::int64_t> held;
        for (const auto& [version, k] : scope.keys) held.push_back(version);
        EXPECT_EQ(held, c.held);
        EXPECT_EQ(versionsOf(scope.vaults()), c.vaults);
        auto newest = scope.newest();
        EXPECT_EQ(newest ? std::optional(newest->first) : std::nullopt, c.newest);
    }
}

TEST(FolderScope, ReadsEveryHeldVersionAndNamesItsObjectsInLowerCase) {
    FolderScope scope = FolderScope::make(scopeId, ScopeAccess::write, {{1, key(1)}, {2, key(2)}, {3, key(3)}}, 0);
    EXPECT_TRUE(opensAs(scope.vault(1), 1));
    // Versions below 1 read as version 1. Reading is not bound by the floor, which is 3 here,
    // while a version not held, such as 4, gives no vault.
    EXPECT_TRUE(opensAs(scope.vault(0), 1));
    EXPECT_TRUE(opensAs(scope.vault(-4), 1));
    EXPECT_FALSE(scope.vault(4));
    EXPECT_TRUE(scope.canWrite());

    const UUID content = *UUID::parse("ABCDEF00-0000-4000-8000-00000000000A");
    const std::string scope_ = "f/00000000-0000-4000-8000-00000000abcd/";
    EXPECT_EQ(scope.objectKey(content), scope_ + "v/abcdef00-0000-4000-8000-00000000000a");
    EXPECT_EQ(scope.listKey(), scope_ + "list.enc");
    // The bridge object's name needs only the scope id, so it can be formed without holding any
    // key.
    EXPECT_EQ(FolderScope::bridgeKey(scopeId), scope_ + "bridge.enc");
}

TEST(FolderScope, AccessAndErrorTexts) {
    EXPECT_EQ(parseScopeAccess("read"), ScopeAccess::read);
    EXPECT_EQ(parseScopeAccess("write"), ScopeAccess::write);
    // The match is case-sensitive, and an unknown word gives no access value instead of a default.
    EXPECT_EQ(parseScopeAccess("Read"), std::nullopt);
    EXPECT_STREQ(ScopeError::noSuchScope("X").what(), "There's no folder access called X.");
    EXPECT_STREQ(ScopeError::noSuchScope("").what(), "There's no folder access called .");
    EXPECT_EQ(ScopeError::noSuchScope("A"), ScopeError::noSuchScope("A"));
    // Equality includes the name within the error, not just its kind; the later comparisons of
    // caught errors depend on this.
    EXPECT_FALSE(ScopeError::noSuchScope("A") == ScopeError::noSuchScope("B"));
}

TEST(ScopeKeyWrap, JSONNeedsAllThreeMembers) {
    ScopeKeyWrap wrap{3, {1, 2, 3}, {4, 5}};
    nlohmann::json json = wrap;
    // nlohmann::json sorts object members by name, so the text is stable. The bytes are base64:
    // {4, 5} becomes BAU= and {1, 2, 3} becomes AQID.
    EXPECT_EQ(json.dump(), R"({"grant":"BAU=","keyVersion":3,"wrapped":"AQID"})");
    EXPECT_EQ(json.get<ScopeKeyWrap>(), wrap);
    for (const char* missing : {"grant", "wrapped", "keyVersion"}) {
        // A fresh copy each time, so exactly one member is missing per pass and json is still
        // whole for the check below.
        nlohmann::json partial = json;
        partial.erase(missing);
        EXPECT_THROW(partial.get<ScopeKeyWrap>(), nlohmann::json::exception) << missing;
    }
    json["grant"] = "not base64!";
    // Bad base64 surfaces as the same exception type as a missing member, so one catch covers
    // both.
    EXPECT_THROW(json.get<ScopeKeyWrap>(), nlohmann::json::exception);
}

// Wraps as the owner's computer makes them for one joined computer.
struct Granting {
    IdentityKey agent = IdentityKey::generate();
    ScopeJoin join = ScopeJoin::generate(scopeId);
    // Members are initialised in declaration order, so agent and join must stay above this line.
    SymmetricKey pairKey = join.pairKey(agent.publicKey());

    ScopeKeyWrap wrap(std::int64_t version, std::uint8_t fill, bool goodGrant = true) const {
        SymmetricKey k(key(fill));
        ScopeKeyWrap out;
        out.keyVersion = version;
        // A version below 1 is wrapped as 1, while keyVersion and the grant keep it as given. That
        // lets wrap(0, 9) carry a key yet be marked as version 0.
        out.wrapped = FolderKey::wrap(k, scopeId, std::max<std::int64_t>(version, 1), agent.publicKey());
        // With goodGrant false the key is still wrapped properly but signed under another pair
        // key, so only the grant check can reject it.
        auto grant = FolderKeyGrant::sign(k, scopeId, version, goodGrant ? pairKey : SymmetricKey(key(0xEE)));
        out.grant.assign(grant.begin(), grant.end());
        return out;
    }
};

TEST(FolderScope, OpenTakesOnlyKeysWhoseGrantChecks) {
    Granting g;
    auto held = [](const FolderScope& scope) {
        std::vector<std::pair<std::int64_t, Bytes>> out;
        for (const auto& [v, k] : scope.keys) out.emplace_back(v, Bytes(k.bytes().begin(), k.bytes().end()));
        return out;
    };
    using Held = std::vector<std::pair<std::int64_t, Bytes>>;

    FolderScope scope =
        FolderScope::open(scopeId, ScopeAccess::read, {g.wrap(1, 1), g.wrap(2, 2, false)}, g.agent, g.pairKey, 0);
    EXPECT_EQ(held(scope), (Held{{1, key(1)}}));
    // The rejected wrap of version 2 does not raise the floor; otherwise key 1 could no longer
    // seal.
    EXPECT_EQ(scope.floor, 1);

    // Two wraps of a version: the later one that checks wins; version 0 is ignored.
    scope = FolderScope::open(scopeId, ScopeAccess::read,
                              {g.wrap(0, 9), g.wrap(1, 1), g.wrap(1, 3), g.wrap(1, 4, false)}, g.agent, g.pairKey, 0);
    // The fourth wrap comes later still, but its grant fails, so key 3 stays instead of being
    // replaced by key 4.
    EXPECT_EQ(held(scope), (Held{{1, key(3)}}));

    // A wrap for another computer does not unwrap.
    Granting other;
    EXPECT_THROW(FolderScope::open(scopeId, ScopeAccess::read, {other.wrap(1, 1)}, g.agent, g.pairKey, 0), ScopeError);

    // No wraps at all, a good key 1 below the floor of 2, and only a version 0. Unlike make(),
    // which returns a scope that cannot seal, open() throws when no accepted key reaches the
    // floor.
    for (const auto& [wraps, floor] : std::vector<std::pair<std::vector<ScopeKeyWrap>, std::int64_t>>{
             {{}, 0}, {{g.wrap(1, 1), g.wrap(2, 2, false)}, 2}, {{g.wrap(0, 1)}, 0}}) {
        try {
            FolderScope::open(scopeId, ScopeAccess::read, wraps, g.agent, g.pairKey, floor);
            ADD_FAILURE() << "opened";
        } catch (const ScopeError& error) {
            EXPECT_EQ(error, ScopeError::noKey());
        }
    }
}

TEST(FolderScope, ItsWorkspaceAndClientWorkOnlyWithTheScope) {
    auto store = std::make_shared<test::InMemoryObjectStore>();
    FolderScope scope = FolderScope::make(scopeId, ScopeAccess::write, {{1, key(1)}, {2, key(2)}}, 0);
    Workspace workspace = ScopeBridge::scopeWorkspace(scope, store);
    EXPECT_EQ(workspace.id.id, "scope-00000000-0000-4000-8000-00000000abcd");
    EXPECT_TRUE(workspace.id.personal);
    // The floor is 2, so only version 2 may seal; version 1 goes to readOnlyVaults, where older
    // content can still be opened.
    EXPECT_EQ(versionsOf(workspace.vaults), (std::vector<std::int64_t>{2}));
    EXPECT_EQ(workspace.vault.masterKey(), SymmetricKey(key(2)));
    ASSERT_EQ(workspace.readOnlyVaults.size(), 1u);
    EXPECT_EQ(workspace.readOnlyVaults.at(1).at(0).masterKey(), SymmetricKey(key(1)));
    DriveClient client = ScopeBridge::scopedClient(workspace, SyncDevice{"d", "Agent"});
    // The client works on the scope's own catalogue, and with nothing stored yet its snapshot is
    // empty instead of an error.
    EXPECT_EQ(client.manifestKey, "f/00000000-0000-4000-8000-00000000abcd/list.enc");
    EXPECT_EQ(client.snapshot().live.size(), 0u);

    FolderScope raised = FolderScope::make(scopeId, ScopeAccess::write, {{1, key(1)}, {2, key(2)}}, 5);
    // Floor 5 is above the newest key, 2, so there is no vault to seal with and no workspace can
    // be made.
    EXPECT_THROW(ScopeBridge::scopeWorkspace(raised, store), ScopeError);
    try {
        ScopeBridge::scopedClient(Workspace(store, Vault(SymmetricKey(key(7)))), SyncDevice{});
        ADD_FAILURE();
    } catch (const ScopeError& error) {
        // A workspace built from just a store and a vault names no scope, so the error carries an
        // empty name.
        EXPECT_EQ(error, ScopeError::noSuchScope(""));
    }
}

}  // namespace
}  // namespace tarnu
