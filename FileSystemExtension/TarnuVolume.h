#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "FileSystemExtension/ByteSource.h"
#include "FileSystemExtension/DefaultsWatch.h"
#include "FileSystemExtension/LocalSources.h"
#include "FileSystemExtension/RangeLog.h"
#include "FileSystemExtension/ResultsWatch.h"
#include "FileSystemExtension/StagingSpares.h"
#include "FileSystemExtension/TarnuItem.h"
#include "FileSystemExtension/VolumeCatalog.h"
#include "FileSystemExtension/VolumeResult.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveMounts.h"
#include "Tarnu/Store/DriveResult.h"
#include "Tarnu/Store/DriveScope.h"
#include "TarnuCore/Catalog/SyncManifest.h"
#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Platform/UniqueFd.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// Builds the streamed source of an uploaded entry, or nothing when the entry
// cannot be reached (no key or link).
using MakeRemote = std::function<std::shared_ptr<ByteSource>(const DriveEntry&)>;
// Puts the chunks of a just-uploaded file into the chunk cache from its
// plain local copy, given as a descriptor open for reading (its name may be
// gone already; the descriptor stays the caller's). `released` is a range
// whose disk space was given back while the file streamed: it reads as
// zeros and is not the file's content. Ends early once the stop token is
// set: the volume is going.
using SeedCache =
    std::function<void(const DriveEntry&, int localCopy, std::optional<ByteRange> released, std::stop_token)>;

// What one save of catalog.json wrote and made durable.
struct CatalogSave {
    std::size_t entries = 0;
    // Staged copies of files closed since the last save, synced before it.
    std::size_t stagedSynced = 0;
    // Journal lines the save made unnecessary.
    std::size_t journaled = 0;
};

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
// for staging room or for a byte source. Lock order: a file's edit gate
// (`editGates`), then `lock`, then a StagingSource's own lock.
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
        // The free bytes of the disk holding a folder, nothing when unknown;
        // nothing here asks statvfs.
        std::function<std::optional<std::int64_t>(const std::filesystem::path&)> diskFree;
        // Told after each save of catalog.json, with the volume lock held.
        std::function<void(const CatalogSave&)> catalogSaved;
        // Told while a save made without the volume lock (saveUnlocked) has
        // let go of it, before it writes: for tests that change the volume
        // in that moment.
        std::function<void()> savingUnlocked;
        // Told when an edit of a stored file has its new copy ready, before
        // it takes the volume lock to make that copy the file's content: for
        // tests that change the volume in that moment.
        std::function<void()> editCopied;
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
    // A write's quick check measures the disk again at most this often, or
    // once this many bytes were let through since the last measurement.
    static constexpr std::chrono::milliseconds freeSpaceRecheck{100};
    static constexpr std::uint64_t freeSpaceRecheckBytes = 64 * MiB;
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
    // Guards `editGates` only, and is held only to take or drop a gate.
    std::mutex rewriteLock;
    // Stored files being brought into staging for an edit, each with the gate
    // its writers and truncations wait at while it is fetched.
    std::map<UUID, std::shared_ptr<std::mutex>> editGates;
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
    // Saves catalog.json from `catalog` now (never while `catalogDamaged`),
    // after syncing the staged copies of the files closed since the last
    // save. Caller holds `lock`.
    void saveCatalog();

    // --- catalogue saves in batches ------------------------------------------
    // The entries with these ids changed or went. Without batching
    // catalog.json is saved at once. With it the change goes to the
    // catalogue's journal at once, and catalog.json (the hand-off to the
    // application) is saved for many changes together: once the volume has
    // been quiet for `saveQuiet`, at the latest `saveMaxDelay` after the
    // first unsaved change (longer for a catalogue whose save takes long),
    // and at once when `saveBatchLimit` changes wait. Caller holds `lock`.
    void catalogChanged(std::initializer_list<UUID> fileIds);
    // Saves catalog.json when changes wait for it. Takes `lock` itself.
    void flushCatalog();
    // Saves catalog.json from a copy of the catalogue taken under `lock`,
    // which is let go while the staged copies are synced and the file is
    // written, and held again on return (never while `catalogDamaged`).
    // Saves follow each other in the order of their copies, so a later one
    // is never overwritten by an earlier. Answers whether it saved. Caller
    // holds `lock` through `guard`.
    bool saveUnlocked(std::unique_lock<std::mutex>& guard);
    // Turns batching on, without the saver (a caller flushes).
    void batchCatalogSaves() { batchSaves_ = true; }
    // Makes the staged copies of the files closed since the last save durable
    // now, without `lock` (taken only to hand them over), so that a save
    // about to be made under it has few left to wait for. Caller does not
    // hold `lock`.
    void syncClosedCopies();
    // Turns batching on and starts the thread that saves each batch.
    void startCatalogSaver();
    // From now on new files take their staged copies from spares made ahead
    // (start() calls it). Takes `lock` itself.
    void useStagingSpares();
    // Set once by useStagingSpares (guarded by `lock`), then kept until the
    // volume goes.
    std::unique_ptr<StagingSpares> stagingSpares;
    static constexpr std::chrono::milliseconds saveQuiet{50};
    static constexpr std::chrono::milliseconds saveMaxDelay{500};
    static constexpr std::size_t saveBatchLimit = 1000;
    // A batch waits at least this many times as long as the last save took,
    // so that saving a large catalogue never takes most of the volume's time.
    static constexpr int saveSpacing = 4;

    // --- set-up --------------------------------------------------------------
    // `stored`: catalog.json's bytes as read, when it was there.
    void loadCatalog(const std::optional<Bytes>& stored);
    // A pending file whose staged copy is gone at load (the program died
    // while it took in the upload result): the uploaded entry from the
    // record not yet applied, or from the stored object when it can be read;
    // nothing when neither is there.
    std::optional<DriveEntry> recoverUploaded(const DriveEntry& entry);
    static constexpr std::chrono::seconds recoveryProbePatience{20};
    void moveAppleDoubleFiles();

    // --- local byte sources --------------------------------------------------
    // Copies `size` bytes of `source` into `into`, blocking the calling thread;
    // false at the first failure or when the sizes do not match, and at once
    // when `stop` is requested (a read left unanswered is let go). Never called
    // with the volume lock held or on a thread the source's completions need.
    static bool copyContent(ByteSource& source, std::uint64_t size, StagingSource& into, std::stop_token stop = {});

    // --- write staging -------------------------------------------------------
    // The staging limit in bytes, from "stagingLimitMB" (read on every use).
    std::uint64_t stagingLimit() const;
    // Free bytes for staged copies, measured now; nothing when unknown.
    // Takes the lock itself only for the simulated "debugDiskHeadroomMB".
    std::optional<std::int64_t> freeSpace();
    // Whether `adding` bytes leave the disk above `diskHeadroom`, for the
    // quick check before a write: the last measurement lowered by every write
    // let through since; the disk is measured again once that measurement is
    // `freeSpaceRecheck` old, once the writes let through since come to
    // `freeSpaceRecheckBytes`, and before a write is refused on it. Counts a
    // write it lets through. Without the lock.
    bool diskHasRoom(std::uint64_t adding);
    // Staged bytes of the other pending files.
    std::uint64_t stagedBytes(const TarnuItem* excluding) const;
    // The quick check before a write, without waiting. Takes the lock itself.
    bool hasRoom(const TarnuItem& item, std::uint64_t adding);
    // Its staging-limit half. Caller holds `lock`.
    bool hasStagingRoom(const TarnuItem& item, std::uint64_t adding) const;
    // The bytes a new file could stage now without being refused: the room
    // the disk has above `diskHeadroom`, and while other files wait for
    // upload no more than the staging limit leaves them. Nothing when
    // neither bounds it (the disk's free space unknown, nothing pending).
    // Called without the lock.
    std::optional<std::uint64_t> stagingRoom();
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
    // Each operation answers its value or an errno; an absent item or a name
    // the kernel could not give as UTF-8 text (nullopt) is answered as the
    // operation's own rule says. Replies that come later are called exactly
    // once, on any thread.
    using Name = std::optional<std::string>;

    // Attribute bits of a get or set request.
    struct Attr {
        enum : std::uint32_t {
            type = 1,
            mode = 2,
            linkCount = 4,
            owner = 8,
            group = 16,
            flags = 32,
            size = 64,
            allocatedSize = 128,
            fileID = 256,
            parentID = 512,
            accessTime = 1024,
            modifyTime = 2048,
            changeTime = 4096,
            birthTime = 8192,
            backupTime = 16384,
            addedTime = 32768,
            all = 65535,
        };
    };
    // An item's attributes; `valid` says which were filled in.
    struct ItemAttributes {
        std::uint32_t valid = 0;
        ItemType type = ItemType::file;
        std::uint32_t mode = 0;
        std::uint32_t linkCount = 0;
        std::uint32_t uid = 0;
        std::uint32_t gid = 0;
        std::uint32_t flags = 0;
        std::uint64_t size = 0;
        std::uint64_t allocatedSize = 0;
        ItemID fileID = 0;
        ItemID parentID = 0;
        Date accessTime{};
        Date modifyTime{};
        Date changeTime{};
        Date birthTime{};
    };
    // A change of attributes; what the volume handled is marked in `consumed`.
    struct SetAttributesRequest {
        std::optional<std::uint64_t> size;
        std::optional<Date> modifyTime;
        std::optional<Date> birthTime;
        std::optional<Date> accessTime;
        std::optional<Date> changeTime;
        std::optional<Date> backupTime;
        std::optional<Date> addedTime;
        std::optional<std::uint32_t> mode;
        std::optional<std::uint32_t> uid;
        std::optional<std::uint32_t> gid;
        std::optional<std::uint32_t> flags;
        std::uint32_t consumed = 0;
    };
    using AttributesReply = std::function<void(VolumeResult<ItemAttributes>)>;

    // Attributes (caller holds `lock`): only the `wanted` bits are filled in.
    ItemAttributes attributes(const TarnuItem& item, std::uint32_t wanted = Attr::all) const;
    VolumeResult<ItemAttributes> getAttributes(const ItemPtr& item);
    // Replies on the calling thread, or later from a worker when a stored
    // file must first be brought into staging.
    void setAttributes(const ItemPtr& item, SetAttributesRequest request, AttributesReply reply);
    // Caller holds `lock`. Nothing after a failing step is applied.
    VolumeResult<ItemAttributes> applyAttributes(SetAttributesRequest& request, TarnuItem& item);
    // The volume stores no owner, group or permissions: an item shows the
    // mounting user and a mode that follows from what it is (`attributes`).
    // A request may set them only to what they are; any other value is
    // EPERM, so that no program is told a change was made that was not.
    // Caller holds `lock`.
    VolumeResult<> checkKept(const SetAttributesRequest& request, const TarnuItem& item) const;
    // Touches the drive's "activity" marker, at most once a second. No lock.
    void touchActivity(std::string_view name);

    // Namespace.
    static constexpr std::string_view refusedFolderNames[] = {".Trashes", ".fseventsd", ".Spotlight-V100",
                                                              ".TemporaryItems", ".DocumentRevisions-V100"};
    VolumeResult<ItemPtr> lookup(const ItemPtr& directory, const Name& name);
    VolumeResult<ItemPtr> createItem(const Name& name, ItemType type, const ItemPtr& directory);
    VolumeResult<> removeItem(const ItemPtr& item, const Name& name, const ItemPtr& directory);
    // `over` is the item the new name replaces, if any. Every check is made
    // before anything is removed, so a failed rename changes nothing.
    VolumeResult<std::string> renameItem(const ItemPtr& item, const Name& sourceName, const Name& newName,
                                         const ItemPtr& destination, const ItemPtr& over);
    // Caller holds `lock`.
    VolumeResult<ItemPtr> makeItem(const std::string& name, ItemType type, const TarnuItem& directory);
    // Whether `remove` would succeed (EPERM, ENOTEMPTY). Caller holds `lock`.
    VolumeResult<> checkRemovable(const TarnuItem& item) const;
    VolumeResult<> remove(const TarnuItem& item);
    static void renameEntry(DriveEntry& entry, const std::string& name, const std::optional<UUID>& parent);

    // Listing. The packer answers whether it took the row.
    struct ListingRow {
        std::string name;
        ItemPtr item;
        std::optional<ItemAttributes> attributes;
    };
    using DirectoryPacker = std::function<bool(const std::string& name, ItemType type, ItemID identifier,
                                               std::uint64_t nextCookie, const ItemAttributes* attributes)>;
    // Packs rows from `cookie` on; answers the verifier (the generation).
    // Without `wanted` the rows are names only and begin with "." and "..".
    VolumeResult<std::int64_t> enumerateDirectory(const ItemPtr& directory, std::uint64_t cookie,
                                                  std::optional<std::uint32_t> wanted, const DirectoryPacker& pack);
    // Caller holds `lock`.
    std::vector<ListingRow> listing(const TarnuItem& directory, std::optional<std::uint32_t> wanted) const;

    // Open, close, read and write.
    struct OpenMode {
        enum : std::uint32_t { read = 1, write = 2 };
    };
    using WriteReply = std::function<void(VolumeResult<std::size_t>)>;
    VolumeResult<> openItem(const ItemPtr& item, std::uint32_t modes);
    // `keptModes`: what the item's remaining open handles still hold.
    void closeItem(const ItemPtr& item, std::uint32_t keptModes);
    // Replies from the source's completion, with at most `length` bytes.
    void read(const ItemPtr& item, std::int64_t offset, std::size_t length, ReadCompletion reply);
    // Replies on the calling thread when the write can go ahead at once, else
    // later from a worker (a stored file is fetched first; a write that does
    // not fit waits for room). `stop` is the writer giving up (the kernel's
    // interrupt of the request): a fetch under way then ends with EINTR.
    // `data` is copied only when the write cannot be answered at once.
    void write(ByteView data, const ItemPtr& item, std::int64_t offset, WriteReply reply, std::stop_token stop = {});
    // Caller holds `lock`.
    VolumeResult<> prepareForWriting(const TarnuItem& item);
    VolumeResult<std::size_t> writeStaged(TarnuItem& item, std::uint64_t offset, ByteView data);
    std::shared_ptr<ByteSource> releaseOpen(const UUID& fileId, TarnuItem& item);
    // Ends a version of the file: pending, its size and time in the entry,
    // the version raised when bytes changed, catalog.json saved. `closed`
    // only words the log line (a close, or a change made with no writer).
    void finishWriting(const UUID& fileId, TarnuItem& item, bool closed = true);
    // A file waiting for upload is found by its staged copy's name alone (by
    // the upload, and at the next start). A copy the item reads that has no
    // name any more (something removed it while it was open) is written
    // again under the name and read from there, with a line that says so;
    // where that cannot be done, the line says what is at stake. Caller
    // holds `lock`.
    void keepStagedName(const UUID& fileId, TarnuItem& item);
    // Files some handle holds open for writing (guarded by `lock`): their
    // changes end a version at the last writer's close; a change to any
    // other file (a truncate by path) is a version of its own at once.
    std::set<UUID> openWriters;

    // Editing stored files: brings an uploaded file into staging as a new
    // version before it changes. Called without `lock`, on a worker thread.
    static constexpr std::uint64_t rewriteFetchLimit = 2'147'483'648;
    VolumeResult<> beginEditing(const ItemPtr& item, bool download, std::stop_token stop = {});
    // The file's gate of beginEditing, and its release (forgotten once
    // nobody waits at it).
    std::shared_ptr<std::mutex> editGate(const UUID& fileId);
    void leaveEditGate(const UUID& fileId, std::shared_ptr<std::mutex> gate);
    // One attempt of beginEditing, at the file's gate: EAGAIN when the
    // file's content changed while it was fetched.
    VolumeResult<> editStored(const ItemPtr& item, const UUID& fileId, bool download, std::stop_token stop);
    struct StoredEntry {
        DriveEntry entry;
        std::shared_ptr<ByteSource> source;
    };
    // Caller holds `lock`.
    std::optional<StoredEntry> storedEntry(const TarnuItem& item) const;
    static void startRewrite(DriveEntry& entry, std::uint64_t stagedSize);

    // Lifecycle and properties.
    struct Statistics {
        std::string typeName = "tarnu";
        std::uint64_t blockSize = 4096;
        std::uint64_t ioSize = MiB;
        std::uint64_t totalBlocks = 268'435'456;
        std::uint64_t availableBlocks = 268'435'456;
        std::uint64_t freeBlocks = 268'435'456;
        std::uint64_t usedBlocks = 0;
        std::uint64_t totalFiles = 0;
        std::uint64_t freeFiles = 9'223'372'036'854'775'807;
    };
    static constexpr std::uint32_t maximumLinkCount = 1;
    static constexpr std::uint32_t maximumNameLength = 255;
    static constexpr bool restrictsOwnershipChanges = true;
    static constexpr bool truncatesLongNames = false;
    static constexpr std::uint32_t maximumFileSizeInBits = 64;
    static constexpr std::uint32_t maximumXattrSizeInBits = 24;
    ItemPtr activate();
    void deactivate();
    void mount();
    // Makes staged data durable and saves catalog.json and xattrs.plist.
    void unmount();
    // Makes staged data durable; the catalogue is not saved.
    void synchronize();
    // The store's fixed figures, except that free and available blocks are
    // the staging room when that is smaller: what a write may still stage
    // is what `df` shows.
    Statistics volumeStatistics();
    // The volume holds no links: reading one is EINVAL, making one ENOTSUP.
    static VolumeResult<> readSymbolicLink();
    static VolumeResult<> createSymbolicLink();
    static VolumeResult<> createLink();
    // Caller holds `lock`.
    void flushStagedFiles();
    // --- end of volume operations ---

    // --- background work: results timer, upload results, re-chunked copies,
    //     remote changes, warming ---
    // Starts the results timer (first tick one second from now on the
    // volume's clock, then every second; ticks never overlap) and warming.
    // Between ticks, result records placed in the drive's Results folder are
    // taken in on the timer's thread once `resultsSettle` has passed after
    // the last of a batch (where the folder can be watched).
    // The loader calls it once after `make`; tests drive `tick` themselves.
    void start();
    void startResultsTimer();
    // One pass of the timer: upload results, remote changes, xattrs.plist,
    // the warming setting. Never throws; a step that fails is logged and the
    // next step runs.
    void tick();
    // Applies and deletes the drive's Results records, then seeds the cache
    // from the local copies they and earlier ones let go (with no record too,
    // for seeds that waited for a copy to end). Takes `lock` itself, only when the
    // folder holds something, and only to apply them: the folder is read and
    // its records deleted, and the cache seeded, without it.
    void applyResults();
    // The records' part of applyResults: applies each, saves, lets the staged
    // copies go; answers what became of each. Caller holds `lock` through
    // `guard`, which the save lets go of while it writes (saveUnlocked).
    std::vector<ResultDisposition> applyResultRecords(ClaimedDriveResults& records,
                                                      std::unique_lock<std::mutex>& guard);
    // Held through applyResults: a claim puts back what it finds claimed, so
    // two at once would put back each other's records. Taken before `lock`.
    std::mutex resultsGate_;
    // What an upload record sets in the entry it was made for.
    static void takeUpload(DriveEntry& entry, const DriveResult& record);
    enum class RechunkOutcome { applied, keep, declined };
    // Caller holds `lock`.
    RechunkOutcome applyRechunk(const DriveResult& record, const DriveEntry& entry);
    RechunkOutcome declineRechunk(std::string_view reason, const DriveEntry& entry,
                                  const std::optional<std::filesystem::path>& rechunkFile);
    // After an upload: forgets the file's stream, queues its staged copy for
    // seeding and deletes the copy's name. `staged` is what the item read
    // when the record was taken in (the copy uploaded): seeding reads that
    // copy itself, and the name goes only while it still names it. With
    // `item` and `source`, the item takes the uploaded object as its source
    // once seeding is done; until then it reads its staged copy, so no read
    // in between needs the store. Caller holds `lock`.
    void releaseStagedCopy(const DriveEntry& uploaded, const ItemPtr& item = nullptr,
                           std::shared_ptr<ByteSource> source = nullptr, std::shared_ptr<ByteSource> staged = nullptr);
    // A local copy waiting to be seeded into the cache, with the item that
    // takes its uploaded source once that is done.
    struct QueuedSeed {
        DriveEntry entry;
        UniqueFd copy;  // none: nothing to seed
        std::optional<ByteRange> released;
        // The item takes `source` after seeding, unless its source changed
        // from `staged` meanwhile (a new edit, a refreshed link).
        ItemPtr item;
        std::shared_ptr<ByteSource> staged;
        std::shared_ptr<ByteSource> source;
    };
    // Takes a local plain copy of the entry (when it exists) out of its
    // folder at once and queues it, open, for `seedQueued`. Seeding the
    // whole file takes long, so it waits for the lock to be let go; with the
    // name already gone, nothing made at that name meanwhile (a new staged
    // copy of the same file) is touched, and a crash leaves nothing behind.
    // Caller holds `lock`.
    void seedAndRemove(QueuedSeed queued, const std::optional<std::filesystem::path>& copy);
    // Seeds the cache from every queued copy, closes it and switches its
    // item; a failing seeder is logged and ignored. Ends early once the
    // volume goes or the program leaves. Called without `lock`.
    //
    // Once the volume is started, the seeds wait while files are being
    // created or written (until none was for `seedQuiet`), unless more than
    // `seedBacklog` files or `seedBacklogBytes` wait: each seed makes files
    // in the cache, and made beside a copy's creates they slowed them down.
    // A file waiting reads its staged copy, which stays open. Seeding looks
    // every `seedsBetweenLooks` seeds whether result records wait, and then
    // leaves the rest for after them.
    void seedQueued();
    static constexpr std::size_t seedsBetweenLooks = 16;
    static constexpr std::chrono::milliseconds seedQuiet{500};
    static constexpr std::size_t seedBacklog = 2000;
    static constexpr std::uint64_t seedBacklogBytes = 256 * MiB;
    std::vector<QueuedSeed> queuedSeeds;  // guarded by `lock`
    bool deferSeeds_ = false;             // guarded by `lock`; set by start()
    // When a file was last created or written through the volume.
    std::optional<Instant> lastStagedChange_;  // guarded by `lock`
    // Reads, applies and deletes remote-changes.json. Never fails outward.
    void takeRemoteChanges();
    // Caller holds `lock`. A change whose parent folder is added later in the
    // same list waits for that folder, so it never lands in the root.
    void applyRemoteChanges(const std::vector<CatalogChange>& changes, const std::optional<UUID>& keyAccess);
    void applyRemoteChange(const CatalogChange& change, const std::optional<UUID>& keyAccess);
    // Brings back the folder with that id (and those above it) when this
    // computer removed it and the removal is not through yet, as the merge
    // brings back a removed folder that holds a live item. Caller holds `lock`.
    void reviveRemovedFolder(const std::optional<UUID>& folderId, std::string_view device);
    // Whether this computer's entry still shows `item` as the merge saw it,
    // and whether it is sealed by the key `item` names.
    static bool matches(const DriveEntry& entry, const SyncItem& item);
    static bool hasSameKey(const DriveEntry& entry, const SyncItem& item, const std::optional<UUID>& keyAccess);
    // An entry whose name is not one safe path component, or whose drive path
    // (or that of a folder above it) is longer than maxPathBytes, stays out
    // of the item tree, and so does everything below it. Caller holds `lock`.
    bool isKeptOut(const DriveEntry& entry) const;
    // The entry's drive path through the catalogue's index; nothing when it
    // is longer than maxPathBytes. Caller holds `lock`.
    std::optional<std::string> catalogPath(const DriveEntry& entry) const;
    // Takes an item and everything below it out of the item tree (their
    // entries stay). Caller holds `lock`.
    void dropSubtree(const ItemPtr& top);
    // Drops the items below `top` whose path would pass maxPathBytes, `top`'s
    // own path being `topLength` bytes long. Caller holds `lock`.
    void keepOutTooDeep(const ItemPtr& top, std::size_t topLength);
    // Warms the heads of the newest stored media files in the background.
    void warm();
    void checkWarmGeneration();
    static constexpr std::size_t warmLimit = 200;
    static constexpr std::chrono::seconds warmPause{5};
    // How long the results watch waits after a record for the rest of its
    // batch, so one intake takes the batch in; and how long at most while
    // records keep coming, as every intake saves the catalogue.
    static constexpr std::chrono::milliseconds resultsSettle{30};
    static constexpr std::chrono::milliseconds resultsLongest{250};
    static constexpr std::uint64_t warmHeadBytes = 4 * MiB;
    static constexpr std::int64_t warmPieceBytes = 4 * MiB;
    static constexpr double warmQuietSeconds = 3;
    static constexpr std::chrono::seconds rechunkWaitLogInterval{300};

    // What the kernel must forget after the volume changed under it: a name
    // in a folder (`name` set) or an item's attributes and cached content.
    struct KernelInvalidation {
        ItemID item = 0;  // the folder of `name`, or the item itself
        std::optional<std::string> name;
        bool operator==(const KernelInvalidation&) const = default;
    };
    // Takes a list; with `waitForKernel` it returns once the kernel was told.
    using InvalidationSink = std::function<void(std::vector<KernelInvalidation>, bool waitForKernel)>;
    // Where invalidations go (the FUSE adapter). The sink is called without
    // the volume lock, from the timer's thread or after a close.
    void setInvalidationSink(InvalidationSink sink);
    // Hands what was collected to the sink. Called without `lock`; waits for
    // the kernel only when asked (never from inside a kernel request).
    void flushInvalidations(bool waitForKernel = false);
    // Caller holds `lock`.
    void invalidateName(ItemID folder, const std::string& name) { pendingInvalidations.push_back({folder, name}); }
    void invalidateItem(ItemID item) { pendingInvalidations.push_back({item, std::nullopt}); }
    std::vector<KernelInvalidation> pendingInvalidations;  // guarded by `lock`

  private:
    explicit TarnuVolume(Options& options);
    // Held while the sink is called, so a sink taken away is never called again.
    std::mutex sinkLock_;
    InvalidationSink invalidationSink_;  // guarded by sinkLock_
    std::jthread timer_;
    struct ResultsWake;
    // Declared after the timer, so it stops first; it never holds the volume.
    std::unique_ptr<ResultsWatch> resultsWatch_;
    // Catalogue batches (guarded by `lock`): whether changes wait for a
    // save, how many, since when, and the staged copies to sync before it.
    bool batchSaves_ = false;
    std::size_t unsavedChanges_ = 0;
    std::chrono::steady_clock::time_point firstUnsaved_;
    std::chrono::steady_clock::duration lastSaveTook_{};
    std::vector<std::shared_ptr<StagingSource>> unsynced_;
    // Makes `staged` durable, with the staging folder when a spare was named
    // since its last sync (`spares` from `stagingSpares`). Caller holds
    // `saveGate_`.
    void syncStaged(const std::vector<std::shared_ptr<StagingSource>>& staged, StagingSpares* spares);
    const std::function<void(const CatalogSave&)> catalogSaved_;
    const std::function<void()> savingUnlocked_;
    const std::function<void()> editCopied_;
    // Held while catalog.json is written, after `lock` when both are held.
    std::mutex saveGate_;
    // When the saver should save next; shared with its thread, which holds
    // the volume only weakly.
    struct SaverSignal {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::optional<std::chrono::steady_clock::time_point> due;  // guarded by mutex
    };
    const std::shared_ptr<SaverSignal> saverSignal_ = std::make_shared<SaverSignal>();
    std::jthread saver_;
    // Stops warming runs when the volume goes.
    std::stop_source backgroundStop_;
    void warmRun(std::vector<DriveEntry> candidates);
    // catalog.json's bytes, when it could be read.
    std::optional<Bytes> readCatalogFile();
    void replayJournal();
    void restoreStream(const DriveEntry& entry, StagingSource& source);
    void noteWaitLine(std::string_view line);
    std::optional<std::int64_t> settingMB(std::string_view key) const;
    std::optional<std::int64_t> simulatedFreeSpace();
    std::optional<std::int64_t> measureFreeSpace();
    // The staging folder's path once formed (guarded by its lock).
    std::mutex stagingFolderLock_;
    std::optional<std::filesystem::path> stagingFolder_;
    const std::function<std::optional<std::int64_t>(const std::filesystem::path&)> diskFree_;
    // The disk as the quick check last measured it (guarded by its lock):
    // `admitted` counts every byte let through since the volume was made,
    // `admittedAtMeasure` as it stood when the measurement began.
    struct MeasuredDisk {
        std::optional<std::int64_t> free;
        Instant at;
        std::uint64_t admittedAtMeasure = 0;
    };
    std::mutex diskLock_;
    std::optional<MeasuredDisk> measuredDisk_;
    std::uint64_t admitted_ = 0;
    mutable std::mutex settingsLock_;
    // Nothing without defaults; asked under `settingsLock_`.
    const std::unique_ptr<DefaultsWatch> settingsWatch_;
    mutable bool settingsRead_ = false;
    mutable SharedDefaults::Stamp settingsStamp_;  // which file the settings were read from
    mutable nlohmann::json settings_;
};

}  // namespace tarnu
