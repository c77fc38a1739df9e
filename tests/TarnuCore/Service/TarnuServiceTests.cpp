/*
 * Exercises the service layer end to end: where a session is stored, which base address is chosen,
 * how a renewal is shared between clients, and how share records are encoded. State passes between
 * the objects through a temporary container folder, which holds the settings, the stored session
 * and the renewal lock file. Separate stores opened on the same folder therefore see the same
 * data. The two-process test starts this same program again as a child and orders both sides with
 * a hook, a condition variable and a test clock. The share tests check the JSON on its own first
 * and then through a client.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <thread>

#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Service/TarnuService.h"
#include "support/ServiceFixture.h"
#include "support/TemporaryFolder.h"

// POSIX leaves it to the program to declare this variable; the two-process test copies it to build
// the child's environment.
extern char** environ;

namespace tarnu {
namespace {

using nlohmann::json;

// Goes through the JSON decoder, so the sample has the same form as a service reply. The expiry is
// in seconds since 1970: the value 5 used below is long past, which makes such a session due for
// renewal.
TarnuAPI::Session sampleSession(std::int64_t expiresAt) {
    return json{{"accessToken", "a"},
                {"accessTokenExpiresAt", expiresAt},
                {"refreshToken", "r"},
                {"user", {{"id", "u"}, {"quotaBytes", 1}, {"usedBytes", 0}}}}
        .get<TarnuAPI::Session>();
}

TEST(TarnuService, KeychainSessionKeepsTheSessionPrivately) {
    test::TemporaryFolder container;
    TarnuService::KeychainSession store(container.path());
    EXPECT_FALSE(store.load());
    auto session = sampleSession(5);
    store.save(session);
    // A second store on the same folder does the reading, so equality shows that the session was
    // written out and not just remembered by the first object.
    EXPECT_EQ(TarnuService::KeychainSession(container.path()).load(), session);

    SharedKeychain keychain(container.path());
    auto item = keychain.read("tarnu-session");
    ASSERT_TRUE(item.data);
    struct stat info {};
    // The item's file is the only entry of the service folder.
    for (const auto& entry : std::filesystem::directory_iterator(container.path() / "keychain" /
                                                                 std::string(SharedKeychain::fileKeysService))) {
        ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
        // The mask drops the file type bits of st_mode and leaves the permissions: 0600 is read
        // and write for the owner and nothing for group or others.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    // A lone brace is the start of an object that never ends, so parsing it fails. load() has to
    // answer this with an empty result and not with an exception.
    keychain.write(Bytes{'{'}, "tarnu-session");
    EXPECT_FALSE(store.load());  // unreadable: no session
    store.save(session);
    // Saving an empty session removes the item itself: the direct keychain read below finds no
    // data, not even an empty record.
    store.save(std::nullopt);
    EXPECT_FALSE(store.load());
    EXPECT_FALSE(keychain.read("tarnu-session").data);
}

TEST(TarnuService, BaseAddressFromTheSharedSettingWhenItIsSafe) {
    test::TemporaryFolder container;
    EXPECT_EQ(TarnuService::baseURL(container.path()), TarnuAPI::defaultBaseURL());
    EXPECT_EQ(TarnuService::baseURL(std::nullopt), TarnuAPI::defaultBaseURL());
    SharedDefaults defaults(container.path());
    // The flag tells whether the address is used as given. Plain http passes for the loopback
    // address but not for a named host, and a path after the host rules out even https. Each
    // refused value falls back to the default address without an error.
    const std::pair<const char*, bool> cases[] = {{"https://staging.tarnu.app", true},
                                                  {"http://127.0.0.1:8080", true},
                                                  {"http://staging.tarnu.app", false},
                                                  {"https://staging.tarnu.app/api", false},
                                                  {"not a url", false},
                                                  {"", false},
                                                  {"ftp://staging.tarnu.app", false}};
    for (const auto& [url, used] : cases) {
        defaults.setString("apiBaseURL", url);
        EXPECT_EQ(TarnuService::baseURL(container.path()), used ? std::string(url) : TarnuAPI::defaultBaseURL());
    }
    // The test program is not the main application: its client never renews.
    EXPECT_FALSE(TarnuService::isMainApplication());
    // With false the client reports that it does not renew; the next test passes true and expects
    // a renewal attempt.
    auto client = TarnuService::make(container.path(), false);
    EXPECT_FALSE(client->refreshes());
}

TEST(TarnuService, RefusedRenewalPostsSessionEnded) {
    test::TemporaryFolder container;
    // A refresh token the service never issued: the fake and the real
    // service both refuse it.
    test::ServiceFixture fixture;
    // The address and the session reach the client only through the container, so both are stored
    // before the client is made.
    SharedDefaults(container.path()).setString("apiBaseURL", fixture.service.baseURL());
    TarnuService::KeychainSession(container.path()).save(sampleSession(5));
    int ended = 0;
    // The observer holds a reference to the local counter, so it must be removed before this test
    // returns.
    auto handle = TarnuService::addSessionEndedObserver([&] { ++ended; });
    auto client = TarnuService::make(container.path(), true);
    EXPECT_THROW(client->refreshIfNeeded(std::chrono::seconds(3000), false), TarnuAPI::ServiceError);
    TarnuService::removeSessionEndedObserver(handle);
    EXPECT_EQ(ended, 1);
    // A refused renewal also clears the stored session. Without that, the next client on this
    // container would start from the refused token again.
    EXPECT_FALSE(TarnuService::KeychainSession(container.path()).load());
}

// ---- Two processes, one lock -------------------------------------------------------

// The other process of the test below: it renews through the shared lock and
// store, then makes its call. Skipped unless started by that test.
TEST(CrossProcessRenewal, ChildProcess) {
    // A normal run of the whole test program reaches this test too; the variable, set by the
    // parent test, tells the two situations apart.
    const char* container = std::getenv("TARNU_TEST_CHILD_CONTAINER");
    if (!container) GTEST_SKIP() << "runs only as the child of CrossProcessRenewal.OneRenewalForTwoProcesses";
    const char* base = std::getenv("TARNU_TEST_CHILD_BASEURL");
    // The file name must equal the one the parent uses, since the two processes exclude each other
    // only through the same lock file.
    auto lock = std::make_shared<CrossProcessLock>(std::filesystem::path(container) / "renewal.lock");
    TarnuAPI client(base, std::make_shared<TarnuService::KeychainSession>(std::filesystem::path(container)), true,
                    lock);
    // An exception here fails the test and so the child's run; the parent learns of it through the
    // exit status.
    client.me();
}

// The order is forced: the child takes the lock and starts to renew, this process then finds the
// lock taken and sleeps, the child finishes, and the retry finds a renewed session in the store.
// One renewal request must serve both calls.
TEST(CrossProcessRenewal, OneRenewalForTwoProcesses) {
    test::TemporaryFolder container;
    test::ServiceFixture fixture;
    auto& service = fixture.service;
    // The test clock starts at the real time because the child is given no test clock. The expiry
    // 30 s ahead must look near to both processes.
    auto clock = std::make_shared<TestClock>(std::chrono::system_clock::now());
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock->date().time_since_epoch()).count();
    // Both need a renewal: the session both read expires in 30 s.
    if (fixture.live) {
        auto session = fixture.signIn();
        // Only the stored expiry is changed here; the tokens stay those the service issued, so the
        // renewal is accepted.
        session.accessTokenExpiresAt = now + 30;
        TarnuService::KeychainSession(container.path()).save(session);
    } else {
        std::lock_guard lock(fixture.model.mutex);
        fixture.model.clockSeconds = now;
        TarnuService::KeychainSession(container.path())
            .save(fixture.model.issueSession(now, 30).get<TarnuAPI::Session>());
    }

    // The child renews first; while its renewal is in flight, this process's
    // caller is already waiting for the lock.
    std::mutex mutex;
    std::condition_variable changed;
    bool childRenewing = false;
    fixture.beforeRenewal([&] {
        {
            // The inner scope frees the mutex before the wait below. If it stayed locked, the test
            // thread could not leave its own wait to start the caller, and no sleeper would ever
            // arrive.
            std::lock_guard hold(mutex);
            childRenewing = true;
        }
        changed.notify_all();
        clock->waitForSleepers(1);
    });

    // posix_spawn takes plain pointers to writable text, so these strings are named variables that
    // live beyond the call.
    std::string filter = "--gtest_filter=CrossProcessRenewal.ChildProcess";
    std::string containerVar = "TARNU_TEST_CHILD_CONTAINER=" + container.path().string();
    std::string baseVar = "TARNU_TEST_CHILD_BASEURL=" + service.baseURL();
    std::vector<char*> env;
    // The child gets the parent's whole environment plus the two variables; the null pointer added
    // last marks the end of the list.
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(containerVar.data());
    env.push_back(baseVar.data());
    env.push_back(nullptr);
    // On Linux this link leads to the running program, so the child is this same test binary
    // whatever its path, and the filter limits it to one test.
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, filter.data(), nullptr};
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, exe, nullptr, nullptr, argv, env.data()), 0);

    {
        std::unique_lock lock(mutex);
        // The predicate covers a notification sent before the wait began as well as a spurious
        // wake-up.
        changed.wait(lock, [&] { return childRenewing; });
    }
    // Made only once the child is renewing. The lock shares the test clock, so its retry pause is
    // the sleeper the hook waits for, and it ends only when the clock is advanced.
    auto lock = std::make_shared<CrossProcessLock>(container.path() / "renewal.lock", clock);
    TarnuAPI client(service.baseURL(), std::make_shared<TarnuService::KeychainSession>(container.path()), true, lock,
                    {}, std::nullopt, clock);
    // The call blocks on the lock, so it needs its own thread while this one waits for the child
    // and moves the clock.
    std::thread caller([&] { client.me(); });

    int status = 0;
    // The child must have ended before the clock moves: by then its renewed session is stored and
    // its lock released, so the next try succeeds.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    clock->advance(std::chrono::milliseconds(50));  // this process tries the lock again
    caller.join();

    EXPECT_EQ(service.requests("POST", "/v1/auth/refresh").size(), 1u);
    auto me = service.requests("GET", "/v1/me");
    ASSERT_EQ(me.size(), 2u);
    // Equal headers show that the waiting process took up the token the child had stored instead
    // of renewing or using the old one.
    EXPECT_EQ(me[0].header("Authorization"), me[1].header("Authorization"));
}

// ---- Share links ----------------------------------------------------------------------

json shareJSON() {
    // Holds just the required keys, so tests can add the optional ones. The total of 5000000000 is
    // above 4294967295, the largest unsigned 32-bit number, and so reveals a field that is too
    // narrow.
    return {{"id", "s1"},
            {"url", "https://tarnu.app/s/s1"},
            {"createdAt", 1700000000},
            {"state", "live"},
            {"password", false},
            {"views", 3},
            {"downloads", 1},
            {"fileCount", 2},
            {"totalBytes", 5000000000},
            {"ownerBox", "box"}};
}

TEST(ShareRecords, RepliesDecodeStrictly) {
    auto share = shareJSON().get<Share>();
    EXPECT_EQ(share.totalBytes, 5000000000);
    EXPECT_FALSE(share.expiresAt);
    EXPECT_FALSE(share.revokedAt);
    EXPECT_FALSE(share.downloadLimit);
    auto full = shareJSON();
    full["expiresAt"] = 1700086400;
    full["downloadLimit"] = 10;
    EXPECT_EQ(full.get<Share>().expiresAt, 1700086400);
    EXPECT_EQ(full.get<Share>().downloadLimit, 10);

    // A missing required key or a value of another type fails the whole reply.
    const std::pair<const char*, json> broken[] = {
        {"views", nullptr}, {"password", "no"}, {"createdAt", "1700000000"}, {"totalBytes", 1.5}, {"url", 7}};
    // Each pair spoils one key of an otherwise valid share, so a failure can only come from that
    // key. A null value in the table means that the key is erased, not that null is sent.
    for (const auto& [key, value] : broken) {
        auto reply = json{{"shares", json::array({shareJSON()})}};
        if (value.is_null())
            reply["shares"][0].erase(key);
        else
            reply["shares"][0][key] = value;
        EXPECT_THROW(TarnuAPI::decodeReply<SharesReply>(reply.dump(), "/v1/shares"), TarnuAPI::ServiceError) << key;
    }
}

// ordered_json keeps the order in which keys were added, so these comparisons fix the order of the
// fields as well as their values. An unset salt or iteration count drops its key, while an unset
// expiry or download limit is written as null.
TEST(ShareRecords, NewShareLeavesOutSaltAndIterationsButSendsNulls) {
    NewShare plain{.manifest = "m", .accessHash = "h", .keys = {}, .ownerBox = "o"};
    EXPECT_EQ(nlohmann::ordered_json(plain).dump(),
              R"({"manifest":"m","accessHash":"h","password":false,"expiresIn":null,"downloadLimit":null,)"
              R"("keys":[],"ownerBox":"o"})");
    NewShare locked{.manifest = "m",
                    .accessHash = "h",
                    .password = true,
                    .salt = "s",
                    .iterations = 600000,
                    .expiresIn = 86400,
                    .downloadLimit = 5,
                    .keys = {"k1"},
                    .ownerBox = "o"};
    EXPECT_EQ(nlohmann::ordered_json(locked).dump(),
              R"({"manifest":"m","accessHash":"h","password":true,"salt":"s","iterations":600000,)"
              R"("expiresIn":86400,"downloadLimit":5,"keys":["k1"],"ownerBox":"o"})");
}

// Registers both replies first, then checks the decoded results and the request that was sent.
TEST(ShareRecords, ListAndRevokeThroughTheClient) {
    test::ServiceFixture fixture;
    fixture.signIn();
    auto client = fixture.makeClient(false);
    auto revoked = shareJSON();
    revoked["state"] = "revoked";
    revoked["revokedAt"] = 1700000100;
    fixture.service.on("GET", "/v1/shares", test::FakeResponse{200, json{{"shares", {shareJSON()}}}.dump()});
    // The fake matches the decoded path; the request line shows the escaping.
    fixture.service.on("DELETE", "/v1/shares/a/b c", test::FakeResponse{200, json{{"share", revoked}}.dump()});

    auto shares = TarnuService::listShares(*client);
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_EQ(shares[0], shareJSON().get<Share>());
    EXPECT_EQ(TarnuService::revokeShare(*client, "a/b c").state, "revoked");
    auto sent = fixture.service.requests("DELETE", "/v1/shares/a/b c");
    ASSERT_EQ(sent.size(), 1u);
    // An identifier is one segment: its slash cannot reach another endpoint.
    EXPECT_EQ(sent[0].target, "/v1/shares/a%2Fb%20c");
}

}  // namespace
}  // namespace tarnu
