#include "ServiceServer/Database/SQLiteDatabase.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "ServiceServer/Database/SQLiteLogWrites.h"
#include "TarnuCore/Platform/Processors.h"

namespace tarnu {

namespace {

[[noreturn]] void fail(sqlite3* db, int code, std::string_view doing) {
    const int extended = db ? sqlite3_extended_errcode(db) : code;
    const auto kind = (extended == SQLITE_CONSTRAINT_UNIQUE || extended == SQLITE_CONSTRAINT_PRIMARYKEY)
                          ? ServiceDatabaseError::Kind::uniqueViolation
                          : ServiceDatabaseError::Kind::failed;
    throw ServiceDatabaseError(kind, std::string(doing) + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(code)));
}

void run(sqlite3* db, const char* sql) {
    char* message = nullptr;
    int code = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (code != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errstr(code);
        sqlite3_free(message);
        throw ServiceDatabaseError(ServiceDatabaseError::Kind::failed, std::string(sql) + ": " + text);
    }
}

}  // namespace

class SQLiteDatabase::Transaction final : public SQLTransaction {
  public:
    explicit Transaction(Connection& connection) : connection_(connection) {}

    std::vector<SQLRow> query(std::string_view sql, const std::vector<SQLValue>& parameters) override {
        std::vector<SQLRow> rows;
        step(sql, parameters, &rows);
        return rows;
    }
    std::int64_t execute(std::string_view sql, const std::vector<SQLValue>& parameters) override {
        step(sql, parameters, nullptr);
        return sqlite3_changes64(connection_.db);
    }

  private:
    void step(std::string_view sql, const std::vector<SQLValue>& parameters, std::vector<SQLRow>* rows) {
        sqlite3* db = connection_.db;
        sqlite3_stmt* statement = connection_.prepared(sql);
        struct Reset {
            sqlite3_stmt* statement;
            ~Reset() {
                sqlite3_reset(statement);
                sqlite3_clear_bindings(statement);
            }
        } reset{statement};
        for (std::size_t i = 0; i < parameters.size(); ++i) {
            const int index = static_cast<int>(i + 1);
            int code = SQLITE_OK;
            if (auto* number = std::get_if<std::int64_t>(&parameters[i]))
                code = sqlite3_bind_int64(statement, index, *number);
            else if (auto* text = std::get_if<std::string>(&parameters[i]))
                code = sqlite3_bind_text64(statement, index, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            else
                code = sqlite3_bind_null(statement, index);
            if (code != SQLITE_OK) fail(db, code, "binding a value");
        }
        while (true) {
            int code = sqlite3_step(statement);
            if (code == SQLITE_DONE) return;
            if (code != SQLITE_ROW) fail(db, code, "running a statement");
            if (!rows) continue;
            SQLRow row;
            const int columns = sqlite3_column_count(statement);
            row.values.reserve(static_cast<std::size_t>(columns));
            for (int c = 0; c < columns; ++c) {
                switch (sqlite3_column_type(statement, c)) {
                    case SQLITE_NULL:
                        row.values.emplace_back(nullptr);
                        break;
                    case SQLITE_INTEGER:
                        row.values.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(statement, c)));
                        break;
                    default: {
                        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
                        row.values.emplace_back(std::string(
                            text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, c))));
                    }
                }
            }
            rows->push_back(std::move(row));
        }
    }

    Connection& connection_;
};

namespace {

// The database file made (or, left by an older run, closed) to this user
// alone before SQLite opens it: SQLite makes a new file with the umask's
// mode, and gives the log and shared-memory files the database file's.
// Those two, when a run left them, are closed the same way.
void keepPrivate(const std::string& path) {
    if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) return;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw ServiceDatabaseError(ServiceDatabaseError::Kind::failed,
                                   "cannot open " + path + ": " + std::strerror(errno));
    const bool closed = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    if (!closed)
        throw ServiceDatabaseError(ServiceDatabaseError::Kind::failed,
                                   "cannot close " + path + " to others: " + std::strerror(errno));
    for (const char* suffix : {"-wal", "-shm"}) {
        const std::string beside = path + suffix;
        const int other = ::open(beside.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (other < 0) continue;
        (void)::fchmod(other, 0600);
        ::close(other);
    }
}

sqlite3* openFile(const std::string& path) {
    sqlite3* db = nullptr;
    int code = sqlite3_open_v2(path.c_str(), &db,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                               sqliteGatheredLogVFS());
    if (code != SQLITE_OK) {
        std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
        sqlite3_close(db);
        throw ServiceDatabaseError(ServiceDatabaseError::Kind::failed, "cannot open " + path + ": " + text);
    }
    sqlite3_busy_timeout(db, SQLiteDatabase::busyTimeoutMilliseconds);
    sqlite3_extended_result_codes(db, 1);
    return db;
}

}  // namespace

SQLiteDatabase::SQLiteDatabase(const std::string& path, Sync sync)
    : path_(path), watchers_(watcherLimit(usableProcessors())) {
    const char* synchronous = sync == Sync::full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL";
    keepPrivate(path);
    writer_ = std::make_unique<Connection>();
    writer_->db = openFile(path);
    sqlite3* db = writer_->db;
    try {
        run(db, "PRAGMA journal_mode=WAL");
        run(db, synchronous);
        run(db, "PRAGMA foreign_keys=ON");
        // A log that was long once is cut back after its next reset.
        run(db, "PRAGMA journal_size_limit=67108864");
        applyMigrations(*this, {}, SQLDialect::sqlite);
        checkpointDb_ = openFile(path);
        run(checkpointDb_, synchronous);
        // From here on the checkpointer copies the log back, not the commits.
        sqlite3_wal_autocheckpoint(db, 0);
        sqlite3_wal_hook(db, &SQLiteDatabase::committed, this);
        checkpointer_ = std::jthread([this](std::stop_token stop) { checkpoints(stop); });
    } catch (...) {
        close();
        throw;
    }
}

SQLiteDatabase::~SQLiteDatabase() { close(); }

void SQLiteDatabase::close() {
    if (checkpointer_.joinable()) {
        checkpointer_.request_stop();
        checkpointer_.join();
    }
    sqlite3_close(checkpointDb_);
    checkpointDb_ = nullptr;
    idleReaders_.clear();
    // The last connection to close copies the log back and removes it.
    writer_.reset();
}

SQLiteDatabase::Connection::~Connection() {
    for (auto& [sql, statement] : statements) sqlite3_finalize(statement);
    sqlite3_close(db);
}

int SQLiteDatabase::committed(void* self, sqlite3* db, const char*, int pages) {
    auto* database = static_cast<SQLiteDatabase*>(self);
    // The checkpointer has fallen far behind (a busy machine): this commit
    // copies the log itself, as SQLite's own checkpoints do, so the log
    // never grows past this whatever the checkpointer gets to do.
    if (pages >= longestLogPages) {
        {
            // Two copies cannot run at once: the checkpointer's, if one
            // runs, is let finish first.
            std::unique_lock lock(database->checkpointMutex_);
            database->checkpointDone_.wait(lock, [&] { return !database->checkpointing_; });
        }
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        return SQLITE_OK;
    }
    // Only frames past those the last copy reached count: once the log was
    // this long, every commit started another copy, each with its two syncs
    // of the files, for the few frames since the one before. A log shorter
    // than at the last commit has started anew, and none of it is copied.
    if (pages < database->logFrames_) database->copiedFrames_.store(0, std::memory_order_relaxed);
    database->logFrames_ = pages;
    const int copied = database->copiedFrames_.load(std::memory_order_relaxed);
    if (pages - std::min(copied, pages) >= checkpointPages) {
        {
            std::lock_guard lock(database->checkpointMutex_);
            database->checkpointDue_ = true;
        }
        database->checkpointWanted_.notify_one();
    }
    return SQLITE_OK;
}

void SQLiteDatabase::checkpoints(std::stop_token stop) {
    while (true) {
        {
            std::unique_lock lock(checkpointMutex_);
            if (!checkpointWanted_.wait(lock, stop, [&] { return checkpointDue_; })) return;
            checkpointDue_ = false;
            checkpointing_ = true;
        }
        // Passive: copies what no reader still needs and waits for nobody. A
        // failure (the disk full, say) leaves the log as it is, still whole,
        // and the next full log tries again.
        int pages = 0;
        int copied = -1;
        sqlite3_wal_checkpoint_v2(checkpointDb_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &pages, &copied);
        if (copied >= 0) copiedFrames_.store(copied, std::memory_order_relaxed);
        {
            std::lock_guard lock(checkpointMutex_);
            checkpointing_ = false;
        }
        checkpointDone_.notify_all();
        // The log starts again from its beginning only at a commit that finds
        // all of it copied, which never happens while commits keep coming
        // during every copy: it would grow for as long as they do. So once it
        // has grown this far, the rest (the commits since the copy above) is
        // copied with this process's writer held back, and the next commit
        // starts the log anew.
        if (pages >= restartPages) {
            std::unique_lock gate(writerGate_);
            std::lock_guard lock(mutex_);
            gate.unlock();
            sqlite3_wal_checkpoint_v2(checkpointDb_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &pages, &copied);
            if (copied >= 0) copiedFrames_.store(copied, std::memory_order_relaxed);
        }
    }
}

sqlite3_stmt* SQLiteDatabase::Connection::prepared(std::string_view sql) {
    if (auto found = statements.find(sql); found != statements.end()) return found->second;
    sqlite3_stmt* statement = nullptr;
    int code = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement,
                                  nullptr);
    if (code != SQLITE_OK) fail(db, code, "preparing a statement");
    statements.emplace(std::string(sql), statement);
    return statement;
}

// Prepared once like every other statement, not parsed on each call.
void SQLiteDatabase::Connection::control(std::string_view sql) {
    sqlite3_stmt* statement = prepared(sql);
    const int code = sqlite3_step(statement);
    sqlite3_reset(statement);
    if (code != SQLITE_DONE) fail(db, code, sql);
}

void SQLiteDatabase::Connection::run(const std::function<void(SQLTransaction&)>& work, std::string_view begin) {
    control(begin);
    Transaction transaction(*this);
    try {
        work(transaction);
        control("COMMIT");
    } catch (...) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void SQLiteDatabase::transact(const std::function<void(SQLTransaction&)>& work) {
    Pending mine{&work};
    std::unique_lock lock(queueMutex_);
    queue_.push_back(&mine);
    if (leading_) {
        // Woken once: when the group that held this work has committed, or
        // to run the next group, this work first in it.
        lock.unlock();
        await(mine);
        lock.lock();
    }
    if (!mine.done) {
        leading_ = true;
        const auto end = queue_.begin() + static_cast<std::ptrdiff_t>(std::min(queue_.size(), largestGroup));
        std::vector<Pending*> group(queue_.begin(), end);
        queue_.erase(queue_.begin(), end);
        lock.unlock();
        runGroup(group);
        lock.lock();
        for (Pending* pending : group) pending->done = true;
        // The writer goes straight to the first caller still in line, so no
        // one else is woken to find it taken.
        Pending* next = queue_.empty() ? nullptr : queue_.front();
        leading_ = next != nullptr;
        lock.unlock();
        // The next group's caller is woken first: the writer stands idle
        // until it runs, while this group's callers only have their answers
        // left to write.
        if (next) wake(*next);
        for (Pending* pending : group)
            if (pending != &mine) wake(*pending);
    }
    if (mine.failure) std::rethrow_exception(mine.failure);
}

void SQLiteDatabase::await(Pending& pending) {
    if (watching_.fetch_add(1, std::memory_order_relaxed) < watchers_) {
        const auto until = std::chrono::steady_clock::now() + watchTime;
        for (unsigned i = 1; !pending.woken.load(std::memory_order_acquire); ++i) {
            // The clock is read now and then, not on every look.
            if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
            pauseInLoop();
        }
    }
    watching_.fetch_sub(1, std::memory_order_relaxed);
    while (!pending.woken.load(std::memory_order_acquire)) pending.woken.wait(0, std::memory_order_acquire);
}

void SQLiteDatabase::wake(Pending& pending) {
    pending.woken.store(1, std::memory_order_release);
    // Only the address: the caller may have seen the flag and gone already.
    pending.woken.notify_one();
}

void SQLiteDatabase::runGroup(const std::vector<Pending*>& group) noexcept {
    std::unique_lock gate(writerGate_);
    std::lock_guard lock(mutex_);
    gate.unlock();
    Connection& writer = *writer_;
    // IMMEDIATE takes the write lock at once, so a transaction that reads and
    // then writes never finds another process's writer in its way halfway.
    if (group.size() == 1) {
        try {
            writer.run(*group.front()->work, "BEGIN IMMEDIATE");
        } catch (...) {
            group.front()->failure = std::current_exception();
        }
        return;
    }
    Transaction transaction(writer);
    bool open = false;
    std::size_t first = 0;  // the first caller in the open transaction
    // The callers since `first` whose work succeeded lose it with the
    // transaction that held it.
    auto lose = [&](std::size_t end, const std::exception_ptr& why) {
        for (std::size_t i = first; i < end; ++i)
            if (!group[i]->failure) group[i]->failure = why;
    };
    for (std::size_t i = 0; i < group.size(); ++i) {
        Pending& pending = *group[i];
        if (!open) {
            try {
                writer.control("BEGIN IMMEDIATE");
            } catch (...) {
                pending.failure = std::current_exception();
                continue;
            }
            open = true;
            first = i;
        }
        try {
            writer.control("SAVEPOINT work");
            (*pending.work)(transaction);
            writer.control("RELEASE work");
        } catch (...) {
            pending.failure = std::current_exception();
            if (!sqlite3_get_autocommit(writer.db) &&
                sqlite3_exec(writer.db, "ROLLBACK TO work; RELEASE work", nullptr, nullptr, nullptr) == SQLITE_OK)
                continue;
            // SQLite rolled the whole transaction back itself (a full disk,
            // an error of the file), or its savepoint could not be: the
            // earlier callers' work went with it.
            if (!sqlite3_get_autocommit(writer.db)) sqlite3_exec(writer.db, "ROLLBACK", nullptr, nullptr, nullptr);
            lose(i, std::make_exception_ptr(
                        ServiceDatabaseError(ServiceDatabaseError::Kind::failed, "the transaction was rolled back")));
            open = false;
        }
    }
    if (!open) return;
    try {
        writer.control("COMMIT");
    } catch (...) {
        lose(group.size(), std::current_exception());
        if (!sqlite3_get_autocommit(writer.db)) sqlite3_exec(writer.db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void SQLiteDatabase::read(const std::function<void(SQLTransaction&)>& work) {
    // Back to the idle ones after the read, whether it ended in an answer,
    // a refusal or a failure: its transaction has ended either way.
    struct Lease {
        SQLiteDatabase& owner;
        std::unique_ptr<Connection> reader;
        ~Lease() {
            if (!reader) return;
            std::lock_guard lock(owner.readersMutex_);
            owner.idleReaders_.push_back(std::move(reader));
        }
    } lease{*this, nullptr};
    {
        std::lock_guard lock(readersMutex_);
        if (!idleReaders_.empty()) {
            lease.reader = std::move(idleReaders_.back());
            idleReaders_.pop_back();
        }
    }
    if (!lease.reader) {
        auto reader = std::make_unique<Connection>();
        reader->db = openFile(path_);
        run(reader->db, "PRAGMA query_only=ON");
        lease.reader = std::move(reader);
    }
    // A deferred transaction takes no write lock: it sees the last commit
    // and keeps that view until it ends.
    lease.reader->run(work, "BEGIN");
}

}  // namespace tarnu
