/*
 * Tests several computers of one person that share a single sealed identity record in a real
 * object store, where each save has to merge with what the others wrote. `Computer` gives each its
 * own key store files, state folder and gate, while identity, vault and store are common to them.
 * One test takes turns between two computers in this process; the other starts this program twice
 * as child processes and makes their saves collide. The parent and its children coordinate through
 * marker files in a shared folder, environment variables and lines on stderr.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "AnchorGateTestSupport.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "support/ChildProcess.h"
#include "support/InMemoryObjectStore.h"
#include "support/S3TestServer.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using namespace test;

// One computer of the person: its own container (key store files and state
// folder), the account store shared with the others.
struct Computer {
    fs::path container;
    std::shared_ptr<AnchorKeychain> keychain;
    std::unique_ptr<AnchorGate> gate;

    // The comma expression creates the folder before the keychain, the next member to be
    // initialised, is built on it. The members depend on this declaration order.
    Computer(const fs::path& container, std::shared_ptr<ObjectStore> store, Anchor anchor, std::string device)
        : container((fs::create_directories(container), container)),
          keychain(std::make_shared<SystemAnchorKeychain>(
              std::string(SharedKeychain::identityService), std::nullopt, true,
              AnchorKeychainItems::over(
                  SharedKeychain(container, std::string(SharedKeychain::identityService), nullptr)))) {
        gate = std::make_unique<AnchorGate>(IdentityRecord{fixedIdentity(), "", std::move(anchor), false}, "alice",
                                            keychain, fixedVault(), std::move(store), std::move(device),
                                            container / "state", std::set<std::string>{},
                                            [] { return Date(std::chrono::seconds(gateNow)); });
    }
    // Reads the saved record back from the keychain and not from the gate's memory, so it shows
    // what would survive a restart. A missing record is reported without stopping the helper,
    // which then passes on empty bytes instead of dereferencing an empty optional.
    IdentityRecord keychainRecord() const {
        auto sealed = keychain->read(anchorAccount("alice"));
        EXPECT_TRUE(sealed);
        return IdentityRecord::open(sealed ? *sealed : Bytes{}, *fixedVault(), IdentityRecord::keychainPurpose);
    }
};

// The store copy is opened with a purpose of its own, different from the keychain record's,
// although both are sealed with the same vault.
IdentityRecord storeCopy(ObjectStore& store) {
    auto object = store.getObject(AnchorGate::storeKey, std::nullopt);
    EXPECT_EQ(object.kind, StoredObject::Kind::found);
    return IdentityRecord::open(object.data, *fixedVault(), IdentityRecord::storePurpose);
}

// Each test has a bucket of its own: the store copy's key is fixed.
class AnchorGateServer : public ::testing::Test {
  protected:
    // gtest builds a new fixture for each test, and `store` is initialised from `credentials`, so
    // the order of these two members matters.
    R2Credentials credentials = S3TestServer::get().presignCredentialsInNewBucket();
    std::shared_ptr<ObjectStore> store = std::make_shared<R2Client>(credentials);
    TemporaryFolder folder;
};

TEST_F(AnchorGateServer, TwoComputersOfOnePersonShareOneStoreCopy) {
    const auto here = replay(TeamLogBuilder(alice));
    const auto there = replay(TeamLogBuilder(logPerson("other", 0x21)));
    Computer first(folder.path() / "first", store, Anchor{}, gateDevice);
    Computer second(folder.path() / "second", store, Anchor{6, {}, std::nullopt},
                    "0b7c6d5e-4f3a-4b2c-9d1e-0f9a8b7c6d5e");

    first.gate->verifiedTeam(here, Anchoring::created);
    EXPECT_EQ(storeCopy(*store).anchor, first.gate->anchor());
    // The second computer's save unites its team with the first one's, one
    // above both counters, and its own record learns the counter.
    second.gate->verifiedTeam(there, Anchoring::joined);
    auto copy = storeCopy(*store);
    EXPECT_EQ(copy.deviceId, "0b7c6d5e-4f3a-4b2c-9d1e-0f9a8b7c6d5e");
    EXPECT_TRUE(copy.anchor.teams.contains(here.workspaceId()));
    EXPECT_TRUE(copy.anchor.teams.contains(there.workspaceId()));
    // The second computer started at 6. Its own change counts as 7, and the merged copy goes one
    // above that.
    EXPECT_EQ(copy.anchor.counter, 8);
    EXPECT_EQ(second.gate->anchor().counter, 8);
    // The union lives in the store copy only: the second computer takes over the counter but not
    // the first one's team.
    EXPECT_EQ(second.gate->anchor().teams.size(), 1u);
    EXPECT_EQ(second.keychainRecord().anchor.counter, 8);

    // The first computer has not yet seen the second one's counter. Its save finds 8 in the store
    // and continues at 9, so counters keep rising whichever computer writes.
    first.gate->checkedHistory(here.workspaceId(), std::nullopt, *here.head());
    EXPECT_EQ(storeCopy(*store).anchor.counter, 9);
    EXPECT_EQ(first.gate->anchor().counter, 9);
    EXPECT_EQ(first.keychainRecord().anchor, first.gate->anchor());

    // A copy of another person's keys is replaced by this computer's record.
    const IdentityRecord stranger{fixedIdentity(0x61), "", Anchor{50, {}, std::nullopt}, false};
    store->putObject(AnchorGate::storeKey, stranger.seal(*fixedVault(), IdentityRecord::storePurpose));
    second.gate->setTrustService(there.workspaceId(), true);
    copy = storeCopy(*store);
    EXPECT_TRUE(copy.sameKeys(fixedIdentity()));
    EXPECT_EQ(copy.anchor, second.gate->anchor());
}

// One computer's save, run by a second copy of this program: each waits, at
// its first conditional write, until the other has read the store copy too,
// so that both write against the same copy and one must merge and try again.
constexpr const char* childBucket = "TARNU_ANCHOR_GATE_BUCKET";
// The role is "a" or "b" and selects the marker files, the team's owner, the starting counter and
// the device id, so the two children never share any of these.
constexpr const char* childRole = "TARNU_ANCHOR_GATE_ROLE";
constexpr const char* childFolder = "TARNU_ANCHOR_GATE_FOLDER";

TEST(AnchorGateServerChild, SaveAtTheSameMoment) {
    const char* bucket = std::getenv(childBucket);
    // Skips in an ordinary run, where the bucket variable is not set. When it is set, the role and
    // folder must be set as well, since both are turned into strings without a null check.
    if (!bucket) GTEST_SKIP() << "runs as a second computer of the anchor gate tests";
    const std::string role = std::getenv(childRole);
    const fs::path meeting = std::getenv(childFolder);
    const std::string other = role == "a" ? "b" : "a";
    auto credentials = S3TestServer::get().presignCredentials();
    credentials.bucket = bucket;
    auto store = std::make_shared<FaultyObjectStore>(std::make_shared<R2Client>(credentials));
    bool first = true;
    store->beforeCall = [&](int, const std::string& operation) {
        // The store copy has been read by the time of the first conditional write, so the marker
        // truly means "has read". Later writes pass straight through, which lets the loser try
        // again.
        if (operation != "conditionalPut" || !first) return;
        first = false;
        // The marker is set before waiting. In the opposite order both computers would wait for
        // each other until the time ran out.
        touch(meeting / (role + ".read"));
        if (!waitForFile(meeting / (other + ".read"))) throw std::runtime_error("the other computer never read");
    };
    const auto team = replay(TeamLogBuilder(logPerson("owner-" + role, role == "a" ? 0x31 : 0x32)));
    Computer computer(meeting / role, store, Anchor{role == "a" ? 10 : 0, {}, std::nullopt},
                      role == "a" ? gateDevice : "0b7c6d5e-4f3a-4b2c-9d1e-0f9a8b7c6d5e");

    // Start-up time differs between processes, so each reports that it is ready and then waits.
    // The parent creates "go" only once both have reported.
    std::fprintf(stderr, "ready\n");
    ASSERT_TRUE(waitForFile(meeting / "go"));
    computer.gate->verifiedTeam(team, Anchoring::created);
    EXPECT_EQ(computer.keychainRecord().anchor, computer.gate->anchor());
    int writes = 0;
    for (const auto& call : store->calls()) writes += call.starts_with("conditionalPut ");
    // The parent reads this line with a regular expression, so its wording and the order of its
    // fields must change together with the pattern there.
    std::fprintf(stderr, "team=%s counter=%lld writes=%d\n", team.workspaceId().c_str(),
                 static_cast<long long>(computer.gate->anchor().counter), writes);
}

std::string thisProgram() {
    char path[4096];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) throw std::runtime_error("cannot find this program");
    // readlink does not end the text with a zero byte, so the string is built from the returned
    // length.
    return std::string(path, std::size_t(length));
}

TEST_F(AnchorGateServer, TwoComputersSavingAtOnceEndWithBothTeamsAndTheLargerCounter) {
    auto start = [&](const std::string& role) {
        return std::make_unique<test::Child>(
            thisProgram(), std::vector<std::string>{"--gtest_filter=AnchorGateServerChild.SaveAtTheSameMoment"},
            std::map<std::string, std::optional<std::string>>{
                {childBucket, credentials.bucket}, {childRole, role}, {childFolder, folder.path().string()}});
    };
    // Both children are started before either is waited for. Each blocks until the other has read
    // the store, so running them one after the other could not succeed.
    auto a = start("a"), b = start("b");
    ASSERT_TRUE(a->waitFor("ready") && b->waitFor("ready"));
    touch(folder.path() / "go");
    struct Said {
        std::string team;
        std::int64_t counter = 0;
        int writes = 0;
    };
    std::vector<Said> said;
    for (auto* computer : {a.get(), b.get()}) {
        EXPECT_EQ(computer->exitStatus(), 0) << computer->output();
        computer->waitFor("writes=");
        std::smatch match;
        // The match results point into this string, so it needs a name and has to outlive their
        // use below.
        const std::string output = computer->output();
        ASSERT_TRUE(std::regex_search(output, match, std::regex("team=(\\w+) counter=(\\d+) writes=(\\d+)"))) << output;
        said.push_back({match[1], std::stoll(match[2]), std::stoi(match[3])});
    }
    // Both wrote against the missing copy; one lost, read again and merged.
    EXPECT_EQ(said[0].writes + said[1].writes, 3);

    auto copy = storeCopy(*store);
    EXPECT_TRUE(copy.anchor.teams.contains(said[0].team));
    EXPECT_TRUE(copy.anchor.teams.contains(said[1].team));
    EXPECT_EQ(copy.anchor.counter, std::max(said[0].counter, said[1].counter));
    // Computer "a" starts at 10 and its change counts at least one more, so 11 is the lower bound
    // whichever computer wins.
    EXPECT_GE(copy.anchor.counter, 11);
}

}  // namespace
}  // namespace tarnu
