/*
 * Keeps the chunks of pinned files in the shared cache. A background loop runs a pass at
 * intervals: it first returns the chunks of unpinned files to the normal class, then downloads,
 * verifies and stores the missing chunks of pinned ones. The pinned set is read afresh from the
 * store several times per pass, so a change takes effect mid-download. The applied set, saved to
 * disk, remembers finished files between runs, which is how a later pass knows what to release.
 */
#include "FileSystemExtension/PinnedFiles.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "FileSystemExtension/EntryKeys.h"
#include "FileSystemExtension/R2Signer.h"
#include "FileSystemExtension/SharedChunkCache.h"
#include "Tarnu/Store/PinnedFiles.h"
#include "Tarnu/Store/StoreJSON.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Platform/ErrorText.h"
#include "TarnuCore/Reader/ConnectionPool.h"
#include "TarnuCore/Reader/HTTPRangeFetcher.h"
#include "TarnuCore/Reader/ReaderTypes.h"
#include "TarnuCore/Service/TarnuService.h"
#include "TarnuCrypto/ChunkCipher.h"

namespace tarnu {

namespace {

// The files whose pinning was completed, as a JSON list of UUID texts.
constexpr std::string_view appliedFile = "pinned-applied.json";

// Not cached, so each call sees the latest choice of the user.
std::set<UUID> pinnedSet(const DriveScope& scope) { return PinnedFiles::read(scope).fileIds; }

// 0 for an empty file; nothing for an entry whose chunks cannot be counted.
std::optional<std::uint64_t> chunkCount(const DriveEntry& entry) {
    // Comes before the chunk size test, so an empty file counts as 0 chunks even without a usable
    // chunk size. Otherwise the division rounds up: 10 bytes in chunks of 4 give (10 + 3) / 4 = 3.
    if (entry.size == 0) return 0;
    if (entry.chunkSize < 1) return std::nullopt;
    auto chunk = static_cast<std::uint64_t>(entry.chunkSize);
    return (entry.size + chunk - 1) / chunk;
}

std::vector<std::uint64_t> allChunks(std::uint64_t count) {
    std::vector<std::uint64_t> chunks(count);
    for (std::uint64_t i = 0; i < count; ++i) chunks[i] = i;
    return chunks;
}

}  // namespace

Pinner::Environment Pinner::Environment::standard(std::shared_ptr<ChunkCache> cache,
                                                  std::shared_ptr<ConnectionPool> pool, std::shared_ptr<RangeLog> log,
                                                  std::optional<std::string> workspaceId,
                                                  std::optional<UUID> keyDriveId) {
    Environment environment;
    environment.cache = std::move(cache);
    environment.log = std::move(log);
    environment.candidateVaults = [workspaceId, keyDriveId](const DriveEntry& entry) {
        // Qualified because the plain name would find the Environment member being assigned here.
        return tarnu::candidateVaults(entry, workspaceId, keyDriveId);
    };
    // Credentials and sign-in are looked up at each call, not when the environment is built, so
    // signing in later is noticed by the next pass. The signed fetcher has no fixed link and asks
    // the signer for one, which lets it renew. A null result makes pin leave the file for a later
    // pass.
    environment.makeFetcher = [pool, workspaceId](const DriveEntry& entry) -> std::shared_ptr<ChunkFetcher> {
        bool credentials = R2Signer::shared().holdsCredentials();
        bool signedIn = false;
        if (!credentials) {
            auto service = TarnuService::shared();
            signedIn = service && service->isSignedIn();
        }
        if (credentials || signedIn) {
            auto key = entry.objectKey(workspaceId);
            return std::make_shared<HTTPRangeFetcher>(std::nullopt, pool, [key](bool renew, std::stop_token stop) {
                return R2Signer::shared().url(key, renew, stop);
            });
        }
        if (auto url = entry.downloadURL()) return std::make_shared<HTTPRangeFetcher>(*url, std::nullopt, pool);
        return nullptr;
    };
    return environment;
}

// The saved list is taken whole or not at all: one entry that is not a UUID leaves the applied set
// as it was. Files still pinned are then entered again by the next pass.
Pinner::Pinner(Environment environment) : environment_(std::move(environment)) {
    auto location = environment_.scope.url(appliedFile);
    if (!location) return;
    auto document = StoreFiles::readJSON(*location);
    if (!document || !document->is_array()) return;
    std::set<UUID> read;
    for (const auto& text : *document) {
        auto id = text.is_string() ? UUID::parse(text.get<std::string>()) : std::nullopt;
        if (!id) return;
        read.insert(*id);
    }
    applied_ = std::move(read);
}

// The loop holds a weak pointer, so it does not keep the Pinner alive while it sleeps; the strong
// one lasts for a single pass. The clock is captured separately because the sleep may outlast the
// Pinner.
std::shared_ptr<Pinner> Pinner::start(Environment environment) {
    auto pinner = std::make_shared<Pinner>(std::move(environment));
    pinner->loop_ =
        std::jthread([weak = std::weak_ptr<Pinner>(pinner), clock = pinner->environment_.clock](std::stop_token stop) {
            while (!stop.stop_requested()) {
                if (auto pinner = weak.lock()) {
                    pinner->pass(stop);
                } else {
                    return;
                }
                try {
                    clock->sleepFor(passInterval, stop);
                } catch (const CancellationError&) {
                    return;
                }
            }
        });
    return pinner;
}

std::shared_ptr<Pinner> Pinner::startShared(std::shared_ptr<ConnectionPool> pool, std::shared_ptr<RangeLog> log,
                                            std::optional<std::string> workspaceId, std::optional<UUID> keyDriveId) {
    return start(
        Environment::standard(sharedChunkCache(), std::move(pool), std::move(log), std::move(workspaceId), keyDriveId));
}

Pinner::~Pinner() {
    // The last hold can go at the end of a pass, on the loop's own thread.
    if (loop_.joinable() && loop_.get_id() == std::this_thread::get_id()) {
        // Otherwise the jthread destructor would try to join its own thread, which fails and ends
        // the process. The detached loop then finds the stop request and returns, using just its
        // own captures.
        loop_.request_stop();
        loop_.detach();
    }
}

void Pinner::write(const std::string& line) const {
    if (environment_.log) environment_.log->write(line);
}

// Called after each change to the applied set, so an interruption loses at most the step in
// progress.
void Pinner::saveApplied() const {
    auto location = environment_.scope.url(appliedFile);
    if (!location) return;
    auto list = nlohmann::json::array();
    for (const auto& id : applied_) list.push_back(id.uppercased());
    StoreFiles::makeFolder(location->parent_path());
    StoreFiles::writeWhole(*location, list.dump());
}

// Releasing comes before downloading, so chunks no longer wanted are back in the normal class
// before new pinned ones arrive.
void Pinner::pass(std::stop_token stop) {
    const auto& scope = environment_.scope;
    auto pinned = pinnedSet(scope);
    std::vector<DriveEntry> uploaded;
    if (auto catalog = DriveCatalog::load(scope)) {
        for (auto& entry : catalog->entries)
            if (entry.state == DriveEntry::State::uploaded) uploaded.push_back(std::move(entry));
    }
    auto firstWith = [&](const UUID& id) -> const DriveEntry* {
        auto found =
            std::find_if(uploaded.begin(), uploaded.end(), [&](const DriveEntry& entry) { return entry.fileId == id; });
        return found == uploaded.end() ? nullptr : &*found;
    };

    // Iterates over a copy because the body erases from applied_. An unpinned file that is no
    // longer in the catalogue as uploaded is just forgotten, since its cache name and chunk count
    // are unknown.
    for (auto id : std::vector<UUID>(applied_.begin(), applied_.end())) {
        if (pinned.contains(id)) continue;
        if (const auto* entry = firstWith(id)) {
            if (auto count = chunkCount(*entry)) {
                auto chunks = allChunks(*count);
                environment_.cache->reclassify(ObjectID(entry->cacheName()), chunks, CacheClass::normal);
            }
            write(fmt::format("pin: {} no longer kept on this computer", entry->name));
        }
        applied_.erase(id);
        saveApplied();
    }
    if (pinned.empty()) return;
    for (const auto& entry : uploaded) {
        if (stop.stop_requested()) return;
        if (!pinned.contains(entry.fileId)) continue;
        pin(entry, stop);
        // A file unpinned during its download ends the pass.
        if (stop.stop_requested() || !pinnedSet(scope).contains(entry.fileId)) return;
    }
}

// Can be repeated at will: cached chunks are skipped, so a call after a failure fetches just what
// is missing, and a call for a finished file restores chunks the cache has lost. An early return
// leaves the applied set alone, so a later pass tries again.
void Pinner::pin(const DriveEntry& entry, std::stop_token stop) {
    // An uploaded entry without a usable chunk size cannot be laid out; it is
    // passed over until the catalogue says more.
    auto count = chunkCount(entry);
    if (!count) return;
    auto vaults = environment_.candidateVaults ? environment_.candidateVaults(entry) : std::vector<Vault>{};
    if (vaults.empty()) return;
    ObjectID object(entry.cacheName());
    const auto& contentId = entry.contentIdentifier();
    std::uint64_t downloaded = 0;

    if (*count > 0) {
        auto fetcher = environment_.makeFetcher ? environment_.makeFetcher(entry) : nullptr;
        if (!fetcher) return;
        ChunkLayout layout(entry.size, entry.chunkSize);
        auto cipher = std::make_optional<ChunkCipher>(vaults.front().fileKey(contentId), contentId, layout);
        auto chunkBytes = static_cast<std::uint64_t>(entry.chunkSize);
        // How many chunks one request may cover. A chunk larger than runBytes still gets a run of
        // its own, so the limit is never 0.
        std::uint64_t runLimit = chunkBytes <= runBytes ? runBytes / chunkBytes : 1;

        std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;  // first, last
        // Joins neighbouring missing chunks into runs. With a limit of 4, ten chunks and chunk 3
        // cached, the runs are 0-2, 4-7 and 8-9.
        for (std::uint64_t i = 0; i < *count; ++i) {
            if (environment_.cache->contains(object, i)) continue;
            if (!runs.empty() && runs.back().second + 1 == i && runs.back().second - runs.back().first + 1 < runLimit)
                runs.back().second = i;
            else
                runs.emplace_back(i, i);
        }
        for (auto [first, last] : runs) {
            if (stop.stop_requested()) return;
            // Checked per run, so unpinning stops the download after at most the request under
            // way.
            if (!pinnedSet(environment_.scope).contains(entry.fileId)) return;
            auto start = layout.ciphertextRange(first).lower;
            Bytes stored;
            try {
                stored = fetcher->fetch(ByteRange{start, layout.ciphertextRange(last).upper}, false, stop);
            } catch (const CancellationError&) {
                return;
            } catch (...) {
                write(fmt::format("pin: {} chunks {}-{} failed: {}; will retry", entry.name, first, last,
                                  describeError(std::current_exception())));
                return;
            }
            for (auto i = first; i <= last; ++i) {
                auto range = layout.ciphertextRange(i);
                // Must precede the view below, which would otherwise reach past the end of a short
                // answer. Chunks of the run that did arrive whole are already stored.
                if (range.upper - start > stored.size()) {
                    write(
                        fmt::format("pin: {} chunks {}-{} failed: short answer; will retry", entry.name, first, last));
                    return;
                }
                ByteView sealed(stored.data() + (range.lower - start), range.count());
                std::exception_ptr firstError;
                // Opened only to check it; the plaintext is dropped and the sealed bytes are what
                // gets cached. A chunk that fails is not stored.
                try {
                    (void)cipher->open(sealed, i);
                } catch (...) {
                    firstError = std::current_exception();
                }
                // Other keys are tried only until a chunk has been verified in this call. After
                // that the key is known to fit, so a failure means bad data.
                if (firstError && vaults.size() >= 2 && downloaded == 0) {
                    // A team file may be sealed with another candidate key;
                    // once one opens it, it is the file's key.
                    for (std::size_t k = 1; k < vaults.size(); ++k) {
                        ChunkCipher other(vaults[k].fileKey(contentId), contentId, layout);
                        try {
                            (void)other.open(sealed, i);
                        } catch (...) {
                            continue;
                        }
                        cipher.emplace(std::move(other));
                        // Leaves a single candidate, so the search cannot run again for this file.
                        vaults = {vaults[k]};
                        firstError = nullptr;
                        break;
                    }
                }
                if (firstError) {
                    write(fmt::format("pin: {} chunks {}-{} failed: {}; will retry", entry.name, first, last,
                                      describeError(firstError)));
                    return;
                }
                environment_.cache->put(object, i, sealed, CacheClass::pinned);
                ++downloaded;
            }
        }
        // Covers chunks that were already cached in another class and therefore skipped by the
        // download.
        environment_.cache->reclassify(object, allChunks(*count), CacheClass::pinned);
    }
    // Logged just when the file is new to the applied set; later passes over the same file stay
    // quiet here.
    if (!applied_.contains(entry.fileId))
        write(fmt::format("pin: {} kept on this computer ({} chunks downloaded, {} total)", entry.name, downloaded,
                          *count));
    applied_.insert(entry.fileId);
    saveApplied();
}

}  // namespace tarnu
