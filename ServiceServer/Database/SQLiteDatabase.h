#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "ServiceServer/Database/ServiceDatabase.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tarnu {

// The embedded default: one SQLite file in WAL mode with foreign keys on.
// One writing connection, and one transaction at a time on it within the
// process (SQLite has one writer anyway); another process on the same file
// (the host's `approve`) waits up to the busy timeout. Reads run on reader
// connections of their own (one per thread reading at a time, kept for the
// next), which the log lets see the last commit beside the writer instead of
// queueing behind it; they are opened query-only, so a read that tried to
// write would fail rather than write outside the one writer.
//
// Synchronous FULL under WAL: a commit is synced to the log before it
// returns, so what a client was answered as stored (a team-log append, a
// vault version) survives a loss of power too, not only a crash or kill of
// the process. Grouped commits (below) share that sync.
//
// The database, its log and its shared-memory file are readable by this
// user only (0600), whatever the umask: the file is made so before SQLite
// opens it, and SQLite gives the other two the database file's mode.
//
// The log is copied back into the database (checkpointed) by a thread of its
// own on a second connection, rather than by whichever request's commit
// happens to fill it, which would hold every request behind that copy and
// its syncs; the writer waits only for the last few pages of a long log.
//
// Transactions that wait for the writer together are committed together:
// the caller that takes the writer runs every waiting caller's work, each in
// a savepoint of one transaction, and commits them at once. A commit's cost
// (the log's write, the file locks) is paid once for the group rather than
// once for each. Work that throws has its own savepoint rolled back and only
// its caller gets the error; a commit that fails fails every caller in it.
// No caller returns before the commit that holds its work.
//
// A caller in line first watches for its turn on its own core for a moment
// rather than going to sleep at once: the wake-up of a thread that slept for
// a group's length costs tens of microseconds (more on a virtual machine,
// where the idle core is halted), and the writer stands idle through the
// wake-up of the next group's caller. Only a few callers watch at a time, so
// that the cores left run the writer and the front.
class SQLiteDatabase final : public ServiceDatabase {
  public:
    // Whether a commit waits for the disk. The service's always does
    // (`full`); `normal` is for a test of the log's own upkeep, which
    // commits tens of thousands of times and is not about a power cut.
    enum class Sync { full, normal };
    explicit SQLiteDatabase(const std::string& path, Sync sync = Sync::full);
    ~SQLiteDatabase() override;
    SQLiteDatabase(const SQLiteDatabase&) = delete;
    SQLiteDatabase& operator=(const SQLiteDatabase&) = delete;

    void transact(const std::function<void(SQLTransaction&)>& work) override;
    void read(const std::function<void(SQLTransaction&)>& work) override;
    bool readsBesideWriter() const override { return true; }

    static constexpr int busyTimeoutMilliseconds = 10000;
    // Pages in the log since the last checkpoint's copy that start another,
    // and pages in the log that have the rest of it copied with the writer
    // held back.
    static constexpr int checkpointPages = 1000;
    static constexpr int restartPages = 8000;
    // Pages a commit finds in the log that have it copied by that commit.
    static constexpr int longestLogPages = 16000;
    // The most transactions one commit takes, so that a steady stream of
    // callers does not keep another process (the host's `approve`) out for
    // long, nor a group's first caller waiting behind all of the others.
    static constexpr std::size_t largestGroup = 32;
    // How long a caller in line watches before it sleeps: longer than a
    // group of a few renewals holds the writer on a busy machine (100 to
    // 300 us measured), short beside a group of many.
    static constexpr std::chrono::microseconds watchTime{600};
    // The most callers watching at once: two cores are left to the writer
    // and the front, and past four the cores burnt buy little.
    static int watcherLimit(int cores) { return std::clamp(cores - 2, 0, 4); }

  private:
    class Transaction;
    // One connection and its statements, prepared once each; used by one
    // thread at a time.
    struct Connection {
        sqlite3* db = nullptr;
        std::map<std::string, sqlite3_stmt*, std::less<>> statements;
        sqlite3_stmt* prepared(std::string_view sql);
        void control(std::string_view sql);
        void run(const std::function<void(SQLTransaction&)>& work, std::string_view begin);
        ~Connection();
    };
    // A caller's transaction, in line for the writer or run by it.
    struct Pending {
        const std::function<void(SQLTransaction&)>* work;
        std::exception_ptr failure;
        bool done = false;  // guarded by queueMutex_
        // Set once, by the caller that woke it (its group committed, or its
        // turn to run the next one came); the waker touches nothing of it
        // afterwards but the wake-up of its address.
        std::atomic<std::uint32_t> woken{0};
    };
    void runGroup(const std::vector<Pending*>& group) noexcept;  // takes mutex_
    void await(Pending& pending);
    static void wake(Pending& pending);
    static int committed(void* self, sqlite3*, const char*, int pages);
    void checkpoints(std::stop_token stop);
    void close();

    std::string path_;
    // Taken before mutex_ and let go once it is held, by the groups and the
    // checkpointer alike: the checkpointer's copy with the writer held back
    // then waits for the group that holds the writer, not for every group a
    // steady stream of callers keeps starting (a lock taken again at once by
    // the thread that let it go).
    std::mutex writerGate_;
    std::mutex mutex_;
    std::unique_ptr<Connection> writer_;  // guarded by mutex_
    int logFrames_ = 0;                   // guarded by mutex_: the log's length at the last commit
    // Lock order: queueMutex_ is never held while mutex_ is taken.
    std::mutex queueMutex_;
    std::vector<Pending*> queue_;  // guarded by queueMutex_, in the order callers came
    bool leading_ = false;         // guarded by queueMutex_: a caller runs a group, or is woken to
    const int watchers_;           // the most callers watching for their turn at once
    std::atomic<int> watching_{0};
    std::mutex readersMutex_;
    std::vector<std::unique_ptr<Connection>> idleReaders_;  // guarded by readersMutex_

    sqlite3* checkpointDb_ = nullptr;  // the checkpointer's alone
    std::mutex checkpointMutex_;
    std::condition_variable_any checkpointWanted_;
    std::condition_variable_any checkpointDone_;
    bool checkpointDue_ = false;        // guarded by checkpointMutex_
    bool checkpointing_ = false;        // guarded by checkpointMutex_: the unlocked copy runs
    std::atomic<int> copiedFrames_{0};  // the frames of the log the last copy reached
    std::jthread checkpointer_;
};

}  // namespace tarnu
