#pragma once

// The upload engine: every two seconds, on the main thread, one pass reads
// the catalogue of each drive it serves and turns its entries into work
// (sooner while uploads free their slots, and once the file-system program
// has taken the records of the last ones, so that the file list naming them
// follows at once):
// uploads of closed files, uploads of files still being copied in, renewed
// download links and deletions handed back to the file-system program. The
// work itself runs on worker threads and reports back to the main thread;
// a pass never waits. Everything the engine remembers about jobs is kept in
// memory; what survives a restart is the catalogues, the upload state files
// (so an interrupted upload resumes its stored parts) and the shared
// defaults.

#include <QObject>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Tarnu/MainThread/MainQueue.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveLabels.h"
#include "Tarnu/Store/DriveResult.h"
#include "Tarnu/Store/DriveScope.h"
#include "Tarnu/Uploads/LiveSync.h"
#include "Tarnu/Uploads/SerialWrites.h"
#include "Tarnu/Uploads/UnreferencedObjects.h"
#include "Tarnu/Uploads/Uploader.h"
#include "TarnuCore/ObjectStore/ObjectStore.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/ObjectStore/UploadPacer.h"
#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCore/Platform/NetworkMeter.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCore/Service/TarnuAPI.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCore/Workspace/DriveKeys.h"

class QFileSystemWatcher;

namespace tarnu {

class EngineRechunk;
class Rechunker;
class EngineProxies;
class Proxier;

// The catalogue syncs the engine has in flight, each from the moment the pass
// decides to start it until its outcome was handled on the main thread.
// Counting from the decision, not from the worker's first step, leaves no
// moment in which a sweep could find a starting merge idle. Safe from any
// thread: the sweeps ask it from their workers.
class SyncsInFlight {
  public:
    // `team`: the team workspace the drive belongs to; none for a drive of
    // the personal workspace.
    void begin(const UUID& drive, std::optional<std::string> team);
    void end(const UUID& drive);
    bool contains(const UUID& drive) const;
    bool any() const;
    bool anyOfTeam(const std::string& team) const;

  private:
    mutable std::mutex mutex_;
    // A drive remounted meanwhile may have a second sync in flight.
    std::multimap<UUID, std::optional<std::string>> drives_;  // guarded by mutex_
};

class UploadEngine final : public QObject, public Uploader {
    Q_OBJECT

  public:
    struct Job {
        UUID id;
        std::string name;
        std::uint64_t total = 0;
        std::uint64_t done = 0;
        double bytesPerSecond = 0;
        bool operator==(const Job&) const = default;
    };
    struct Recent {
        UUID id;
        std::string name;
        std::string path;
        std::uint64_t size = 0;
        Date uploaded{};
        bool operator==(const Recent&) const = default;
    };
    struct Failure {
        Job job;
        std::string message;
        int attempts = 0;
        Date retryAt{};
        // The failure as one sentence about the file, for where no row
        // beside it names the file (the terminal).
        std::string sentence;
        // The store did not answer (UploadRules::meansStoreAway).
        bool storeAway = false;
        bool operator==(const Failure&) const = default;
    };

    struct Environment {
        // Where the shared defaults and the key store live; the drive folders
        // follow the process's container ($TARNU_CONTAINER).
        std::filesystem::path container;
        std::shared_ptr<Clock> clock = Clock::system();
        // Times the encrypted uploader's retries and growth polls.
        std::shared_ptr<Clock> uploaderClock = Clock::system();
        // The direct store over stored credentials; an R2Client by default.
        // An R2Client is first tried for conditional writes.
        std::function<std::shared_ptr<ObjectStore>(const R2Credentials&)> makeStore;
        // The store brokered by the service while signed in; none otherwise.
        std::function<std::shared_ptr<ObjectStore>()> serviceStore;
        // Answers whether the network is metered; none: never metered.
        std::shared_ptr<NetworkMeter> meter;
        // Whether passes run on the engine's own two-second timer; without it
        // they run only when asked. The application leaves it off for
        // developer runs, so those never upload in the background.
        bool clocks = true;
        // Whether a pass is followed by an early one once the files it found
        // have all started and a slot is free (passSoon); as `clocks` when
        // not set.
        std::optional<bool> earlyPasses;
        // The name this computer's catalogue changes carry; the host name when empty.
        std::string deviceName;
        // Where a drive is mounted; the system mount table by default.
        std::function<std::optional<std::filesystem::path>(const UUID& drive)> mountOf;
        // Replaces the back-off wait between lost catalogue writes (tests).
        ObjectStore::Sleeper syncSleep;
        // How long the machine has been suspended since it started: the
        // boot-time clock ahead of the monotonic one. A rise between two
        // passes is a wake.
        std::function<std::chrono::nanoseconds()> suspendedTime;
        // The labels of a file uploaded to the person's own workspace, read
        // from its staged copy by name and size while it uploads; the label
        // backfill's labelling by default. None when nothing was found, and
        // when what could be found waits for an image classifier this
        // computer does not have: such a file stays unlabelled, so a later
        // backfill may still label it.
        using Labeller = std::function<std::optional<DriveLabels::Entry>(const std::filesystem::path& file,
                                                                         std::string_view name, std::uint64_t size)>;
        Labeller labeller;
        // The command line, for the "--rechunk" forms of the re-chunk pass
        // the engine owns (TARNU_RECHUNK is read beside it).
        std::vector<std::string> arguments;
        // Told of each batch of upload outcomes just before it is written,
        // with how many it holds (tests).
        std::function<void(std::size_t outcomes)> savingOutcomes;
    };

    explicit UploadEngine(Environment environment, QObject* parent = nullptr);
    ~UploadEngine() override;

    // One pass. Never waits.
    void tick();

    // Uploader
    bool hasOwnCredentials() override { return loadR2Credentials().has_value(); }
    void refreshTeamDrives(const PersonalMounts& personal, const TeamMounts& team, const TeamDrives& drives,
                           const std::set<UUID>& held) override;
    void forgetTeam(const std::string& teamId) override;
    int waitingForKeyCount(const std::string& teamId) override;

    // The object store the engine's passes use, made the same way but for a
    // worker thread (the drive list opens the personal workspace on one): it
    // holds copies of what it needs and touches none of the engine's state,
    // so it outlives the engine, and the first store of new credentials is
    // tried for conditional writes right there, blocking the caller. Gives
    // nothing when no store can be made.
    std::function<std::shared_ptr<ObjectStore>()> objectStoreMaker() const;

    // Team drives: the team model hands over each team it opened.
    void teamOpened(const Workspace& workspace) override;
    const std::map<std::string, Workspace>& teams() const { return teams_; }
    const std::map<UUID, std::string>& teamOf() const { return teamOf_; }
    const std::set<UUID>& heldDrives() const { return heldDrives_; }

    // Live sync: the main drive's, and one per other mounted drive.
    const std::shared_ptr<LiveSync>& liveSync() const { return liveSync_; }
    const std::map<UUID, std::shared_ptr<LiveSync>>& driveSyncs() const { return driveSyncs_; }
    std::shared_ptr<LiveSync> liveSyncOf(const UUID& drive) const;
    // The kept size of the main drive's catalogue as last merged.
    std::uint64_t keptBytes() const { return keptBytes_; }
    // Rises after every sync of a drive that merged.
    std::int64_t listRevision() const { return listRevision_; }
    // The drive's sync was started and its outcome not yet handled.
    bool syncInFlight(const UUID& drive) const { return syncsInFlight_->contains(drive); }
    bool importR2Credentials(const std::filesystem::path& file) override;

    // Status.
    const std::vector<Job>& jobs() const { return jobs_; }
    const std::vector<Job>& queued() const { return queued_; }
    const std::vector<Job>& waitingForWiFi() const { return waitingForWiFi_; }
    const std::vector<Failure>& failures() const { return failures_; }
    const std::set<UUID>& uploadAnywaySet() const { return uploadAnyway_; }
    const std::vector<Recent>& recentUploads() const { return recentUploads_; }
    int uploadedCount() const { return uploadedCount_; }
    // Cheap: built from what the engine and its last pass hold in memory.
    UploadActivity activity() const override;
    bool hasCredentials() const { return hasCredentials_; }
    bool keysRejected() const { return keysRejected_; }
    bool networkMetered() const { return networkMetered_; }
    bool hasClocks() const { return timer_ != nullptr; }
    std::size_t runningCount() const { return running_.size(); }
    std::size_t streamingCount() const { return streaming_.size(); }
    std::size_t uploadsUnderWay() const override { return runningCount() + streamingCount(); }
    bool isRunning(const UUID& job) const { return running_.count(job) > 0; }
    bool isStreaming(const UUID& job) const { return streaming_.count(job) > 0; }
    // True while any worker of the engine has not finished, a finished
    // sync's outcome still waits for the main thread, or outcomes of ended
    // uploads are not written yet.
    bool busyWorkers() const;
    // The workers that have not finished.
    std::size_t workersRunning() const;
    // True from the start of a store's write-condition check until its answer
    // has been handled on the main thread (which may start uploads).
    bool checkingStore() const { return checkingStore_; }

    // Controls.
    void uploadWaitingAnyway();
    void uploadAnyway(const UUID& job);
    void retry(const UUID& job);
    void clearRecentUploads();
    bool waitForWiFi() const;
    void setWaitForWiFi(bool value);
    std::int64_t speedLimit() const;
    void setSpeedLimit(std::int64_t bytesPerSecond);
    // The rate the pacer every upload shares holds now; nothing when uploads
    // go unpaced. Read-only, for what the speed setting is seen to change.
    std::optional<double> pacedBytesPerSecond() const;
    void setMainDriveDirty(bool dirty);
    // Makes one drive's next pass sync it (the person asked something of it).
    void setDriveDirty(const UUID& drive);
    const std::set<UUID>& dirtyDrives() const { return dirtyDrives_; }

    // The path monitor's report, on the main thread.
    void networkChanged(bool metered);

    // Store maintenance (UploadEngineMaintenance.cpp). The labels and
    // collections sync on a worker; a call while one runs is dropped. With
    // `live`, labels of content outside it are dropped everywhere.
    void syncMetadata(std::shared_ptr<ObjectStore> store, Vault vault,
                      std::optional<std::set<UUID>> live = std::nullopt);
    // After a main-drive sync that merged nothing, the labels sync runs once
    // the last one is this old.
    static constexpr std::chrono::seconds metadataResyncInterval{300};
    // The least time from one pass's start to an early pass (passSoon).
    static constexpr std::chrono::milliseconds passSpacing{50};
    bool syncingMetadata() const { return syncingMetadata_; }
    const std::string& metadataSignature() const { return metadataSignature_; }
    Date lastMetadataSync() const { return lastMetadataSync_; }
    // The sweep's candidate lists and memory. A drive's sync that ends
    // without an error starts the sweep of its workspace; the two calls below
    // run one on a worker of the engine. A sweep is skipped while a sync of
    // a drive it covers is in flight.
    const std::shared_ptr<UnreferencedObjects>& unreferenced() const { return unreferenced_; }
    void sweepUnreferenced(std::shared_ptr<ObjectStore> store, Vault vault);
    void sweepTeam(Workspace team, std::shared_ptr<ObjectStore> store);

    // Shared helpers.
    static UUID jobID(const UUID& drive, const UUID& file);
    std::optional<R2Credentials> loadR2Credentials() const override;
    bool usesService() const;
    // The keys of the main drive or of a personal drive the engine serves,
    // over the stored credentials' store or else the service's; nothing
    // without a store or the vault's key. A mounted team drive's are those
    // of its team's workspace, once the team is open and the drive's entry
    // in its list is known.
    std::optional<DriveKeys> keys(const UUID& drive);
    bool servesDrive(const UUID& drive) const;
    void log(const std::string& text) const;
    void sayOnce(const UUID& scope, std::string line);
    void report(const std::exception& error, const std::string& message);
    void recordUploadTime(const UUID& file);
    // Hands what the uploads that ended since the last batch left to write
    // to `writes_` (saveOutcomes); the pass and the engine's end do it first.
    void saveOutcomes();
    // The re-chunk pass the engine owns and ticks (EngineRechunk.cpp).
    const Rechunker* rechunker() const { return rechunker_.get(); }
    // The proxy pass the engine owns and ticks after it (EngineProxies.cpp).
    Proxier* proxier() const { return proxier_.get(); }
    // Records a re-chunked copy that may be left in the store as a
    // candidate for the sweep of the drive's workspace.
    void noteRechunkOrphans(const std::vector<UUID>& contentIds, const DriveScope& scope);
    void loadRecentUploads(const std::vector<DriveEntry>& entries);

  signals:
    void jobsChanged();
    void queuedChanged();
    void waitingForWiFiChanged();
    void failuresChanged();
    void lastErrorChanged();
    void keysRejectedChanged();
    void hasCredentialsChanged();
    void networkMeteredChanged();
    void recentUploadsChanged();
    void uploadedCountChanged();
    void waitForWiFiChanged();
    void speedLimitChanged();
    void keptBytesChanged();
    void listRevisionChanged();
    void heldDrivesChanged();

  private:
    struct Drive {
        DriveScope scope;
        DriveInfo info;
        std::vector<DriveEntry> entries;
        // Set for a drive of a team workspace.
        std::optional<std::string> team;
    };
    struct Pending {
        const Drive* drive;
        const DriveEntry* entry;
    };
    struct Task {
        std::stop_source stop;
        std::string name;
        // Sent in one put (UploadRules::isSinglePut): counted against its
        // own, larger limit of uploads at once.
        bool singlePut = false;
    };
    // What one ended upload leaves to write, kept until the batch of the
    // uploads that ended close to it is written.
    struct Outcome {
        DriveScope scope;
        DriveResult result;
        // The content and the vault key that sealed it, for sealed-by.json.
        std::optional<std::pair<UUID, std::string>> sealed;
        // When a file of the main drive was uploaded, for "uploadTimes".
        std::optional<Date> uploadedAt;
    };
    // A pending file of a served drive as the last pass found it.
    struct PendingFile {
        UUID job;
        std::string name;
        std::uint64_t size = 0;
        std::int64_t version = 0;
    };
    // A file the last pass would have started but for the limit of uploads
    // at once, with what starting it needs.
    struct Startable {
        DriveEntry entry;
        DriveScope scope;
        DriveInfo info;
        std::optional<std::string> team;
        bool proxy = false;
    };

    std::shared_ptr<ObjectStore> makeObjectStore();
    std::shared_ptr<UnreferencedObjects> makeUnreferenced();
    // Reserves the labels sync for the caller; false while one runs.
    bool beginMetadataSync();
    // The labels sync reserved by beginMetadataSync, blocking the calling
    // worker; hands its outcome to the main thread, which ends it.
    void runMetadataSync(ObjectStore& store, const Vault& vault, const std::optional<std::set<UUID>>& live,
                         std::stop_token stop);
    // What a personal drive's sync that ended without an error starts: the
    // personal sweep and, for the main drive, the labels sync (before the
    // sweep when the sync merged nothing, with the live content after it
    // when it merged).
    void maintainPersonal(bool main, const Workspace& personal, const std::shared_ptr<ObjectStore>& store,
                          const std::optional<LiveSync::SyncResult>& result);
    Date now() const { return environment_.clock->date(); }
    std::vector<Drive> listDrives() const;
    DriveKeys driveKeys(const Drive& drive, const Workspace& workspace) const;
    bool isHeldForWiFi(const DriveEntry& entry, const UUID& job) const;
    bool isBackingOff(const UUID& job) const;
    bool streamsWait(const UUID& job) const;

    // `proxy`: the entry lies in a "Proxy" folder, as the pass's catalogue
    // read showed (reading the catalogue again for every start would cost
    // a parse of the whole drive per file).
    void startUpload(const DriveEntry& entry, const Drive& drive, const std::shared_ptr<ObjectStore>& store,
                     const Workspace& workspace, bool proxy);
    void startStreaming(const DriveEntry& entry, const Drive& drive, const std::shared_ptr<ObjectStore>& store,
                        const Workspace& workspace, std::uint64_t frozen, bool proxy);
    void renewLink(const DriveEntry& entry, const Drive& drive, const Workspace& workspace,
                   const std::shared_ptr<ObjectStore>& store, const UUID& job);
    void checkKeys(const std::shared_ptr<ObjectStore>& store);
    void recordFailure(const DriveEntry& entry, const UUID& job, const std::exception& error);
    // Removes the job; its slot goes to the next file the last pass left
    // waiting for one (startFreedSlots).
    void finishJob(const UUID& job);
    void startFreedSlots();
    // Whether an upload of `entry` may start beside those running.
    bool hasSlotFor(const DriveEntry& entry) const;
    // Keeps `outcome` for the batch being gathered; the first of a batch
    // asks for it to be written once the reports already waiting on the main
    // thread were handled.
    void keepOutcome(Outcome outcome);
    // With early passes, once the files a pass left run out while slots are
    // free and that pass or its freed slots started uploads: the next pass,
    // at least passSpacing after the last began, rather than the next tick.
    // Files closed since then start without waiting up to two seconds, and
    // a pass that starts nothing ends the chain.
    void passSoon();
    // The next pass, at least passSpacing after the last began, unless one
    // is queued already; only with early passes.
    void queuePass();
    // Upload records just written for the volume (on writes_'s thread they
    // are handed here): watched until the volume has taken them all.
    void recordsWritten(const DriveScope& scope, std::vector<std::string> names);
    // Drops the records the volume has taken; once a drive's last are taken
    // its catalogue names those files stored, and an early pass syncs its
    // file list rather than the next tick, up to two seconds later.
    void checkRecordsTaken();
    // The drive's catalogue as read once for the reports handled in one go;
    // read again for the next batch.
    std::shared_ptr<const DriveCatalog> batchCatalog(const DriveScope& scope);
    // Ends the batch (writes its outcomes, drops its catalogues) once the
    // reports already waiting on the main thread were handled.
    void endBatchSoon();
    void recordUploadTimes(const std::vector<std::pair<UUID, Date>>& uploads);
    // Keeps the pending files of the served drives for `activity()` and
    // drops the failures of files no longer pending.
    void notePending(const std::vector<Drive>& drives);
    static bool isInProxyFolder(const DriveEntry& entry, const DriveCatalog::Lookup& lookup);
    // Lists `job` in `jobs`, replacing an earlier row of the same job.
    void showJob(Job job);
    void finishStreaming(const UUID& job);
    void progress(const UUID& job, std::uint64_t done, std::uint64_t total, ContinuousClock::time_point started,
                  bool smooth);

    void setJobs(std::vector<Job> jobs);
    void setFailures(std::vector<Failure> failures);
    void setLastError(std::optional<std::string> text);
    // The store answered (nothing: it did), or failed with `error`.
    void noteStore(const std::exception* error);
    void setKeysRejected(bool value);
    void setHasCredentials(bool value);

    // Catalogue sync in the pass.
    static std::string catalogSignature(const std::vector<DriveEntry>& entries);
    void considerSync(const Drive& drive, const std::shared_ptr<ObjectStore>& store, const Workspace& personal);
    void startSync(const std::shared_ptr<LiveSync>& sync, const Workspace& workspace,
                   const std::shared_ptr<ObjectStore>& store, bool dirty, bool mayWrite,
                   const std::optional<std::string>& team);
    void syncFinished(const std::shared_ptr<LiveSync>& sync, const Workspace& workspace,
                      const std::shared_ptr<ObjectStore>& store, const std::optional<LiveSync::SyncResult>& result,
                      std::exception_ptr failure);
    void refreshLookups(const std::shared_ptr<LiveSync>& sync);
    void noticeWake();
    std::shared_ptr<LiveSync> makeLiveSync(const DriveScope& scope, std::string key) const;

    // Runs `work` on a worker thread of its own; the engine joins every
    // worker when it is destroyed, after asking them to stop.
    void spawn(std::function<void(std::stop_token)> work, std::stop_token stop = {});
    std::unique_ptr<Rechunker> makeRechunker();
    // `waiting`: the files of this pass queued for an upload slot.
    void tickRechunker(const std::vector<Drive>& drives, const std::shared_ptr<ObjectStore>& store,
                       const Workspace& personal, std::size_t waiting);
    std::unique_ptr<Proxier> makeProxier();
    void tickProxier(const std::vector<Drive>& drives, const std::shared_ptr<ObjectStore>& store,
                     const Workspace& personal, std::size_t waiting);
    void reapWorkers();

    Environment environment_;
    SharedDefaults defaults_;
    SharedKeychain keychain_;
    MainQueue queue_;
    std::shared_ptr<UploadPacer> pacer_;

    std::vector<Job> jobs_;
    std::vector<Job> queued_;
    std::vector<Job> waitingForWiFi_;
    std::vector<Failure> failures_;
    std::vector<Recent> recentUploads_;
    int uploadedCount_ = 0;
    // Files stored of the drives other than the main one, as the last pass
    // read their catalogues.
    int uploadedElsewhere_ = 0;
    bool hasCredentials_ = false;
    bool keysRejected_ = false;
    bool networkMetered_ = false;
    Date lastHealthCheck_{};
    Date renewLinksBefore_{};
    std::set<UUID> renewedSince_;
    std::set<UUID> uploadAnyway_;
    std::map<UUID, Task> running_;
    std::map<UUID, Task> streaming_;
    std::map<UUID, Date> streamRetryAt_;
    std::map<UUID, std::int64_t> finished_;
    std::vector<PendingFile> pendingFiles_;
    // Files of the served drives still being copied in (for `activity()`).
    std::vector<PendingFile> stagedFiles_;
    // While the store is away: why. Set by a failed upload or file-list
    // merge that means so, cleared by the next that succeeds.
    std::optional<std::string> storeAway_;
    // The personal file list's last merge failed; and how many in a row lost
    // to another writer.
    bool listFailed_ = false;
    int listConflicts_ = 0;
    // The line last logged for each drive whose sync is refused, until one ends well.
    std::map<UUID, std::string> syncSaid_;
    // Set by a pass that reached its decisions, cleared when the next
    // begins: what a freed slot may start, and the store and personal
    // workspace that pass used.
    std::deque<Startable> startable_;
    std::shared_ptr<ObjectStore> passStore_;
    // Uploads started since the last pass began (by it or by freed slots),
    // when it began, and whether an early pass is queued (passSoon).
    int startedSincePass_ = 0;
    std::chrono::steady_clock::time_point passBegan_{};
    bool passQueued_ = false;
    // Per drive, the upload records written and not yet taken by the
    // volume (by their names in its Results folder), and the watch on those
    // folders that tells when the volume takes them.
    std::map<UUID, std::pair<DriveScope, std::set<std::string>>> untaken_;
    // Files whose upload while written ended with the writer's close, and
    // when: while the volume still lists them as written, each pass asks for
    // the next, for at most handOverWait.
    std::map<UUID, std::chrono::steady_clock::time_point> closedStreams_;
    static constexpr std::chrono::seconds handOverWait{10};
    // Drives that stored an upload since their last sync began.
    std::set<UUID> storedSinceSync_;
    // With early passes: every closeWatchInterval, each served drive's
    // catalogue is looked at again when its files changed (a stat of each
    // while nothing changes), and a file the volume has handed over since
    // the last pass (closed and pending, not yet known) asks for the next
    // pass, rather than the next tick. Files still being written ask for
    // none.
    void watchCloses();
    QTimer* closeWatch_ = nullptr;
    std::map<UUID, std::shared_ptr<const DriveCatalog>> seenCatalogs_;
    static constexpr std::chrono::milliseconds closeWatchInterval{100};
    QFileSystemWatcher* resultsWatch_ = nullptr;
    // The pass's store is the service's (no credentials of the person's
    // own): read once per pass, not once per upload.
    bool passUsesService_ = false;
    // Outcomes of ended uploads not yet handed to `writes_`, in the order
    // they ended.
    std::vector<Outcome> unsaved_;
    // Writes each batch (writeOutcomes), and the other writes of sealed-by.json
    // and of records that must keep their order with them, off the main
    // thread: at 10 ms and more a batch, they held up the starts of the next
    // uploads. Ended first by the engine's own end.
    std::unique_ptr<SerialWrites<Outcome>> writes_;
    // Per batch, in this order: sealed-by.json of each drive, the records of
    // each drive, then "uploadTimes". On `writes_`'s thread.
    void writeOutcomes(std::vector<Outcome> batch);
    std::map<UUID, std::shared_ptr<const DriveCatalog>> batchCatalogs_;
    bool batchEndQueued_ = false;
    std::optional<Workspace> passPersonal_;
    // Whole-file uploads that succeeded since the engine started.
    int uploadedSinceStart_ = 0;
    std::set<UUID> busy_;
    std::set<UUID> dirtyDrives_;
    std::map<UUID, std::string> personalDrives_;
    std::set<UUID> heldDrives_;
    std::shared_ptr<LiveSync> liveSync_;
    std::map<UUID, std::shared_ptr<LiveSync>> driveSyncs_;
    std::map<UUID, std::string> manifestSignatures_;
    // Per drive: its files still to upload (pending or being written) when
    // its last sync began.
    std::map<UUID, std::size_t> waitingAtSync_;
    std::map<std::string, Workspace> teams_;
    std::map<UUID, std::string> teamOf_;
    // Per team: why its drives' uploads wait on this computer and which
    // pending files wait, as the last pass found them.
    struct KeyWait {
        TeamError reason;
        std::vector<Job> files;
    };
    void setWaitingForKey(std::map<std::string, KeyWait> waiting);
    std::map<std::string, KeyWait> waitingForKey_;
    std::optional<std::chrono::nanoseconds> suspended_;
    std::uint64_t keptBytes_ = 0;
    std::int64_t listRevision_ = 0;
    // Set while the store refuses to honour write conditions: its text.
    std::optional<std::string> unsafeStore_;
    bool checkingStore_ = false;
    QTimer* timer_ = nullptr;
    std::atomic<bool> meterAsked_{false};
    bool syncingMetadata_ = false;
    std::string metadataSignature_;
    Date lastMetadataSync_{};
    std::shared_ptr<SyncsInFlight> syncsInFlight_ = std::make_shared<SyncsInFlight>();
    std::shared_ptr<UnreferencedObjects> unreferenced_;

    struct Worker {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Worker> workers_;

    // Declared last: the pass goes first, while the engine it calls is whole.
    std::optional<WorkspaceID> passPersonalId_;
    std::unique_ptr<EngineRechunk> rechunkHost_;
    std::unique_ptr<Rechunker> rechunker_;
    std::unique_ptr<EngineProxies> proxyHost_;
    std::unique_ptr<Proxier> proxier_;
};

}  // namespace tarnu
