#pragma once

// config.json of a volume's source folder: the process's chunk-cache budget
// and extra files the volume shows at its top, each served from a local file
// of the source folder or from a stored object reached by key or by link.
// The application writes only the cache keys (keeping the others); the
// volume program reads the file once per load and never writes it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "FileSystemExtension/TarnuItem.h"
#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/Primitives.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

class DriveSetup;
class RangeLog;

// A config.json that does not decode; what() says which key is at fault.
class MountConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct MountConfig {
    // A chunk-encrypted object.
    struct Encryption {
        // Bound into the chunk cipher; also the per-file key item's account
        // and the object's identity in the chunk cache.
        UUID fileId;
        // 64 hexadecimal digits; nothing: the key comes from the key store.
        std::optional<std::string> fileKey;
        // Plaintext bytes per chunk.
        std::int64_t chunkSize = 0;
        bool operator==(const Encryption&) const = default;
    };

    struct File {
        // The item's name at the volume's top.
        std::string name;
        // Plaintext bytes the volume reports; reads stop there.
        std::uint64_t size = 0;
        // A file in the source folder, by its name there.
        std::optional<std::string> localPath;
        std::optional<std::string> objectKey;
        // An absolute link to the object (presigned or public).
        std::optional<std::string> url;
        // Only the "spike" reader: whether an open prefetches (true when absent).
        std::optional<bool> prefetch;
        std::optional<Encryption> encryption;
        bool operator==(const File&) const = default;
    };

    std::vector<File> files;
    // "spike" serves files with a link through HTTPRangeSource; anything
    // else through the read engine.
    std::optional<std::string> engine;
    std::optional<std::int64_t> cacheLimitMB;
    // Only true keeps a cacheLimitMB below 4096.
    std::optional<bool> cacheLimitOverride;
    // The index class's limit in MiB; 512 when absent.
    std::optional<std::int64_t> indexLimitMB;

    static constexpr std::string_view spikeEngine = "spike";
    static constexpr std::int64_t defaultIndexLimitMB = 512;

    bool usesSpike() const { return engine && *engine == spikeEngine; }

    // A missing required key, a value of the wrong JSON type or a fileId that
    // is no UUID throws MountConfigError; unknown keys are ignored, and a
    // null counts as absent.
    static MountConfig decode(ByteView json);

    bool operator==(const MountConfig&) const = default;
};

// Reads <source>/config.json. Nothing, silently, when the file is missing or
// unreadable; nothing, with "loadResource: bad config.json: <reason>" in the
// system log, when it does not decode.
std::optional<MountConfig> readMountConfig(const std::filesystem::path& source);

// The 32-byte key of exactly 64 hexadecimal digits (either case); nothing for
// any other text. The text is a secret: callers never log it.
std::optional<SymmetricKey> parseFileKey(std::string_view hex);

// Makes the configuration's cache budget and index limit, with `log` for the
// cache's lines, the process's cache settings (a cache already open keeps
// its own). The warning of an ignored small limit goes to `log`.
void applyCacheSettings(const MountConfig& config, const std::shared_ptr<RangeLog>& log);

// The items of the configured files, identifiers 200 and up by their place in
// the list, in the root folder and stamped `now`. A file without a usable
// place, key or link is skipped with a line in the set-up's range log; a
// local file that cannot be opened, or a chunk cache that cannot be, ends
// the list there (items built so far are kept).
std::vector<ItemPtr> configuredItems(const MountConfig& config, const std::filesystem::path& source, DriveSetup& setup,
                                     Date now);

}  // namespace tarnu
