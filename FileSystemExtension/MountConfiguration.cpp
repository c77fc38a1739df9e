/*
 * Turns a volume's config.json into the items shown at its top. The JSON is decoded and
 * type-checked first; value ranges are checked later, when settings are applied or a source is
 * built. Each configured file then becomes a ByteSource: a local file, the spike reader over a
 * link, or the read engine over a signed key or a link. Encrypted objects get their file key
 * before any reader is made. applyCacheSettings has to run before the engine opens the shared
 * chunk cache, because an open cache keeps the settings it started with.
 */
#include "FileSystemExtension/MountConfiguration.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "FileSystemExtension/CoreSource.h"
#include "FileSystemExtension/DriveSetup.h"
#include "FileSystemExtension/RangeLogSink.h"
#include "FileSystemExtension/RemoteSources.h"
#include "FileSystemExtension/SharedChunkCache.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "TarnuCore/Net/URL.h"
#include "TarnuCore/ObjectStore/ReadActivity.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/PathSafety.h"
#include "TarnuCore/Platform/UnifiedLog.h"
#include "TarnuCore/Reader/ObjectReader.h"
#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {

namespace {

using nlohmann::json;

// A function-local static, so the log is built on first use and its initialisation is thread-safe.
const UnifiedLog& filesystemLog() {
    static const UnifiedLog log("filesystem");
    return log;
}

// The value under `key`, or nothing when it is absent or null.
const json* present(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

// Never returns, so callers may use the value after the check without an else branch. For file 2,
// with key "url" and a number as value, the message reads: file 2: "url" is not text.
[[noreturn]] void fault(const std::string& where, const char* key, const char* expected) {
    throw MountConfigError(fmt::format("{}\"{}\" is not {}", where, key, expected));
}

// Declared without a body: only the text, bool and int64 specialisations exist, so asking for
// another type fails at link time. This is why decodeFile reads the unsigned size by hand.
template <typename T>
std::optional<T> optionalOf(const json& object, const char* key, const std::string& where);

template <>
std::optional<std::string> optionalOf(const json& object, const char* key, const std::string& where) {
    const json* value = present(object, key);
    if (!value) return std::nullopt;
    if (!value->is_string()) fault(where, key, "text");
    return value->get<std::string>();
}

template <>
std::optional<bool> optionalOf(const json& object, const char* key, const std::string& where) {
    const json* value = present(object, key);
    if (!value) return std::nullopt;
    if (!value->is_boolean()) fault(where, key, "true or false");
    return value->get<bool>();
}

// The library stores a non-negative integer as unsigned, so 9223372036854775808 counts as an
// integer but is one above INT64_MAX. Without the second test it would wrap to a negative number.
// A value with a fraction or exponent, such as 5.0, parses as floating point and is refused.
template <>
std::optional<std::int64_t> optionalOf(const json& object, const char* key, const std::string& where) {
    const json* value = present(object, key);
    if (!value) return std::nullopt;
    if (!value->is_number_integer() ||
        (value->is_number_unsigned() && value->get<std::uint64_t>() > std::uint64_t(INT64_MAX)))
        fault(where, key, "a whole number");
    return value->get<std::int64_t>();
}

// Builds on optionalOf, so a wrong type is reported before absence is considered, and an explicit
// null gives the same "missing key" error as no key at all.
template <typename T>
T required(const json& object, const char* key, const std::string& where) {
    auto value = optionalOf<T>(object, key, where);
    if (!value) throw MountConfigError(fmt::format("{}missing key \"{}\"", where, key));
    return *value;
}

// Shape and types are checked here, but not the range of chunkSize or the form of fileKey. Those
// are judged in configuredItems, where a bad value costs one file instead of the whole
// configuration.
MountConfig::Encryption decodeEncryption(const json& object, const std::string& where) {
    if (!object.is_object()) throw MountConfigError(where + "\"encryption\" is not an object");
    MountConfig::Encryption encryption;
    auto fileId = UUID::parse(required<std::string>(object, "fileId", where));
    if (!fileId) fault(where, "fileId", "a UUID");
    encryption.fileId = *fileId;
    encryption.fileKey = optionalOf<std::string>(object, "fileKey", where);
    encryption.chunkSize = required<std::int64_t>(object, "chunkSize", where);
    return encryption;
}

MountConfig::File decodeFile(const json& object, std::size_t index) {
    // The zero-based position goes in front of each message because the name may be the very key
    // that is missing.
    std::string where = fmt::format("file {}: ", index);
    if (!object.is_object()) throw MountConfigError(where + "not an object");
    MountConfig::File file;
    file.name = required<std::string>(object, "name", where);
    const json* size = present(object, "size");
    if (!size) throw MountConfigError(where + "missing key \"size\"");
    // A parsed -1 is a signed number and 10.0 a floating one, so both fail here. The full unsigned
    // 64-bit range is accepted.
    if (!size->is_number_unsigned()) fault(where, "size", "a whole number of bytes");
    file.size = size->get<std::uint64_t>();
    file.localPath = optionalOf<std::string>(object, "localPath", where);
    file.objectKey = optionalOf<std::string>(object, "objectKey", where);
    file.url = optionalOf<std::string>(object, "url", where);
    file.prefetch = optionalOf<bool>(object, "prefetch", where);
    if (const json* encryption = present(object, "encryption")) file.encryption = decodeEncryption(*encryption, where);
    return file;
}

}  // namespace

// All or nothing: one bad file entry throws and discards the entries already decoded. "files" must
// be present, but an empty list is fine and leaves just the cache settings.
MountConfig MountConfig::decode(ByteView bytes) {
    json document;
    try {
        document = json::parse(bytes.begin(), bytes.end());
    } catch (const json::exception& error) {
        // The parser's own exception is rewrapped so that callers have a single type to catch.
        throw MountConfigError(error.what());
    }
    if (!document.is_object()) throw MountConfigError("the document is not an object");
    const json* files = present(document, "files");
    if (!files) throw MountConfigError("missing key \"files\"");
    if (!files->is_array()) throw MountConfigError("\"files\" is not a list");
    MountConfig config;
    // List order is kept, because configuredItems derives item identifiers from the position.
    for (std::size_t i = 0; i < files->size(); ++i) config.files.push_back(decodeFile((*files)[i], i));
    config.engine = optionalOf<std::string>(document, "engine", "");
    config.cacheLimitMB = optionalOf<std::int64_t>(document, "cacheLimitMB", "");
    config.cacheLimitOverride = optionalOf<bool>(document, "cacheLimitOverride", "");
    config.indexLimitMB = optionalOf<std::int64_t>(document, "indexLimitMB", "");
    return config;
}

std::optional<MountConfig> readMountConfig(const std::filesystem::path& source) {
    std::error_code error;
    auto bytes = readFile(source / "config.json", error);
    if (!bytes) return std::nullopt;
    try {
        return MountConfig::decode(*bytes);
    } catch (const MountConfigError& bad) {
        filesystemLog().error(fmt::format("loadResource: bad config.json: {}", bad.what()));
        return std::nullopt;
    }
}

// Checks the length before decoding, so 63 or 65 digits are refused outright. The decoded buffer
// is wiped once the key is built, leaving the returned key as the holder of the raw bytes.
std::optional<SymmetricKey> parseFileKey(std::string_view hex) {
    if (hex.size() != 2 * SymmetricKey::size) return std::nullopt;
    auto bytes = fromHex(hex);
    if (!bytes) return std::nullopt;
    SymmetricKey key(*bytes);
    wipe(*bytes);
    return key;
}

namespace {

// Chunks of configured objects without encryption, and the only size the
// "spike" reader takes.
constexpr std::int64_t fourMiB = 4'194'304;

void skip(RangeLog& log, const MountConfig::File& file, std::string_view why) {
    log.write(fmt::format("skipping {}: {}", file.name, why));
}

// The file key of an encrypted configured file: the configured hex text, else
// the file's own key item, else the one derived from the vault master key.
// Nothing (with a line saying why, never the key) when none serves.
std::optional<SymmetricKey> configuredFileKey(const MountConfig::File& file, const SharedKeychain& keychain,
                                              RangeLog& log) {
    const auto& encryption = *file.encryption;
    if (encryption.fileKey) {
        auto key = parseFileKey(*encryption.fileKey);
        if (!key) skip(log, file, "its fileKey is not 64 hexadecimal digits");
        return key;
    }
    // Any read that yields no data, whatever its status, moves on to the vault master key.
    auto own = keychain.read(encryption.fileId.lowercased());
    if (own.data) {
        log.write(fmt::format("file key for {}: per-file Keychain item ({} bytes)", file.name, own.data->size()));
        if (own.data->size() != SymmetricKey::size) {
            wipe(*own.data);
            skip(log, file, "its key item is not 32 bytes");
            return std::nullopt;
        }
        SymmetricKey key(*own.data);
        wipe(*own.data);
        return key;
    }
    auto master = keychain.read(personalKeyAccount);
    if (!master.data) {
        log.write(fmt::format("file key for {}: vault master key FAILED {}", file.name,
                              SharedKeychain::describe(master.status)));
        return std::nullopt;
    }
    log.write(fmt::format("file key for {}: vault master key OK", file.name));
    if (master.data->size() != SymmetricKey::size) {
        wipe(*master.data);
        skip(log, file, "the vault master key is not 32 bytes");
        return std::nullopt;
    }
    Vault vault{SymmetricKey(*master.data)};
    wipe(*master.data);
    return vault.fileKey(encryption.fileId);
}

// What configuredItems needs from a reader: the source itself, and whether requests are signed,
// which is used just for the log line.
struct Served {
    std::shared_ptr<ByteSource> source;
    bool signedPerRequest = false;
};

// The read-engine source of a configured object; nothing when it has neither
// a signable key nor a link. Throws what opening the chunk cache throws.
std::optional<Served> engineSource(const MountConfig::File& file, const std::optional<std::string>& url,
                                   std::optional<ChunkCipher> cipher, DriveSetup& setup) {
    // Taken before cipher is moved into the descriptor below. The layout must have the cipher's
    // chunk size, or chunk numbers would not line up with the stored ciphertext.
    const std::int64_t chunkSize = cipher ? cipher->layout().chunkSize() : fourMiB;
    // The name the chunks are cached under. For a bare link it is the path and not the whole link,
    // so a presigned link renewed with a different query still finds its cached chunks.
    // Dereferencing url is valid because the caller guarantees a key or a parseable link.
    std::string identity = file.encryption  ? file.encryption->fileId.lowercased()
                           : file.objectKey ? *file.objectKey
                                            : parseURL(*url)->path;
    auto cache = setup.services().cache();
    Served served;
    std::shared_ptr<HTTPRangeFetcher> fetcher;
    // Signing wins over a link when both are possible. A file with a key but no way to sign falls
    // back to its link.
    if (file.objectKey && setup.canSign()) {
        fetcher = setup.signedFetcher(*file.objectKey);
        served.signedPerRequest = true;
    } else if (url) {
        fetcher = setup.fixedFetcher(*url);
    } else {
        skip(*setup.log(), file, "it has no link and the app hasn't stored R2 keys");
        return std::nullopt;
    }
    fetcher->warmUp();
    ChunkLayout layout(file.size, chunkSize);
    ObjectDescriptor descriptor(ObjectID(identity), file.name, layout, std::move(cipher));
    // The sink gets the descriptor before the reader call below moves it away, so these two
    // statements cannot swap places.
    auto events = std::make_shared<RangeLogSink>(setup.log(), fetcher, descriptor);
    // An aliasing pointer with no owner: LineSpeed::shared() outlives the reader, and dropping the
    // last copy must not delete it.
    std::shared_ptr<LineSpeed> lineSpeed(std::shared_ptr<LineSpeed>(), &LineSpeed::shared());
    auto reader = ObjectReader::make(std::move(descriptor), fetcher, cache, std::move(events),
                                     DriveSetup::configuredFileReaderConfig(), lineSpeed, ReadActivity::shared(),
                                     [] { return ContinuousClock::now(); });
    served.source =
        std::make_shared<CoreSource>(std::vector<std::shared_ptr<ObjectReader>>{reader}, file.size, setup.pool());
    return served;
}

}  // namespace

// Absent values take defaults and a negative index limit is replaced by the default, while 0
// passes through as given. The log may be null; warnings are then dropped but the settings still
// apply.
void applyCacheSettings(const MountConfig& config, const std::shared_ptr<RangeLog>& log) {
    auto resolved = CacheBudget::resolve(config.cacheLimitMB, config.cacheLimitOverride.value_or(false));
    if (resolved.warning && log) log->write(*resolved.warning);
    std::int64_t indexLimitMB = config.indexLimitMB.value_or(MountConfig::defaultIndexLimitMB);
    if (indexLimitMB < 0) {
        if (log)
            log->write(fmt::format("cache: indexLimitMB {} is negative; keeping {}", indexLimitMB,
                                   MountConfig::defaultIndexLimitMB));
        indexLimitMB = MountConfig::defaultIndexLimitMB;
    }
    setSharedCacheSettings(SharedCacheSettings{resolved.budget, indexLimitMB, log});
}

// A localPath takes precedence over a key or link, and the cipher is built just for the remote
// case. In the loop, continue drops one file, while break gives up on the rest and returns what
// was built so far.
std::vector<ItemPtr> configuredItems(const MountConfig& config, const std::filesystem::path& source, DriveSetup& setup,
                                     Date now) {
    std::vector<ItemPtr> items;
    auto& log = *setup.log();
    for (std::size_t i = 0; i < config.files.size(); ++i) {
        const auto& file = config.files[i];
        Served served;
        std::string origin;
        if (file.localPath) {
            // One plain name inside the source folder, never a way out of it.
            auto path = containedJoin(source, *file.localPath);
            if (!path) {
                skip(log, file, "its localPath is not a file name inside the source folder");
                continue;
            }
            try {
                served.source = std::make_shared<LocalFileSource>(*path, file.size);
            } catch (const std::system_error& error) {
                filesystemLog().error(fmt::format("loadResource: bad config.json: {}", error.what()));
                break;
            }
            origin = "local file";
        } else {
            // A link that does not parse is treated as absent, so a file with an object key can
            // still be served by signing.
            std::optional<std::string> url = file.url && parseURL(*file.url) ? file.url : std::nullopt;
            if (!file.objectKey && !url) continue;
            std::optional<ChunkCipher> cipher;
            if (file.encryption) {
                // Decoding accepts any int64, so this has to come before a ChunkLayout is made
                // from the value.
                if (file.encryption->chunkSize < 1) {
                    skip(log, file, "its chunkSize is not positive");
                    continue;
                }
                auto key = configuredFileKey(file, setup.services().keychain, log);
                if (!key) continue;
                cipher.emplace(*key, file.encryption->fileId, ChunkLayout(file.size, file.encryption->chunkSize));
            }
            if (config.usesSpike()) {
                // The spike reader knows nothing of object keys; a file with just a key is left
                // out when that engine is chosen.
                if (!url) continue;
                if (cipher && cipher->layout().chunkSize() != fourMiB) {
                    skip(log, file, "the spike reader takes only 4 MiB chunks");
                    continue;
                }
                auto spike = std::make_shared<HTTPRangeSource>(*url, file.size, setup.log(), std::move(cipher),
                                                               file.prefetch.value_or(true));
                spike->warmUp();
                served.source = std::move(spike);
            } else {
                try {
                    // Handing over the cipher here is fine because the two engines are alternative
                    // branches: it is moved at most once per file.
                    auto engine = engineSource(file, url, std::move(cipher), setup);
                    if (!engine) continue;
                    served = std::move(*engine);
                } catch (const std::exception& error) {
                    filesystemLog().error(fmt::format("loadResource: bad config.json: {}", error.what()));
                    break;
                }
            }
            origin = file.encryption ? "encrypted HTTP ranges" : "HTTP ranges";
        }
        // The identifier uses the position in the configuration, not in items. If file 1 of three
        // is skipped, the others keep firstConfigured + 0 and + 2, so fixing one entry does not
        // renumber its neighbours.
        items.push_back(std::make_shared<TarnuItem>(file.name, ItemType::file, ItemIDs::firstConfigured + i,
                                                    ItemIDs::root, served.source, std::nullopt, now, now));
        std::string reader = "spike reader";
        if (!config.usesSpike()) {
            // Asks for an already opened cache instead of opening one: a local file never needed
            // it, and then the line says "not open".
            auto cache = SharedChunkCache::process().openedCache();
            reader = fmt::format("TarnuCore (cache {})",
                                 cache ? describeCache(*cache, sharedCacheSettings().budget) : "not open");
        }
        log.write(fmt::format("serving {} ({} bytes) from {}{} via {}", file.name, file.size, origin,
                              served.signedPerRequest ? " (signed per request)" : "", reader));
    }
    return items;
}

}  // namespace tarnu
