/*
 * Kills a running service process in the middle of concurrent writes, restarts it over the same
 * data and checks that what it answered before the kill is still there. Workers record a result
 * only after the call that produced it has returned, so the records are a lower bound on what the
 * restarted service must hold. The database is opened directly at the end, once the process has
 * exited, to look for rows whose parent is gone.
 */
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "LiveService.h"
#include "ServiceServer/Database/ServiceDatabase.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

using nlohmann::json;

// A tarnu-service of the test's own over a data folder (and the fixture's
// database and store), so that the test may kill it.
struct OwnService {
    explicit OwnService(const std::string& data) : data(data) {}
    ~OwnService() { kill(SIGKILL); }

    // Returns the address the service prints on its first output line, or an empty string if none
    // came. Port 0 lets the system pick a free port, so each start may give a different address.
    std::string start() {
        int out[2];
        if (::pipe(out) != 0) return {};
        std::vector<std::string> all{
            LiveService::get().program,  "--data", data, "--listen", "127.0.0.1:0", "--store-keys",
            LiveService::get().storeKeys};
        if (!LiveService::get().database.empty()) all.insert(all.end(), {"--database", LiveService::get().database});
        // These pointers reach into the strings of `all`, which must stay unchanged until the
        // spawn.
        std::vector<char*> argv;
        for (auto& argument : all) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        EXPECT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string line;
        char c;
        // The parent's write end is closed by now, so a child that dies early ends the read
        // instead of using up the 30 seconds allowed per byte.
        pollfd wait{out[0], POLLIN, 0};
        while (::poll(&wait, 1, 30000) == 1 && ::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(out[0]);
        const std::string ready = "tarnu-service listening on ";
        EXPECT_EQ(line.rfind(ready, 0), 0u) << line;
        return line.substr(std::min(line.size(), ready.size()));
    }

    void kill(int signal) {
        // A pid of -1 passed to the system call would signal every process it may reach. Resetting
        // it after the wait also makes the destructor harmless after an explicit kill.
        if (pid <= 0) return;
        ::kill(pid, signal);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
    }

    std::string data;
    pid_t pid = -1;
};

TEST(ServiceCrash, AKillLosesNothingAnsweredAndLeavesNoHalfWrittenRow) {
    TemporaryFolder folder;
    const std::string data = (folder.path() / "data").string();
    // Declared after the folder, so the process is gone before its data is removed.
    OwnService service(data);
    std::string base = service.start();
    ASSERT_FALSE(base.empty());

    Computer owner(true, {}, base);
    const std::string email = LiveService::uniqueEmail("crash");
    owner.signInApprovedOnHost(email, "Owner", data);

    // Three kinds of work at once: vault replaces, multipart uploads made
    // (object-link batches), and sign-ins of further computers approved by
    // the owner. Each records what the service answered with 2xx.
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::int64_t vaultVersion = 0;       // guarded by mutex
    std::string vaultBlob;               // guarded by mutex
    std::vector<std::string> uploads;    // guarded by mutex
    std::vector<std::string> approvals;  // guarded by mutex
    std::vector<std::thread> workers;
    workers.emplace_back([&] {
        std::int64_t version = 0;
        while (!stop) {
            const std::string blob = "blob-" + std::to_string(version + 1);
            try {
                // Each put names the version it replaces: blob-1 goes over version 0 and returns
                // 1, which blob-2 then names.
                version = owner.api->putVault(blob, version);
                std::lock_guard lock(mutex);
                vaultVersion = version;
                vaultBlob = blob;
            } catch (const std::exception&) {
                return;
            }
        }
    });
    workers.emplace_back([&] {
        while (!stop) {
            try {
                // Only this worker appends, so it may read the size without the lock. The key's
                // number equals the upload's index: uploads[2] has key c/part-2.
                auto reply = owner.api->authorized<json>(
                    "POST", "/v1/uploads",
                    json{{"key", "c/part-" + std::to_string(uploads.size())}, {"size", 10}, {"parts", 200}});
                std::lock_guard lock(mutex);
                uploads.push_back(reply.at("uploadId"));
            } catch (const std::exception&) {
                return;
            }
        }
    });
    workers.emplace_back([&] {
        while (!stop) {
            try {
                Computer joining(false, {}, base);
                auto started = joining.api->startDeviceSignIn("Joining");
                owner.api->deviceSignIn(started.userCode, true);
                std::lock_guard lock(mutex);
                approvals.push_back(started.userCode);
            } catch (const std::exception&) {
                return;
            }
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The kill comes before `stop`, so that it hits workers still sending; their failed calls end
    // them.
    service.kill(SIGKILL);
    stop = true;
    for (auto& worker : workers) worker.join();
    ASSERT_GT(vaultVersion, 0);
    ASSERT_FALSE(uploads.empty());

    base = service.start();
    ASSERT_FALSE(base.empty());
    Computer again(true, {}, base);
    again.store->put(owner.store->peek());
    auto vault = again.api->vault();
    ASSERT_TRUE(vault);
    // A put in flight at the kill may have landed unanswered; none answered is lost.
    EXPECT_GE(vault->version, vaultVersion);
    // If version 40 was answered and 41 landed unanswered, the blob is no longer the recorded one
    // and is not compared.
    if (vault->version == vaultVersion) EXPECT_EQ(vault->blob, vaultBlob);
    // Iterating by reference lets the address difference recover the index, and so the key.
    for (const auto& id : uploads) {
        auto links = again.api->authorized<json>(
            "POST", "/v1/uploads/" + id + "/parts",
            json{{"key", "c/part-" + std::to_string(&id - uploads.data())}, {"parts", {200}}});
        EXPECT_EQ(links.at("parts").size(), 1u) << id;
    }
    // Passing no decision only reads the state, so this check cannot itself approve the code.
    for (const auto& code : approvals) EXPECT_TRUE(again.api->deviceSignIn(code, std::nullopt).approved) << code;

    // No row points at one that is not there.
    service.kill(SIGTERM);
    auto database =
        ServiceDatabase::open(LiveService::get().database.empty() ? data + "/service.db" : LiveService::get().database);
    database->transaction([](SQLTransaction& sql) {
        for (const char* orphans :
             {"SELECT COUNT(*) FROM sessions s LEFT JOIN devices d ON d.id = s.device_id WHERE d.id IS NULL",
              "SELECT COUNT(*) FROM devices d LEFT JOIN accounts a ON a.id = d.account_id WHERE a.id IS NULL",
              "SELECT COUNT(*) FROM vaults v LEFT JOIN accounts a ON a.id = v.account_id WHERE a.id IS NULL",
              "SELECT COUNT(*) FROM uploads u LEFT JOIN accounts a ON a.id = u.account_id WHERE a.id IS NULL",
              "SELECT COUNT(*) FROM spent_refresh_tokens t LEFT JOIN sessions s ON s.id = t.session_id WHERE s.id IS "
              "NULL",
              "SELECT COUNT(*) FROM spent_session_tokens t LEFT JOIN sessions s ON s.id = t.session_id WHERE s.id IS "
              "NULL"})
            EXPECT_EQ(sql.row(orphans)->integer(0), 0) << orphans;
    });
}

}  // namespace
}  // namespace tarnu::test
