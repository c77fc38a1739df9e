/*
 * Takes files in big chunks through re-chunking, one job at a time. tick() either picks a file or
 * passes the saved job to proceed(), which compares ledger, catalogue and disk to find the next
 * step; run() puts the byte-moving steps on a work thread. That thread doesn't touch the ledger
 * itself: it posts its records and the hand-over to the main thread and waits for them, so the
 * shared state needs no lock. The ledger is saved at each change, which lets a paused or
 * interrupted job resume from its recorded phase.
 */
#include "Tarnu/Proxies/Rechunker.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <map>
#include <system_error>

#include "Tarnu/Store/DriveLabels.h"
#include "Tarnu/Store/DriveResult.h"
#include "Tarnu/Store/FinderRequest.h"
#include "Tarnu/Store/PinnedFiles.h"
#include "Tarnu/Store/RechunkLedgerFile.h"
#include "TarnuCore/Platform/Cancellation.h"

namespace tarnu {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view prefix = "rechunk: ";
constexpr std::uint64_t mebibyte = 1'048'576;

std::string lowercased(std::string text) {
    // Goes through unsigned char because tolower() is undefined for the negative values that
    // non-ASCII bytes have where char is signed.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Empty both when there is no path and when stat fails, so callers can't tell a missing file from
// one they can't reach.
std::optional<std::uint64_t> sizeOf(const std::optional<fs::path>& path) {
    if (!path) return std::nullopt;
    struct stat info {};
    if (::stat(path->c_str(), &info) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool exists(const std::optional<fs::path>& path) {
    struct stat info {};
    return path && ::lstat(path->c_str(), &info) == 0;
}

void removeQuietly(const std::optional<fs::path>& path) {
    if (!path) return;
    std::error_code ignored;
    fs::remove(*path, ignored);
}

// Whether the hand-over record of `fileId` waits for the volume. While the
// volume applies a record it holds it under a hidden claimed name, and
// deletes that only after saving the catalogue that takes it in.
bool handOverPending(const DriveScope& scope, const UUID& fileId) {
    auto url = scope.rechunkResultURL(fileId);
    if (!url) return false;
    // The plain name is looked at first: a record claimed between the two looks has already been
    // seen, while the reverse order could miss it under both names. For "a.json" the claimed name
    // is ".a.json.claimed".
    return exists(url) || exists(url->parent_path() / ("." + url->filename().string() + ".claimed"));
}

// The kind of a waiting reason: its text up to the first decimal digit, so
// that "drive used 5 s ago" and "drive used 9 s ago" are one kind.
std::string kindOf(const std::string& reason) {
    auto digit = std::find_if(reason.begin(), reason.end(), [](unsigned char c) { return std::isdigit(c); });
    return std::string(reason.begin(), digit);
}

}  // namespace

// The one work thread and what its messages name.
struct Rechunker::Work {
    // A copy, so that messages can still name the job after the ledger has dropped or replaced its
    // own.
    RechunkJob job;
    DriveScope scope;
    std::jthread thread;
};

// The first matching argument wins over the variable: "--rechunk" gives "1" and
// "--rechunk=notes.txt" gives "notes.txt". The search starts at 1 to skip the program name, and an
// empty variable counts as unset.
std::optional<std::string> Rechunker::requestFrom(const std::vector<std::string>& arguments, const char* variable) {
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--rechunk") return "1";
        if (argument.rfind("--rechunk=", 0) == 0) return argument.substr(std::string_view("--rechunk=").size());
    }
    if (variable && *variable) return std::string(variable);
    return std::nullopt;
}

Rechunker::Rechunker(RechunkHost& host, Environment environment, QObject* parent)
    : QObject(parent),
      host_(host),
      environment_(std::move(environment)),
      defaults_(environment_.container),
      queue_(this) {
    if (!environment_.freeDisk) {
        environment_.freeDisk = []() -> std::optional<std::int64_t> {
            auto folder = sharedDriveFolder();
            struct statvfs info {};
            if (!folder || ::statvfs(folder->c_str(), &info) != 0) return std::nullopt;
            // f_bavail counts blocks of f_frsize bytes and leaves out those reserved for the
            // superuser.
            return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
        };
    }
    // Loaded before the sweep below, which uses the ledger to tell the current job's staged copy
    // from a stray one.
    ledger_ = loadRechunkLedger();
    // A staged copy no job owns (a ledger that could not be read) would
    // otherwise keep a whole file's plaintext on disk for good.
    removeUnownedStagedCopies(localDrives(), ledger_);
    // Without timers watcher_ stays null, which is why the other methods test it before use.
    if (environment_.timers) {
        watcher_ = new QTimer(this);
        watcher_->setInterval(watchInterval);
        connect(watcher_, &QTimer::timeout, this, &Rechunker::watch);
    }
}

Rechunker::~Rechunker() {
    // Posts from the work thread are dropped from here on, and a step
    // waiting for the main thread ends with the stop.
    queue_.close();
    if (work_) {
        work_->thread.request_stop();
        // The work thread's closures hold `this`, so it must have ended before the members are
        // destroyed.
        if (work_->thread.joinable()) work_->thread.join();
    }
}

std::optional<std::string> Rechunker::only() const {
    if (environment_.requested) {
        const std::string word = lowercased(*environment_.requested);
        // The four words only switch the feature on and let the stored setting supply a filter.
        // Another text is the filter itself, compared in lower case but returned in its own
        // spelling.
        if (word != "1" && word != "on" && word != "yes" && word != "true") return environment_.requested;
    }
    try {
        if (auto filter = defaults_.getString("rechunkOnly"); filter && !filter->empty()) return filter;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// A filter from either source is enough to switch the feature on, without rechunkEnabled; settings
// that can't be read count as off.
bool Rechunker::enabled() const {
    if (only()) return true;
    if (environment_.requested) return true;
    try {
        return defaults_.getBool("rechunkEnabled").value_or(false);
    } catch (const std::exception&) {
        return false;
    }
}

double Rechunker::idleSeconds() const {
    std::int64_t idle = 0;
    try {
        idle = defaults_.getInteger("rechunkIdleSeconds").value_or(0);
    } catch (const std::exception&) {
    }
    // Missing, unreadable, zero and negative settings all end up as the default.
    return static_cast<double>(idle < 1 ? defaultIdleSeconds : idle);
}

std::uint64_t Rechunker::stagingLimit() const {
    std::int64_t limit = 0;
    try {
        limit = defaults_.getInteger("stagingLimitMB").value_or(0);
    } catch (const std::exception&) {
    }
    // Bounded so that the product stays within 64 bits.
    if (limit < 1 || static_cast<std::uint64_t>(limit) > UINT64_MAX / mebibyte) return defaultStagingLimit;
    // The setting counts in units of 1048576 bytes, so 2048 becomes 2147483648.
    return static_cast<std::uint64_t>(limit) * mebibyte;
}

// The newest modification time among the drives' activity markers; a drive without a readable
// marker is passed over, and the result is empty when none has one.
std::optional<Rechunker::Date> Rechunker::lastActivity() {
    std::optional<Date> newest;
    for (const auto& scope : localDrives()) {
        auto marker = scope.activityURL();
        struct stat info {};
        if (!marker || ::stat(marker->c_str(), &info) != 0) continue;
        const Date when{std::chrono::duration_cast<Date::duration>(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                                   std::chrono::nanoseconds(info.st_mtim.tv_nsec))};
        if (!newest || when > *newest) newest = when;
    }
    return newest;
}

void Rechunker::log(const std::string& text) { host_.log(std::string(prefix) + text); }

void Rechunker::save() { saveRechunkLedger(ledger_); }

std::string Rechunker::progress(const RechunkJob& job) const {
    // Both numbers are rounded down, so a file below 1 MiB reads "0 of 0 MB".
    return fmt::format("{} of {} MB downloaded", job.downloadedBytes() / mebibyte, job.size / mebibyte);
}

// ---- Tick ---------------------------------------------------------------------------

void Rechunker::tick(const Context& context) {
    if (!started_) {
        started_ = true;
        if (ledger_.job) {
            log(fmt::format("resuming {} ({}, {})", ledger_.job->path, rawValue(ledger_.job->phase),
                            progress(*ledger_.job)));
        } else if (enabled()) {
            if (auto filter = only())
                log(fmt::format("on for {} only: files in bigger chunks get 1024 KiB ones while the drive is idle",
                                *filter));
            else
                log("on: files in bigger chunks get 1024 KiB ones while the drive is idle");
        }
    }
    // The ledger keeps its job while the thread works on it; without this return proceed() could
    // start the same job a second time.
    if (work_) return;
    // Set by workFinished() after a temporary error. A pause for activity doesn't set it, so such
    // a job may go on as soon as the gate opens.
    if (holdUntil_) {
        if (environment_.clock->now() < *holdUntil_) return;
        holdUntil_.reset();
    }
    // Comes before the enabled() test, so that a job already handed over can still be followed to
    // its end with the feature off; proceed() tests the switch itself before it moves bytes.
    if (ledger_.job) {
        // Goes in by value, as proceed() still names the job in messages after changing the
        // ledger.
        proceed(*ledger_.job, context);
        return;
    }
    if (!enabled() || gate(context)) return;

    const Drive* chosenDrive = nullptr;
    std::optional<RechunkFile> chosen;
    const auto filter = only();
    for (const auto& drive : context.drives) {
        auto list = files(drive);
        // Logged for the main drive, at most once per `hourly`, and only on ticks that got past
        // the gate.
        if (drive.scope == DriveScope::main && now() - lastRemainingLog_ > hourly) {
            lastRemainingLog_ = now();
            auto remaining = RechunkRules::remaining(list, targetChunkSize);
            log(fmt::format("{} file(s), {} MB still in 4 MiB chunks on the drive", remaining.count,
                            remaining.bytes / mebibyte));
        }
        // Only a drive that seals new content under the team key of
        // version 1 can take a new copy: choosing files elsewhere would only
        // end each job at its start, three times per file.
        auto seal = drive.keys.newContent();
        if (!seal || seal->key != ContentKey{KeyScope::team, 1}) continue;
        const auto staged = stagedBytes();
        const auto free = freeDisk();
        const auto limit = stagingLimit();
        // The callback turns down files that would exceed the staging limit or leave too little
        // free disk, so a large file can be passed over while a smaller one is chosen.
        auto candidate = RechunkRules::next(list, targetChunkSize, ledger_, filter, now(), [&](std::uint64_t size) {
            return RechunkRules::fits(size, staged, limit, free, freeDiskFloor);
        });
        // The smallest candidate of all drives wins; on equal sizes the earlier drive keeps its
        // place.
        if (candidate && (!chosen || candidate->size < chosen->size)) {
            chosen = candidate;
            chosenDrive = &drive;
        }
    }
    if (!chosen) {
        // The filter is part of the key, so this line appears once and comes back only after
        // another waiting message or a change of filter.
        if (filter && (!lastWaitLog_ || lastWaitLog_->first != "only:" + *filter)) {
            lastWaitLog_ = {"only:" + *filter, now()};
            log(fmt::format(
                "nothing to do for {}: not found, already small, pinned, not uploaded, done, or too big for staging",
                *filter));
        }
        return;
    }
    auto job = RechunkJob::make(chosenDrive->scope.id, *chosen, UUID::random(), targetChunkSize, now());
    // Started and saved before any byte moves: the new content id is random, and after a crash the
    // ledger is what ties an uploaded object or a staged file to this job.
    ledger_.start(job);
    save();
    log(fmt::format("start {} ({} MiB, {} KiB \u2192 1024 KiB chunks)", job.path, job.size / mebibyte,
                    job.oldChunkSize / 1024));
    proceed(job, context);
}

std::optional<std::string> Rechunker::gate(const Context& context) {
    return gateOf({lastActivity(), context.uploads, context.metered, context.blocked});
}

// Returns the reason whenever the gate is shut; only the log line is held back. "drive used 5 s
// ago" followed by "drive used 9 s ago" logs once within waitLogInterval, while a reason of
// another kind is logged at once.
std::optional<std::string> Rechunker::gateOf(const RechunkRules::Activity& activity) {
    auto reason = RechunkRules::gate(activity, now(), idleSeconds()).waitReason;
    if (!reason) return std::nullopt;
    const std::string kind = kindOf(*reason);
    if (lastWaitLog_ && lastWaitLog_->first == kind && now() - lastWaitLog_->second <= waitLogInterval) return reason;
    lastWaitLog_ = {kind, now()};
    log("waiting: " + *reason);
    return reason;
}

std::vector<RechunkFile> Rechunker::files(const Drive& drive) const {
    const auto pinned = PinnedFiles::read(drive.scope).fileIds;
    // Counts how many catalogue entries name each content id. Two entries with the same id give 2,
    // and both files are then marked as sharing content; folders and local-only entries aren't
    // counted.
    std::map<UUID, int> uses;
    for (const auto& entry : drive.entries)
        if (entry.state != DriveEntry::State::localOnly && entry.state != DriveEntry::State::folder)
            ++uses[entry.contentIdentifier()];
    const auto lookup = DriveCatalog::lookup(drive.entries);
    std::vector<RechunkFile> files;
    files.reserve(drive.entries.size());
    for (const auto& entry : drive.entries) {
        RechunkFile file;
        file.fileId = entry.fileId;
        file.path = DriveCatalog::path(entry, lookup).value_or(entry.name);
        file.size = entry.size;
        file.chunkSize = entry.chunkSize;
        file.contentId = entry.contentIdentifier();
        file.state =
            entry.state == DriveEntry::State::uploaded ? RechunkFile::State::uploaded : RechunkFile::State::other;
        file.folder = entry.state == DriveEntry::State::folder;
        file.localOnly = entry.state == DriveEntry::State::localOnly;
        file.pinned = pinned.contains(entry.fileId);
        auto count = uses.find(file.contentId);
        file.sharedContent = count != uses.end() && count->second > 1;
        file.version = entry.version;
        files.push_back(std::move(file));
    }
    return files;
}

std::uint64_t Rechunker::stagedBytes() {
    std::uint64_t total = 0;
    for (const auto& scope : localDrives()) {
        for (const auto& folder : {scope.stagingFolder(), scope.rechunkFolder()}) {
            if (!folder) continue;
            std::error_code error;
            // An error ends the walk of this folder only; what was added so far stays in the
            // total.
            for (fs::directory_iterator it(*folder, error), end; !error && it != end; it.increment(error)) {
                struct stat info {};
                // Adds the space allocated, which Linux reports in units of 512 bytes, and not the
                // file length, so holes in a sparse file don't count. Links and subfolders are
                // left out.
                if (::lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode))
                    total += static_cast<std::uint64_t>(info.st_blocks) * 512;
            }
        }
    }
    return total;
}

std::optional<std::int64_t> Rechunker::freeDisk() const { return environment_.freeDisk(); }

// Loads each drive's catalogue from disk, which is why watch() calls it only on every fourth poll.
// A catalogue that can't be loaded adds nothing.
std::int64_t Rechunker::pendingFiles() {
    std::int64_t count = 0;
    for (const auto& scope : localDrives()) {
        std::optional<DriveCatalog> catalog;
        try {
            catalog = DriveCatalog::load(scope);
        } catch (const std::exception&) {
        }
        if (!catalog) continue;
        for (const auto& entry : catalog->entries)
            if (entry.state == DriveEntry::State::writing || entry.state == DriveEntry::State::pending) ++count;
    }
    return count;
}

// ---- The job ------------------------------------------------------------------------

void Rechunker::proceed(RechunkJob job, const Context& context) {
    // When the job's drive isn't in this pass the job is left as it is, and a later tick tries
    // again.
    auto drive = std::find_if(context.drives.begin(), context.drives.end(),
                              [&](const Drive& candidate) { return candidate.scope.id == job.scope; });
    if (drive == context.drives.end()) return;
    std::optional<RechunkFile> file;
    for (auto& candidate : files(*drive))
        if (candidate.fileId == job.fileId) file = std::move(candidate);
    const auto stagedSize = sizeOf(drive->scope.rechunkFile(job.fileId));
    // Looked up before the catalogue is loaded again below. The record goes away only after the
    // new catalogue is saved, so finding it gone first guarantees that the load sees the switch if
    // there was one.
    const bool resultPending = handOverPending(drive->scope, job.fileId);
    if (job.phase == RechunkJob::Phase::handedOver && !resultPending) {
        // The pass read the catalogue before the volume may have taken the
        // record: with the record gone, the saved catalogue tells whether it
        // switched, and a stale one would give up a job that succeeded.
        try {
            if (auto saved = DriveCatalog::load(drive->scope)) {
                Drive current = *drive;
                current.entries = std::move(saved->entries);
                // Cleared first, so that a file absent from the saved catalogue doesn't keep its
                // older entry from this pass.
                file.reset();
                for (auto& candidate : files(current))
                    if (candidate.fileId == job.fileId) file = std::move(candidate);
            }
        } catch (const std::exception&) {
        }
    }
    // The content id the synced file list gives for this file. It stays empty in other phases,
    // without a list, and for a file that is absent or deleted there.
    std::optional<UUID> listed;
    if (job.phase == RechunkJob::Phase::swapped && drive->synced) {
        if (auto manifest = drive->synced()) {
            auto item = manifest->items.find(job.fileId);
            if (item != manifest->items.end() && !item->second.deleted) listed = item->second.contentId;
        }
    }

    // An edit while the new copy waits at the hand-over makes the volume
    // decline it: the edit won, which is no failure of the file.
    if (job.phase == RechunkJob::Phase::handedOver && !resultPending &&
        !(file && file->contentId == job.newContentId) && !job.stillApplies(file)) {
        // Passes false, so the ledger isn't told to count an attempt against the file.
        abandon("the file changed", false, drive->scope);
        return;
    }
    const auto step = ledger_.step(file, stagedSize, resultPending, listed);
    using Kind = RechunkLedger::Step::Kind;
    switch (step.kind) {
        case Kind::abandon:
            abandon(step.reason, step.counts, drive->scope);
            break;
        case Kind::wait:
            if (job.phase == RechunkJob::Phase::handedOver) {
                // With no earlier message this is the clock's epoch, so only the time spent in the
                // phase holds the first message back.
                const Date since = lastWaitLog_ ? lastWaitLog_->second : Date{};
                if (now() - job.phaseSince > hourly && now() - since > hourly) {
                    lastWaitLog_ = {"handover", now()};
                    log(job.path + ": waiting for the drive to take the new copy (is the file open?)");
                }
            }
            break;
        case Kind::download:
        case Kind::verifyAndUpload:
        case Kind::upload:
        case Kind::checkAndHandOver:
            // Only the steps that move bytes depend on the switch and the gate; the other cases
            // are bookkeeping and go ahead regardless. All four share one call because the work
            // thread picks its entry point from the job's phase.
            if (enabled() && !gate(context)) run(job, *drive, context);
            break;
        case Kind::swapped:
            ledger_.advance(RechunkJob::Phase::swapped, now());
            save();
            log(job.path + ": the drive switched to the new copy; waiting for the file list to sync");
            break;
        case Kind::finish:
            ledger_.finish(now());
            save();
            log(fmt::format("{}: done. The old {} MiB-chunk object is kept for a day for other computers, then swept",
                            job.path, static_cast<std::uint64_t>(job.oldChunkSize) / mebibyte));
            break;
    }
}

void Rechunker::run(const RechunkJob& job, const Drive& drive, const Context& context) {
    const auto seal = drive.keys.newContent();
    const auto staged = drive.scope.rechunkFile(job.fileId);
    const auto stateFolder = drive.scope.uploadStateFolder();
    const auto entry = std::find_if(drive.entries.begin(), drive.entries.end(),
                                    [&](const DriveEntry& candidate) { return candidate.fileId == job.fileId; });
    if (!seal || seal->key != ContentKey{KeyScope::team, 1} || !staged || !stateFolder ||
        entry == drive.entries.end() || !context.client) {
        abandon("no key to seal the new copy with", true, drive.scope);
        return;
    }
    ContentKey oldKey;
    // An entry without a scope counts as team and one with an unknown scope as restricted; a
    // missing version means 1. The result selects both the vaults and the old object's key.
    oldKey.scope = entry->keyScope ? parseKeyScope(*entry->keyScope).value_or(KeyScope::restricted) : KeyScope::team;
    oldKey.version = entry->keyVersion.value_or(1);
    auto oldVaults = drive.keys.vaults(oldKey);
    if (oldVaults.empty()) {
        abandon("no key opens the old copy", true, drive.scope);
        return;
    }

    RechunkWorker::Input input{
        .job = job,
        .staged = *staged,
        .stateURL = *stateFolder / (job.newContentId.lowercased() + ".json"),
        .oldObjectKey = drive.keys.objectKey(job.oldContentId, oldKey),
        .newObjectKey = drive.keys.objectKey(job.newContentId, ContentKey{KeyScope::team, 1}),
        .oldVaults = std::move(oldVaults),
        .newVault = seal->vault,
        .store = context.client,
        .pacer = context.pacer,
        .urlLifetime = std::chrono::seconds(context.usesService ? 3000 : RechunkWorker::handOverLinkLifetime),
    };
    // The staged plaintext stays in a folder only this person can enter.
    std::error_code ignored;
    // Errors here are ignored because a folder that is really missing shows up when the worker
    // opens the staged file in it.
    fs::create_directories(staged->parent_path(), ignored);
    fs::permissions(staged->parent_path(), fs::perms::owner_all, fs::perm_options::replace, ignored);
    fs::create_directories(*stateFolder, ignored);
    const auto started = environment_.clock->now();

    work_ = std::make_unique<Work>();
    work_->job = job;
    work_->scope = drive.scope;
    polls_ = 0;
    auto post = queue_.poster();
    // Runs `step` on the main thread and waits for it; a stop ends the wait.
    auto onMain = [post](const std::function<void()>& step, const std::stop_token& stop) {
        // Shared with the posted closure, which also copies `step`: after a stop ends the wait,
        // the closure may still run when this frame is gone.
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        post([step, done] {
            step();
            done->set_value();
        });
        while (future.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) throwIfCancelled(stop);
        future.get();
        // Asked again after the step has run, so a stop that came meanwhile keeps the recorded
        // progress but prevents the next stretch of work.
        throwIfCancelled(stop);
    };
    const UUID fileId = job.fileId;
    const DriveScope scope = drive.scope;
    // The closure owns or copies what it uses, apart from `this`; run() returns at once, and its
    // references to the job, drive and context may not outlive it.
    work_->thread = std::jthread([this, input = std::move(input), onMain, post, fileId, scope, started,
                                  session = environment_.session, clock = environment_.clock,
                                  uploaderClock = environment_.uploaderClock](std::stop_token stop) {
        std::exception_ptr error;
        bool failure = false;
        std::string text;
        try {
            // The worker gets its own copy, so input.job keeps the digest count from the start of
            // the run while the worker's job grows.
            RechunkWorker worker(input, session, clock, uploaderClock);
            RechunkWorker::checkSizes(input.job);
            // The phase is the entry point: downloading goes through every step, uploading starts
            // by checking the staged copy again, and a job already uploaded goes straight to
            // reading back.
            const auto phase = input.job.phase;
            if (phase == RechunkJob::Phase::downloading) {
                // The digest callback returns only after the main thread has recorded the digest,
                // so the next segment isn't fetched before this one is in the ledger.
                worker.download(
                    static_cast<std::int64_t>(input.job.digests.size()),
                    [&](const std::string& digest) { onMain([=, this] { recordDigest(digest, fileId); }, stop); },
                    stop);
            }
            if (phase == RechunkJob::Phase::downloading || phase == RechunkJob::Phase::uploading) {
                worker.checkStaged(stop);
                // Recorded before the first part is sent, so an interrupted upload resumes as an
                // upload and the segments aren't downloaded again.
                onMain([=, this] { recordPhase(RechunkJob::Phase::uploading, fileId); }, stop);
                worker.upload(stop);
                onMain([=, this] { recordPhase(RechunkJob::Phase::uploaded, fileId); }, stop);
            }
            const int checked = worker.readBack(stop);
            const auto outcome = worker.outcome(checked);
            // Taken from the worker, whose job includes the digests added during this run.
            const RechunkJob job = worker.job();
            onMain([=, this] { handOver(outcome, job, scope, started); }, stop);
        } catch (const CancellationError&) {
            error = std::current_exception();
        } catch (const RechunkWorker::Failure& refused) {
            failure = true;
            text = refused.what();
        } catch (...) {
            error = std::current_exception();
        }
        // Posted without waiting: workFinished() joins this thread, so waiting for it here would
        // block both sides.
        post([=, this] { workFinished(error, failure, text); });
    });
    if (watcher_) watcher_->start();
}

void Rechunker::watch() {
    if (!work_) {
        if (watcher_) watcher_->stop();
        return;
    }
    ++polls_;
    auto live = host_.live();
    std::int64_t uploads = live.uploads;
    // Polls 4, 8, 12 and so on add the files still being written or pending, which costs a
    // catalogue load per drive; the polls between use the host's count alone.
    if (polls_ % 4 == 0) uploads += pendingFiles();
    auto reason =
        RechunkRules::gate({lastActivity(), uploads, live.metered, live.blocked}, now(), idleSeconds()).waitReason;
    if (!reason) return;
    log(work_->job.path + ": pausing: " + *reason);
    // Only asks the thread to stop. The thread winds down and posts workFinished(), which joins it
    // and logs the pause; the watcher stops now so that the reason isn't logged on each poll until
    // then.
    work_->thread.request_stop();
    if (watcher_) watcher_->stop();
}

void Rechunker::workFinished(std::exception_ptr error, bool failure, const std::string& message) {
    if (!work_) return;
    if (work_->thread.joinable()) work_->thread.join();
    // Moved out before anything else is done, so that work_ is already empty when workEnded is
    // emitted and a tick in response can start new work.
    const auto work = std::move(work_);
    if (watcher_) watcher_->stop();
    // Three endings: a refusal gives the job up and counts an attempt, a stop leaves it in the
    // ledger for the next open gate, and another error leaves it there but sets the hold time.
    // With none of these the thread ran to its end.
    if (failure) {
        abandon(message, true, work->scope);
    } else if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const CancellationError&) {
            if (ledger_.job)
                log(fmt::format("{}: paused ({}, {})", work->job.path, rawValue(ledger_.job->phase),
                                progress(*ledger_.job)));
            else
                log(work->job.path + ": paused (?, )");
        } catch (const std::exception& other) {
            log(fmt::format("{}: stopped for now ({}); carries on later", work->job.path, host_.message(other)));
            holdUntil_ = environment_.clock->now() + temporaryPause;
        } catch (...) {
            log(work->job.path + ": stopped for now (unknown error); carries on later");
            holdUntil_ = environment_.clock->now() + temporaryPause;
        }
    }
    emit workEnded();
}

void Rechunker::abandon(const std::string& reason, bool counts, const DriveScope& scope) {
    if (!ledger_.job) return;
    // Copied out because the ledger's job may be gone after the next line, and the message at the
    // end still needs the path.
    const std::string path = ledger_.job->path;
    auto cleanup = ledger_.abandon(reason, counts, now());
    if (!cleanup) return;
    // Saved before the files are removed: a crash in between leaves files without a job, and the
    // constructor sweeps stray staged copies. The other way round, a saved job could point to
    // files already deleted.
    save();
    removeQuietly(scope.rechunkFile(cleanup->fileId));
    removeQuietly(scope.rechunkResultURL(cleanup->fileId));
    if (auto folder = scope.uploadStateFolder())
        removeQuietly(*folder / (cleanup->newContentId.lowercased() + ".json"));
    if (cleanup->orphan) host_.noteUnreferenced({*cleanup->orphan}, scope);
    log(path + ": stopped, file unchanged: " + reason + (counts ? " (tries again later)" : ""));
}

void Rechunker::recordDigest(const std::string& digest, const UUID& fileId) {
    // Guards against a post that arrives after the ledger has moved to another file or phase; its
    // digest would describe bytes that aren't this job's next segment.
    if (!ledger_.job || ledger_.job->fileId != fileId || ledger_.job->phase != RechunkJob::Phase::downloading) return;
    ledger_.job->digests.push_back(digest);
    // The segment is already synced to disk at this point, so the saved count of digests doesn't
    // run ahead of the staged bytes.
    save();
    if (ledger_.job->downloadDone()) log(ledger_.job->path + ": downloaded and verified each segment as it came");
}

void Rechunker::recordPhase(RechunkJob::Phase phase, const UUID& fileId) {
    // A resumed upload reports the uploading phase again; with the ledger already there, nothing
    // is advanced, saved or logged twice.
    if (!ledger_.job || ledger_.job->fileId != fileId || ledger_.job->phase == phase) return;
    ledger_.advance(phase, now());
    save();
    const RechunkJob& job = *ledger_.job;
    if (phase == RechunkJob::Phase::uploading)
        log(fmt::format("{}: staged copy checked ({} bytes, {} segments match); uploading the new copy", job.path,
                        job.size, job.segmentCount()));
    else if (phase == RechunkJob::Phase::uploaded)
        log(fmt::format("{}: new copy uploaded ({} KiB chunks); reading some of it back", job.path,
                        job.newChunkSize / 1024));
}

void Rechunker::handOver(const RechunkWorker::Outcome& outcome, const RechunkJob& job, const DriveScope& scope,
                         ContinuousClock::time_point started) {
    if (!ledger_.job || ledger_.job->fileId != job.fileId) return;
    if (scope == DriveScope::main) {
        try {
            // Copies the label to the new content id before the drive hears of it. The old entry
            // stays, as the catalogue names the old content until the switch, and a failure here
            // doesn't hold up the hand-over.
            DriveLabels::update([&](DriveLabels& labels) {
                auto found = labels.entries.find(DriveLabels::key(job.oldContentId));
                if (found != labels.entries.end()) labels.entries[DriveLabels::key(job.newContentId)] = found->second;
            });
        } catch (const std::exception&) {
        }
    }
    auto url = scope.rechunkResultURL(job.fileId);
    if (!url) return;
    DriveResult record;
    record.fileId = job.fileId;
    record.kind = DriveResult::Kind::rechunked;
    record.version = job.version;
    record.url = outcome.url;
    // The cast drops fractions of a second, so the recorded expiry isn't later than the computed
    // one.
    record.urlExpires = std::chrono::time_point_cast<std::chrono::seconds>(outcome.expires);
    record.contentId = job.newContentId;
    record.previousContentId = job.oldContentId;
    record.chunkSize = job.newChunkSize;
    record.writeRechunk(scope);
    // writeRechunk ignores failures: the record on disk is the proof.
    if (!exists(url)) {
        // The phase remains uploaded, so the next run skips download and upload, reads chunks back
        // again and makes a fresh link.
        log(job.path + ": couldn't hand over (the record could not be written); tries again");
        return;
    }
    // Advanced only once the record is known to exist; otherwise a crash in between would leave
    // the job waiting for the drive to take a record that was never written.
    ledger_.advance(RechunkJob::Phase::handedOver, now());
    save();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(environment_.clock->now() - started);
    log(fmt::format("{}: new copy uploaded and checked ({} chunks read back) in {} s; handed to the drive", job.path,
                    outcome.checked, seconds.count()));
}

}  // namespace tarnu
