/*
 * Runs each piece of work as one PostgreSQL transaction on a pooled connection. transact takes a
 * connection, sends BEGIN, hands the work a Transaction and commits, or rolls back and rethrows;
 * give then puts the connection back or closes it. Connections are opened on demand up to most_,
 * after which callers wait. Statements with parameters are prepared on first use, under names that
 * last as long as their connection.
 */
#include "ServiceServer/Database/PostgresDatabase.h"

#include <libpq-fe.h>

#include <cstring>

namespace tarnu {

namespace {

// Clears the result on leaving the scope, also when fail throws; PQclear accepts null.
struct Result {
    PGresult* result;
    ~Result() { PQclear(result); }
};

// SQLSTATE 23505 becomes uniqueViolation, so a caller can tell a duplicate key from other
// failures. A null result, which libpq gives when it could not make one, counts as failed.
[[noreturn]] void fail(PGresult* result, pg_conn* connection, std::string_view doing) {
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const auto kind = (state && std::strcmp(state, "23505") == 0) ? ServiceDatabaseError::Kind::uniqueViolation
                                                                  : ServiceDatabaseError::Kind::failed;
    throw ServiceDatabaseError(kind, std::string(doing) + ": " + PQerrorMessage(connection));
}

void run(pg_conn* connection, const char* sql) {
    Result result{PQexec(connection, sql)};
    if (PQresultStatus(result.result) != PGRES_COMMAND_OK) fail(result.result, connection, sql);
}

}  // namespace

std::string postgresPlaceholders(std::string_view sql) {
    std::string out;
    out.reserve(sql.size() + 16);
    int next = 1;
    for (char c : sql) {
        if (c == '?')
            out += "$" + std::to_string(next++);
        else
            out += c;
    }
    return out;
}

class PostgresDatabase::Transaction final : public SQLTransaction {
  public:
    explicit Transaction(Connection& connection) : owner_(connection), connection_(connection.handle) {}

    std::vector<SQLRow> query(std::string_view sql, const std::vector<SQLValue>& parameters) override {
        Result result{send(sql, parameters)};
        const auto status = PQresultStatus(result.result);
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) fail(result.result, connection_, "a query");
        std::vector<SQLRow> rows;
        const int count = PQntuples(result.result);
        const int columns = PQnfields(result.result);
        for (int r = 0; r < count; ++r) {
            SQLRow row;
            for (int c = 0; c < columns; ++c) {
                // PQgetvalue gives an empty string for NULL too, so NULL is asked for first. Other
                // values arrive as text: an integer column holding 42 becomes the string "42",
                // where SQLiteDatabase gives a number.
                if (PQgetisnull(result.result, r, c))
                    row.values.emplace_back(nullptr);
                else
                    row.values.emplace_back(std::string(PQgetvalue(result.result, r, c),
                                                        static_cast<std::size_t>(PQgetlength(result.result, r, c))));
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

    std::int64_t execute(std::string_view sql, const std::vector<SQLValue>& parameters) override {
        Result result{send(sql, parameters)};
        const auto status = PQresultStatus(result.result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(result.result, connection_, "a statement");
        const char* changed = PQcmdTuples(result.result);
        // The count is text, and empty for commands that have none, such as CREATE TABLE, which
        // gives 0.
        return changed && *changed ? std::stoll(changed) : 0;
    }

  private:
    PGresult* send(std::string_view sql, const std::vector<SQLValue>& parameters) {
        const std::string text = postgresPlaceholders(sql);
        // Owns the digits of the numbers until the call below. It has its full size from the
        // start, since growing it could move strings that values already points into. A pointer
        // left null is sent as NULL.
        std::vector<std::string> held(parameters.size());
        std::vector<const char*> values(parameters.size(), nullptr);
        for (std::size_t i = 0; i < parameters.size(); ++i) {
            if (auto* number = std::get_if<std::int64_t>(&parameters[i])) {
                held[i] = std::to_string(*number);
                values[i] = held[i].c_str();
            } else if (auto* string = std::get_if<std::string>(&parameters[i])) {
                values[i] = string->c_str();
            }
        }
        const int count = static_cast<int>(values.size());
        // Statements without parameters are the schema's, run once each.
        if (parameters.empty())
            return PQexecParams(connection_, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
        // The key is the statement with its "?", and the name is numbered from the map's size:
        // after two statements comes "tarnu_3". Entries are not removed, so names do not repeat,
        // and PostgreSQL keeps a prepared statement even when its transaction rolls back.
        auto found = owner_.prepared.find(std::string(sql));
        if (found == owner_.prepared.end()) {
            const std::string name = "tarnu_" + std::to_string(owner_.prepared.size() + 1);
            Result prepared{PQprepare(connection_, name.c_str(), text.c_str(), count, nullptr)};
            if (PQresultStatus(prepared.result) != PGRES_COMMAND_OK)
                fail(prepared.result, connection_, "preparing a statement");
            found = owner_.prepared.emplace(std::string(sql), name).first;
        }
        return PQexecPrepared(connection_, found->second.c_str(), count, values.data(), nullptr, nullptr, 0);
    }

    Connection& owner_;
    pg_conn* connection_;
};

// At least one connection, since with none allowed take would wait for ever.
PostgresDatabase::PostgresDatabase(std::string url, std::size_t connections)
    : url_(std::move(url)), most_(std::max<std::size_t>(1, connections)) {
    // Two processes starting at once take turns over the migrations.
    applyMigrations(*this, "SELECT pg_advisory_xact_lock(7283010)");
}

// Only idle connections are closed, so no transact may still be running.
PostgresDatabase::~PostgresDatabase() {
    for (Connection* connection : idle_) close(connection);
}

void PostgresDatabase::close(Connection* connection) {
    PQfinish(connection->handle);
    delete connection;
}

PostgresDatabase::Connection* PostgresDatabase::connect() {
    pg_conn* connection = PQconnectdb(url_.c_str());
    if (PQstatus(connection) != CONNECTION_OK) {
        // libpq's message names the host and the failure, never the password.
        std::string text = PQerrorMessage(connection);
        PQfinish(connection);
        throw ServiceDatabaseError(ServiceDatabaseError::Kind::failed, "cannot reach PostgreSQL: " + text);
    }
    PQsetNoticeProcessor(
        connection, [](void*, const char*) {}, nullptr);
    return new Connection{connection, {}};
}

PostgresDatabase::Connection* PostgresDatabase::take() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return !idle_.empty() || open_ < most_; });
    if (!idle_.empty()) {
        Connection* connection = idle_.back();
        idle_.pop_back();
        return connection;
    }
    // The place is counted before the lock is let go, so callers connecting at once cannot pass
    // most_, and a slow connect holds up nobody else. A failed one gives the place back and wakes
    // a waiter to use it.
    ++open_;
    lock.unlock();
    try {
        return connect();
    } catch (...) {
        lock.lock();
        --open_;
        freed_.notify_one();
        throw;
    }
}

// A connection is kept only when it is up and outside a transaction, so the next caller's BEGIN
// starts afresh. Closing one lowers open_, and the waiter woken below may then open another.
void PostgresDatabase::give(Connection* connection, bool healthy) {
    std::lock_guard lock(mutex_);
    if (healthy && PQstatus(connection->handle) == CONNECTION_OK &&
        PQtransactionStatus(connection->handle) == PQTRANS_IDLE) {
        idle_.push_back(connection);
    } else {
        close(connection);
        --open_;
    }
    freed_.notify_one();
}

void PostgresDatabase::transact(const std::function<void(SQLTransaction&)>& work) {
    Connection* connection = take();
    try {
        run(connection->handle, "BEGIN");
        Transaction transaction(*connection);
        try {
            work(transaction);
            // Inside the try, so that a COMMIT the server refuses is thrown like a failure of the
            // work.
            run(connection->handle, "COMMIT");
        } catch (...) {
            // The outcome is not checked here: give looks at the connection's state and closes it
            // if a transaction is still open.
            Result rolledBack{PQexec(connection->handle, "ROLLBACK")};
            throw;
        }
    } catch (...) {
        give(connection, true);
        throw;
    }
    give(connection, true);
}

}  // namespace tarnu
