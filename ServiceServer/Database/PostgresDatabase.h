#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ServiceServer/Database/ServiceDatabase.h"

struct pg_conn;

namespace tarnu {

// PostgreSQL through libpq, for a team that outgrows one host: several
// service processes share one database and keep nothing of their own that
// another needs. A small pool of connections, one transaction on each at a
// time (READ COMMITTED: the conditional writes say in their WHERE what they
// replace). The connection text is never logged (it may hold a password).
class PostgresDatabase final : public ServiceDatabase {
  public:
    explicit PostgresDatabase(std::string url, std::size_t connections = 8);
    ~PostgresDatabase() override;
    PostgresDatabase(const PostgresDatabase&) = delete;
    PostgresDatabase& operator=(const PostgresDatabase&) = delete;

    void transact(const std::function<void(SQLTransaction&)>& work) override;

  private:
    class Transaction;
    pg_conn* connect();
    pg_conn* take();
    void give(pg_conn* connection, bool healthy);

    std::string url_;
    std::size_t most_;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<pg_conn*> idle_;  // guarded by mutex_
    std::size_t open_ = 0;        // guarded by mutex_
};

// "?" placeholders as PostgreSQL's "$1", "$2", ... (the statements carry no
// "?" of their own inside quotes).
std::string postgresPlaceholders(std::string_view sql);

}  // namespace tarnu
