#pragma once

// Computers of team members as second copies of this test program: each with
// its own container (file key store and state folder, found through
// TARNU_CONTAINER as the application finds them), signed in to an account of
// the team fake and reaching the bucket only through the service's links. A
// computer runs one test of the program, chosen by a filter, and tells what it
// did on standard error as lines "name=value", ending with "done".
//
// Under a TarnuService fixture (the CTest names tarnuservice. and
// tarnuservice.pg.) the people sign in to the real tarnu-service instead and
// every set-up step goes through it: accounts by a sign-in the host
// approves, entries appended and keys handed over through the service's
// routes, logs and keys read back from it. The test still names people by
// the fake's ids ("user-1", "user-2"); `idOf` and `emailOf` give the real
// ones. Only suites that need none of the fake's switches run that way.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/Service/ServiceObjectStore.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCrypto/Teams/WorkspaceKey.h"
#include "TeamServiceTestSupport.h"
#include "support/ChildProcess.h"
#include "support/LiveTarnuService.h"
#include "support/S3TestServer.h"
#include "support/TeamFake.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {

namespace memberVars {
constexpr const char* service = "TARNU_MEMBER_SERVICE";
constexpr const char* session = "TARNU_MEMBER_SESSION";
constexpr const char* step = "TARNU_MEMBER_STEP";
constexpr const char* device = "TARNU_MEMBER_DEVICE";
constexpr const char* team = "TARNU_MEMBER_TEAM";    // a name to create, or the id of a team to open
constexpr const char* files = "TARNU_MEMBER_FILES";  // a folder of the step's own, when it needs one
}  // namespace memberVars

// ---- On the member's computer -----------------------------------------------

struct MemberComputer {
    std::shared_ptr<TarnuAPI> api;
    SyncDevice device;
    std::shared_ptr<TarnuTeamService> teams;
    std::string step, team;

    // The team of that id as the service lists it.
    TeamWorkspace workspace() const {
        for (const auto& row : api->teams())
            if (row.id == team) return row.workspace();
        throw std::runtime_error("the service does not list team " + team);
    }
    static void say(const std::string& name, const std::string& value) {
        std::fprintf(stderr, "%s=%s\n", name.c_str(), value.c_str());
    }
    static void done() { std::fprintf(stderr, "done\n"); }
};

// This program as a member's computer, with the application's defaults (the
// user's key store and the container's state folder, the account's objects
// through the service); nothing when it runs as the test itself.
inline std::optional<MemberComputer> memberComputer() {
    const char* base = std::getenv(memberVars::service);
    if (!base) return std::nullopt;
    auto sessions = std::make_shared<MemorySessionStore>();
    sessions->put(nlohmann::json::parse(std::getenv(memberVars::session)).get<TarnuAPI::Session>());
    auto api = std::make_shared<TarnuAPI>(base, sessions, false);
    const SyncDevice device{std::getenv(memberVars::device), "Computer", std::nullopt};
    auto teams = std::make_shared<TarnuTeamService>(api, std::make_shared<ServiceObjectStore>(api), testVault(), device,
                                                    std::nullopt, nullptr, false, nullptr, nullptr, nullptr);
    return MemberComputer{api, device, teams, std::getenv(memberVars::step), std::getenv(memberVars::team)};
}

// The steps every member test starts with: "setup" makes the computer's
// identity, "create" the team named `team` as well (telling its id as
// "team"). False for any other step.
inline bool setUpStep(const MemberComputer& c) {
    if (c.step != "setup" && c.step != "create") return false;
    c.teams->identityKey(true);
    if (c.step == "create") MemberComputer::say("team", c.teams->create(c.team).id);
    return true;
}

// A step given as at most three words separated by colons
// ("approveCode:cy@example.com:123456"); the last keeps any colons after.
inline std::vector<std::string> colonWords(const std::string& step) {
    std::vector<std::string> words;
    std::size_t from = 0;
    for (std::size_t colon; (colon = step.find(':', from)) != std::string::npos && words.size() < 2; from = colon + 1)
        words.push_back(step.substr(from, colon - from));
    words.push_back(step.substr(from));
    return words;
}

// The person compared the history code at the head with another member, as
// the screens ask before keys are handed out.
inline void compareHistoryCode(TarnuTeamService& teams, const TeamWorkspace& workspace) {
    auto view = teams.teamLog(workspace);
    teams.checkedHistoryCode(workspace, std::nullopt, view->log.head()->seq);
}

// The member of that id as the team lists them.
inline TeamMember memberNamed(TarnuTeamService& teams, const TeamWorkspace& workspace, const std::string& id) {
    for (const auto& member : teams.members(workspace))
        if (member.id == id) return member;
    throw std::runtime_error("no member " + id);
}

// The person who waits for an admin as `email`.
inline TeamApproval waitingAs(TarnuTeamService& teams, const TeamWorkspace& workspace, const std::string& email) {
    for (const auto& approval : teams.approvals(workspace))
        if (approval.email == email) return approval;
    throw std::runtime_error("nobody waits as " + email);
}

// A step given as words separated by spaces ("anchor ask refresh").
inline std::vector<std::string> stepWords(const std::string& step) {
    std::vector<std::string> words;
    std::istringstream in(step);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// ---- In the test ----------------------------------------------------------------

inline std::string thisProgram() {
    char path[4096];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) throw std::runtime_error("cannot find this program");
    return std::string(path, std::size_t(length));
}

// What a computer said: its lines of "name=value".
using Said = std::map<std::string, std::string>;
inline Said saidBy(const std::string& output) {
    Said said;
    std::stringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (auto eq = line.find('='); eq != std::string::npos && eq > 0 && line.find(' ') > eq)
            said.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return said;
}

// The team fake over a bucket of its own, with the member "user-1" signed up.
class MemberComputersTest : public ::testing::Test {
  public:
    struct Step {
        std::string filter;  // the test the computer runs
        std::filesystem::path container;
        std::string device, step, team;
        const nlohmann::json* account = nullptr;  // the member's session unless set
        std::optional<std::filesystem::path> files;
    };

    // One person's computer: its container, its device name and the account
    // signed in on it.
    struct Computer {
        std::filesystem::path container;
        std::string device;
        nlohmann::json account;
    };
    // A computer of this test's own person (`me`), or of an account made now
    // on the fake.
    Computer computer(const std::string& name, const std::string& device, const std::string& id,
                      const std::string& email) {
        return {folder.path() / name, device, id == me ? session : fake.addAccount(id, email, std::time(nullptr))};
    }
    // The step that the test `filter` runs on that computer.
    static Step stepOn(const std::string& filter, const Computer& computer, const std::string& step,
                       const std::string& team) {
        return {filter, computer.container, computer.device, step, team, &computer.account};
    }

    // An account for the test's name `id`: on the fake, as it is; on the
    // real service, a new one signed in on the host. Its session record.
    nlohmann::json addAccount(const std::string& id, const std::string& email) {
        if (!live) return fake.addAccount(id, email, std::time(nullptr));
        // The same name before the "@" (mentions and greetings use it), a
        // domain of this run's own after it.
        const std::string local = email.substr(0, email.find('@'));
        const std::string unique = LiveTarnuService::uniqueEmail(local);
        const std::string address =
            local + "@" + unique.substr(local.size() + 1, unique.find('@') - local.size() - 1) + ".example.com";
        nlohmann::json signedIn = LiveTarnuService::signInOnHost(address, "Computer of " + id, ownAddress);
        livePeople[id] = {signedIn["user"]["id"], address, signedIn};
        return signedIn;
    }
    // The account's id and e-mail address as the service knows them.
    std::string idOf(const std::string& id) const { return live ? livePeople.at(id).id : id; }
    std::string emailOf(const std::string& id, const std::string& email) const {
        return live ? livePeople.at(id).email : email;
    }
    // The service the people's computers talk to.
    std::string serviceURL() const { return live ? LiveTarnuService::get().baseURL : fake.baseURL(); }
    // A client of the account's own, signed in with its session.
    std::shared_ptr<TarnuAPI> apiOf(const std::string& id) {
        auto sessions = std::make_shared<MemorySessionStore>();
        sessions->put((live ? livePeople.at(id).session : session).get<TarnuAPI::Session>());
        return std::make_shared<TarnuAPI>(serviceURL(), sessions, false);
    }

    // The computer started, not waited for.
    std::unique_ptr<Child> start(const Step& s) {
        std::map<std::string, std::optional<std::string>> environment{
            {memberVars::service, serviceURL()}, {memberVars::session, (s.account ? *s.account : session).dump()},
            {memberVars::step, s.step},          {memberVars::device, s.device},
            {memberVars::team, s.team},          {"TARNU_CONTAINER", s.container.string()}};
        if (s.files) environment[memberVars::files] = s.files->string();
        return std::make_unique<Child>(thisProgram(), std::vector<std::string>{"--gtest_filter=" + s.filter},
                                       environment);
    }
    // The computer run to its end.
    Said run(const Step& s) {
        auto computer = start(s);
        EXPECT_TRUE(computer->waitFor("done\n", std::chrono::seconds(120))) << computer->output();
        EXPECT_EQ(computer->exitStatus(), 0) << computer->output();
        return saidBy(computer->output());
    }

    // The account's object, read from the bucket where the fake keeps it
    // (through the account's own links on the real service).
    std::optional<Bytes> accountObject(const std::string& key, const std::string& account = me) {
        auto object = live ? ServiceObjectStore(apiOf(account)).getObject(key, std::nullopt)
                           : bucket->getObject(TeamFake::bucketKey(account, key), std::nullopt);
        if (object.kind != StoredObject::Kind::found) return std::nullopt;
        return object.data;
    }
    // An account's identity, from the store copy its first computer wrote.
    IdentityKey memberIdentity(const std::string& account = me) {
        auto sealed = accountObject(TarnuTeamService::identityObjectKey, account);
        if (!sealed) throw std::runtime_error("no identity.enc for " + account);
        return IdentityRecord::open(*sealed, *testVault(), IdentityRecord::storePurpose).identity;
    }
    std::vector<LogObject> log(const std::string& team) {
        if (live) {
            std::vector<LogObject> objects;
            const auto client = apiOf(me);
            for (std::int64_t after = 0;;) {
                const api::LogPage page = client->teamLog(team, after);
                for (const auto& object : page.objects()) objects.push_back(object);
                if (page.entries.empty() || page.entries.back().seq >= page.head.seq) return objects;
                after = page.entries.back().seq;
            }
        }
        std::lock_guard lock(fake.mutex);
        return fake.teams.at(team).log;
    }
    // The entry after `objects`, signed by the member.
    LogObject entryAfter(const std::vector<LogObject>& objects, const std::string& team, const IdentityKey& identity,
                         TeamOp::Payload op) const {
        auto verified = TeamLog::check(objects, team);
        const TeamState& last = verified.states().back();
        TeamLogEntry entry{team, last.head.seq + 1, last.head.hash, last.at + 1, idOf(me), TeamOp{std::move(op)}};
        return LogObject::signing(entry.bytes(), LogPurpose::entry, identity.signingKey);
    }
    void append(const std::string& team, const IdentityKey& identity, TeamOp::Payload op) {
        append(team, entryAfter(log(team), team, identity, std::move(op)));
    }
    void append(const std::string& team, const LogObject& object) {
        if (live) {
            apiOf(me)->appendTeamLog(team, object);
            return;
        }
        std::lock_guard lock(fake.mutex);
        fake.teams.at(team).log.push_back(object);
    }
    // Adds `account`, whose computer published its keys, to the team created
    // by "user-1": the entry signed by the creator, the service's member row,
    // and the team key wrapped for it.
    void addMember(const std::string& team, const std::string& account, const std::string& email) {
        if (live) {
            // The service takes the member in from the entry, and the key
            // from the admin's hand-over.
            const IdentityKey theirs = memberIdentity(account);
            const std::string id = idOf(account);
            append(team, memberIdentity(),
                   TeamOp::Add{{id, emailOf(account, email), theirs.publicKey(), theirs.signingPublicKey()},
                               TeamRole::member,
                               {}});
            const Bytes wrapped = WorkspaceKey::wrap(teamKey(team), team, 1, theirs.publicKey());
            apiOf(me)->putTeamKeys({api::WrappedKey{id, 1, base64Encode(wrapped)}}, team);
            return;
        }
        Bytes publicKey, signingKey;
        {
            std::lock_guard lock(fake.mutex);
            const nlohmann::json& row = fake.accounts.at(account).identity.value();
            publicKey = *base64Decode(row["publicKey"].get<std::string>());
            signingKey = *base64Decode(row["signingKey"].get<std::string>());
        }
        const SymmetricKey key = teamKey(team);
        append(team, memberIdentity(), TeamOp::Add{{account, email, publicKey, signingKey}, TeamRole::member, {}});
        std::lock_guard lock(fake.mutex);
        auto& t = fake.teams.at(team);
        t.members[account] = TeamWorkspace::Role::member;
        t.keys[account] = {
            nlohmann::json{{"keyVersion", 1}, {"wrapped", base64Encode(WorkspaceKey::wrap(key, team, 1, publicKey))}}};
    }
    // The team key of `version` as the fake holds it wrapped for `account`.
    SymmetricKey teamKey(const std::string& team, std::int64_t version = 1, const std::string& account = me) {
        std::string wrapped;
        if (live) {
            for (const auto& row : apiOf(account)->teamKeys(team).second)
                if (row.keyVersion == version) wrapped = row.wrapped;
        } else {
            std::lock_guard lock(fake.mutex);
            for (const auto& row : fake.teams.at(team).keys.at(account))
                if (row["keyVersion"] == version) wrapped = row["wrapped"];
        }
        return WorkspaceKey::unwrap(*base64Decode(wrapped), team, version, memberIdentity(account));
    }

    R2Credentials credentials = S3TestServer::get().presignCredentialsInNewBucket();
    std::shared_ptr<R2Client> bucket = std::make_shared<R2Client>(credentials);
    TeamFake fake{credentials};
    const bool live = LiveTarnuService::available();
    // This test's own loopback address toward the real service.
    const std::string ownAddress = live ? LiveTarnuService::ownAddress() : std::string();
    struct LivePerson {
        std::string id, email;
        nlohmann::json session;
    };
    std::map<std::string, LivePerson> livePeople;  // on the real service, by the test's names
    nlohmann::json session = addAccount(me, "ada@example.com");
    TemporaryFolder folder;
};

}  // namespace tarnu::test
