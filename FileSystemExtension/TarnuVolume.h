#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "FileSystemExtension/ByteSource.h"
#include "FileSystemExtension/LocalSources.h"
#include "FileSystemExtension/RangeLog.h"
#include "FileSystemExtension/TarnuItem.h"
#include "FileSystemExtension/VolumeCatalog.h"
#include "FileSystemExtension/VolumeResult.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveMounts.h"
#include "Tarnu/Store/DriveResult.h"
#include "Tarnu/Store/DriveScope.h"
#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// Builds the streamed source of an uploaded entry, or nothing when the entry
// cannot be reached (no key or link).
using MakeRemote = std::function<std::shared_ptr<ByteSource>(const DriveEntry&)>;
// Puts the first and last chunks of a just-uploaded file into the chunk cache
// from its staged copy.
using SeedCache = std::function<void(const DriveEntry&, const std::filesystem::path&)>;

// Extended attributes by store key (an entry's file id; the root's is the
// all-zero UUID), then by name.
using XattrMap = std::map<UUID, std::map<std::string, Bytes>>;

// The volume of one mounted drive: the item tree the FUSE adapter shows, the
// drive's catalogue kept in step with it, and the per-file bookkeeping of
// writes, uploads and remote changes.
//
// Every operation answers its value or a Linux errno (VolumeResult). The
// volume lock guards `items`, `catalog`, `dirty`, `nextID`, `openFiles`,
// `growing`, `deferredContent`, `xattrs`, `xattrsDirty` and `warmGeneration`;
// it is held for local disk work but never while waiting for the network,
// for staging room or for a byte source. Lock order: `rewriteLock`, then
// `lock`, then a StagingSource's own lock.
class TarnuVolume : public std::enable_shared_from_this<TarnuVolume> {
  public:
    // What the loader hands to a new volume.
    struct Options {
        // The loader's own items (demo file first); nothing gives the demo
        // file alone.
        std::optional<std::vector<ItemPtr>> items;
        // The drive record drive.json; nothing for a volume without one.
        std::optional<MountedDrive> drive;
        MakeRemote makeRemote;
        SeedCache seedCache;
        std::shared_ptr<RangeLog> log;
        // The drive this process serves; every container path comes from it.
        DriveScope scope = DriveScope::current();
        // The shared defaults; nothing makes every key absent.
        std::shared_ptr<SharedDefaults> defaults;
        std::shared_ptr<Clock> clock = Clock::system();
    };

    // A file being written whose upload may start before it is closed: the
    // in-memory mirror of its stream record.
    struct Growing {
        // Bytes written from the start without a gap.
        std::uint64_t written = 0;
        std::int64_t chunkSize = DriveEntry::newFileChunkSize;
        // The stream record as last written.
        StagingStream stream;
        bool operator==(const Growing&) const = default;
    };

    // New content that arrived for a file while it was open; put in place at
    // its close.
    struct Deferred {
        std::shared_ptr<ByteSource> source;
        std::optional<UUID> previous;
        std::string device;
        bool rechunk = false;
    };

    // Fixed values of the volume.
    static constexpr std::uint64_t MiB = 1'048'576;
    static constexpr std::uint64_t diskHeadroom = 2'147'483'648;   // must stay free after a write
    static constexpr std::uint64_t keptStagedHead = 16 * MiB;      // never released
    static constexpr std::int64_t defaultStagingLimitMB = 10'240;  // "stagingLimitMB" absent
    static constexpr std::chrono::milliseconds roomPoll{250};
    static constexpr std::chrono::seconds waitLogInterval{5};
    static constexpr std::chrono::seconds diskFullPatience{180};
    static constexpr std::chrono::seconds stagingLimitPatience{60};
    static constexpr std::uint64_t copyRequestSize = 4 * MiB;
    // Files written to this size in order start uploading while still
    // written; the freeze mark trails the written end by `streamTrail`,
    // moves in whole upload parts (about `streamPart`) and covers at most
    // `maxStreamParts` of them.
    static constexpr std::uint64_t streamingThreshold = 256 * MiB;
    static constexpr std::uint64_t streamTrail = 64 * MiB;
    static constexpr std::uint64_t streamPart = 32 * MiB;
    static constexpr std::uint64_t maxStreamParts = 9'999;
    // The identity of a volume without a drive record, and of the main drive.
    static constexpr std::string_view fixedVolumeUUID = "3B5BFF00-E3B7-4E1D-9C2A-0E3B71000001";
    static constexpr std::string_view defaultVolumeName = "Tarnu";

    // Makes the volume and loads the drive's catalogue, staged copies, stream
    // records and extended attributes. Never fails: what cannot be read
    // falls back (see loadCatalog).
    static std::shared_ptr<TarnuVolume> make(Options options);
    ~TarnuVolume();
    TarnuVolume(const TarnuVolume&) = delete;
    TarnuVolume& operator=(const TarnuVolume&) = delete;

    // --- identity ---------------------------------------------------------
    struct Identity {
        UUID uuid;
        std::string name;
    };
    static Identity identity(const std::optional<MountedDrive>& drive);
    const Identity volumeIdentity;

    // The process-wide demo file "hello.txt" (identifier 100).
    static ItemPtr demoItem();

    // --- fields -------------------------------------------------------------
    const ItemPtr root;
    std::mutex lock;
    ItemTable items;
    VolumeCatalog catalog;
    std::set<UUID> dirty;
    ItemID nextID = ItemIDs::counterStart;
    std::set<UUID> openFiles;
    std::map<UUID, Growing> growing;
    std::map<UUID, Deferred> deferredContent;
    XattrMap xattrs;
    bool xattrsDirty = false;
    // Set at load; a damaged catalogue also makes the volume read-only.
    bool readOnly;
    std::int64_t generation = 1;
    std::optional<Date> lastOpenedPoke;
    std::optional<Date> lastActivityPoke;
    const MakeRemote makeRemote;
    const SeedCache seedCache;
    const std::shared_ptr<RangeLog> log;
    std::optional<std::int64_t> warmGeneration;
    std::optional<Instant> lastRechunkWaitLog;
    // When a waiting write last wrote its line; shared by every waiting write
    // without the volume lock (nanoseconds of the continuous clock, 0 for never).
    std::atomic<std::int64_t> lastWaitLog{0};
    std::mutex rewriteLock;
    // Not from the design's field list: where the volume's files live and
    // what it reads its settings and time from.
    const DriveScope scope;
    const std::shared_ptr<SharedDefaults> defaults;
    const std::shared_ptr<Clock> clock;
    // catalog.json existed but could not be read or decoded: it was kept
    // aside, the volume serves an empty read-only drive, and neither
    // catalog.json nor xattrs.plist is written, so no empty catalogue
    // reaches the other computers and no file loses its attributes.
    bool catalogDamaged = false;
    // The store key of the root folder's extended attributes.
    static const UUID rootXattrKey;

    // --- helpers of the volume model (caller holds `lock` unless said) -----
    // 2 answers the root; others the item with that identifier, or nothing.
    ItemPtr item(ItemID identifier) const;
    // A copy of the entry with that file id; nothing for no id or no entry.
    std::optional<DriveEntry> entry(const std::optional<UUID>& fileId) const;
    // True when the drive is read-only and a name is not local-only. No lock.
    bool refusesChange(const std::vector<std::string>& names) const;
    // Names that never leave this computer ("._*", ".DS_Store", ".fseventsd*").
    static bool isLocalOnly(const std::vector<std::string>& names);
    // The item's entry exists and is uploaded.
    bool isStored(const TarnuItem& item) const;
    // Raises the counter and answers the new identifier.
    ItemID takeNextID() { return ++nextID; }
    // Writes a line through the range log, when the volume has one. No lock.
    void note(std::string_view line) const;
    // The identifier of the folder item showing the catalogue folder `folderId`;
    // the root for none.
    ItemID folderIdentifier(const std::optional<UUID>& folderId) const;
    // Saves catalog.json from `catalog` (never while `catalogDamaged`).
    void saveCatalog() const;

    // --- set-up --------------------------------------------------------------
    void loadCatalog();
    void moveAppleDoubleFiles();

    // --- local byte sources --------------------------------------------------
    // Copies `size` bytes of `source` into `into`, blocking the calling thread;
    // false at the first failure or when the sizes do not match. Never called
    // with the volume lock held or on a thread the source's completions need.
    static bool copyContent(ByteSource& source, std::uint64_t size, StagingSource& into);

    // --- write staging -------------------------------------------------------
    // The staging limit in bytes, from "stagingLimitMB" (read on every use).
    std::uint64_t stagingLimit() const;
    // Free bytes for staged copies; nothing when unknown. Takes the lock
    // itself only for the simulated "debugDiskHeadroomMB".
    std::optional<std::int64_t> freeSpace();
    // Staged bytes of the other pending files.
    std::uint64_t stagedBytes(const TarnuItem* excluding) const;
    // The quick check before a write, without waiting. Takes the lock itself.
    bool hasRoom(const TarnuItem& item, std::uint64_t adding);
    // Blocks until the write fits or answers ENOSPC. Called without the lock.
    VolumeResult<> waitForRoom(const TarnuItem& item, std::uint64_t adding, std::stop_token stop = {});
    // Releases staged bytes the application reports uploaded; answers how many.
    std::uint64_t freeUploadedBytes();
    struct StreamProgress {
        int liveStreams = 0;
        std::uint64_t sentBytes = 0;
    };
    StreamProgress streamProgress() const;
    // Whether a change starting at `offset` may touch the file (EIO when the
    // bytes there were uploaded and released).
    VolumeResult<> checkFrozen(const TarnuItem& item, std::uint64_t offset);

    // --- stream records ------------------------------------------------------
    // How much of a file written `written` bytes from its start may be
    // uploaded already: 0 below the threshold.
    static std::uint64_t freezeMark(std::uint64_t written, std::int64_t chunkSize);
    // A file made here starts not streaming.
    void startGrowing(const UUID& fileId);
    // After `count` bytes were written at `offset` of the file's staged copy:
    // follows the written end and moves the freeze mark.
    void noteWritten(const UUID& fileId, std::string_view name, std::uint64_t offset, std::uint64_t count);
    // A truncation to `length`.
    void noteTruncated(const UUID& fileId, std::uint64_t length);
    // The file's last writer closed it: a streaming file's record is closed,
    // any other forgets its growing record.
    void noteClosed(const UUID& fileId);
    // Opened for writing again before its upload finished.
    void noteReopened(const UUID& fileId);
    // Upload result or removal: forgets the record and deletes both files.
    void dropStream(const UUID& fileId);
    void saveStream(const UUID& fileId, const StagingStream& stream) const;

    // --- conflict copies and name collisions ---------------------------------
    // Keeps the entry's current version as a file of its own; nothing when
    // that copy exists already. Answers the new item.
    ItemPtr keepConflictCopy(const DriveEntry& of, std::string_view device);
    // The name an incoming item may take in `folder`.
    std::string freeName(std::string_view name, ItemID folder, std::string_view device, bool isFolder,
                         const TarnuItem* excluding) const;
    // True when `identifier` is `item` or lies below it (never for the root).
    bool isInside(ItemID identifier, const TarnuItem& item) const;
    bool isLocalOnlyFile(const TarnuItem& item) const;
    // Removes a local-only file: item, entries, dirty mark and staged copy.
    void discardLocalOnly(const TarnuItem& item);

    // --- extended attributes -------------------------------------------------
    enum class XattrPolicy { always = 0, mustCreate = 1, mustReplace = 2, remove = 3 };
    // The store key of an item; nothing for the loader's own items.
    static std::optional<UUID> xattrKey(const TarnuItem& item);
    // These three take the lock themselves; names outside "user." answer
    // ENOTSUP without it. Names are what the kernel passes ("user.x").
    VolumeResult<Bytes> getXattr(const TarnuItem& item, std::string_view name);
    VolumeResult<> setXattr(const TarnuItem& item, std::string_view name, std::optional<ByteView> value,
                            XattrPolicy policy);
    VolumeResult<std::vector<std::string>> listXattrs(const TarnuItem& item);
    // Writes xattrs.plist when `xattrsDirty` (an XML property list, which
    // people can read and any reader takes); clears the flag only on success.
    void saveXattrs();

    // --- volume operations (namespace, attributes, listing, open/read/write, lifecycle) ---
    // --- end of volume operations ---

  private:
    explicit TarnuVolume(Options& options);
    void readCatalogFile();
    void restoreStream(const DriveEntry& entry, StagingSource& source);
    void noteWaitLine(std::string_view line);
    std::optional<std::int64_t> settingMB(std::string_view key) const;
};

}  // namespace tarnu
