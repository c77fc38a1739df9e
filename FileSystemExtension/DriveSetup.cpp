/*
 * Builds what a drive needs to read its stored files, and fills the disk cache from local copies.
 * DriveSetup::make creates the session, the connection pool and the line limit; makeRemote then
 * joins a link source, the candidate keys and the cache into a CoreSource for one entry. seedCache
 * seals chunks of a local copy under the entry's key and stores them under the same cache name
 * that makeRemote's readers use. Settings come from the shared defaults and are parsed again only
 * when the file's stamp changes.
 */
#include "FileSystemExtension/DriveSetup.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>

#include "FileSystemExtension/CoreSource.h"
#include "FileSystemExtension/EntryKeys.h"
#include "FileSystemExtension/R2Signer.h"
#include "FileSystemExtension/RangeLogSink.h"
#include "FileSystemExtension/ServedDrive.h"
#include "FileSystemExtension/SharedChunkCache.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "TarnuCore/Net/URL.h"
#include "TarnuCore/ObjectStore/ReadActivity.h"
#include "TarnuCore/Platform/AppGroupContainer.h"
#include "TarnuCore/Reader/LineLimit.h"
#include "TarnuCore/Reader/ObjectReader.h"
#include "TarnuCore/Service/TarnuService.h"
#include "TarnuCrypto/DriveKey.h"

namespace tarnu {

namespace {

// Whether [offset, offset + length) of the file open as `fd` lies wholly in a
// hole. Where the file system cannot say, it holds data.
bool isHole(int fd, std::uint64_t offset, std::uint64_t length) {
    // An empty range holds nothing to skip, so it does not count as a hole.
    if (length == 0) return false;
    // SEEK_DATA gives the first position with data at or after offset. For offset 0 and length
    // 4096, data at 4096 means the range is a hole, data at 4095 means it is not. The call moves
    // the descriptor's file position, which seedCache can ignore because it reads with pread.
    off_t data = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
    if (data < 0) return errno == ENXIO;  // no data from here to the end
    return static_cast<std::uint64_t>(data) >= offset + length;
}

// The line limit is asked for again before every fetch. The other three are read when makeRemote
// builds a source, so a change to them reaches only sources made afterwards.
constexpr std::string_view lineLimitKey = "debugLineLimitKBps";
constexpr std::string_view playbackProbeSlotsKey = "debugPlaybackProbeSlots";
constexpr std::string_view logStreamsKey = "debugLogStreams";
constexpr std::string_view readAheadTargetKey = "debugReadAheadTargetSeconds";

// Out-of-range settings stop at the ends of int instead of wrapping: 5,000,000,000 becomes
// 2,147,483,647.
int clampedInt(std::int64_t value) {
    return static_cast<int>(
        std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// The defaults' lenient readings, which also take numbers written as text
// and true or false for 1 or 0.
std::optional<std::int64_t> lenientInteger(const std::optional<nlohmann::json>& value) {
    if (!value) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
    if (value->is_number_integer()) {
        // An unsigned value above INT64_MAX would turn negative in the conversion below, and a
        // huge limit would then read as no limit.
        if (value->is_number_unsigned() && value->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return INT64_MAX;
        return value->get<std::int64_t>();
    }
    double number = 0;
    if (value->is_number_float()) {
        number = value->get<double>();
    } else if (value->is_string()) {
        const auto& text = value->get_ref<const std::string&>();
        try {
            std::size_t used = 0;
            number = std::stod(text, &used);
            // The whole text must be a number: for "12abc" stod uses two of five characters, so
            // the setting counts as absent rather than as 12.
            if (used != text.size()) return std::nullopt;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    // stod also accepts "inf" and "nan", which have no integer value; converting them would be
    // undefined behaviour.
    if (!std::isfinite(number)) return std::nullopt;
    // 9.2e18 lies just below 2^63, about 9.223e18, so the conversion cannot overflow. Fractions
    // are cut off toward zero: 2.7 gives 2.
    return static_cast<std::int64_t>(std::clamp(number, -9.2e18, 9.2e18));
}

std::optional<bool> lenientBool(const std::optional<nlohmann::json>& value) {
    if (!value) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_string()) {
        std::string text = value->get<std::string>();
        std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
        if (text == "yes" || text == "true") return true;
        if (text == "no" || text == "false") return false;
    }
    // Other text and plain numbers go through the integer reading: "1" is true and "0" is false,
    // and 0.5 is false too because it is cut to 0 first. Text that is no number gives no answer.
    if (auto number = lenientInteger(value)) return *number != 0;
    return std::nullopt;
}

std::optional<nlohmann::json> defaultsValue(const SharedDefaults* defaults, std::string_view key) {
    if (!defaults) return std::nullopt;
    return defaults->getValue(key);
}

// The line limit asks for its rate before every fetch: the defaults are read
// again only when their file is another one (every change replaces it) or
// changed, which one stat shows, so a fetch does not open and parse them on
// its way to its answer.
class CachedLineRate {
  public:
    explicit CachedLineRate(std::shared_ptr<SharedDefaults> defaults) : defaults_(std::move(defaults)) {}

    std::optional<double> operator()() {
        if (!defaults_) return std::nullopt;
        // The stamp is taken before the file is read. If the file is replaced in between, the new
        // content is kept under the old stamp, and the next call sees a difference and reads
        // again; the other order could keep an old rate for good.
        const auto stamp = defaults_->stamp();
        std::lock_guard guard(lock_);
        if (!read_ || stamp != stamp_) {
            // Should the reading throw, stamp_ and read_ stay as they were, so the next call tries
            // again.
            rate_ = stamp.exists ? DriveSetup::lineRate(defaults_.get()) : std::nullopt;
            stamp_ = stamp;
            read_ = true;
        }
        return rate_;
    }

  private:
    const std::shared_ptr<SharedDefaults> defaults_;
    std::mutex lock_;
    SharedDefaults::Stamp stamp_;
    bool read_ = false;
    std::optional<double> rate_;
};

std::string lowercasedExtension(std::string_view name) {
    auto dot = name.rfind('.');
    // The last dot decides: "Film.MKV" gives "mkv" and "a.tar.gz" gives "gz". A name without a
    // dot, or ending in one, gives an empty extension.
    if (dot == std::string_view::npos) return {};
    std::string extension(name.substr(dot + 1));
    std::ranges::transform(extension, extension.begin(), [](unsigned char c) { return std::tolower(c); });
    return extension;
}

bool isLink(const std::optional<std::string>& url) { return url && parseURL(*url); }

// The vault seeding seals with: the entry's own key, derived for the key
// drive when the content is under a drive key.
std::optional<Vault> seedingVault(const DriveEntry& entry, const SharedKeychain& keychain) {
    auto workspace = ServedDrive::workspaceId();
    auto data = keyData(entry, workspace, keychain);
    if (!data || data->size() != SymmetricKey::size) return std::nullopt;
    SymmetricKey key(*data);
    // The loose key bytes are cleared once the SymmetricKey exists, before either way out below.
    wipe(*data);
    if (workspace && entry.keyScope == "drive") {
        auto driveId = ServedDrive::keyDriveId();
        if (!driveId) return std::nullopt;
        // A missing version and anything below 2 count as version 1; a version of 3 is used as it
        // is.
        std::int64_t version = entry.keyVersion && *entry.keyVersion >= 2 ? *entry.keyVersion : 1;
        return Vault(DriveKey::derive(key, *driveId, version));
    }
    return Vault(key);
}

}  // namespace

DriveSetup::Services DriveSetup::Services::standard() {
    Services services;
    // The deleter does nothing because the signer is the program's shared one and must outlive
    // this pointer.
    services.signer = std::shared_ptr<R2Signer>(&R2Signer::shared(), [](R2Signer*) {});
    services.service = [] { return TarnuService::shared(); };
    services.cache = [] { return sharedChunkCache(); };
    // Without a container the defaults stay null, which the readers of settings here take as no
    // settings at all.
    if (auto container = sharedContainerURL()) services.defaults = std::make_shared<SharedDefaults>(*container);
    return services;
}

ConnectionPool::Config DriveSetup::poolConfig() {
    ConnectionPool::Config config;
    config.minIdle = 2;
    config.minPool = 4;
    // The session is made with the same limit, so the two must change together.
    config.maxConnections = maxConnectionsPerHost;
    config.idleTimeout = 30;
    config.refreshInterval = 15;
    config.tickInterval = 10;
    config.quietAfter = 60;
    return config;
}

DriveSetup::DriveSetup(std::shared_ptr<RangeLog> log, Services services)
    : log_(std::move(log)), services_(std::move(services)), session_(HTTPSessionConfiguration{maxConnectionsPerHost}) {}

std::shared_ptr<DriveSetup> DriveSetup::make(std::shared_ptr<RangeLog> log, Services services,
                                             std::shared_ptr<Clock> clock) {
    std::shared_ptr<DriveSetup> setup(new DriveSetup(std::move(log), std::move(services)));
    // The pool outlives no volume, but holds its set-up only weakly so the
    // two never keep each other alive.
    std::weak_ptr<DriveSetup> weak = setup;
    // The log callback holds the log itself and not the set-up, so lines can still be written once
    // the set-up is gone.
    auto lineLog = setup->log_;
    setup->pool_ = ConnectionPool::make(
        setup->session_, poolConfig(), std::move(clock),
        [lineLog](const std::string& line) {
            if (lineLog) lineLog->write(line);
        },
        [weak]() -> std::optional<std::string> {
            auto owner = weak.lock();
            return owner ? owner->probeURL() : std::nullopt;
        });

    auto defaults = setup->services_.defaults;
    // The cached rate holds a mutex and so can be neither copied nor moved; through the
    // shared_ptr, copies of the lambda use one cache.
    LineLimit::shared().setRate([rate = std::make_shared<CachedLineRate>(defaults)] { return (*rate)(); });
    if (auto limit = lenientInteger(defaultsValue(defaults.get(), lineLimitKey)); limit && *limit > 0 && setup->log_) {
        setup->log_->write(fmt::format("debug: line limited to {} kB/s ({})", *limit, lineLimitKey));
    }
    return setup;
}

std::optional<double> DriveSetup::lineRate(const SharedDefaults* defaults) {
    auto limit = lenientInteger(defaultsValue(defaults, lineLimitKey));
    if (!limit || *limit <= 0) return std::nullopt;
    // The setting is in units of 1000 bytes, not 1024: 500 becomes 500,000 bytes per second. Zero
    // or less has already been taken as no limit.
    return static_cast<double>(*limit) * 1000.0;
}

ReaderConfig DriveSetup::catalogueReaderConfig(std::int64_t chunkSize, const SharedDefaults* defaults) {
    return catalogueReaderConfigFrom(chunkSize, defaults ? defaults->snapshot() : nlohmann::json::object());
}

// Starts from byte sizes turned into chunks for this chunk size, then lays the debug settings over
// them. Settings that are not a JSON object leave that start unchanged.
ReaderConfig DriveSetup::catalogueReaderConfigFrom(std::int64_t chunkSize, const nlohmann::json& settings) {
    auto config = ReaderConfig::fromBytes(static_cast<std::uint64_t>(chunkSize), maxCoalescedBytes, readAheadMaxBytes,
                                          headBytes, tailIndexBytes, streamSlackBytes);
    if (!settings.is_object()) return config;
    auto value = [&](std::string_view key) -> std::optional<nlohmann::json> {
        auto found = settings.find(key);
        if (found == settings.end()) return std::nullopt;
        return *found;
    };
    if (auto slots = SharedDefaults::integerOf(value(playbackProbeSlotsKey)))
        config.playbackProbeSlots = clampedInt(*slots);
    // Always assigned, unlike the two settings around it: a missing or unreadable value switches
    // it off instead of keeping the configuration's own.
    config.logStreams = lenientBool(value(logStreamsKey)).value_or(false);
    if (auto seconds = SharedDefaults::doubleOf(value(readAheadTargetKey))) config.readAheadTargetSeconds = *seconds;
    return config;
}

nlohmann::json DriveSetup::settings() const {
    if (!services_.defaults) return nlohmann::json::object();
    // Held over the comparison, the reading and the copy for the caller, so readers that come
    // together parse a changed file once and none sees settings_ half replaced.
    std::lock_guard guard(settingsLock_);
    const auto stamp = services_.defaults->stamp();
    if (settingsStamp_ != stamp) {
        try {
            settings_ = stamp.exists ? services_.defaults->snapshot() : nlohmann::json::object();
        } catch (const std::exception&) {
            // Unreadable defaults act as absent.
            settings_ = nlohmann::json::object();
        }
        // Stored after a failed reading too, so a damaged file is not parsed again for every
        // source until it changes.
        settingsStamp_ = stamp;
    }
    return settings_;
}

ReaderConfig DriveSetup::configuredFileReaderConfig() {
    // Window sizes here are fixed counts of chunks and no setting alters them, whereas
    // catalogueReaderConfigFrom works from byte sizes and the entry's chunk size.
    return ReaderConfig(/*maxConcurrentFetches*/ 6, /*maxCoalescedChunks*/ 4, /*readAheadMinChunks*/ 1,
                        /*readAheadMaxChunks*/ 8, /*headChunks*/ 1, /*tailIndexChunks*/ 4,
                        ReaderConfig::defaultMediaExtensions(), /*demandReservedSlots*/ 1, /*maxStreams*/ 4,
                        /*streamSlackChunks*/ 1, /*readAheadTargetSeconds*/ 0.5, /*keyframesAfterSeek*/ 8,
                        /*keyframesBeforeSeek*/ 4, /*keyframesAtReadAheadPriority*/ 3, /*scrubSeeks*/ 3,
                        /*scrubWindowSeconds*/ 3.0, /*scrubHoldSeconds*/ 1.5, /*scrubPlayingBytes*/ 2'097'152,
                        /*playbackProbeSlots*/ 0, /*playbackProbeMinBytesPerSecond*/ 4'000'000,
                        /*keyframePrefetchSeconds*/ 1.5);
}

bool DriveSetup::canSign() const {
    if (services_.signer && services_.signer->holdsCredentials()) return true;
    auto service = services_.service ? services_.service() : nullptr;
    return service && service->isSignedIn();
}

DriveSetup::LinkSource DriveSetup::linkSource(const DriveEntry& entry) const {
    // Signing comes first because a signed fetcher can ask for a renewed link, while a stored link
    // stays the same for the fetcher's whole life.
    if (canSign()) return LinkSource::signer;
    if (isLink(entry.url)) return LinkSource::storedLink;
    return LinkSource::none;
}

std::shared_ptr<HTTPRangeFetcher> DriveSetup::signedFetcher(const std::string& objectKey) const {
    auto signer = services_.signer;
    // The callback owns its signer and key, so a fetcher does not depend on this set-up staying
    // alive for its links.
    return std::make_shared<HTTPRangeFetcher>(
        session_, pool_, [signer, objectKey](bool renew, std::stop_token stop) -> std::optional<std::string> {
            if (!signer) return std::nullopt;
            return signer->url(objectKey, renew, std::move(stop));
        });
}

std::shared_ptr<HTTPRangeFetcher> DriveSetup::fixedFetcher(const std::string& url) const {
    return std::make_shared<HTTPRangeFetcher>(url, session_, pool_);
}

// Null means the entry cannot be read now: no valid chunk size, no way to a link, no key or no
// cache. Callers must expect it; keepConflictCopy, for one, puts an UnavailableSource in its
// place.
std::shared_ptr<ByteSource> DriveSetup::makeRemote(const DriveEntry& entry) const {
    if (entry.chunkSize < 1) return nullptr;
    auto workspace = ServedDrive::workspaceId();
    auto objectKey = entry.objectKey(workspace);

    std::shared_ptr<HTTPRangeFetcher> fetcher;
    switch (linkSource(entry)) {
        case LinkSource::signer:
            fetcher = signedFetcher(objectKey);
            break;
        case LinkSource::storedLink:
            fetcher = fixedFetcher(*entry.url);
            break;
        case LinkSource::none:
            return nullptr;
    }
    auto vaults = candidateVaults(entry, workspace, ServedDrive::keyDriveId(), services_.keychain);
    if (vaults.empty()) return nullptr;
    std::shared_ptr<DiskChunkCache> cache;
    try {
        cache = services_.cache();
    } catch (const std::exception&) {
        return nullptr;
    }
    if (!cache) return nullptr;

    auto config = catalogueReaderConfigFrom(entry.chunkSize, settings());
    const UUID& fileId = entry.contentIdentifier();
    ChunkLayout layout(entry.size, entry.chunkSize);
    // The engine's shared line estimate lives for the process.
    std::shared_ptr<LineSpeed> lineSpeed(std::shared_ptr<LineSpeed>(), &LineSpeed::shared());
    std::vector<std::shared_ptr<ObjectReader>> readers;
    // One reader for each candidate key, in the order of candidateVaults, because CoreSource
    // starts with the first and moves on when a chunk does not authenticate. They share the
    // fetcher, the cache and the object id and differ in the cipher's key.
    for (const auto& vault : vaults) {
        ObjectDescriptor descriptor(ObjectID(entry.cacheName()), entry.name, layout,
                                    ChunkCipher(vault.fileKey(fileId), fileId, layout));
        // The sink is made from the descriptor before the next statement moves it into the reader.
        auto events = std::make_shared<RangeLogSink>(log_, fetcher, descriptor);
        readers.push_back(ObjectReader::make(std::move(descriptor), fetcher, cache, std::move(events), config,
                                             lineSpeed, ReadActivity::shared(), [] { return ContinuousClock::now(); }));
    }
    return std::make_shared<CoreSource>(std::move(readers), entry.size, pool_);
}

std::vector<std::uint64_t> DriveSetup::seededChunks(std::uint64_t chunkCount, const ReaderConfig& config) {
    std::vector<std::uint64_t> chunks;
    // A negative count is raised to 0 before the cast, which would otherwise make it enormous and
    // select every chunk.
    auto head = std::min<std::uint64_t>(chunkCount, static_cast<std::uint64_t>(std::max(config.headChunks, 0)));
    auto tail = std::min<std::uint64_t>(chunkCount, static_cast<std::uint64_t>(std::max(config.tailIndexChunks, 0)));
    for (std::uint64_t i = 0; i < head; ++i) chunks.push_back(i);
    // Tail chunks already in the head are left out, so none comes twice. With a head of 1 and a
    // tail of 4, ten chunks give 0, 6, 7, 8, 9 and three chunks give 0, 1, 2.
    for (std::uint64_t i = chunkCount - tail; i < chunkCount; ++i) {
        if (i >= head) chunks.push_back(i);
    }
    return chunks;
}

void DriveSetup::seedCache(const DriveEntry& entry, int localCopy, std::optional<Released> released,
                           std::stop_token stop) const {
    if (entry.size == 0 || entry.chunkSize < 1) return;
    auto vault = seedingVault(entry, services_.keychain);
    if (!vault) return;
    std::shared_ptr<DiskChunkCache> cache;
    try {
        cache = services_.cache();
    } catch (const std::exception&) {
        return;
    }
    if (!cache) return;

    const UUID& fileId = entry.contentIdentifier();
    ChunkLayout layout(entry.size, entry.chunkSize);
    ChunkCipher cipher(vault->fileKey(fileId), fileId, layout);
    const auto chunkSize = static_cast<std::uint64_t>(entry.chunkSize);
    const bool media = ReaderConfig::defaultMediaExtensions().contains(lowercasedExtension(entry.name));
    std::set<std::uint64_t> indexChunks;
    if (media) {
        // Null defaults: the choice of chunks follows the built-in sizes, and the settings file is
        // not read for it.
        for (auto chunk : seededChunks(layout.chunkCount(), catalogueReaderConfig(entry.chunkSize, nullptr)))
            indexChunks.insert(chunk);
    }
    // The rest goes to the class of recent files only while it fits there
    // beside what this seeding put before it, so seeding never evicts its
    // own chunks; a larger file keeps its head.
    // One upload takes at most a quarter of the class, so a large file does
    // not push every other recently read file out of the cache.
    std::uint64_t room = cache->currentLimits().normalLimit / 4;
    bool roomLeft = true;
    ObjectID object(entry.cacheName());
    std::vector<std::uint64_t> keptIndex;
    Bytes plain;
    // The stop is looked at between chunks, so a stopped seeding keeps what it has stored and
    // still reaches the log line below.
    for (std::uint64_t chunk = 0; chunk < layout.chunkCount() && !stop.stop_requested(); ++chunk) {
        const bool index = indexChunks.contains(chunk);
        const std::uint64_t length = layout.plaintextLength(chunk);
        // Ranges are half-open. With chunks of 1,000 bytes, chunk 2 covers 2,000 up to 3,000: a
        // released range ending at 2,000 leaves it alone, one ending at 2,001 rules it out.
        const std::uint64_t offset = chunk * chunkSize;
        // Given back to the disk: zeros there, not the file.
        if (released && offset < released->end && released->start < offset + length) continue;
        // A hole of a sparse file: sealed, its zeros would grow the cache
        // by the file's whole length; a read fetches such a chunk instead.
        if (isHole(localCopy, offset, length)) continue;
        if (!index) {
            // Room is counted in sealed bytes, since the cache stores the chunk with its overhead.
            const std::uint64_t sealedLength = length + static_cast<std::uint64_t>(ChunkLayout::overhead);
            // Once one chunk does not fit, roomLeft stays false, so a shorter last chunk is not
            // stored behind a gap. The loop still goes on, because index chunks near the end need
            // no room here.
            roomLeft = roomLeft && sealedLength <= room;
            if (!roomLeft) continue;
            room -= sealedLength;
        }
        plain.resize(length);
        auto got = ::pread(localCopy, plain.data(), plain.size(), static_cast<off_t>(offset));
        if (got < 0) continue;
        plain.resize(static_cast<std::size_t>(got));
        try {
            cache->put(object, chunk, cipher.seal(plain, chunk), index ? CacheClass::index : CacheClass::normal);
        } catch (const std::exception&) {
            // A chunk that cannot be sealed or stored is passed over and left out of the logged
            // list; the others are still tried.
            continue;
        }
        if (index) keptIndex.push_back(chunk);
    }
    wipe(plain);
    if (media && log_) {
        log_->write(fmt::format("drive: kept chunks [{}] of {} locally for a fast first open",
                                fmt::join(keptIndex, ", "), entry.name));
    }
}

// Finds a link the pool can use to probe the store. It goes from links already at hand to asking
// the signer for one, and gives none when the catalogue cannot be loaded or has no uploaded entry.
std::optional<std::string> DriveSetup::probeURL() const {
    auto catalog = DriveCatalog::load(DriveScope::current());
    if (!catalog) return std::nullopt;
    std::vector<const DriveEntry*> uploaded;
    for (const auto& entry : catalog->entries) {
        // The pointers lead into catalog->entries, which must not change while they are in use.
        if (entry.state == DriveEntry::State::uploaded) uploaded.push_back(&entry);
    }
    if (uploaded.empty()) return std::nullopt;
    auto workspace = ServedDrive::workspaceId();
    auto service = services_.service ? services_.service() : nullptr;
    // Both sources are tried for one entry before the next, so any uploaded file with a link at
    // hand will do.
    for (const auto* entry : uploaded) {
        auto key = entry->objectKey(workspace);
        if (services_.signer) {
            if (auto url = services_.signer->presignedURL(key)) return url;
        }
        if (service) {
            if (auto url = service->cachedDownloadURL(key)) return url;
        }
    }
    const DriveEntry& first = *uploaded.front();
    // A stored link without an expiry time is not used here, nor one that runs out within the
    // margin. Only the first uploaded entry is considered.
    if (isLink(first.url) && first.urlExpires &&
        *first.urlExpires > std::chrono::system_clock::now() + storedLinkMargin) {
        return first.url;
    }
    if (!services_.signer) return std::nullopt;
    return services_.signer->url(first.objectKey(workspace), false);
}

}  // namespace tarnu
