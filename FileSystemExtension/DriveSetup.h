#pragma once

// What a load prepares so that uploaded catalogue entries can be read: one
// HTTP session for every ranged GET of the volume, the warm connection pool
// over it (with a probe that finds a link to warm against), the download
// line's rate from the developer defaults, and the two functions the volume
// is given: `makeRemote`, the streamed byte source of one uploaded entry, and
// `seedCache`, which puts a just-uploaded file's chunks into the chunk cache
// from its local copy, so that it reads without the network.
//
// Links come, in this order, from the stored object-store credentials
// (presigned), from the service while somebody is signed in, or from the
// entry's own stored link; without any of them an entry gets no source.
//
// Safe from any thread once made; makeRemote and seedCache keep nothing
// between calls but the developer defaults as last read. The drive state
// they read (DriveScope::current() and ServedDrive) is set by the load
// before the volume exists.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "FileSystemExtension/ByteSource.h"
#include "FileSystemExtension/RangeLog.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCore/Reader/ConnectionPool.h"
#include "TarnuCore/Reader/ReaderConfig.h"
#include "TarnuCore/Service/TarnuAPI.h"

namespace tarnu {

// Kept out of this header: the volume's headers, which the loader includes
// beside it, have a byte range of their own.
class DiskChunkCache;
class HTTPRangeFetcher;
class R2Signer;

class DriveSetup {
  public:
    // What the set-up reaches beyond the volume; `standard()` gives the
    // program's shared instances. Tests replace them.
    struct Services {
        std::shared_ptr<R2Signer> signer;
        std::function<std::shared_ptr<TarnuAPI>()> service;
        std::function<std::shared_ptr<DiskChunkCache>()> cache;  // throws when there is none
        SharedKeychain keychain;
        // Nothing: every developer default reads as absent.
        std::shared_ptr<SharedDefaults> defaults;
        static Services standard();
    };

    // The range session's limit per host; the pool never accounts for more.
    static constexpr int maxConnectionsPerHost = 16;
    static ConnectionPool::Config poolConfig();

    // Catalogue readers' byte budgets, turned into chunks per chunk size.
    static constexpr std::uint64_t maxCoalescedBytes = 16'777'216;
    // Four of the longest read-ahead runs: a stream asks for more once half
    // of its window has been read, and with two runs left in flight then the
    // line never waits for the reader. With two runs, as the window once
    // held, one run is in flight while the reader takes the other, and a
    // fast line idles half the time.
    static constexpr std::uint64_t readAheadMaxBytes = 67'108'864;
    static constexpr std::uint64_t headBytes = 4'194'304;
    static constexpr std::uint64_t tailIndexBytes = 4'194'304;
    static constexpr std::uint64_t streamSlackBytes = 8'388'608;

    // A stored link is used only while it has more than this left.
    static constexpr std::chrono::seconds storedLinkMargin{60};

    // Makes the range session and the pool (not started), and gives the
    // process's download line the rate of "debugLineLimitKBps". `clock` is
    // the pool's.
    static std::shared_ptr<DriveSetup> make(std::shared_ptr<RangeLog> log, Services services,
                                            std::shared_ptr<Clock> clock = Clock::system());
    DriveSetup(const DriveSetup&) = delete;
    DriveSetup& operator=(const DriveSetup&) = delete;

    const HTTPSession& rangeSession() const { return session_; }
    const std::shared_ptr<ConnectionPool>& pool() const { return pool_; }
    const std::shared_ptr<RangeLog>& log() const { return log_; }
    const Services& services() const { return services_; }

    // Where the links of an entry's ranged GETs come from.
    enum class LinkSource { signer, storedLink, none };
    LinkSource linkSource(const DriveEntry& entry) const;
    // Whether keys can be signed for: stored credentials or a signed-in session.
    bool canSign() const;

    // A fetcher of `objectKey` whose links the signer gives (passing on the
    // fetcher's renew flag), over the range session and the pool.
    std::shared_ptr<HTTPRangeFetcher> signedFetcher(const std::string& objectKey) const;
    std::shared_ptr<HTTPRangeFetcher> fixedFetcher(const std::string& url) const;

    // The streamed source of an uploaded entry: one reader per candidate key
    // over one fetcher and the shared chunk cache. Nothing without a way to
    // get links, without any candidate key, without a chunk cache, or for a
    // chunk size below 1.
    std::shared_ptr<ByteSource> makeRemote(const DriveEntry& entry) const;

    // Bytes a local copy gave back to the disk: they read as zeros.
    struct Released {
        std::uint64_t start = 0;
        std::uint64_t end = 0;  // past the last byte
    };
    // Seals the chunks of the entry's local copy (a descriptor open for
    // reading) into the chunk cache under the entry's identity, as a read
    // would have kept them: a media file's head and index chunks
    // (`seededChunks`) under the index class, with one line naming them;
    // every other chunk, in order, under the class of recent files while
    // they fit within its limit. Chunks that touch `released` are left out.
    // Stops silently when the entry is empty, or its key or the cache
    // cannot be had, and early once `stop` is requested; a chunk that cannot
    // be read or sealed is skipped.
    void seedCache(const DriveEntry& entry, int localCopy, std::optional<Released> released = std::nullopt,
                   std::stop_token stop = {}) const;
    // The index chunks seeding keeps of a media file of `chunkCount` chunks,
    // ascending.
    static std::vector<std::uint64_t> seededChunks(std::uint64_t chunkCount, const ReaderConfig& config);

    // A link of the served drive's first uploaded entry that has one, for the
    // pool to warm connections against; cached links only, until the last
    // resort asks the signer (which may ask the service).
    std::optional<std::string> probeURL() const;

    // The reader tuning of catalogue entries with chunks of `chunkSize`
    // bytes, changed by the developer defaults.
    static ReaderConfig catalogueReaderConfig(std::int64_t chunkSize, const SharedDefaults* defaults);
    // The same from the defaults' values (an object; anything else changes nothing).
    static ReaderConfig catalogueReaderConfigFrom(std::int64_t chunkSize, const nlohmann::json& settings);
    // The fixed tuning of configured files.
    static ReaderConfig configuredFileReaderConfig();
    // Bytes per second the download line may carry ("debugLineLimitKBps"
    // above 0, in kB/s); nothing for no limit.
    static std::optional<double> lineRate(const SharedDefaults* defaults);

  private:
    DriveSetup(std::shared_ptr<RangeLog> log, Services services);
    // The defaults' values, read again only when their file's stamp moved:
    // every upload the volume takes in makes a source, and three reads of
    // the file for each, under the volume's lock, held up the creates of a
    // copy that ran meanwhile.
    nlohmann::json settings() const;

    mutable std::mutex settingsLock_;
    mutable std::optional<SharedDefaults::Stamp> settingsStamp_;  // guarded by settingsLock_
    mutable nlohmann::json settings_;                             // guarded by settingsLock_

    const std::shared_ptr<RangeLog> log_;
    const Services services_;
    const HTTPSession session_;
    std::shared_ptr<ConnectionPool> pool_;  // set once by make()
};

}  // namespace tarnu
