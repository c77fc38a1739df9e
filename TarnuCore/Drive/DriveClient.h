#pragma once

// One drive of one workspace, used without a mounted volume: snapshots of its
// sealed catalogue, ranged reads of its files, uploads into it, and changes of
// its tree by path.
//
// A plain value with no mutable state: copy it to any thread. Every operation
// blocks the calling worker thread and throws. Every change to the drive goes
// through commit(), a conditional read-modify-write of the catalogue object:
// writers on this computer or others are kept apart only by the store's
// conditional write, never by a lock here, and the loser of a race re-reads
// and applies its change again.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TarnuCore/Catalog/SyncManifest.h"
#include "TarnuCore/Drive/DriveClientError.h"
#include "TarnuCore/Drive/DrivePath.h"
#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/ObjectStore/EncryptedUploader.h"
#include "TarnuCore/ObjectStore/ObjectStore.h"
#include "TarnuCore/Workspace/DriveKeys.h"
#include "TarnuCore/Workspace/DriveList.h"
#include "TarnuCore/Workspace/Workspace.h"
#include "TarnuCrypto/ChunkCipher.h"

namespace tarnu {

class DriveListSightings;
class RangeAttempt;

struct DriveClient {
    using DriveError = DriveClientError;
    using Entry = core::DriveEntry;
    // Receives the drive's live items to change in place; may run once per
    // attempt of a commit, each time on freshly read items, so it derives its
    // edits only from them and its own captured values, assigns (never
    // accumulates) what it hands back, and must not block on anything.
    using Change = std::function<void(SyncItems& live)>;
    // Plaintext pieces of a ranged read, in file order, one call at a time.
    using Consumer = std::function<void(ByteView piece)>;
    using Progress = EncryptedUploader::Progress;
    // A fetch of one group of chunks in flight.
    using FetchTask = std::shared_ptr<RangeAttempt>;

    // The catalogue key of the personal main drive.
    static constexpr std::string_view mainManifestKey = "manifest.enc";
    // Attempts of the catalogue's conditional rewrite.
    static constexpr int commitAttempts = 5;
    // Lifetime asked for the links of ranged reads.
    static constexpr std::int64_t readLinkLifetime = 3600;
    // Parts of an upload in flight at once.
    static constexpr int uploadConcurrentParts = 3;
    // Plaintext bytes per part of an upload, rounded down to whole chunks.
    static constexpr std::int64_t uploadPartBytes = 8388608;

    Workspace workspace;
    SyncDevice device;
    // The store key of the drive's sealed catalogue.
    std::string manifestKey;
    // The session of ranged reads; none: the process's own.
    std::optional<HTTPSession> rangeSession;
    // None: the workspace's main drive.
    std::optional<DriveInfo> drive;

    DriveClient(Workspace workspace, SyncDevice device, std::string manifestKey,
                std::optional<HTTPSession> rangeSession = std::nullopt, std::optional<DriveInfo> drive = std::nullopt);
    // A client of the main drive of the personal workspace of a vault.
    DriveClient(std::shared_ptr<ObjectStore> store, const Vault& vault, SyncDevice device,
                std::optional<HTTPSession> rangeSession, std::string manifestKey);

    const std::shared_ptr<ObjectStore>& store() const { return workspace.store; }
    const Vault& vault() const { return workspace.vault; }
    // The drive the client works on: `drive`, or the main drive named "Tarnu".
    DriveInfo target() const;
    DriveKeys keys() const;

    // Snapshots.
    // The catalogue as stored now; an empty one when there is no object.
    DriveSnapshot snapshot() const;
    struct OpenedCatalogue {
        SyncManifest manifest;
        // The keys of the stored copy this version does not know, so a
        // rewrite can keep them.
        UnknownFields unknown;
    };
    // Opens sealed catalogue bytes: the drive's restricted vaults newest
    // first, then the workspace's vaults. Refuses with notOnDrive of
    // DriveAccessError (a restricted drive this computer holds no key for),
    // the read-only store's TeamError when it is waiting for keys or checks,
    // else otherVault. The decoder's CatalogError passes through.
    OpenedCatalogue openCatalogue(ByteView sealed) const;

    // Ranged reads.
    // Hands the plaintext of [offset, offset + length) of a stored file
    // (clipped to its end; no length: to the end) to `into`, once per
    // covering chunk, in file order, never concurrently. Up to `parallel`
    // ranged requests of `chunksPerRequest` chunks each are in flight (values
    // below 1 count as 1). A wrong key is noticed on the first chunk and the
    // next candidate vault is tried; pieces already handed out stay handed
    // out when a read fails. Throws isAFolder, noKey, the fetch's
    // R2Error/HTTPError, TarnuCryptoError, std::out_of_range when offset plus
    // length passes 2^64 - 1, std::invalid_argument for a chunk size below 1,
    // CancellationError, or what `into` throws.
    void read(const SyncItem& item, std::uint64_t offset, std::optional<std::uint64_t> length, int chunksPerRequest,
              int parallel, const Consumer& into, std::stop_token stop = {}) const;
    // first...first+per-1, the next `per`, ..., the last ending at `last`.
    static std::vector<ChunkIndexRange> chunkGroups(std::uint64_t first, std::uint64_t last, int per);
    // The group of chunkGroups that begins at chunk `start`.
    static ChunkIndexRange chunkGroup(std::uint64_t start, std::uint64_t last, int per);
    // Cancels every pending fetch without waiting for it.
    static void cancelAll(const std::vector<FetchTask>& tasks);

    // Upload.
    // Encrypts a local file under the drive's key for new content, uploads it
    // resumably and enters it at `target` (a trailing "/" or an existing
    // folder: inside it under the source's name; else the last component is
    // the name). Interrupted, the same call with the same arguments resumes:
    // `stateDirectory` keeps the content id and the uploader's state per
    // source, target, size, modification time and chunk size. Two such calls
    // at once take turns (a lock beside the state files).
    Entry upload(const std::filesystem::path& source, std::string_view destination,
                 const std::filesystem::path& stateDirectory, std::int64_t chunkSize, Progress progress = {},
                 std::stop_token stop = {}) const;
    // The name of an upload's state files: 24 lower-case hex digits.
    static std::string uploadKey(const std::filesystem::path& source, const std::vector<std::string>& parent,
                                 std::string_view name, std::uint64_t size, double modified, std::int64_t chunkSize);
    // 8 MiB of chunks per part, at least 1.
    static int chunksPerPart(std::int64_t chunkSize);

    // The catalogue rewrite.
    // Refuses a drive whose writes wait, a read-only folder scope and a drive
    // without a sealing key before reading; then reads, opens, applies
    // `change` to the live items, merges and writes back under the store's
    // condition, up to five attempts. Answers the catalogue the last merge
    // produced. Afterwards deletes content that no catalogue of its space
    // keeps any more (two passes; never fails the commit). `sleep` replaces
    // the back-off between attempts (tests).
    SyncManifest commit(const Change& change, std::stop_token stop = {}, const ObjectStore::Sleeper& sleep = {}) const;
    // Deletes the released contents that two successive readings of every
    // catalogue of their space find unkept. Never throws.
    void deleteReleased(const std::map<UUID, ObjectSpace>& released, DriveListSightings& sightings) const noexcept;

    // Changes by path.
    // The item and everything below it, ordered by path; a folder with live
    // content needs `recursive`.
    std::vector<Entry> remove(std::string_view path, bool recursive, std::stop_token stop = {}) const;
    Entry move(std::string_view from, std::string_view to, std::stop_token stop = {}) const;
    // Makes the folder and any missing parents; an existing folder is answered.
    Entry makeFolder(std::string_view path, std::stop_token stop = {}) const;

    // Where an uploaded file goes and what it holds.
    struct Placement {
        std::vector<std::string> parent;
        std::string name;
        UUID contentId;
        std::uint64_t size = 0;
        std::int64_t chunkSize = 0;
        KeyScope keyScope = KeyScope::team;
        std::int64_t keyVersion = 1;
        // Drawn once before the commit, so every attempt adds the same item.
        UUID itemId;
    };
    // The placement change of an upload: a new file, or new content for the
    // file already of that name (isAFolder when a folder holds the name).
    static void placeFile(const Placement& placement, SyncItems& live, CatalogTime now);
    // Makes every missing folder along the components; the deepest folder's
    // id, none for no components. notAFolder when a component is a file.
    static std::optional<UUID> ensureFolders(const std::vector<std::string>& components, SyncItems& live,
                                             CatalogTime now);
};

}  // namespace tarnu
