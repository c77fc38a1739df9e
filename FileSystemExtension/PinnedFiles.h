#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "FileSystemExtension/RangeLog.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveScope.h"
#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {

// Declared only, so the volume's headers and the read engine's can meet here.
class ChunkCache;
class ChunkFetcher;
class ConnectionPool;

// Keeps the drive's pinned files (pinned.json, written by the application)
// whole in the shared chunk cache under the class `pinned`, which the cache's
// limits do not touch, and moves the chunks of files no longer pinned back to
// `normal`. What it has finished pinning it records in pinned-applied.json,
// so a file is released once it leaves pinned.json and reported kept once.
//
// A loop thread runs one pass at once and then one pass 10 seconds (on the
// clock) after each pass ends; it holds the Pinner only during a pass, and
// releasing the last reference stops it at its next check. Only the loop
// touches `applied`, so it has no lock.
class Pinner : public std::enable_shared_from_this<Pinner> {
  public:
    // What a pass reads and calls; `standard` gives the program's shared ones.
    struct Environment {
        DriveScope scope = DriveScope::current();
        std::shared_ptr<ChunkCache> cache;
        std::shared_ptr<RangeLog> log;
        std::shared_ptr<Clock> clock = Clock::system();
        // The vaults that may open an entry's content, likeliest first.
        std::function<std::vector<Vault>(const DriveEntry&)> candidateVaults;
        // A fetcher of the entry's stored object, or nothing when no link can
        // be had (the file is skipped on this pass).
        std::function<std::shared_ptr<ChunkFetcher>(const DriveEntry&)> makeFetcher;

        // The served drive's keys (its workspace, none for the personal
        // drive, and key drive), links from the shared signer (or the
        // service, or the entry's own link) through `pool`.
        static Environment standard(std::shared_ptr<ChunkCache> cache, std::shared_ptr<ConnectionPool> pool,
                                    std::shared_ptr<RangeLog> log, std::optional<std::string> workspaceId,
                                    std::optional<UUID> keyDriveId);
    };

    static constexpr std::chrono::seconds passInterval{10};
    // Each request covers at most this much plaintext (or one larger chunk).
    static constexpr std::uint64_t runBytes = 16 * 1'048'576;

    // Loads `applied` from pinned-applied.json; starts nothing.
    explicit Pinner(Environment environment);
    // Makes a Pinner and starts its loop.
    static std::shared_ptr<Pinner> start(Environment environment);
    // The same over the program's shared chunk cache and standard
    // environment; throws when the cache cannot be opened.
    static std::shared_ptr<Pinner> startShared(std::shared_ptr<ConnectionPool> pool, std::shared_ptr<RangeLog> log,
                                               std::optional<std::string> workspaceId, std::optional<UUID> keyDriveId);
    ~Pinner();
    Pinner(const Pinner&) = delete;
    Pinner& operator=(const Pinner&) = delete;

    // One pass: releases what left pinned.json, then fetches the missing
    // chunks of every pinned, uploaded file. Ends early when `stop` is set.
    void pass(std::stop_token stop = {});

    const std::set<UUID>& applied() const { return applied_; }

  private:
    void pin(const DriveEntry& entry, std::stop_token stop);
    void saveApplied() const;
    void write(const std::string& line) const;

    const Environment environment_;
    std::set<UUID> applied_;  // touched only by passes, which never overlap
    std::jthread loop_;
};

}  // namespace tarnu
