#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "ServiceServer/Database/ServiceDatabase.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tarnu {

// The embedded default: one SQLite file in WAL mode with foreign keys on.
// One connection, and one transaction at a time within the process (SQLite
// has one writer anyway); another process on the same file (the host's
// `approve`) waits up to the busy timeout.
//
// Synchronous NORMAL under WAL: a commit is written to the log before it
// returns, so a crash or kill of the process keeps every committed
// transaction; only a loss of power may drop the last commits before the
// system wrote them out. FULL would sync the log on every commit, a wait for
// the disk on every renewal and every poll.
//
// The log is copied back into the database (checkpointed) by a thread of its
// own on a second connection, rather than by whichever request's commit
// happens to fill it, which would hold every request behind that copy and
// its syncs; the writer waits only for the last few pages of a long log.
//
// Transactions of concurrent callers are committed together (a group
// commit): each runs in a savepoint of one open transaction, one after the
// other under the one writer, and the last caller in line commits them all
// at once, so pages several of them change reach the log once. A caller
// returns only after the commit its work was part of, so what it reports
// done is in the log; a caller whose work throws has only its own savepoint
// rolled back.
class SQLiteDatabase final : public ServiceDatabase {
  public:
    explicit SQLiteDatabase(const std::string& path);
    ~SQLiteDatabase() override;
    SQLiteDatabase(const SQLiteDatabase&) = delete;
    SQLiteDatabase& operator=(const SQLiteDatabase&) = delete;

    void transact(const std::function<void(SQLTransaction&)>& work) override;

    static constexpr int busyTimeoutMilliseconds = 10000;
    // Pages in the log that start a checkpoint, and that have the rest of
    // it copied with the writer held back.
    static constexpr int checkpointPages = 1000;
    static constexpr int restartPages = 8000;
    // Pages a commit finds in the log that have it copied by that commit.
    static constexpr int longestLogPages = 16000;
    // The most transactions one commit takes, so a steady stream of callers
    // does not keep another process (the host's `approve`) out for long.
    static constexpr int largestGroup = 32;

  private:
    class Transaction;
    // The transactions one commit takes: done when it has run, failed when
    // it did not land.
    struct Group {
        int members = 0;
        bool done = false;
        std::exception_ptr failure;
    };
    void control(std::string_view sql);            // with mutex_ held
    void finish(Group& group);                     // with mutex_ held
    sqlite3_stmt* prepared(std::string_view sql);  // with mutex_ held
    static int committed(void* self, sqlite3*, const char*, int pages);
    void checkpoints(std::stop_token stop);
    void close();

    std::mutex mutex_;
    sqlite3* db_ = nullptr;                                         // guarded by mutex_
    std::map<std::string, sqlite3_stmt*, std::less<>> statements_;  // guarded by mutex_
    std::shared_ptr<Group> open_;        // guarded by mutex_: the transaction begun and not yet committed
    std::atomic<int> arriving_{0};       // callers waiting for mutex_
    std::condition_variable committed_;  // with mutex_

    sqlite3* checkpointDb_ = nullptr;  // the checkpointer's alone
    std::mutex checkpointMutex_;
    std::condition_variable_any checkpointWanted_;
    std::condition_variable_any checkpointDone_;
    bool checkpointDue_ = false;  // guarded by checkpointMutex_
    bool checkpointing_ = false;  // guarded by checkpointMutex_: the unlocked copy runs
    std::jthread checkpointer_;
};

}  // namespace tarnu
