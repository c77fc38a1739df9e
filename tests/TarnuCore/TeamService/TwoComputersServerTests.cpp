#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "TarnuCore/ObjectStore/R2Client.h"
#include "TeamServiceTestSupport.h"
#include "support/ChildProcess.h"
#include "support/S3TestServer.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using namespace test;

// One computer of the person is a second copy of this program with its own
// container (key store files and state folder, found through
// TARNU_CONTAINER as the application finds them), signed in to the same
// account of the fake service and using the same bucket.
constexpr const char* childService = "TARNU_TEAMS_SERVICE";
constexpr const char* childSession = "TARNU_TEAMS_SESSION";
constexpr const char* childBucket = "TARNU_TEAMS_BUCKET";
constexpr const char* childStep = "TARNU_TEAMS_STEP";
constexpr const char* childDevice = "TARNU_TEAMS_DEVICE";

std::string hashText(const AnchorHead& head) { return std::to_string(head.seq) + ":" + base64Encode(head.hash); }

TEST(TeamServiceComputer, Step) {
    const char* base = std::getenv(childService);
    if (!base) GTEST_SKIP() << "runs as one computer of the two-computer team service test";
    auto sessions = std::make_shared<MemorySessionStore>();
    sessions->put(nlohmann::json::parse(std::getenv(childSession)).get<TarnuAPI::Session>());
    auto api = std::make_shared<TarnuAPI>(base, sessions, false);
    auto credentials = S3TestServer::get().presignCredentials();
    credentials.bucket = std::getenv(childBucket);
    const std::string step = std::getenv(childStep);
    // The application's defaults: the user's key store and the container's
    // state folder.
    TarnuTeamService teams(api, std::make_shared<R2Client>(credentials), testVault(),
                           SyncDevice{std::getenv(childDevice), "Computer", std::nullopt}, std::nullopt, nullptr, false,
                           nullptr, nullptr, nullptr);

    const auto key = teams.identityKey(step == "setup");
    auto gate = teams.anchorGate(false);
    if (step == "anchor") {
        for (const auto& team : api->teams()) gate->verifiedTeam(teams.readTeamLog(team.id).log, Anchoring::read);
    }
    std::string anchored, forks;
    for (const auto& [team, anchor] : gate->anchor().teams) anchored += team + "=" + hashText(anchor.head) + ",";
    for (const auto& team : gate->forks()) forks += team + ",";
    std::fprintf(stderr, "signing=%s\nteams=%s\nforks=%s\nstate=%s\ndone\n",
                 base64Encode(key.signingPublicKey()).c_str(), anchored.c_str(), forks.c_str(),
                 teams.stateDirectory().c_str());
}

std::string thisProgram() {
    char path[4096];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) throw std::runtime_error("cannot find this program");
    return std::string(path, std::size_t(length));
}

// What a computer said: its lines of "name=value".
struct Said {
    std::map<std::string, std::string> values;
    // "team=seq:hash" entries of `teams`, by team.
    std::map<std::string, std::string> teams() const {
        std::map<std::string, std::string> out;
        std::stringstream list(values.at("teams"));
        for (std::string item; std::getline(list, item, ',');)
            if (auto eq = item.find('='); eq != std::string::npos) out[item.substr(0, eq)] = item.substr(eq + 1);
        return out;
    }
};

class TwoComputers : public TeamServiceTest {
  public:
    TwoComputers() { store = std::make_shared<R2Client>(credentials); }

    Said run(const fs::path& container, const std::string& device, const std::string& step) {
        nlohmann::json session = *fake.store->peek();
        test::Child computer(thisProgram(), {"--gtest_filter=TeamServiceComputer.Step"},
                             {{childService, fake.service.baseURL()},
                              {childSession, session.dump()},
                              {childBucket, credentials.bucket},
                              {childStep, step},
                              {childDevice, device},
                              {"TARNU_CONTAINER", container.string()}});
        EXPECT_TRUE(computer.waitFor("done")) << computer.output();
        EXPECT_EQ(computer.exitStatus(), 0) << computer.output();
        Said said;
        std::stringstream lines(computer.output());
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (auto eq = line.find('='); eq != std::string::npos && eq > 0)
                said.values.emplace(line.substr(0, eq), line.substr(eq + 1));
        }
        return said;
    }
    void serveLog(const TeamLogBuilder& t, std::size_t entries) {
        std::lock_guard lock(fake.model.mutex);
        fake.model.teamLogs[t.workspaceId()] =
            std::vector<LogObject>(t.objects().begin(), t.objects().begin() + static_cast<long>(entries));
    }

    R2Credentials credentials = S3TestServer::get().presignCredentialsInNewBucket();
};

TEST_F(TwoComputers, TheSecondComputerLoadsTheIdentityTheFirstSetUpAndTrustsNewerAnchorsOnlyAsTheLogsDo) {
    const fs::path first = folder.path() / "first", second = folder.path() / "second";
    const std::string firstDevice = "6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e";
    const std::string secondDevice = "0b7c6d5e-4f3a-4b2c-9d1e-0f9a8b7c6d5e";

    // The first computer sets Teams up for the fresh account.
    auto setUp = run(first, firstDevice, "setup");
    const std::string signing = setUp.values["signing"];
    ASSERT_FALSE(signing.empty());
    ASSERT_EQ(requests("PUT", "/v1/me/identity"), 1u);
    EXPECT_EQ(nlohmann::json::parse(fake.service.requests("PUT", "/v1/me/identity")[0].body)["signingKey"], signing);
    auto copy = storeCopy();
    ASSERT_TRUE(copy);
    EXPECT_EQ(base64Encode(copy->identity.signingPublicKey()), signing);
    EXPECT_EQ(setUp.values["state"], (first / "Reencrypt").string());
    std::ifstream marker(first / "Reencrypt" / ("first-time-" + me));
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(marker)), {}), signing);
    SystemAnchorKeychain firstKeys(
        std::string(SharedKeychain::identityService), std::nullopt, true,
        AnchorKeychainItems::over(SharedKeychain(first, std::string(SharedKeychain::identityService), nullptr)));
    auto items = firstKeys.readAll(anchorAccount(me));
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(
        base64Encode(
            IdentityRecord::open(items.front(), *vault, IdentityRecord::keychainPurpose).identity.signingPublicKey()),
        signing);

    // Three teams the user is not in. The second computer, with an empty key
    // store, loads the same identity from the store copy, publishes nothing
    // (the service has its keys already) and anchors the one team served.
    const auto ownerA = logPerson("owner-a", 0x53), ownerB = logPerson("owner-b", 0x54),
               ownerC = logPerson("owner-c", 0x55);
    TeamLogBuilder served(ownerA), cut(ownerB), forked(ownerC);
    for (auto [t, by] : {std::pair{&served, &ownerA}, std::pair{&cut, &ownerB}, std::pair{&forked, &ownerC}}) {
        t->add(*by, logPerson("x", 0x61), TeamRole::member);
        t->add(*by, logPerson("y", 0x62), TeamRole::member);
    }
    auto otherBranch = forked.branch(2);
    otherBranch.add(ownerC, logPerson("z", 0x63), TeamRole::member);
    serve(forked);
    auto loaded = run(second, secondDevice, "anchor");
    EXPECT_EQ(loaded.values["signing"], signing);
    EXPECT_EQ(requests("PUT", "/v1/me/identity"), 1u);
    const std::string secondsHead = loaded.teams().at(forked.workspaceId());

    // The service now serves another entry at the anchored seq, and two more
    // teams; the first computer anchors all three as served.
    serveLog(otherBranch, 3);
    serve(served);
    serve(cut);
    auto anchored = run(first, firstDevice, "anchor");
    EXPECT_EQ(anchored.teams().size(), 3u);
    EXPECT_NE(anchored.teams().at(forked.workspaceId()), secondsHead);

    // With one team's log cut back below the head the first computer
    // anchored, the second computer takes from the newer store copy the head
    // the log contains, not the one it lacks, and keeps its own head of the
    // team whose copies differ at the same seq, reporting it as forked.
    serveLog(cut, 2);
    auto merged = run(second, secondDevice, "load");
    const auto teams = merged.teams();
    EXPECT_EQ(teams.at(served.workspaceId()), anchored.teams().at(served.workspaceId()));
    EXPECT_FALSE(teams.contains(cut.workspaceId()));
    EXPECT_EQ(teams.at(forked.workspaceId()), secondsHead);
    EXPECT_EQ(merged.values["forks"], forked.workspaceId() + ",");
}

}  // namespace
}  // namespace tarnu
