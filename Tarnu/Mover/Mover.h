#pragma once

#include <QObject>
#include <QPointer>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Tarnu/MainThread/MainQueue.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveScope.h"
#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCrypto/UUID.h"

class QSocketNotifier;
class QTimer;

namespace tarnu {

class Mounter;
class ObjectStore;
class SharedKeychain;
class UploadEngine;
class HomeWatch;

// The big-file mover: it finds the biggest files in the home folder and keeps
// that list current as files come and go, copies the files a person picks
// into a drive, follows each through its upload, checks the stored copy
// against the original and, only when asked, puts the originals in the
// Trash. A main-thread model; walks, copies and checks run on workers and
// report back through queued calls.
class Mover final : public QObject {
    Q_OBJECT

  public:
    // A file on this computer, not yet in a drive. Its plain path identifies it.
    struct Candidate {
        std::filesystem::path url;
        std::uint64_t size = 0;
        std::chrono::system_clock::time_point modified{};

        // The parent folder's path, "~/<rest>" inside the home folder ("~/"
        // for the home folder itself).
        std::string folderPath() const;
        bool operator==(const Candidate&) const = default;
    };

    // Where one file is on its way into the drive.
    struct Step {
        enum class Kind {
            copying,
            uploading,
            failed,
            queued,
            waitingForRoom,
            waitingForWiFi,
            checking,
            moved,
            trashed
        };
        Kind kind = Kind::queued;
        // The fraction done while copying or uploading.
        double fraction = 0;
        // The reason of a failure.
        std::string message;

        static Step copying(double fraction) { return {Kind::copying, fraction, {}}; }
        static Step uploading(double fraction) { return {Kind::uploading, fraction, {}}; }
        static Step failed(std::string message) { return {Kind::failed, 0, std::move(message)}; }
        static Step queued() { return {Kind::queued, 0, {}}; }
        static Step waitingForRoom() { return {Kind::waitingForRoom, 0, {}}; }
        static Step waitingForWiFi() { return {Kind::waitingForWiFi, 0, {}}; }
        static Step checking() { return {Kind::checking, 0, {}}; }
        static Step moved() { return {Kind::moved, 0, {}}; }
        static Step trashed() { return {Kind::trashed, 0, {}}; }

        // The text a person reads for the step.
        std::string label() const;
        // Failed, moved or trashed.
        bool finished() const { return kind == Kind::failed || kind == Kind::moved || kind == Kind::trashed; }
        bool operator==(const Step&) const = default;
    };

    // One file being moved, or moved.
    struct Item {
        Candidate candidate;
        Step step;
        // The drive it moves into: the target when it was queued.
        DriveScope drive;
        const std::filesystem::path& id() const { return candidate.url; }
        bool operator==(const Item&) const = default;
    };

    // What the mover needs of the upload engine where it is not given one
    // (and what tests replace).
    struct UploadJob {
        std::uint64_t done = 0;
        std::uint64_t total = 0;
        bool waitingForWiFi = false;
    };
    struct Environment {
        // The home folder; $HOME when empty.
        std::filesystem::path home;
        // The shared container (move-scan.json, the defaults, the key store);
        // the process's container when empty.
        std::filesystem::path container;
        std::shared_ptr<Clock> clock = Clock::system();
        // The object store the check reads; the upload engine's when unset.
        std::function<std::shared_ptr<ObjectStore>()> makeStore;
        // The engine's job of an id, if it has one; the upload engine's when unset.
        std::function<std::optional<UploadJob>(const UUID& job)> uploadJob;
        // uploader.log; the shared log when unset.
        std::function<void(std::string_view line)> log;
        // At most this many folder watches (0: as many as the system grants).
        std::size_t maxWatches = 0;
        // How long events gather before a batch is examined.
        std::chrono::milliseconds eventLatency{1000};
        // Poll intervals of the move pipeline.
        std::chrono::milliseconds uploadPoll{1000};
        std::chrono::milliseconds roomPoll{2000};
        std::chrono::milliseconds copyPoll{400};
    };

    // Constants.
    static constexpr std::uint64_t bigFileBytes = 200'000'000;
    static constexpr std::size_t candidateLimit = 40;
    static constexpr std::chrono::seconds unwatchedRescan{600};
    static constexpr std::chrono::seconds walkBudget{20};
    static constexpr std::chrono::seconds missLimit{30};
    static constexpr std::uint64_t sampleBytes = 1'048'576;
    static constexpr std::uint64_t defaultStagingLimitMB = 10'240;

    // A mover with empty lists whose target is the main drive; without a
    // mounter and an upload engine it finds files but moves none.
    explicit Mover(QObject* parent = nullptr);
    Mover(Mounter& mounter, UploadEngine& uploader, QObject* parent = nullptr);
    Mover(Mounter* mounter, UploadEngine* uploader, Environment environment, QObject* parent = nullptr);
    ~Mover() override;

    // Called to connect the mover's target drive when it is not the main
    // drive; set by the launcher.
    std::function<void(const DriveScope&)> connect;

    // ---- The scan
    // Shows the cached scan when nothing was scanned yet and starts a walk of
    // the home folder unless one runs or, when not forced, the lists are
    // current (watched, or walked less than 600 s ago).
    void scan(bool force);

    // The big files that can move, largest first, at most 40.
    const std::vector<Candidate>& candidates() const { return candidates_; }
    void setCandidates(std::vector<Candidate> value);
    bool scanning() const { return scanning_; }
    const std::optional<Date>& scannedAt() const { return scannedAt_; }
    // Every file of the home folder the scan covers, and when that list was
    // last replaced (none before the first walk).
    const std::vector<Candidate>& localFiles() const { return localFiles_; }
    const std::optional<std::chrono::system_clock::time_point>& localFilesAt() const { return localFilesAt_; }
    // Whether the home folder's changes are followed.
    bool watching() const;

    // What a scan found, handed in by whoever scanned (previews).
    void setLocalFiles(std::vector<Candidate> files, std::chrono::system_clock::time_point at);

    // ---- Moving
    // Queues the files that have no item yet (trashed items are dropped
    // first), takes them out of `candidates` and starts the worker.
    void move(const std::vector<Candidate>& files);
    const std::vector<Item>& items() const { return items_; }
    bool isMoving() const;
    // "Moving files · " done " of " total.
    std::string progressTitle() const;
    std::vector<Item> movedItems() const;
    std::uint64_t movedBytes() const;
    std::uint64_t trashedBytes() const;
    // Puts each moved original in the Trash when it is unchanged since the move.
    void trashMovedOriginals();
    const DriveScope& target() const { return target_; }
    void setTarget(DriveScope value);
    bool hasWorker() const { return working_; }

    // ---- Rules (any thread)
    const std::filesystem::path& home() const { return home_; }
    // `url`, or the first free numbered variant of its name in its folder
    // ("clip 2.mov", "archive.tar 2.gz", "notes 2").
    static std::filesystem::path uniqueURL(const std::filesystem::path& url);
    // The n-th name of that series (n >= 2).
    static std::string numberedName(const std::filesystem::path& name, int n);
    // Where inside the drive a file of this computer goes: its place under
    // the home folder, else the top.
    static std::filesystem::path destinationPath(const std::filesystem::path& file, const std::filesystem::path& home);
    // The file's size and modification time are still the recorded ones.
    static bool isUnchanged(const Candidate& candidate);
    // Whether `path` is `root` or lies below it, compared by whole components.
    static bool isWithin(std::string_view path, std::string_view root);
    // A big file the scan may offer, or none.
    static std::optional<Candidate> candidate(const std::filesystem::path& file, const std::filesystem::path& home,
                                              const std::vector<std::string>& roots);
    std::uint64_t stagingLimitBytes() const;

    // Folder names never looked into, and folder extensions that make a
    // folder one document.
    static const std::set<std::string, std::less<>>& skipNames();
    static const std::set<std::string, std::less<>>& packageExtensions();

    // Hands raw inotify records to the mover as the event source does
    // (events are read from the watch's descriptor).
    void handleEventBytes(std::span<const std::byte> bytes);

  signals:
    void candidatesChanged();
    void scanningChanged();
    void scannedAtChanged();
    void localFilesChanged();
    void localFilesAtChanged();
    void itemsChanged();
    void targetChanged();
    void workerChanged();

  private:
    struct Walk;
    struct Change;

    std::vector<std::string> driveRoots() const;
    void applyWalk(Walk walk, Instant started);
    void applyChange(Change change);
    void fallBackToWalks();
    void changed(std::vector<std::string> paths, bool rescan);
    void watch();
    void readEvents();
    void flushEvents();
    void loadCache();
    void saveCache();
    void log(std::string_view line) const;

    void setScanning(bool value);
    void setScannedAt(std::optional<Date> value);
    void setLocalFilesAt(std::optional<Date> value);
    void setStep(const Step& step, const std::filesystem::path& path);
    void setWorking(bool value);
    const Item* itemOf(const std::filesystem::path& path) const;

    // The pipeline, one file at a time (MoverPipeline.cpp).
    struct Run;
    void runWorker();
    void moveOne(std::shared_ptr<Run> run);
    void afterConnect(std::shared_ptr<Run> run);
    void testRoom(std::shared_ptr<Run> run);
    void startCopy(std::shared_ptr<Run> run);
    void pollUpload(std::shared_ptr<Run> run);
    void finish(std::shared_ptr<Run> run, std::optional<std::string> failure);
    void later(std::chrono::milliseconds delay, std::function<void()> work);
    std::optional<DriveCatalog> catalogOf(const DriveScope& drive) const;

    Mounter* mounter_ = nullptr;
    QPointer<UploadEngine> uploader_;
    Environment environment_;
    std::filesystem::path home_;
    MainQueue queue_{this};
    // Asked to stop when the mover goes, so no walk, copy or check outlives
    // it (the thread pool is waited for when the application quits).
    std::stop_source stop_;

    std::vector<Candidate> candidates_;
    bool scanning_ = false;
    std::optional<Date> scannedAt_;
    std::optional<Instant> walkedAt_;
    // The last walk ran out of time: what it missed is neither listed nor
    // watched, so the lists are not current even while watched.
    bool walkCutShort_ = false;
    std::vector<Candidate> localFiles_;
    std::optional<std::chrono::system_clock::time_point> localFilesAt_;
    // Each listed file's place in localFiles_, by path.
    std::map<std::string, std::size_t> localByPath_;
    std::set<std::string> skippedRoots_;
    std::vector<Item> items_;
    DriveScope target_ = DriveScope::main;
    bool working_ = false;

    std::shared_ptr<HomeWatch> watch_;
    QSocketNotifier* notifier_ = nullptr;
    QTimer* batchTimer_ = nullptr;
    std::vector<std::string> pendingPaths_;
    bool pendingRescan_ = false;
    bool watchFailed_ = false;
    bool cappedLogged_ = false;
};

}  // namespace tarnu
