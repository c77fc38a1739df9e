/*
 * Exercises drive keys that wait as sealed files in the state folder until a pass hands them to
 * the service. A test writes a file with keepDriveKey, builds a verified context in which the
 * drive's genesis entry commits to the hash of some key, and calls sendKeptDriveKeys. That log
 * decides the outcome: a matching key is wrapped and sent, an unusable one is deleted unsent, and
 * a file the pass cannot attribute or open stays. The fake key route stores accepted bodies in
 * puts under the mutex, so the tests compare what went out with what is left on disk.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/DriveKey.h"
#include "TeamContextFixture.h"
#include "support/InMemoryObjectStore.h"
#include "support/TestLogBuilder.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;

// Parsed from upper-case text on purpose: the file name and the log use the lower-case form, which
// the naming test checks.
const UUID driveA = *UUID::parse("6F1C1B8A-0000-4000-8000-00000000A1B2");
const UUID driveB = *UUID::parse("0b4a8f6e-2a1c-4f3e-9d7b-5c6e1a2b3c4d");

// Gives the permission bits alone, or -1 when the path cannot be read, so a missing file never
// matches an expected mode.
int modeOf(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return -1;
    return static_cast<int>(info.st_mode & 0777);
}

// The user's kept keys against hand-made verified contexts of teams the user
// owns, with user-2 as an admin; the service's key route records what it is
// sent.
class KeptDriveKeys : public TeamContextTest {
  protected:
    // One team log with the drive logs that are checked against it, kept per team id so that
    // several genesis calls add to the same history.
    struct Team {
        TeamLogBuilder log;
        std::map<UUID, DriveLogBuilder> drives;
    };

    // The verified history the context of the team of this id carries.
    Team& teamOf(const std::string& id) {
        auto [found, made] = teamsById.try_emplace(id, Team{TeamLogBuilder(keys), {}});
        // Only a newly made team gets this entry; a later call for the same id must not add user-2
        // twice.
        if (made) found->second.log.add(keys, two, TeamRole::admin);
        return found->second;
    }
    // A drive log opening with a genesis by the user (or `by`) committing to
    // `committed`, with the user as editor and user-2 as viewer (editor when
    // writing it).
    void genesis(const std::string& id, const UUID& drive, const SymmetricKey& committed,
                 const LogPersonKeys* by = nullptr) {
        Team& team = teamOf(id);
        auto [d, _] = team.drives.try_emplace(drive, team.log, drive.lowercased());
        // The log carries only the hash of the key. Passing a key other than the kept one makes a
        // drive whose genesis does not match the file.
        const auto hash = DriveKeyGrant::keyHash(committed);
        // Whoever writes it is an editor of the drive.
        const DriveRole second = by ? DriveRole::editor : DriveRole::viewer;
        d->second.entry(by ? *by : keys, DriveOp::Genesis{Bytes(32, 0xd5),
                                                          {{me, DriveRole::editor}, {"user-2", second}},
                                                          Bytes(hash.begin(), hash.end())});
    }
    // Builds the context from whatever genesis calls came before it, so drives must be added
    // first. `held` maps a drive to its key bytes by version and stands for keys the workspace
    // already has; by default there are none.
    TeamContext contextOf(const std::string& id, std::map<UUID, std::map<std::int64_t, Bytes>> held = {}) {
        Team& team = teamOf(id);
        // The context names the team by `id`; its verified logs are the builder's.
        const TeamLog log = TeamLog::check(team.log.objects(), team.log.workspaceId());
        std::map<UUID, DriveView> views;
        // Each drive log is checked again against the checked team log, so the context carries
        // verified drive views rather than the builders' own state.
        for (const auto& [drive, builder] : team.drives)
            views.emplace(drive, DriveView{drive, DriveLog::check(builder.objects(), log, drive.lowercased()), false});
        return TeamContext{{id, "Team " + id, TeamWorkspace::Role::owner},
                           {me, "me@example.com"},
                           identity,
                           TeamView{log},
                           std::move(views),
                           {},
                           Workspace::shared(id, store, {{1, Bytes(32, 1)}}, held),
                           std::nullopt,
                           TeamWorkspace::Role::owner,
                           std::nullopt};
    }
    // Records the bodies of PUT ".../drives/<drive>/keys" of the team.
    void serveKeyPuts(const std::string& id, const UUID& drive, int status = 200) {
        // The path contains both the team id and the lower-case drive id, so a PUT for another
        // team or drive does not reach this handler.
        fake.service.on("PUT", "/v1/workspaces/" + id + "/drives/" + drive.lowercased() + "/keys",
                        [this, status](const FakeRequest& request) {
                            std::lock_guard lock(mutex);
                            // A refused request returns before it is recorded, so puts holds
                            // accepted bodies only.
                            if (status != 200) return FakeResponse{status, R"({"error":"unavailable"})"};
                            puts.push_back(nlohmann::json::parse(request.body));
                            return FakeResponse{200, R"({"stored":2})"};
                        });
    }
    fs::path folder() const { return stateDirectory / "drive-keys"; }
    // Puts bytes into the folder without going through keepDriveKey, which lets a test choose
    // names and contents that method would not produce. The temporary stream closes at the end of
    // the statement, so the file is complete before a pass reads it.
    void writeRaw(const std::string& name, const Bytes& bytes) {
        fs::create_directories(folder());
        std::ofstream(folder() / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    LogPersonKeys two = logPerson("user-2", 0x22);
    // The key the tests keep; a genesis that commits to it matches the file.
    SymmetricKey key{Bytes(32, 0x42)};
    std::map<std::string, Team> teamsById;
    std::vector<nlohmann::json> puts;  // guarded by mutex
};

TEST_F(KeptDriveKeys, TheFileIsNamedByTeamAndDriveAndOnlyASafeTeamIdNamesOne) {
    auto service = teams();
    EXPECT_EQ(service->keptDriveKeyURL("t42", driveA), folder() / "t42.6f1c1b8a-0000-4000-8000-00000000a1b2");
    // A dot inside the team id is allowed. The drive id has no dot, so the last dot still
    // separates the two parts: "t.42" and the drive.
    EXPECT_EQ(service->keptDriveKeyURL("t.42", driveA), folder() / ("t.42." + driveA.lowercased()));
    // The explicit length 3 keeps the zero byte and the "b" after it; without it the string would
    // end at "a" and be an ordinary id.
    for (const std::string bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                  std::string("a\0b", 3), std::string("../t42")}) {
        EXPECT_FALSE(service->keptDriveKeyURL(bad, driveA)) << bad;
        EXPECT_THROW(service->keepDriveKey(key, bad, driveA), std::invalid_argument) << bad;
    }
    EXPECT_FALSE(fs::exists(folder()));  // refused before anything was made

    service->keepDriveKey(key, "t42", driveA);
    const fs::path file = *service->keptDriveKeyURL("t42", driveA);
    EXPECT_EQ(modeOf(folder()), 0700);
    EXPECT_EQ(modeOf(file), 0600);
    // The 32 key bytes plus 28 that sealing adds.
    EXPECT_EQ(fs::file_size(file), 60u);
    EXPECT_EQ(service->keptDriveKey("t42", driveA), key);
    // A drive with no file gives an empty result, not an error.
    EXPECT_FALSE(service->keptDriveKey("t42", driveB));
    // Only this account's vault opens it.
    TarnuTeamService other(api, store, std::make_shared<const Vault>(SymmetricKey(Bytes(32, 0x32))),
                           SyncDevice{"6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e", "Here", std::nullopt}, stateDirectory,
                           keychain, false, nullptr, nullptr, nullptr);
    // The file is there, but a vault with a different key gets nothing from it, and the call does
    // not throw.
    EXPECT_FALSE(other.keptDriveKey("t42", driveA));

    service->forgetKeptDriveKey("t42", driveA);
    EXPECT_FALSE(fs::exists(file));
    service->forgetKeptDriveKey("t42", driveA);  // already gone: nothing happens
    // An id that keepDriveKey rejects with an exception is simply ignored here.
    service->forgetKeptDriveKey("..", driveA);
}

TEST_F(KeptDriveKeys, AKeptKeyIsSentWrappedForTheGenesisPeopleAndThenRemoved) {
    // The dotted id checks that the pass splits file names correctly as well as building them.
    for (const std::string id : {"t42", "t.42"}) {
        genesis(id, driveA, key);
        serveKeyPuts(id, driveA);
        teams()->keepDriveKey(key, id, driveA);
        EXPECT_TRUE(teams()->sendKeptDriveKeys(contextOf(id))) << id;
        EXPECT_FALSE(fs::exists(*teams()->keptDriveKeyURL(id, driveA)));
        // Taken only after the pass, because the PUT handler locks the same mutex and would
        // otherwise be blocked.
        std::lock_guard lock(mutex);
        ASSERT_EQ(puts.size(), 1u) << id;
        const auto& sent = puts.front()["keys"];
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0]["userId"], me);
        EXPECT_EQ(sent[1]["userId"], "user-2");
        EXPECT_EQ(sent[0]["keyVersion"], 1);
        const Bytes wrapped = *base64Decode(sent[0]["wrapped"].get<std::string>());
        // Opening takes the same team id, drive and version as the grant, so this checks the
        // wrapping as well as the key.
        EXPECT_EQ(DriveKey::unwrap(wrapped, id, driveA, 1, identity), key);
        // Emptied so that the second id again expects exactly one body.
        puts.clear();
    }
    // A second pass finds nothing to send.
    EXPECT_FALSE(teams()->sendKeptDriveKeys(contextOf("t42")));
}

TEST_F(KeptDriveKeys, KeysTheLogCannotUseOrTheWorkspaceHoldsAreRemovedUnsent) {
    const SymmetricKey other{Bytes(32, 0x43)};
    // Three reasons to drop a file: driveA's genesis commits to a different key, byOther's was
    // written by user-2 although its hash matches, and held's key is already in the workspace.
    const UUID byOther = UUID::random(), held = UUID::random();
    genesis("t42", driveA, other);  // commits to another key
    genesis("t42", byOther, key, &two);
    genesis("t42", held, key);
    for (const auto& drive : {driveA, byOther, held}) {
        serveKeyPuts("t42", drive);
        teams()->keepDriveKey(key, "t42", drive);
    }
    const Bytes raw(key.bytes().begin(), key.bytes().end());
    // False means nothing was sent, even though three files were removed.
    EXPECT_FALSE(teams()->sendKeptDriveKeys(contextOf("t42", {{held, {{1, raw}}}})));
    EXPECT_TRUE(fs::is_empty(folder()));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(puts.empty());
}

TEST_F(KeptDriveKeys, FilesOfOtherTeamsOddNamesAndUnreadableFilesStay) {
    genesis("t42", driveA, key);
    genesis("t42", driveB, key);
    serveKeyPuts("t42", driveA);
    serveKeyPuts("t42", driveB);
    teams()->keepDriveKey(key, "t43", driveA);
    // Sealed by the right vault under the right label, so the odd files are left alone because of
    // their names and not their contents.
    const Bytes sealed = vault->sealMetadata(key.bytes(), labels::keptDriveKey);
    // None of these is "t42." followed by just a drive id. The last one, for example, splits at
    // its last dot into the team "t42.x", which is not this team.
    const std::vector<std::string> odd{"t42." + driveA.lowercased() + ".bak", "t42", ".t42",
                                       "t42.." + driveA.lowercased(), "t42.x." + driveA.lowercased()};
    for (const auto& name : odd) writeRaw(name, sealed);
    // As long as a real sealed key and named for a drive with a genesis, so only the failed
    // opening keeps it from being sent.
    writeRaw("t42." + driveB.lowercased(), Bytes(60, 7));  // not sealed by this vault
    // A drive without a verified log here.
    teams()->keepDriveKey(key, "t42", UUID::random());

    EXPECT_FALSE(teams()->sendKeptDriveKeys(contextOf("t42")));
    // Five odd names plus three others: the file of t43, the unreadable one for driveB and the one
    // for the random drive, 8 in all.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()),
              static_cast<std::ptrdiff_t>(odd.size() + 3));
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(puts.empty());
    }
    // Without signed history nothing is even looked at.
    TeamContext legacy = contextOf("t42");
    legacy.view.reset();
    // This file would be sent if the context had its view: driveA's genesis commits to this key
    // and its route answers 200. Its survival therefore comes from the missing view alone.
    teams()->keepDriveKey(key, "t42", driveA);
    EXPECT_FALSE(teams()->sendKeptDriveKeys(legacy));
    EXPECT_TRUE(teams()->keptDriveKey("t42", driveA));
}

TEST_F(KeptDriveKeys, AServiceErrorEndsThePassAndKeepsTheFile) {
    genesis("t42", driveA, key);
    serveKeyPuts("t42", driveA, 503);
    teams()->keepDriveKey(key, "t42", driveA);
    // The error reaches the caller instead of turning into a false result, and the file must
    // outlive it because a later pass needs it to send the key.
    EXPECT_THROW(teams()->sendKeptDriveKeys(contextOf("t42")), TarnuAPI::ServiceError);
    EXPECT_EQ(teams()->keptDriveKey("t42", driveA), key);
}

}  // namespace
}  // namespace tarnu::test
