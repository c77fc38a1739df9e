#pragma once

#include <map>
#include <mutex>
#include <string>

#include "ServiceServer/Database/ServiceDatabase.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tarnu {

// The embedded default: one SQLite file in WAL mode with foreign keys on.
// One connection, and one transaction at a time within the process (SQLite
// has one writer anyway); another process on the same file (the host's
// `approve`) waits up to the busy timeout. Synchronous NORMAL under WAL keeps
// every committed transaction through a crash of the process.
class SQLiteDatabase final : public ServiceDatabase {
  public:
    explicit SQLiteDatabase(const std::string& path);
    ~SQLiteDatabase() override;
    SQLiteDatabase(const SQLiteDatabase&) = delete;
    SQLiteDatabase& operator=(const SQLiteDatabase&) = delete;

    void transact(const std::function<void(SQLTransaction&)>& work) override;

    static constexpr int busyTimeoutMilliseconds = 10000;

  private:
    class Transaction;
    sqlite3_stmt* prepared(std::string_view sql);  // with mutex_ held

    std::mutex mutex_;
    sqlite3* db_ = nullptr;                                         // guarded by mutex_
    std::map<std::string, sqlite3_stmt*, std::less<>> statements_;  // guarded by mutex_
};

}  // namespace tarnu
