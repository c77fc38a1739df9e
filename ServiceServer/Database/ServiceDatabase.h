#pragma once

// The service's storage: one interface over SQLite (the embedded default) and
// PostgreSQL (for several service processes behind one address). Endpoint
// code speaks one portable subset of SQL with "?" placeholders; every value
// travels as a bound parameter, never spliced into the statement text.
//
// Every change that spans rows runs inside one `transact` call: it commits
// when the work returns and rolls back when it throws, so a crash leaves
// either all of it or none. Safe to use from many threads at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tarnu {

using SQLValue = std::variant<std::nullptr_t, std::int64_t, std::string>;

// One result row. PostgreSQL hands every value back as text, so `integer`
// reads either form.
struct SQLRow {
    std::vector<SQLValue> values;

    bool isNull(std::size_t column) const;
    std::int64_t integer(std::size_t column) const;
    std::string text(std::size_t column) const;
    std::optional<std::string> optionalText(std::size_t column) const;
};

class ServiceDatabaseError : public std::runtime_error {
  public:
    enum class Kind { failed, uniqueViolation };
    ServiceDatabaseError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

  private:
    Kind kind_;
};

class SQLTransaction {
  public:
    virtual ~SQLTransaction() = default;
    virtual std::vector<SQLRow> query(std::string_view sql, const std::vector<SQLValue>& parameters = {}) = 0;
    // The number of rows the statement changed.
    virtual std::int64_t execute(std::string_view sql, const std::vector<SQLValue>& parameters = {}) = 0;

    std::optional<SQLRow> row(std::string_view sql, const std::vector<SQLValue>& parameters = {}) {
        auto rows = query(sql, parameters);
        if (rows.empty()) return std::nullopt;
        return std::move(rows.front());
    }
};

class ServiceDatabase {
  public:
    virtual ~ServiceDatabase() = default;

    // Runs `work` as one transaction. Throws what `work` throws (after the
    // rollback) or ServiceDatabaseError.
    virtual void transact(const std::function<void(SQLTransaction&)>& work) = 0;

    // Runs `work`, which only reads, as one transaction that sees every
    // transaction committed before it began. SQLite runs it beside its one
    // writer instead of behind it, and refuses a write in it; elsewhere it
    // is a `transact`.
    virtual void read(const std::function<void(SQLTransaction&)>& work) { transact(work); }
    // Whether `read` runs beside the writer rather than as a transaction of
    // its own: only then does reading first, and writing only what must
    // change, spare the writer.
    virtual bool readsBesideWriter() const { return false; }

    template <class Work>
    auto transaction(Work&& work) -> std::invoke_result_t<Work&, SQLTransaction&> {
        using Result = std::invoke_result_t<Work&, SQLTransaction&>;
        if constexpr (std::is_void_v<Result>) {
            transact(work);
        } else {
            std::optional<Result> result;
            transact([&](SQLTransaction& sql) { result.emplace(work(sql)); });
            return std::move(*result);
        }
    }

    template <class Work>
    auto reading(Work&& work) -> std::invoke_result_t<Work&, SQLTransaction&> {
        using Result = std::invoke_result_t<Work&, SQLTransaction&>;
        if constexpr (std::is_void_v<Result>) {
            read(work);
        } else {
            std::optional<Result> result;
            read([&](SQLTransaction& sql) { result.emplace(work(sql)); });
            return std::move(*result);
        }
    }

    // The highest migration applied.
    std::int64_t schemaVersion();

    // "postgresql://..." (or "postgres://...") opens PostgreSQL; anything else
    // is the path of the SQLite file, made when missing. Both bring the
    // schema up to date before they return.
    static std::shared_ptr<ServiceDatabase> open(const std::string& location);
};

// The schema, as numbered migrations in the portable subset (TEXT, BIGINT).
// Where SQLite stores a table its own way (the same columns, keys and rows,
// say WITHOUT ROWID), the migration gives SQLite statements of its own; one
// that only reshapes how SQLite stores a table has none elsewhere.
struct Migration {
    std::int64_t version;
    std::vector<std::string_view> statements;
    std::vector<std::string_view> sqliteStatements = {};  // when given, SQLite's instead of `statements`
};
const std::vector<Migration>& serviceMigrations();

enum class SQLDialect { portable, sqlite };

// Applies the migrations newer than the recorded version, each in its own
// transaction with its version row. `exclusive` is run first in each one
// (PostgreSQL takes a lock there so two starting processes do not race).
void applyMigrations(ServiceDatabase& database, std::string_view exclusive = {},
                     SQLDialect dialect = SQLDialect::portable);

}  // namespace tarnu
