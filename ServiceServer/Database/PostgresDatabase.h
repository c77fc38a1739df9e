#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>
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
    // One connection and the statements prepared on it (a statement is
    // parsed and planned once per connection, then only bound and run).
    struct Connection {
        pg_conn* handle = nullptr;
        std::unordered_map<std::string, std::string> prepared;  // statement text to its name
    };
    Connection* connect();
    Connection* take();
    void give(Connection* connection, bool healthy);
    static void close(Connection* connection);

    std::string url_;
    std::size_t most_;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<Connection*> idle_;  // guarded by mutex_
    std::size_t open_ = 0;           // guarded by mutex_
};

// "?" placeholders as PostgreSQL's "$1", "$2", ... (the statements carry no
// "?" of their own inside quotes).
std::string postgresPlaceholders(std::string_view sql);

}  // namespace tarnu
