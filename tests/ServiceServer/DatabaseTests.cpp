#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "ServiceServer/Database/SQLiteDatabase.h"
#include "ServiceTest.h"

namespace tarnu::test {
namespace {

using nlohmann::json;

class ServiceStorage : public ::testing::Test, public ServiceHarness {};

TEST_F(ServiceStorage, OpeningAgainKeepsTheSchemaAndTheRows) {
    json session = signIn(uniqueEmail("reopen"));
    EXPECT_EQ(database->schemaVersion(), serviceMigrations().back().version);
    server.reset();
    database.reset();
    database = ServiceDatabase::open(location);
    server = std::make_shared<ServiceServer>(database, broker, config);
    EXPECT_EQ(database->schemaVersion(), serviceMigrations().back().version);
    EXPECT_EQ(call("GET", "/v1/me", {}, session["accessToken"]).status, 200);
}

TEST_F(ServiceStorage, AFailedTransactionLeavesNothing) {
    const std::string id = ServiceSecrets::identifier();
    EXPECT_THROW(database->transaction([&](SQLTransaction& sql) {
        sql.execute("INSERT INTO accounts (id, email, created_at) VALUES (?, ?, 0)", {id, id + "@example.com"});
        throw std::runtime_error("midway");
    }),
                 std::runtime_error);
    EXPECT_FALSE(database->transaction(
        [&](SQLTransaction& sql) { return sql.row("SELECT id FROM accounts WHERE id = ?", {id}).has_value(); }));
    // A value is a value, never SQL. Its own id, since a retry meets the
    // rows of the first try on the run's one PostgreSQL.
    const std::string hostile = "x'); DROP TABLE accounts; -- " + id;
    database->transaction([&](SQLTransaction& sql) {
        sql.execute("INSERT INTO accounts (id, email, created_at) VALUES (?, ?, 0)", {hostile, hostile});
    });
    EXPECT_EQ(database->transaction([&](SQLTransaction& sql) {
        return sql.row("SELECT email FROM accounts WHERE id = ?", {hostile})->text(0);
    }),
              hostile);
}

TEST_F(ServiceStorage, TokensAndDeviceCodesAreKeptOnlyAsDigests) {
    Answer started = call("POST", "/v1/auth/device", json{{"deviceName", "Digest"}});
    const std::string deviceCode = started.body["deviceCode"];
    approveOnHost(*database, started.body["userCode"], uniqueEmail("digest"), clock);
    clock += 5;
    json session = call("POST", "/v1/auth/device/token", json{{"deviceCode", deviceCode}}).body;
    json renewed = call("POST", "/v1/auth/refresh", json{{"refreshToken", session["refreshToken"]}}).body;
    const std::vector<std::string> secrets{deviceCode, session["accessToken"], session["refreshToken"],
                                           renewed["accessToken"], renewed["refreshToken"]};
    auto row = database->transaction([&](SQLTransaction& sql) {
        return sql.row("SELECT access_digest, refresh_digest FROM sessions WHERE access_digest = ?",
                       {ServiceSecrets::digest(renewed["accessToken"].get<std::string>())});
    });
    ASSERT_TRUE(row);
    EXPECT_EQ(row->text(1), ServiceSecrets::digest(renewed["refreshToken"].get<std::string>()));
    if (location.find("://") != std::string::npos) return;  // the bytes below are SQLite's files
    std::string stored;
    for (const char* suffix : {"", "-wal"}) {
        std::ifstream in(location + suffix, std::ios::binary);
        stored.append(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_FALSE(stored.empty());
    for (const auto& secret : secrets) EXPECT_EQ(stored.find(secret), std::string::npos);
}

// Commits never wait for the log to be copied back, yet a service that is
// written to without a pause keeps its log bounded: the log starts again from
// its beginning, rather than growing for as long as the writes go on.
TEST_F(ServiceStorage, TheLogStaysBoundedUnderWritesWithoutAPause) {
    if (location.find("://") != std::string::npos) GTEST_SKIP() << "SQLite's own log";
    database->transaction(
        [](SQLTransaction& sql) { sql.execute("CREATE TABLE filler (id INTEGER PRIMARY KEY, text TEXT)"); });
    const std::string text(3000, 'x');
    std::uintmax_t largest = 0;
    // About 40000 pages written in all, ten times what the bound allows.
    for (int i = 0; i < 20000; ++i) {
        database->transaction([&](SQLTransaction& sql) {
            sql.execute("INSERT INTO filler (id, text) VALUES (?, ?)", {std::int64_t{i % 500}, text});
            sql.execute("DELETE FROM filler WHERE id = ?", {std::int64_t{(i + 250) % 500}});
        });
        if (i % 500 == 0) largest = std::max(largest, std::filesystem::file_size(location + "-wal"));
    }
    // The longest log SQLite's database keeps, with a frame's header per page.
    EXPECT_LE(largest, std::uintmax_t{4096 + 24} * (SQLiteDatabase::longestLogPages + 100));
}

// Callers that arrive while one works have their transactions committed with
// its own; each returns only once its rows are in the log (another
// connection reads them), and a caller whose work fails, the group's first,
// one in the middle or the last, loses its own rows alone.
TEST_F(ServiceStorage, TransactionsCommittedTogetherLandOrFailEachOnItsOwn) {
    if (location.find("://") != std::string::npos) GTEST_SKIP() << "SQLite's group commit";
    database->transaction(
        [](SQLTransaction& sql) { sql.execute("CREATE TABLE marks (name TEXT PRIMARY KEY, round BIGINT)"); });
    // A plain reader on a connection of its own sees what is committed, and
    // waits for no writer.
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(location.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::mutex reading;
    auto landed = [&](const std::string& name) {
        std::lock_guard lock(reading);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(reader, "SELECT 1 FROM marks WHERE name = ?", -1, &statement, nullptr);
        sqlite3_bind_text(statement, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        const bool found = sqlite3_step(statement) == SQLITE_ROW;
        sqlite3_finalize(statement);
        return found;
    };
    constexpr int callers = 4;
    for (int failing = 0; failing < callers; ++failing) {
        SCOPED_TRACE(failing);
        const std::string round = std::to_string(failing);
        std::vector<std::thread> threads;
        std::vector<int> outcomes(callers, -1);  // 1 committed and read back, 0 refused
        auto caller = [&](int i) {
            const std::string name = round + "/" + std::to_string(i);
            try {
                database->transaction([&](SQLTransaction& sql) {
                    sql.execute("INSERT INTO marks (name, round) VALUES (?, ?)", {name, std::int64_t{failing}});
                    // The first holds the writer while the others line up.
                    if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    if (i == failing) throw std::runtime_error("midway");
                });
                outcomes[i] = landed(name) ? 1 : 2;
            } catch (const std::runtime_error&) {
                outcomes[i] = landed(name) ? 3 : 0;
            }
        };
        threads.emplace_back(caller, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (int i = 1; i < callers; ++i) threads.emplace_back(caller, i);
        for (auto& thread : threads) thread.join();
        for (int i = 0; i < callers; ++i) EXPECT_EQ(outcomes[i], i == failing ? 0 : 1) << i;
    }
    sqlite3_close(reader);
}

}  // namespace
}  // namespace tarnu::test
