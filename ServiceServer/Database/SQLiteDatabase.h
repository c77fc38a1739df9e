#pragma once

#include <condition_variable>
#include <map>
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

  private:
    class Transaction;
    sqlite3_stmt* prepared(std::string_view sql);  // with mutex_ held
    static int committed(void* self, sqlite3*, const char*, int pages);
    void checkpoints(std::stop_token stop);
    void close();

    std::mutex mutex_;
    sqlite3* db_ = nullptr;                                         // guarded by mutex_
    std::map<std::string, sqlite3_stmt*, std::less<>> statements_;  // guarded by mutex_

    sqlite3* checkpointDb_ = nullptr;  // the checkpointer's alone
    std::mutex checkpointMutex_;
    std::condition_variable_any checkpointWanted_;
    std::condition_variable_any checkpointDone_;
    bool checkpointDue_ = false;  // guarded by checkpointMutex_
    bool checkpointing_ = false;  // guarded by checkpointMutex_: the unlocked copy runs
    std::jthread checkpointer_;
};

}  // namespace tarnu
