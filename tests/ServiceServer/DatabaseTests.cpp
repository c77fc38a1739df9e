#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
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

// A database from before the spent tokens' table took SQLite's own shape
// keeps them: a token spent there ends its session when it comes again.
TEST_F(ServiceStorage, ATokenSpentBeforeTheSpentTablesNewShapeStillEndsItsSession) {
    if (location.find("://") != std::string::npos) GTEST_SKIP() << "SQLite's own shape of the table";
    const std::string older = location + "-older.db";
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(older.c_str(), &db), SQLITE_OK);
        auto run = [&](const std::string& sql) {
            ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        };
        run("CREATE TABLE schema_migrations (version BIGINT PRIMARY KEY, applied_at BIGINT)");
        for (const auto& migration : serviceMigrations()) {
            if (migration.version > 5) break;
            for (auto statement : migration.statements) run(std::string(statement));
            run("INSERT INTO schema_migrations VALUES (" + std::to_string(migration.version) + ", 0)");
        }
        run("INSERT INTO accounts (id, email, created_at) VALUES ('a', 'older@example.com', 0)");
        run("INSERT INTO devices (id, account_id, name, created_at) VALUES ('d', 'a', 'Older', 0)");
        run("INSERT INTO sessions (id, account_id, device_id, access_digest, access_expires_at, refresh_digest, "
            "created_at) VALUES ('s', 'a', 'd', 'x', 0, '" +
            ServiceSecrets::digest("live") + "', 0)");
        run("INSERT INTO spent_refresh_tokens (digest, session_id) VALUES ('" + ServiceSecrets::digest("spent") +
            "', 's')");
        sqlite3_close(db);
    }
    server.reset();
    database = ServiceDatabase::open(older);
    server = std::make_shared<ServiceServer>(database, broker, config);
    EXPECT_EQ(database->schemaVersion(), serviceMigrations().back().version);
    EXPECT_NE(database
                  ->transaction([](SQLTransaction& sql) {
                      return sql.row("SELECT sql FROM sqlite_schema WHERE name = 'spent_refresh_tokens'")->text(0);
                  })
                  .find("WITHOUT ROWID"),
              std::string::npos);
    EXPECT_EQ(call("POST", "/v1/auth/refresh", json{{"refreshToken", "spent"}}).code(), "invalid_grant");
    EXPECT_EQ(call("POST", "/v1/auth/refresh", json{{"refreshToken", "live"}}).code(), "invalid_grant");
    EXPECT_EQ(database->transaction([](SQLTransaction& sql) {
        return sql.row("SELECT COUNT(*) FROM devices WHERE id = 'd'")->integer(0);
    }),
              0);
}

// Sessions as a database from before tokens named their sessions holds
// them: the tokens' digests in the indexed columns, one token of each turned
// in already. Statements any of the schemas since takes.
struct OlderSessions {
    struct Session {
        std::string id = ServiceSecrets::identifier();
        std::string device = ServiceSecrets::identifier();
        std::string access = ServiceSecrets::token();
        std::string refresh = ServiceSecrets::token();
        std::string spent = ServiceSecrets::token();
    };
    std::string account = ServiceSecrets::identifier();
    Session renewing, replayed;

    std::vector<std::string> statements(const std::string& email) const {
        std::vector<std::string> out{"INSERT INTO accounts (id, email, created_at) VALUES ('" + account + "', '" +
                                     email + "', 0)"};
        for (const Session* session : {&renewing, &replayed}) {
            out.push_back("INSERT INTO devices (id, account_id, name, created_at) VALUES ('" + session->device +
                          "', '" + account + "', 'Older', 0)");
            out.push_back(
                "INSERT INTO sessions (id, account_id, device_id, access_digest, access_expires_at, refresh_digest, "
                "created_at) VALUES ('" +
                session->id + "', '" + account + "', '" + session->device + "', '" +
                ServiceSecrets::digest(session->access) + "', 1900000000, '" +
                ServiceSecrets::digest(session->refresh) + "', 0)");
            out.push_back("INSERT INTO spent_refresh_tokens (digest, session_id) VALUES ('" +
                          ServiceSecrets::digest(session->spent) + "', '" + session->id + "')");
        }
        return out;
    }
};

// What the older sessions must still do on the service now: their tokens
// work, a token they turned in ends its session, and a renewal moves the
// session to named tokens, after which its older tokens are spent ones.
void checkOlderSessions(ServiceHarness& harness, const OlderSessions& older) {
    auto devices = [&] {
        return harness.database->transaction([&](SQLTransaction& sql) {
            return sql.row("SELECT COUNT(*) FROM devices WHERE account_id = ?", {older.account})->integer(0);
        });
    };
    const auto& [renewing, replayed] = std::tie(older.renewing, older.replayed);
    EXPECT_EQ(harness.call("GET", "/v1/me", {}, renewing.access).status, 200);
    EXPECT_EQ(harness.call("GET", "/v1/me", {}, replayed.access).status, 200);
    EXPECT_EQ(harness.call("POST", "/v1/auth/refresh", json{{"refreshToken", replayed.spent}}).code(), "invalid_grant");
    EXPECT_EQ(harness.call("GET", "/v1/me", {}, replayed.access).status, 401);
    EXPECT_EQ(devices(), 1);

    Answer renewed = harness.call("POST", "/v1/auth/refresh", json{{"refreshToken", renewing.refresh}});
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    for (const char* name : {"accessToken", "refreshToken"})
        EXPECT_EQ(renewed.body[name].get<std::string>().substr(0, renewing.id.size() + 1), renewing.id + ".");
    EXPECT_EQ(harness.call("GET", "/v1/me", {}, renewing.access).status, 401);
    EXPECT_EQ(harness.call("GET", "/v1/me", {}, renewed.body["accessToken"]).status, 200);
    auto row = harness.database->transaction([&](SQLTransaction& sql) {
        return sql.row(
            "SELECT access_digest, refresh_digest, access_token_digest, refresh_token_digest FROM sessions WHERE id "
            "= ?",
            {renewing.id});
    });
    ASSERT_TRUE(row);
    EXPECT_EQ(row->text(0), renewing.id);
    EXPECT_EQ(row->text(1), renewing.id);
    EXPECT_EQ(row->text(2), ServiceSecrets::digest(renewed.body["accessToken"].get<std::string>()));
    EXPECT_EQ(row->text(3), ServiceSecrets::digest(renewed.body["refreshToken"].get<std::string>()));
    Answer again = harness.call("POST", "/v1/auth/refresh", json{{"refreshToken", renewed.body["refreshToken"]}});
    ASSERT_EQ(again.status, 200) << again.body;

    // The older refresh token again, turned in before the session was named.
    EXPECT_EQ(harness.call("POST", "/v1/auth/refresh", json{{"refreshToken", renewing.refresh}}).code(),
              "invalid_grant");
    EXPECT_EQ(harness.call("GET", "/v1/me", {}, again.body["accessToken"]).status, 401);
    EXPECT_EQ(devices(), 0);
    EXPECT_EQ(harness.database->transaction([&](SQLTransaction& sql) {
        return sql
            .row(
                "SELECT (SELECT COUNT(*) FROM spent_refresh_tokens WHERE session_id IN (?, ?)) + (SELECT COUNT(*) "
                "FROM spent_session_tokens WHERE session_id IN (?, ?))",
                {renewing.id, replayed.id, renewing.id, replayed.id})
            ->integer(0);
    }),
              0);
}

// Rows of the older form in a database of today's schema: the columns the
// named form added are empty. Both dialects.
TEST_F(ServiceStorage, SessionsOfTheOlderFormKeepWorkingAndMoveToNamedTokensWhenRenewed) {
    const OlderSessions older;
    database->transaction([&](SQLTransaction& sql) {
        for (const auto& statement : older.statements(uniqueEmail("older-rows"))) sql.execute(statement);
    });
    checkOlderSessions(*this, older);
}

// A database made by the schema before tokens named their sessions, with
// its rows, opened by the service now.
TEST_F(ServiceStorage, ADatabaseFromBeforeNamedTokensKeepsItsSessions) {
    if (location.find("://") != std::string::npos) GTEST_SKIP() << "a file of SQLite's";
    const std::string older = location + "-before-named.db";
    const OlderSessions sessions;
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(older.c_str(), &db), SQLITE_OK);
        auto run = [&](const std::string& sql) {
            ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        };
        run("PRAGMA foreign_keys=ON");
        run("CREATE TABLE schema_migrations (version BIGINT PRIMARY KEY, applied_at BIGINT)");
        for (const auto& migration : serviceMigrations()) {
            if (migration.version > 6) break;
            const bool own = !migration.sqliteStatements.empty();
            for (auto statement : own ? migration.sqliteStatements : migration.statements) run(std::string(statement));
            run("INSERT INTO schema_migrations VALUES (" + std::to_string(migration.version) + ", 0)");
        }
        for (const auto& statement : sessions.statements("before-named@example.com")) run(statement);
        sqlite3_close(db);
    }
    server.reset();
    database = ServiceDatabase::open(older);
    server = std::make_shared<ServiceServer>(database, broker, config);
    EXPECT_EQ(database->schemaVersion(), serviceMigrations().back().version);
    checkOlderSessions(*this, sessions);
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
    std::vector<std::string> secrets{deviceCode, session["accessToken"], session["refreshToken"],
                                     renewed["accessToken"], renewed["refreshToken"]};
    // A session's tokens start with its id, which is stored: their secrets
    // are not.
    for (std::size_t i = 1, count = secrets.size(); i < count; ++i)
        secrets.push_back(secrets[i].substr(secrets[i].find('.') + 1));
    const std::string id = secrets[1].substr(0, secrets[1].find('.'));
    auto row = database->transaction([&](SQLTransaction& sql) {
        return sql.row("SELECT access_token_digest, refresh_token_digest FROM sessions WHERE id = ?", {id});
    });
    ASSERT_TRUE(row);
    EXPECT_EQ(row->text(0), ServiceSecrets::digest(renewed["accessToken"].get<std::string>()));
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
    // Commits that do not wait for the disk: twenty thousand syncs would
    // take a minute and tell nothing of the log's bound.
    const std::string path = location + "-unsynced.db";
    auto unsynced = std::make_shared<SQLiteDatabase>(path, SQLiteDatabase::Sync::normal);
    unsynced->transaction(
        [](SQLTransaction& sql) { sql.execute("CREATE TABLE filler (id INTEGER PRIMARY KEY, text TEXT)"); });
    const std::string text(3000, 'x');
    std::uintmax_t largest = 0;
    // About 40000 pages written in all, ten times what the bound allows.
    for (int i = 0; i < 20000; ++i) {
        unsynced->transaction([&](SQLTransaction& sql) {
            sql.execute("INSERT INTO filler (id, text) VALUES (?, ?)", {std::int64_t{i % 500}, text});
            sql.execute("DELETE FROM filler WHERE id = ?", {std::int64_t{(i + 250) % 500}});
        });
        if (i % 500 == 0) largest = std::max(largest, std::filesystem::file_size(path + "-wal"));
    }
    // The longest log SQLite's database keeps, with a frame's header per page.
    EXPECT_LE(largest, std::uintmax_t{4096 + 24} * (SQLiteDatabase::longestLogPages + 100));
}

// Another connection of SQLite's own, through the system's files, counting
// what the service committed.
std::int64_t countOutside(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    std::int64_t count = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
        count = sqlite3_column_int64(statement, 0);
    else
        ADD_FAILURE() << sqlite3_errmsg(db);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return count;
}

TEST_F(ServiceStorage, EveryCommitIsInTheLogFileWhenItReturns) {
    if (location.find("://") != std::string::npos) GTEST_SKIP() << "SQLite's own log";
    database->transaction(
        [](SQLTransaction& sql) { sql.execute("CREATE TABLE filler (id INTEGER PRIMARY KEY, text TEXT)"); });
    // Small commits one after another; a transaction of many pages, more
    // than is ever gathered at once; one that fails halfway; small ones again.
    const std::string text(3000, 'x');
    std::int64_t rows = 0;
    for (int i = 0; i < 20; ++i) {
        database->transaction(
            [&](SQLTransaction& sql) { sql.execute("INSERT INTO filler (text) VALUES (?)", {text}); });
        EXPECT_EQ(countOutside(location, "SELECT COUNT(*) FROM filler"), ++rows);
    }
    database->transaction([&](SQLTransaction& sql) {
        for (int i = 0; i < 2000; ++i) sql.execute("INSERT INTO filler (text) VALUES (?)", {text});
    });
    rows += 2000;
    EXPECT_EQ(countOutside(location, "SELECT COUNT(*) FROM filler"), rows);
    EXPECT_THROW(database->transaction([&](SQLTransaction& sql) {
        for (int i = 0; i < 500; ++i) sql.execute("INSERT INTO filler (text) VALUES (?)", {text});
        throw std::runtime_error("midway");
    }),
                 std::runtime_error);
    for (int i = 0; i < 5; ++i) {
        database->transaction(
            [&](SQLTransaction& sql) { sql.execute("DELETE FROM filler WHERE id = ?", {std::int64_t{i + 1}}); });
        EXPECT_EQ(countOutside(location, "SELECT COUNT(*) FROM filler"), --rows);
    }
    EXPECT_EQ(countOutside(location, "SELECT COUNT(*) FROM filler WHERE length(text) = 3000"), rows);
    // The same rows after the service's own connections closed.
    server.reset();
    database.reset();
    EXPECT_EQ(countOutside(location, "SELECT COUNT(*) FROM filler"), rows);
}

// The database and the two files beside it are this user's alone, however
// open the umask: made so, and closed so when an older run left them open.
// Commits are synced to the log before they return (FULL), so what a client
// was told is stored survives a loss of power too.
TEST_F(ServiceStorage, TheFilesAreThisUsersAloneAndCommitsAreSynced) {
    if (location.find("://") != std::string::npos) GTEST_SKIP() << "SQLite's own files";
    auto modeOf = [](const std::string& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 0777;
    };
    const mode_t was = ::umask(022);
    const std::string fresh = (folder.path() / "fresh.db").string();
    const std::string older = (folder.path() / "older.db").string();
    ::close(::open(older.c_str(), O_CREAT | O_WRONLY, 0644));
    ::chmod(older.c_str(), 0644);
    for (const std::string& path : {fresh, older}) {
        auto opened = ServiceDatabase::open(path);
        opened->transaction([](SQLTransaction& sql) {
            sql.execute("CREATE TABLE filler (id INTEGER PRIMARY KEY)");
            sql.execute("INSERT INTO filler (id) VALUES (1)");
        });
        for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(modeOf(path + suffix), 0600u) << path << suffix;
        EXPECT_EQ(opened->transaction([](SQLTransaction& sql) { return sql.row("PRAGMA synchronous")->integer(0); }), 2)
            << "FULL";
    }
    ::umask(was);
}

// Callers that come while another holds the writer have their transactions
// run and committed together. Each returns only once its rows are in the log
// (a connection of SQLite's own reads them); work that throws, first, midway
// or last in its group, loses its own rows alone and only its caller hears
// of it; a commit that fails fails every caller in it and keeps none of them.
TEST_F(ServiceStorage, TransactionsCommittedTogetherLandOrFailAsTheirCallersAreTold) {
    if (location.find("://") != std::string::npos) GTEST_SKIP() << "SQLite's group commit";
    database->transaction([](SQLTransaction& sql) {
        sql.execute("CREATE TABLE marks (name TEXT PRIMARY KEY)");
        // Checked at the commit: a note naming no mark fails the commit, not its statement.
        sql.execute("CREATE TABLE notes (mark TEXT REFERENCES marks(name) DEFERRABLE INITIALLY DEFERRED)");
    });
    constexpr int callers = 8;  // the first holds the writer while the other seven line up
    struct Case {
        int failing;
        bool breaksCommit;
    };
    const Case cases[] = {{0, false}, {1, false}, {4, false}, {7, false}, {4, true}};
    for (std::size_t round = 0; round < std::size(cases); ++round) {
        const Case& c = cases[round];
        SCOPED_TRACE(testing::Message() << "failing " << c.failing << (c.breaksCommit ? " at the commit" : ""));
        auto name = [&](int i) { return std::to_string(round) + "/" + std::to_string(i); };
        std::atomic<int> calling{0};
        std::atomic<bool> holding{false};
        std::vector<std::thread::id> ranOn(callers);
        std::vector<int> threw(callers, 0);
        std::vector<std::int64_t> landedOnReturn(callers, -1);
        auto caller = [&](int i) {
            try {
                ++calling;
                database->transaction([&](SQLTransaction& sql) {
                    ranOn[i] = std::this_thread::get_id();
                    sql.execute("INSERT INTO marks (name) VALUES (?)", {name(i)});
                    if (i == 0) {
                        holding = true;
                        while (calling.load() < callers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    }
                    if (i != c.failing) return;
                    if (c.breaksCommit)
                        sql.execute("INSERT INTO notes (mark) VALUES (?)", {"no such mark " + name(i)});
                    else
                        throw std::runtime_error("midway");
                });
            } catch (const std::exception&) {
                threw[i] = 1;
            }
            const std::string query = "SELECT COUNT(*) FROM marks WHERE name = '" + name(i) + "'";
            landedOnReturn[i] = countOutside(location, query.c_str());
        };
        std::vector<std::thread> threads;
        threads.emplace_back(caller, 0);
        while (!holding.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // In line one after another, so that the failing one is the group's first, one midway or its last.
        for (int i = 1; i < callers; ++i) {
            threads.emplace_back(caller, i);
            while (calling.load() < i + 1) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (auto& thread : threads) thread.join();
        // The seven that lined up ran as one group, on one thread.
        EXPECT_EQ(std::set<std::thread::id>(ranOn.begin() + 1, ranOn.end()).size(), 1u);
        for (int i = 0; i < callers; ++i) {
            const bool fails = i == c.failing || (c.breaksCommit && i > 0);
            EXPECT_EQ(threw[i], fails ? 1 : 0) << i;
            EXPECT_EQ(landedOnReturn[i], fails ? 0 : 1) << i;
        }
        EXPECT_EQ(countOutside(location, "SELECT COUNT(*) FROM notes"), 0);
    }
}

// Callers in line watch for their turn for a moment and then sleep, a few
// at a time: whether a caller's turn came while it watched, just as it gave
// up watching, or after it slept (behind work that holds the writer longer
// than the watch), it returns once, with its rows in.
TEST_F(ServiceStorage, EveryCallerInLineReturnsWhetherItsTurnCameWhileItWatchedOrSlept) {
    database->transaction([](SQLTransaction& sql) { sql.execute("CREATE TABLE turns (name TEXT PRIMARY KEY)"); });
    constexpr int callers = 12;  // more than ever watch at once
    constexpr int rounds = 40;
    std::atomic<int> failed{0};
    std::promise<void> allReturned;
    std::thread calls([&] {
        std::vector<std::thread> threads;
        for (int c = 0; c < callers; ++c)
            threads.emplace_back([&, c] {
                for (int r = 0; r < rounds; ++r) {
                    try {
                        database->transaction([&](SQLTransaction& sql) {
                            sql.execute("INSERT INTO turns (name) VALUES (?)",
                                        {std::to_string(c) + "/" + std::to_string(r)});
                            // Past the watch, and near its end, by turns.
                            const int hold = (c + r) % 8;
                            if (hold == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                            if (hold == 1) std::this_thread::sleep_for(std::chrono::microseconds(550));
                        });
                    } catch (const std::exception&) {
                        ++failed;
                    }
                }
            });
        for (auto& thread : threads) thread.join();
        allReturned.set_value();
    });
    if (allReturned.get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "a caller in line was never woken";
        std::abort();  // its thread cannot be joined
    }
    calls.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(database->reading([](SQLTransaction& sql) { return sql.row("SELECT COUNT(*) FROM turns")->integer(0); }),
              callers * rounds);
}

TEST_F(ServiceStorage, AReadSeesTheLastCommitAndNeverWaitsForTheWriter) {
    const std::string id = ServiceSecrets::identifier();
    auto count = [&] {
        return database->reading([&](SQLTransaction& sql) {
            return sql.row("SELECT COUNT(*) FROM accounts WHERE id = ?", {id})->integer(0);
        });
    };
    std::promise<void> inserted, release;
    auto writer = std::async(std::launch::async, [&] {
        database->transaction([&](SQLTransaction& sql) {
            sql.execute("INSERT INTO accounts (id, email, created_at) VALUES (?, ?, 0)", {id, id + "@example.com"});
            inserted.set_value();
            release.get_future().wait();
        });
    });
    inserted.get_future().wait();
    // While the writer's transaction is open: a read answers at once, with
    // the state before it.
    auto before = std::async(std::launch::async, count);
    const bool answered = before.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    release.set_value();
    writer.get();
    ASSERT_TRUE(answered) << "the read waited for the writer";
    EXPECT_EQ(before.get(), 0);
    EXPECT_EQ(count(), 1);
    // A refusal thrown in a read leaves its connection usable for the next.
    for (int i = 0; i < 3; ++i)
        EXPECT_THROW(database->read([](SQLTransaction&) { throw ServiceRefusal(401, "unauthorized"); }),
                     ServiceRefusal);
    EXPECT_EQ(count(), 1);
    if (location.find("://") != std::string::npos) return;
    // SQLite's readers write nothing, even when asked to.
    EXPECT_THROW(database->read([&](SQLTransaction& sql) { sql.execute("DELETE FROM accounts WHERE id = ?", {id}); }),
                 ServiceDatabaseError);
    EXPECT_EQ(count(), 1);
}

}  // namespace
}  // namespace tarnu::test
