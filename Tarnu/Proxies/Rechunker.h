#pragma once

// The re-chunk pass: files the store holds in chunks bigger than 1 MiB are
// rewritten one at a time, while the drives are idle, into 1 MiB chunks, so
// that a first small read waits for a quarter of the bytes. The upload
// engine owns the one Rechunker, ticks it from its two-second pass and meets
// it only through RechunkHost.
//
// Off unless asked for: the setting rechunkEnabled (or rechunkOnly), the
// "--rechunk" forms of the command line or TARNU_RECHUNK. A job is recorded
// in rechunk.json before each step, so it survives pauses, kills and
// restarts: a download resumes at the first segment without a digest, an
// upload from its state file after the staged copy is checked again, a
// finished upload is read back and handed over again. The new copy goes to
// the drive as Results/<id>.rechunk.json; the file-system program swaps the
// entry once the file is closed, and the synced catalogue keeps the old
// content for a day for other computers.
//
// Main thread only. The worker's steps run on one worker thread with a stop
// token; the watcher (a 0.5 s timer) stops them when the drives are used.

#include <QObject>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Tarnu/MainThread/MainQueue.h"
#include "Tarnu/Proxies/RechunkWorker.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveScope.h"
#include "TarnuCore/Catalog/SyncManifest.h"
#include "TarnuCore/Drive/RechunkFile.h"
#include "TarnuCore/Drive/RechunkLedger.h"
#include "TarnuCore/Drive/RechunkRules.h"
#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/ObjectStore/ObjectStore.h"
#include "TarnuCore/ObjectStore/UploadPacer.h"
#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Workspace/DriveKeys.h"

namespace tarnu {

// What the re-chunker needs of the upload engine, called on the main thread.
class RechunkHost {
  public:
    struct Live {
        std::int64_t uploads = 0;
        bool metered = false;
        bool blocked = false;
    };

    virtual ~RechunkHost() = default;
    // One line of uploader.log, "rechunk: " included.
    virtual void log(const std::string& line) = 0;
    // The uploads running or streaming now, the metered flag and whether the
    // store refused this computer's keys.
    virtual Live live() = 0;
    // Content ids of `drive` that may be unreferenced: candidates for the sweep.
    virtual void noteUnreferenced(const std::vector<UUID>& contentIds, const DriveScope& drive) = 0;
    // The sentence shown for an error of the store or the network.
    virtual std::string message(const std::exception& error) = 0;
};

class Rechunker final : public QObject {
    Q_OBJECT

  public:
    using Date = std::chrono::system_clock::time_point;

    struct Drive {
        DriveScope scope;
        // The local catalogue as the engine read it in this pass.
        std::vector<DriveEntry> entries;
        DriveKeys keys;
        // The catalogue as last merged with the store; nothing before a sync.
        std::function<std::optional<SyncManifest>()> synced;
    };

    struct Context {
        std::vector<Drive> drives;
        std::shared_ptr<ObjectStore> client;
        std::shared_ptr<UploadPacer> pacer;
        // Uploads running or waiting in the engine at this pass.
        std::int64_t uploads = 0;
        bool metered = false;
        bool blocked = false;
        // The store works through links of the service.
        bool usesService = false;
    };

    struct Environment {
        // Where the shared defaults live; the drive folders follow the
        // process's container.
        std::filesystem::path container;
        std::shared_ptr<Clock> clock = Clock::system();
        // Times the encrypted uploader's retries.
        std::shared_ptr<Clock> uploaderClock = Clock::system();
        // requestFrom() of the command line and TARNU_RECHUNK.
        std::optional<std::string> requested;
        // Free bytes for this person's files at the Drive folder; statvfs's
        // f_bavail * f_frsize by default. Nothing when unknown.
        std::function<std::optional<std::int64_t>()> freeDisk;
        HTTPSession session = HTTPSession::shared();
        // Whether the watcher runs on its own 0.5 s timer; tests call
        // watch() themselves.
        bool timers = true;
    };

    static constexpr std::int64_t targetChunkSize = 1'048'576;
    static constexpr std::int64_t defaultIdleSeconds = 120;
    static constexpr std::chrono::seconds waitLogInterval{600};
    static constexpr std::chrono::seconds hourly{3600};
    static constexpr std::chrono::seconds temporaryPause{30};
    static constexpr std::chrono::milliseconds watchInterval{500};
    static constexpr std::uint64_t freeDiskFloor = 4'294'967'296;
    static constexpr std::uint64_t defaultStagingLimit = 10'737'418'240;

    // The request of a launch: "1" for "--rechunk", the text after "=" for
    // the first "--rechunk=..." (possibly empty); else `variable`
    // (TARNU_RECHUNK) when set and not empty; else nothing.
    static std::optional<std::string> requestFrom(const std::vector<std::string>& arguments, const char* variable);

    // Loads the ledger and removes staged copies no job owns.
    Rechunker(RechunkHost& host, Environment environment, QObject* parent = nullptr);
    // Stops and joins the work.
    ~Rechunker() override;

    // One pass; returns at once.
    void tick(const Context& context);
    // One poll of the watcher while work runs (its timer calls it).
    void watch();

    // The path filter, and whether re-chunking is on (read every time).
    std::optional<std::string> only() const;
    bool enabled() const;

    // The drive-use clock: the newest modification time of the activity
    // markers of the drives with a folder in the container.
    static std::optional<Date> lastActivity();

    const RechunkLedger& ledger() const { return ledger_; }
    bool working() const { return work_ != nullptr; }

  signals:
    // The work thread ended and its outcome was handled.
    void workEnded();

  private:
    struct Work;

    std::optional<std::string> gate(const Context& context);
    std::optional<std::string> gateOf(const RechunkRules::Activity& activity);
    // Takes its own copy: the ledger's job may end during the step.
    void proceed(RechunkJob job, const Context& context);
    void run(const RechunkJob& job, const Drive& drive, const Context& context);
    void abandon(const std::string& reason, bool counts, const DriveScope& scope);
    void recordDigest(const std::string& digest, const UUID& fileId);
    void recordPhase(RechunkJob::Phase phase, const UUID& fileId);
    void handOver(const RechunkWorker::Outcome& outcome, const RechunkJob& job, const DriveScope& scope,
                  ContinuousClock::time_point started);
    void workFinished(std::exception_ptr error, bool failure, const std::string& message);
    std::vector<RechunkFile> files(const Drive& drive) const;
    static std::uint64_t stagedBytes();
    std::optional<std::int64_t> freeDisk() const;
    static std::int64_t pendingFiles();
    double idleSeconds() const;
    std::uint64_t stagingLimit() const;
    void save();
    void log(const std::string& text);
    std::string progress(const RechunkJob& job) const;
    Date now() const { return environment_.clock->date(); }

    RechunkHost& host_;
    Environment environment_;
    SharedDefaults defaults_;
    MainQueue queue_;
    RechunkLedger ledger_;
    std::unique_ptr<Work> work_;
    QTimer* watcher_ = nullptr;
    int polls_ = 0;
    std::optional<std::pair<std::string, Date>> lastWaitLog_;
    Date lastRemainingLog_{};
    bool started_ = false;
    // After a temporary error nothing starts until then.
    std::optional<ContinuousClock::time_point> holdUntil_;
};

}  // namespace tarnu
