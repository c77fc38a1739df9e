// A private drive's next key after someone was taken off: made among the
// people still on it, completed or replaced by another editor's computer
// when the first one stopped half way, retried when re-sealing failed, and
// the drive keys handed to people who lack them.

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>

#include "PrivateDrivesFixture.h"
#include "TarnuCore/RestrictedDrives/DriveAccessService.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCore/Teams/TeamLog.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/DriveKey.h"
#include "TarnuCrypto/SecureRandom.h"
#include "TarnuCrypto/Teams/IdentityKey.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using People = DriveAccessService::People;

// Drives key changes through three people's own team services, so a test can stop one person half
// way and let another carry on. entry() writes a single log entry without the key work that would
// normally follow, pass() does the work that is due, and the remaining helpers read the fake's
// stored state or a person's view of it.
class DriveKeyChange : public PrivateDrivesTest {
  protected:
    // "Plans" with one file, made private by A for B as editor and C (a
    // team viewer) as viewer.
    DriveInfo privateDrive(People people = {{"user-2", DriveRole::editor}, {"user-3", DriveRole::viewer}}) {
        // The drive is restricted after its file exists, so there is old content to re-seal. The
        // record is read back afterwards because the one passed to restrict predates the access id
        // that tests need.
        const DriveInfo drive = driveWithFile("Plans", "a.txt", "alpha");
        a.teams->restrict(drive, people, team, nullptr);
        return a.teams->open(team).current(drive);
    }
    // The reference points into the context, which therefore has to be a named object that
    // outlives it. Throws if the person's context has no view of the drive.
    const DriveView& view(const TeamContext& context, const DriveInfo& drive) { return context.drives.at(drive.id); }
    // One drive entry written by the person, on the drive's verified log.
    void entry(const Person& p, const DriveInfo& drive, DriveOp::Payload op) {
        // A fresh context for each entry makes it follow the newest head. Only the log changes
        // here: after a Remove, the old key stays in use until a pass runs.
        const TeamContext context = p.teams->context(workspace(p));
        p.teams->appendDriveEntry(DriveOp{std::move(op)}, view(context, drive), *context.view, context.identity);
    }
    // True means a key change was carried through. It is false when nothing is due, when an open
    // change is still too young to replace, when re-sealing fails after the key entry, and when a
    // pass merely catches up on that re-sealing.
    bool pass(const Person& p) {
        compared(p);
        return p.teams->finishDriveRotations(p.teams->context(workspace(p)));
    }
    // The result refers into held, so the next call invalidates it; callers copy what they need at
    // once. A change has to be open, since pending is dereferenced unchecked.
    const TeamState::Pending& openChange(const Person& p, const DriveInfo& drive) {
        held = p.teams->context(workspace(p));
        return *view(*held, drive).newest()->pending;
    }
    // Reads the author from the entry the fake has stored, not from a client's view, to tell whose
    // computer finished a change.
    std::string lastBy(const DriveInfo& drive) {
        std::lock_guard lock(fake.mutex);
        auto decoded = fake.teams.at(teamId).driveLogs[drive.id.lowercased()].back().decoded();
        return DriveLogEntry::fromJSON(JCS::parse(decoded->first)).by;
    }
    // Whether the drive's stored catalogue opens with key version 1 alone.
    bool catalogueOpensWithFirstKey(const DriveInfo& drive) {
        // Works on a local workspace stripped of the drive's other key versions, with the floor
        // set to the one that is left. After a change to version 2, the keys {1, 2} shrink to {1},
        // and a catalogue sealed under 2 no longer opens. An exception counts as not opening.
        Workspace w = a.teams->context(team).workspace;
        auto& vaults = w.driveVaults.at(drive.id);
        std::erase_if(vaults, [](const auto& held) { return held.first != 1; });
        w.driveFloors[drive.id] = 1;
        try {
            return w.manifest(w.current(drive)).has_value();
        } catch (const std::exception&) {
            return false;
        }
    }
    // A team entry signed by the member themselves, after the log's head.
    void teamEntryBy(const std::string& account, TeamOp::Payload op) {
        // Sequence number, previous hash and time all continue from the verified head, so the
        // extended log still checks. The entry goes straight into the fake's log and bypasses the
        // member's client.
        const auto verified = TeamLog::check(log(teamId), teamId);
        const TeamState& last = verified.states().back();
        const TeamLogEntry entry{teamId,      last.head.seq + 1, last.head.hash,
                                 last.at + 1, account,           TeamOp{std::move(op)}};
        append(teamId, LogObject::signing(entry.bytes(), LogPurpose::entry, memberIdentity(account).signingKey));
    }
    // Returns the number of key copies handed out, not of people: one person lacking two versions
    // counts as 2.
    int grant(const Person& p, const DriveInfo& drive) {
        const TeamContext context = p.teams->context(workspace(p));
        return p.teams->grantDriveKeys(view(context, drive), context);
    }
    // Keeps the context alive that openChange's result points into.
    std::optional<TeamContext> held;
};

TEST_F(DriveKeyChange, ANewVersionAmongThePeopleStillOnTheDrive) {
    const DriveInfo drive = privateDrive();
    entry(a, drive, DriveOp::Remove{"user-3"});
    EXPECT_TRUE(pass(a));

    // The removal and the key change are separate entries: first the new version is announced,
    // then the key entry puts it in force.
    EXPECT_EQ(driveOps(drive.id), (std::vector<std::string>{"genesis", "remove", "keyPending", "key"}));
    EXPECT_EQ(driveKeyVersions(drive.id, "user-1"), (std::set<std::int64_t>{1, 2}));
    EXPECT_EQ(driveKeyVersions(drive.id, "user-2"), (std::set<std::int64_t>{1, 2}));
    // The copy of version 1 is not withdrawn from C, so shutting C out depends on content being
    // sealed under version 2.
    EXPECT_EQ(driveKeyVersions(drive.id, "user-3"), std::set<std::int64_t>{1});
    EXPECT_EQ(a.teams->driveAccessOf(drive, team).keyVersion, 2);

    // Nothing is due any more; C's key opens nothing written from now on.
    EXPECT_FALSE(pass(a));
    write(a, drive, "after.txt", "news");
    EXPECT_EQ(read(b, drive, "after.txt"), "news");
    EXPECT_ANY_THROW(read(c, drive, "after.txt"));
    EXPECT_FALSE(catalogueOpensWithFirstKey(drive));
}

TEST_F(DriveKeyChange, AChangeWhoseCopiesNeverReachedTheServiceIsReplacedAfterADay) {
    const DriveInfo drive = privateDrive();
    entry(a, drive, DriveOp::Remove{"user-3"});
    // A stopped right after announcing version 2: no copies were stored.
    const SymmetricKey lost = SymmetricKey::generate();
    // Only the key's hash enters the log and the key itself is dropped, so nobody can complete
    // this change and replacing it is the one way on.
    const auto hash = DriveKeyGrant::keyHash(lost);
    entry(a, drive, KeyPendingOp{2, Bytes(hash.begin(), hash.end()), {"user-1", "user-2"}, SecureRandom::bytes(16)});
    const std::int64_t at = openChange(b, drive).at;

    // Both waits fall short of a day of 86,400 seconds, the second by a single second. The log has
    // to stay at genesis, remove and keyPending.
    for (std::int64_t wait : {0, 86'399}) {
        SCOPED_TRACE(wait);
        clock = at + wait;
        EXPECT_FALSE(pass(b));
        EXPECT_EQ(driveOps(drive.id).size(), 3u);
    }
    // The limit is inclusive: at exactly 86,400 seconds B may announce a replacement.
    clock = at + 86'400;
    EXPECT_TRUE(pass(b));
    EXPECT_EQ(driveOps(drive.id), (std::vector<std::string>{"genesis", "remove", "keyPending", "keyPending", "key"}));
    EXPECT_EQ(lastBy(drive), "user-2");
    // The replacement carries the abandoned change's version.
    EXPECT_EQ(driveKeyVersions(drive.id, "user-1"), (std::set<std::int64_t>{1, 2}));
    EXPECT_EQ(driveKeyVersions(drive.id, "user-3"), std::set<std::int64_t>{1});
    EXPECT_EQ(read(a, drive, "a.txt"), "alpha");
}

TEST_F(DriveKeyChange, AChangeWhoseCopiesAreStoredIsCompletedByAnotherEditor) {
    const DriveInfo drive = privateDrive();
    entry(a, drive, DriveOp::Remove{"user-3"});
    {
        // A stopped after storing the copies, before the key entry.
        const TeamContext context = a.teams->context(team);
        a.teams->beginDriveRotation(view(context, drive), *context.view, context.identity);
    }
    // The clock is not moved: completing a change whose copies are stored needs no waiting, unlike
    // replacing one.
    EXPECT_TRUE(pass(b));
    // A single keyPending shows that B finished A's change and did not announce another.
    EXPECT_EQ(driveOps(drive.id), (std::vector<std::string>{"genesis", "remove", "keyPending", "key"}));
    EXPECT_EQ(lastBy(drive), "user-2");
    EXPECT_EQ(driveKeyVersions(drive.id, "user-1"), (std::set<std::int64_t>{1, 2}));
    EXPECT_EQ(read(a, drive, "a.txt"), "alpha");
    // The file is older than the change, so completing it must also have put existing content out
    // of reach of the old key.
    EXPECT_ANY_THROW(read(c, drive, "a.txt"));
}

TEST_F(DriveKeyChange, AViewerNeverChangesOrGrantsKeys) {
    const DriveInfo drive = privateDrive();
    entry(a, drive, DriveOp::Remove{"user-2"});
    // Taking the editor off makes a key change due, but C is only a viewer. The direct call
    // throws, while the pass and the grant below quietly do nothing.
    EXPECT_EQ(driveErrorOf([&] { c.teams->finishDriveRotation(drive, team); }),
              DriveAccessError::notOnDrive(drive.id.uppercased()));
    EXPECT_FALSE(pass(c));
    const TeamContext context = c.teams->context(team);
    EXPECT_EQ(c.teams->grantDriveKeys(view(context, drive), context), 0);
    EXPECT_EQ(driveOps(drive.id), (std::vector<std::string>{"genesis", "remove"}));
}

// People on the drive whom a key change must never come from, though each
// holds a copy of the change left open and a day has passed. Someone who
// left the team gets no team context at all, so neither the pass nor a
// grant can run for them.
struct NotActing {
    std::string name;
    // A pointer to member, because the table of rows is built before a fixture with its people
    // exists.
    PrivateDrivesTest::Person PrivateDrivesTest::*who;
    // The person A takes off to make a change due. It has to be someone other than who, who must
    // still be on the drive and get a copy.
    std::string offDrive;
    bool leavesTeam;
    // A function and not a text, since the drive's id is not known until the test has made the
    // drive.
    std::string (*forcedRefusal)(const DriveInfo&);
    // Empty means that the pass and the grant return normally without acting.
    std::string passRefusal;
};
// GoogleTest finds this by name and prints the row's name in its messages instead of the struct's
// bytes.
void PrintTo(const NotActing& row, std::ostream* out) { *out << row.name; }

// An empty result means the call did not throw, so comparing with "" checks for a normal return.
std::string refusalOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

class DriveKeyChangeNotActing : public DriveKeyChange, public testing::WithParamInterface<NotActing> {};

TEST_P(DriveKeyChangeNotActing, NeverBeginsCompletesOrGrants) {
    const NotActing& row = GetParam();
    const DriveInfo drive = privateDrive();
    entry(a, drive, DriveOp::Remove{row.offDrive});
    {
        const TeamContext context = a.teams->context(team);
        a.teams->beginDriveRotation(view(context, drive), *context.view, context.identity);
    }
    const Person& p = this->*row.who;
    // Leaving comes after the change was begun, so this person was still among those who got a
    // copy of the new key.
    if (row.leavesTeam) teamEntryBy(p.id, TeamOp::Remove{p.id});
    // With the full day passed, the change is old enough to be replaced, so its age cannot be what
    // holds the person back.
    clock = openChange(a, drive).at + 86'400;

    EXPECT_EQ(refusalOf([&] { p.teams->finishDriveRotation(drive, workspace(p)); }), row.forcedRefusal(drive));
    bool acted = false;
    EXPECT_EQ(refusalOf([&] {
                  acted = pass(p);
                  // grant stands before the "or" so that it runs whatever the pass returned. If
                  // the pass throws, the grant is skipped and acted stays false.
                  acted = grant(p, drive) > 0 || acted;
              }),
              row.passRefusal);
    EXPECT_FALSE(acted);
    EXPECT_EQ(driveOps(drive.id), (std::vector<std::string>{"genesis", "remove", "keyPending"}));
}

std::string notOnDrive(const DriveInfo& drive) { return DriveAccessError::notOnDrive(drive.id.uppercased()).what(); }
// Takes a drive it does not use so that it fits forcedRefusal: without a team key the refusal
// comes before the drive matters.
std::string noTeamKey(const DriveInfo&) { return TeamError::noKey("Acme").what(); }

INSTANTIATE_TEST_SUITE_P(People, DriveKeyChangeNotActing,
                         testing::Values(NotActing{"viewer", &PrivateDrivesTest::c, "user-2", false, notOnDrive, ""},
                                         NotActing{"editorWhoLeftTheTeam", &PrivateDrivesTest::b, "user-3", true,
                                                   noTeamKey, TeamError::noKey("Acme").what()}),
                         [](const auto& info) { return info.param.name; });

TEST_F(DriveKeyChange, ADriveOpenToTheWholeTeamHasNoKeyToChange) {
    const DriveInfo open = driveWithFile("Notes", "n.txt", "note");
    EXPECT_EQ(driveErrorOf([&] { a.teams->finishDriveRotation(open, team); }), DriveAccessError::notOnDrive("Notes"));
    std::lock_guard lock(fake.mutex);
    // The refused call must not have started a log for the open drive either.
    EXPECT_TRUE(fake.teams.at(teamId).driveLogs.empty());
}

TEST_F(DriveKeyChange, LogMovedIsTriedFiveTimes) {
    const DriveInfo drive = privateDrive();
    compared(a);
    {
        std::lock_guard lock(fake.mutex);
        // Four attempts are told that the log has moved and the fifth gets through; with five such
        // answers, further down, the call gives up.
        fake.movedAnswers = 4;
    }
    // Nobody was taken off here: the direct call makes a new key even when none is due, which is
    // why no remove shows up in the log.
    const auto rotation = a.teams->finishDriveRotation(drive, team);
    ASSERT_TRUE(rotation);
    EXPECT_EQ(rotation->keyVersion, 2);
    EXPECT_TRUE(rotation->leftOut.empty());
    {
        std::lock_guard lock(fake.mutex);
        fake.movedAnswers = 5;
    }
    EXPECT_EQ(teamErrorOf([&] { a.teams->finishDriveRotation(drive, team); }), TeamError::Case::serviceTrouble);
    // The call that gave up left no entry behind; the three shown are from the first one.
    EXPECT_EQ(driveOps(drive.id), (std::vector<std::string>{"genesis", "keyPending", "key"}));
}

TEST_F(DriveKeyChange, AFailedResealIsRetriedByTheNextPass) {
    const DriveInfo drive = privateDrive();
    entry(a, drive, DriveOp::Remove{"user-3"});
    // Writes of the drive's catalogue fail for a while.
    const std::string catalogue = "drives/" + drive.id.lowercased() + "/manifest.enc";
    std::atomic<bool> failing = true;
    // Fails just the writes whose path ends in this drive's catalogue. The rest gets through, so
    // the key entry reaches the log and re-sealing is the step that breaks.
    a.store->beforeCall = [&](int, const std::string&) {
        if (!failing) return;
        const std::string call = a.store->calls().back();
        if ((call.starts_with("put ") || call.starts_with("conditionalPut ")) && call.ends_with(catalogue))
            throw std::runtime_error("the store is down");
    };
    EXPECT_FALSE(pass(a));
    EXPECT_EQ(driveOps(drive.id).back(), "key");
    // This file in A's state folder marks the re-sealing still to do. It outlasts the failed pass,
    // and the next one removes it when it succeeds.
    const fs::path record = a.state / "drive-key-apply" / (teamId + "." + drive.id.lowercased());
    EXPECT_TRUE(fs::exists(record));
    // The catalogue is still under the key C holds.
    failing = false;
    EXPECT_TRUE(catalogueOpensWithFirstKey(drive));

    // Still false, although the work gets done: version 2 was already in the log, so this pass
    // made no new key.
    EXPECT_FALSE(pass(a));
    EXPECT_FALSE(fs::exists(record));
    EXPECT_FALSE(catalogueOpensWithFirstKey(drive));
    EXPECT_ANY_THROW(read(c, drive, "a.txt"));
    EXPECT_EQ(read(b, drive, "a.txt"), "alpha");
}

TEST_F(DriveKeyChange, GrantsReachPeopleWhoLackAKeyOnceUnlessTheRecordIsLost) {
    const DriveInfo drive = privateDrive(People{});
    // Writing the entry alone puts B on the drive without a key, which is the gap a grant has to
    // fill.
    entry(a, drive, DriveOp::Add{"user-2", DriveRole::editor});
    compared(a);
    auto grant = [&] {
        const TeamContext context = a.teams->context(team);
        return a.teams->grantDriveKeys(view(context, drive), context);
    };
    EXPECT_EQ(grant(), 1);
    EXPECT_EQ(grant(), 0);
    EXPECT_EQ(driveKeyVersions(drive.id, "user-2"), std::set<std::int64_t>{1});
    // The record of what was handed out becomes unreadable. It then counts as empty and the copy
    // is given again: a repeated grant is acceptable, a missing key is not.
    std::ofstream(a.teams->wrappedFile()) << "[not json";
    EXPECT_EQ(grant(), 1);
    EXPECT_EQ(read(b, drive, "a.txt"), "alpha");

    // The key change counts even when every grant afterwards fails.
    entry(a, drive, DriveOp::Add{"user-4", DriveRole::viewer});
    entry(a, drive, DriveOp::Remove{"user-2"});
    // Grants through this path now fail, but the copies of version 2 travel with the change
    // itself. That is why user-4 ends up with version 2 and not version 1.
    fake.service.on("PUT", "/v1/workspaces/" + teamId + "/drives/" + drive.id.lowercased() + "/keys",
                    FakeResponse{503, R"({"error":"unavailable"})"});
    EXPECT_TRUE(pass(a));
    EXPECT_EQ(driveKeyVersions(drive.id, "user-4"), std::set<std::int64_t>{2});
}

TEST_F(DriveKeyChange, AMemberWhoseKeysChangedGetsEveryVersionAgain) {
    // B holds version 1 from a grant and version 2 from the change's copies.
    const DriveInfo drive = privateDrive(People{});
    entry(a, drive, DriveOp::Add{"user-2", DriveRole::editor});
    entry(a, drive, DriveOp::Add{"user-3", DriveRole::viewer});
    compared(a);
    // One copy of version 1 each for B and C.
    EXPECT_EQ(grant(a, drive), 2);
    entry(a, drive, DriveOp::Remove{"user-3"});
    EXPECT_TRUE(pass(a));
    // B's version 2 came with the change and not from a grant, yet it must count as held, or B
    // would be given it twice.
    EXPECT_EQ(grant(a, drive), 0);

    const IdentityKey renewed = IdentityKey::generate();
    // The entry is signed with B's existing key but announces the renewed public keys, so copies
    // sealed for the old identity are of no more use to B.
    teamEntryBy("user-2", TeamOp::Identity{"user-2", renewed.publicKey(), renewed.signingPublicKey()});
    compared(a);
    // Versions 1 and 2 for B. C is off the drive and gets nothing.
    EXPECT_EQ(grant(a, drive), 2);
    EXPECT_EQ(grant(a, drive), 0);
    std::vector<nlohmann::json> rows;
    {
        std::lock_guard lock(fake.mutex);
        rows = fake.teams.at(teamId).driveKeys[drive.id.lowercased()]["user-2"];
    }
    // The new copies took the place of the old ones; otherwise there would be four rows.
    ASSERT_EQ(rows.size(), 2u);
    for (const nlohmann::json& row : rows) {
        const std::int64_t version = row["keyVersion"];
        SCOPED_TRACE(version);
        // Opening with the renewed identity proves whom the copy was sealed for: one left over
        // from before would throw.
        EXPECT_NO_THROW((void)DriveKey::unwrap(*base64Decode(row["wrapped"].get<std::string>()), teamId, *drive.access,
                                               version, renewed));
    }
}

}  // namespace
}  // namespace tarnu::test
