// Two members' computers as separate processes: what one records in the
// team's activity reaches the other's feed, read from the bucket through the
// service's links and checked against the history that computer verified.

#include <algorithm>

#include "TarnuCore/CollaborationService/TarnuCollaborationService.h"
#include "TarnuCore/TeamService/MemberComputers.h"
#include "TarnuCrypto/DriveKey.h"
#include "support/CollaborationFake.h"
#include "support/InMemoryObjectStore.h"

namespace tarnu::test {
namespace {

using namespace std::chrono_literals;
using Kind = ActivityEvent::Kind;

const Date firstDay = Date(std::chrono::seconds(1'714'521'600));  // 2024-05-01, midnight UTC
const Date since = firstDay + 36h;                                // the middle of 2024-05-02
const UUID driveId = *UUID::parse("7D1C2B3A-4F5E-4D6C-8B7A-9F8E7D6C5B4A");
const UUID fileId = *UUID::parse("1A2B3C4D-5E6F-4A0B-8C1D-2E3F4A5B6C7D");
// A restricted drive of the team: its id in the drive list and its access.
const UUID secretDrive = *UUID::parse("2B3C4D5E-6F70-4A1B-9C2D-3E4F5A6B7C8D");
const UUID access = *UUID::parse("3C4D5E6F-7081-4B2C-8D3E-4F5A6B7C8D9E");
const SymmetricKey driveKey(Bytes(32, 0x66));

ActivityEvent edit(const std::string& name, Date at, const std::string& by, const UUID& drive = driveId) {
    return ActivityEvent{Kind::edit, fileId, drive, name, "Docs/" + name, by, at, std::nullopt};
}

std::string joined(const std::vector<ActivityEntry>& entries, auto field) {
    std::string out;
    for (const auto& entry : entries) out += (out.empty() ? "" : ",") + std::string(field(entry));
    return out;
}

// After the set-up steps: "record" writes the member's edits of three days
// through the recording path (one of them about the restricted drive, in
// the team's batches), one batch naming an author the history does not
// know, and the restricted drive's own edits of two days under its key,
// listing the drive in the team's drive list; "feed" reads the feed from `since` twice with one service,
// telling the names, trusts and batch objects read of each call.
TEST(CollaborationComputer, Step) {
    auto computer = memberComputer();
    if (!computer) GTEST_SKIP() << "runs as one computer of the collaboration test";
    MemberComputer& c = *computer;
    if (!setUpStep(c)) {
        try {
            if (c.step == "record") {
                const Workspace workspace = c.teams->context(c.workspace()).workspace;
                const std::string me = workspace.signer->userId;
                const auto keys =
                    workspace.recordActivity({edit("before since", firstDay + 10h, me), edit("early", since - 1s, me),
                                              edit("at since", since, me), edit("later", since + 3h, me),
                                              edit("team batch about the drive", since + 5h, me, secretDrive),
                                              edit("next day", since + 21h, me)},
                                             std::nullopt, since + 22h);
                c.say("batches", std::to_string(keys.size()));
                Workspace stranger = workspace;
                stranger.signer->userId = "user-3";
                stranger.writeActivity({edit("unconfirmed", since + 4h, "user-3")}, ActivityKeys::day(since), c.device,
                                       since + 4h);
                workspace.updateList([](DriveList& list) {
                    if (std::none_of(list.drives.begin(), list.drives.end(),
                                     [](const DriveInfo& d) { return d.id == secretDrive; })) {
                        DriveInfo drive(secretDrive, "Payroll", std::nullopt, firstDay);
                        drive.access = access;
                        list.drives.push_back(drive);
                    }
                });
                const auto sealed = workspace.sealingForAccess(access);
                if (!sealed) throw std::runtime_error("no key of the restricted drive");
                const auto driveKeys = sealed->recordActivity({edit("drive edit", since + 2h, me, secretDrive),
                                                               edit("drive next day", since + 20h, me, secretDrive)},
                                                              std::nullopt, since + 22h);
                c.say("driveBatches", std::to_string(driveKeys.size()));
            } else if (c.step == "compare") {
                // The member compared the team's codes with the founder.
                const TeamWorkspace team = c.workspace();
                const auto status = c.teams->trustStatus(team);
                c.teams->checkedTeamCode(team);
                c.teams->checkedHistoryCode(team, std::nullopt, status.seq);
            } else if (c.step == "feed") {
                // The same service as the application's, over a store that
                // counts what it reads.
                auto store = std::make_shared<FaultyObjectStore>(std::make_shared<ServiceObjectStore>(c.api));
                auto teams = std::make_shared<TarnuTeamService>(c.api, store, testVault(), c.device, std::nullopt,
                                                                nullptr, false, nullptr, nullptr, nullptr);
                TarnuCollaborationService service(teams);
                auto batchReads = [&] {
                    const auto calls = store->calls();
                    return std::count_if(calls.begin(), calls.end(), [](const std::string& call) {
                        return call.rfind("get workspaces/", 0) == 0 && call.find("/activity/") != std::string::npos;
                    });
                };
                const TeamWorkspace team = c.workspace();
                for (const std::string call : {"1", "2"}) {
                    const auto before = batchReads();
                    const auto feed = service.activity(team, since, std::nullopt);
                    c.say("names" + call, joined(feed, [](const ActivityEntry& e) { return e.event.name; }));
                    c.say("trust" + call, joined(feed, [](const ActivityEntry& e) { return rawValue(e.trust); }));
                    c.say("reads" + call, std::to_string(batchReads() - before));
                }
                c.say("history", joined(service.history(fileId, driveId, team, since),
                                        [](const ActivityEntry& e) { return e.event.name; }));
            }
        } catch (const std::exception& error) {
            c.say("error", error.what());
        }
    }
    MemberComputer::done();
}

class CollaborationMembers : public MemberComputersTest {
  public:
    Said step(const std::string& account, const std::string& what, const std::string& team) {
        const bool first = account == me;
        return run({"CollaborationComputer.Step", folder.path() / account, first ? ada : bo, what, team,
                    first ? nullptr : &other});
    }
    std::vector<std::string> daysAsked(const std::string& team) {
        std::vector<std::string> out;
        for (const auto& request : fake.service.requests("GET", "/v1/workspaces/" + team + "/activity"))
            if (auto day = request.query.find("day"); day != request.query.end()) out.push_back(day->second);
        std::sort(out.begin(), out.end());
        return out;
    }

    // The restricted drive, its genesis signed by the founder on the team
    // head with both members on it; the service hands its key to `holders`.
    void serveRestrictedDrive(const std::string& team) {
        const TeamLog verified = TeamLog::check(log(team), team);
        const auto hash = DriveKeyGrant::keyHash(driveKey);
        DriveLogEntry genesis{team,
                              access.lowercased(),
                              1,
                              std::nullopt,
                              verified.states().back().at,
                              me,
                              verified.states().back().head,
                              DriveOp{DriveOp::Genesis{Bytes(32, 0x3c),
                                                       {{me, DriveRole::editor}, {"user-2", DriveRole::editor}},
                                                       Bytes(hash.begin(), hash.end())}}};
        {
            std::lock_guard lock(fake.mutex);
            fake.teams.at(team).driveLogs[access.lowercased()] = {genesis.signedWith(memberIdentity().signingKey)};
        }
        fake.serveDriveLog(team, access.lowercased());
        const std::string base = "/v1/workspaces/" + team;
        const nlohmann::json row{{"driveId", secretDrive.lowercased()},
                                 {"accessId", access.lowercased()},
                                 {"keyVersion", 1},
                                 {"rotationNeeded", false}};
        fake.service.on("GET", base + "/drives", FakeResponse{200, nlohmann::json{{"drives", {row}}}.dump()});
        std::map<std::string, std::string> tokens;
        std::map<std::string, Bytes> publicKeys;
        {
            std::lock_guard lock(fake.mutex);
            for (const auto& [id, account] : fake.accounts) {
                tokens["Bearer " + account.accessToken] = id;
                publicKeys[id] = *base64Decode(account.identity.value()["publicKey"].get<std::string>());
            }
        }
        fake.service.on("GET", base + "/drives/keys", [this, team, tokens, publicKeys](const FakeRequest& request) {
            nlohmann::json rows = nlohmann::json::array();
            auto user = tokens.find(request.header("Authorization"));
            std::lock_guard lock(holdersMutex);
            if (user != tokens.end() && holders.contains(user->second))
                rows.push_back({{"accessId", access.lowercased()},
                                {"keyVersion", 1},
                                {"keys",
                                 {{{"keyVersion", 1},
                                   {"wrapped", base64Encode(DriveKey::wrap(driveKey, team, access, 1,
                                                                           publicKeys.at(user->second)))}}}}});
            return FakeResponse{200, nlohmann::json{{"drives", rows}}.dump()};
        });
    }

    std::mutex holdersMutex;
    std::set<std::string> holders{me};  // guarded by holdersMutex
    const std::string ada = "5e4d3c2b-1a09-4f8e-9d7c-6b5a4f3e2d1c", bo = "7a6b5c4d-3e2f-4a1b-8c9d-0e1f2a3b4c5d";
    nlohmann::json other = fake.addAccount("user-2", "bo@example.com", std::time(nullptr));
    CollaborationFake collaboration{fake, credentials};
};

TEST_F(CollaborationMembers, OneMembersEditsReachTheOthersFeedVerifiedAndAFailedDayFailsIt) {
    const std::string team = step(me, "create", "Field notes")["team"];
    ASSERT_FALSE(team.empty());
    step("user-2", "setup", "");
    addMember(team, "user-2", "bo@example.com");
    collaboration.recordEvent(team, "join", "user-2", me, "member");
    {
        std::lock_guard lock(collaboration.mutex);
        collaboration.daysNewestFirst = true;
    }

    serveRestrictedDrive(team);

    auto recorded = step(me, "record", team);
    ASSERT_EQ(recorded["batches"], "3") << recorded["error"];
    ASSERT_EQ(recorded["driveBatches"], "2");
    const std::string day = ActivityKeys::day(since), nextDay = ActivityKeys::day(since + 24h);
    EXPECT_EQ(collaboration.listed("workspaces/" + team + "/activity/").size(), 4u)
        << "three days of the member's and one batch of a stranger's";

    fake.service.clearRequests();
    auto feed = step("user-2", "feed", team);
    ASSERT_EQ(feed.count("error"), 0u) << feed["error"];
    // Newest first: both joins happened now; the events before since and the
    // day before it are gone, the one exactly at since stays.
    // Without the restricted drive's key none of its events show.
    EXPECT_EQ(feed["names1"], "bo@example.com,ada@example.com,next day,unconfirmed,later,at since");
    EXPECT_EQ(feed["trust1"], "service,service,verified,unconfirmed,verified,verified");
    EXPECT_EQ(feed["reads1"], "3") << "the two batches of the since day and the next day's";
    EXPECT_EQ(feed["names2"], feed["names1"]);
    EXPECT_EQ(feed["trust2"], feed["trust1"]);
    EXPECT_EQ(feed["reads2"], "1") << "only the unconfirmed batch is read again";
    EXPECT_EQ(feed["history"], "next day,unconfirmed,later,at since");
    EXPECT_EQ(daysAsked(team), (std::vector<std::string>{day, day, day, nextDay, nextDay, nextDay}))
        << "each of three calls asks for the since day and after, never the day before";

    // Once the service hands this computer the drive's key, the drive's
    // events come from its own batches; the team batch's event about the
    // drive never shows. A drive day that cannot be listed drops only that day.
    {
        std::lock_guard lock(holdersMutex);
        holders.insert("user-2");
    }
    EXPECT_EQ(step("user-2", "compare", team).count("error"), 0u);
    auto holding = step("user-2", "feed", team);
    ASSERT_EQ(holding.count("error"), 0u) << holding["error"];
    EXPECT_EQ(holding["names1"],
              "bo@example.com,ada@example.com,next day,drive next day,unconfirmed,later,drive edit,at since");
    // Batches that carry only their writer's heads hold no entry to keep, so
    // they are read again like the unconfirmed one.
    const auto headsOnly = collaboration.listed("workspaces/" + team + "/d/" + access.lowercased() + "/activity/" +
                                                ActivityKeys::day(std::chrono::system_clock::now()) + "/");
    EXPECT_EQ(holding["reads2"], std::to_string(1 + headsOnly.size()));
    {
        std::lock_guard lock(collaboration.mutex);
        collaboration.failingDays.insert(access.lowercased() + "/" + nextDay);
    }
    auto driveDayFails = step("user-2", "feed", team);
    EXPECT_EQ(driveDayFails["names1"], "bo@example.com,ada@example.com,next day,unconfirmed,later,drive edit,at since");

    // A team day the service cannot list fails the whole feed.
    {
        std::lock_guard lock(collaboration.mutex);
        collaboration.failingDays.insert(nextDay);
    }
    auto failed = step("user-2", "feed", team);
    EXPECT_NE(failed["error"], "");
    EXPECT_EQ(failed.count("names1"), 0u);
}

}  // namespace
}  // namespace tarnu::test
