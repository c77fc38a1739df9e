// The upload results intake and the take-over of re-chunked copies: what the
// application reports about each file reaches the catalogue only here.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "FileSystemExtension/BackgroundWork.h"
#include "FileSystemExtension/FaultPoints.h"
#include "FileSystemExtension/TarnuVolume.h"
#include "FileSystemExtension/VolumeLog.h"
#include "Tarnu/Store/PinnedFiles.h"
#include "TarnuCore/Platform/PathSafety.h"

namespace tarnu {

namespace {

constexpr std::string_view rechunkSuffix = ".rechunk.json";

void removeQuietly(const std::optional<std::filesystem::path>& location) {
    if (!location) return;
    std::error_code ignored;
    std::filesystem::remove(*location, ignored);
}

// Whether the Results folder holds anything a pass could take (a record, or
// a claim an earlier pass left), so an idle tick never takes the lock.
bool hasRecords(const DriveScope& scope) {
    auto folder = scope.resultsFolder();
    if (!folder) return false;
    std::error_code error;
    auto directory = openDirectory(*folder, error);
    if (!directory) return false;
    auto names = listNames(directory.get());
    return std::any_of(names.begin(), names.end(),
                       [](const std::string& name) { return name.ends_with(".json") || name.ends_with(".claimed"); });
}

// Whether `location` is a name of the file open as `open`.
bool namesFile(const std::filesystem::path& location, int open) {
    struct stat named {
    }, opened{};
    return ::lstat(location.c_str(), &named) == 0 && ::fstat(open, &opened) == 0 && named.st_dev == opened.st_dev &&
           named.st_ino == opened.st_ino;
}

}  // namespace

void TarnuVolume::takeUpload(DriveEntry& entry, const DriveResult& record) {
    entry.state = DriveEntry::State::uploaded;
    entry.url = record.url;
    entry.urlExpires = record.urlExpires;
    entry.keyVersion = record.keyVersion;
    entry.keyScope = record.keyScope;
    entry.keyAccess = record.keyAccess;
    entry.replacedContentIds.reset();
    entry.rechunk.reset();
}

void TarnuVolume::applyResults() {
    // Seeds that waited for the copying to end go even when no record came.
    if (!hasRecords(scope)) return seedQueued();
    auto discarded = [&](const std::string& name) {
        volumeLog().notice(
            fmt::format("drive {}: dropped the unreadable result record {}", scope.id.lowercased(), name));
        if (!name.ends_with(rechunkSuffix)) return;
        if (auto id = UUID::parse(std::string_view(name).substr(0, name.size() - rechunkSuffix.size())))
            removeQuietly(scope.rechunkFile(*id));
    };
    std::lock_guard gate(resultsGate_);
    auto records = ClaimedDriveResults::claim(scope, discarded);
    if (records.size() > 0) {
        // The save below hands over the files closed meanwhile too: their
        // copies are synced first, while creates and writes go on.
        syncClosedCopies();
        std::vector<ResultDisposition> dispositions;
        {
            std::unique_lock guard(lock);
            dispositions = applyResultRecords(records, guard);
        }
        // Those applied are saved by now: their claims go.
        records.finish(dispositions);
    }
    seedQueued();
}

std::vector<ResultDisposition> TarnuVolume::applyResultRecords(ClaimedDriveResults& records,
                                                               std::unique_lock<std::mutex>& guard) {
    bool changed = false;
    // Staged copies the records let go. They are removed only once the
    // catalogue that no longer needs them is saved: a death in between
    // leaves the file pending with its copy, never without both.
    struct Release {
        DriveEntry uploaded;
        ItemPtr item;
        std::shared_ptr<ByteSource> source;
        // What the item read when the record was taken in: the copy uploaded.
        std::shared_ptr<ByteSource> staged;
    };
    std::vector<Release> releases;
    auto apply = [&](const DriveResult& record) {
        using Kind = DriveResult::Kind;
        using State = DriveEntry::State;
        auto current = entry(record.fileId);
        if (!current) {
            if (record.kind == Kind::rechunked) removeQuietly(scope.rechunkFile(record.fileId));
            return ResultDisposition::done;
        }
        DriveEntry updated = *current;
        auto writeBack = [&] {
            if (auto* stored = catalog.find(record.fileId)) *stored = updated;
            changed = true;
        };
        switch (record.kind) {
            case Kind::uploaded: {
                // A writer opened during the upload holds the entry at writing
                // without saving it, so the uploader saw the version it sent
                // still pending and counts it as sent. Only the close says
                // whether the version moved on: until then the record waits, or
                // a close without a write would leave the file pending for good.
                if (updated.state == State::writing && updated.version == record.version)
                    return ResultDisposition::wait;
                if (updated.state != State::pending || updated.version != record.version) {
                    note(fmt::format("drive: ignoring stale upload of {} (v{}, now v{} {})", updated.name,
                                     record.version, updated.version, rawValue(updated.state)));
                    break;
                }
                takeUpload(updated, record);
                auto source = makeRemote ? makeRemote(updated) : nullptr;
                auto item = items.withEntry(record.fileId);
                if (source && item) {
                    if (auto staging = std::dynamic_pointer_cast<StagingSource>(item->source()))
                        staging->setSuccessor(source);
                    releases.push_back({updated, item, source, item->source()});
                    note(fmt::format("drive: {} uploaded; now streaming from R2, local copy removed", updated.name));
                } else if (!item) {
                    // Nothing shows the file any more, so nothing will ever
                    // read or delete its staged copy: let it go now.
                    releases.push_back({updated, nullptr, nullptr, nullptr});
                    note(fmt::format("drive: {} uploaded; no longer shown here, local copy removed", updated.name));
                } else {
                    note(fmt::format("drive: {} uploaded but can't stream yet (no key/URL); keeping local copy",
                                     updated.name));
                }
                writeBack();
                break;
            }
            case Kind::refreshedURL: {
                // A link asked for before the entry moved on (an edit here, a
                // change from another computer) names the content it had: taken,
                // it would serve, and at the next start name, the old content
                // beside the new one's size.
                if (updated.state != State::uploaded || updated.version != record.version) {
                    note(fmt::format("drive: ignoring a stale link for {} (v{}, now v{} {})", updated.name,
                                     record.version, updated.version, rawValue(updated.state)));
                    break;
                }
                updated.url = record.url;
                updated.urlExpires = record.urlExpires;
                auto source = makeRemote ? makeRemote(updated) : nullptr;
                if (auto item = items.withEntry(record.fileId); source && item) items.setSource(*item, source);
                writeBack();
                break;
            }
            case Kind::deleted:
                if (updated.state != State::deleting) break;
                catalog.removeAll(record.fileId);
                note(fmt::format("drive: {} deleted from R2", updated.name));
                changed = true;
                break;
            case Kind::failed:
                note(fmt::format("drive: upload of {} failed: {} (will retry)", updated.name,
                                 record.message.value_or("?")));
                break;
            case Kind::rechunked:
                switch (applyRechunk(record, updated)) {
                    case RechunkOutcome::applied:
                        changed = true;
                        break;
                    case RechunkOutcome::declined:
                        break;
                    case RechunkOutcome::keep:
                        return ResultDisposition::wait;
                }
                break;
        }
        return ResultDisposition::done;
    };
    auto settle = [&] {
        if (changed) {
            faultPoint("results-before-save");
            // Without the lock while it writes: creates and writes of a copy
            // in progress waited up to tens of milliseconds for each intake.
            saveUnlocked(guard);
        }
        for (auto& release : releases) {
            // A new version staged meanwhile (the file written again while
            // the lock was let go) has the staged copy's name now.
            const auto* now = catalog.find(release.uploaded.fileId);
            if (now && (now->state == DriveEntry::State::writing || now->state == DriveEntry::State::pending)) continue;
            releaseStagedCopy(release.uploaded, release.item, std::move(release.source), std::move(release.staged));
        }
    };
    std::vector<ResultDisposition> dispositions;
    dispositions.reserve(records.size());
    try {
        for (std::size_t i = 0; i < records.size(); ++i) dispositions.push_back(apply(records[i]));
    } catch (...) {
        // The record that threw and those after it are put back.
        settle();
        records.finish(dispositions);
        throw;
    }
    settle();
    return dispositions;
}

void TarnuVolume::releaseStagedCopy(const DriveEntry& uploaded, const ItemPtr& item, std::shared_ptr<ByteSource> source,
                                    std::shared_ptr<ByteSource> staged) {
    QueuedSeed queued{.entry = uploaded};
    if (auto found = growing.find(uploaded.fileId);
        found != growing.end() && found->second.stream.released > keptStagedHead)
        queued.released = ByteRange{keptStagedHead, found->second.stream.released};
    auto copy = std::dynamic_pointer_cast<StagingSource>(staged);
    if (copy) {
        if (auto released = copy->released()) queued.released = released;
    }
    if (item && source) {
        queued.item = item;
        queued.staged = std::move(staged);
        queued.source = std::move(source);
    }
    growing.erase(uploaded.fileId);
    // Removed whether or not the file was still streaming: a record left
    // behind would be taken for a live stream by the uploader.
    StagingStream::removeFiles(uploaded.fileId, scope);
    auto location = scope.stagingFile(uploaded.fileId);
    if (!copy) return seedAndRemove(std::move(queued), location);
    // The copy that was uploaded is let go by what it is, not by its name:
    // it is seeded from its own descriptor, and its name goes only while it
    // still names that copy, never a newer version's.
    if (seedCache) {
        // A description of its own, read-only as the seeder wants it.
        auto self = fmt::format("/proc/self/fd/{}", copy->fd());
        queued.copy = UniqueFd(::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (!queued.copy) queued.copy = UniqueFd(::fcntl(copy->fd(), F_DUPFD_CLOEXEC, 0));
    }
    if (location && namesFile(*location, copy->fd())) {
        removeQuietly(location);
    } else if (std::error_code ignored; location && std::filesystem::exists(*location, ignored)) {
        note(fmt::format("drive: {}: the staged copy's name is a newer version's now; left in place", uploaded.name));
    }
    if (queued.copy || queued.item) queuedSeeds.push_back(std::move(queued));
}

void TarnuVolume::seedAndRemove(QueuedSeed queued, const std::optional<std::filesystem::path>& copy) {
    if (copy) {
        // Only a regular file: the open of a FIFO in its place would wait
        // under the volume lock.
        std::error_code ignored;
        if (seedCache) queued.copy = openRegular(*copy, O_RDONLY, 0, ignored);
        removeQuietly(copy);
    }
    if (queued.copy || queued.item) queuedSeeds.push_back(std::move(queued));
}

void TarnuVolume::seedQueued() {
    std::vector<QueuedSeed> queued;
    bool deferring = false;
    {
        std::lock_guard guard(lock);
        if (queuedSeeds.empty()) return;
        if (deferSeeds_ && lastStagedChange_ && clock->now() - *lastStagedChange_ < seedQuiet &&
            queuedSeeds.size() < seedBacklog) {
            std::uint64_t bytes = 0;
            for (const auto& seed : queuedSeeds)
                bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(seed.entry.size, 0));
            if (bytes < seedBacklogBytes) return;
        }
        queued.swap(queuedSeeds);
        deferring = deferSeeds_;
    }
    // The volume going away or the program leaving ends the seeding.
    std::stop_source stopping;
    std::stop_callback onVolume(backgroundStop_.get_token(), [&] { stopping.request_stop(); });
    std::stop_callback onLeaving(BackgroundWork::shared().stopToken(), [&] { stopping.request_stop(); });
    for (std::size_t i = 0; i < queued.size(); ++i) {
        // New records go first: a long backlog of seeds would otherwise hold
        // up the files still waiting to be shown stored. The rest waits at
        // the front of the queue for the next call.
        if (deferring && i > 0 && i % seedsBetweenLooks == 0 && hasRecords(scope)) {
            std::lock_guard guard(lock);
            queuedSeeds.insert(queuedSeeds.begin(),
                               std::make_move_iterator(queued.begin() + static_cast<std::ptrdiff_t>(i)),
                               std::make_move_iterator(queued.end()));
            return;
        }
        auto& seed = queued[i];
        if (seed.copy) {
            try {
                seedCache(seed.entry, seed.copy.get(), seed.released, stopping.get_token());
            } catch (const std::exception& failure) {
                // Seeding spares later reads the network; the copy goes all the same.
                volumeLog().notice(
                    fmt::format("seeding the cache from {} failed: {}", seed.entry.name, failure.what()));
            }
            seed.copy.reset();
        }
        if (!seed.item) continue;
        std::lock_guard guard(lock);
        if (seed.item->source() == seed.staged) items.setSource(*seed.item, std::move(seed.source));
    }
}

TarnuVolume::RechunkOutcome TarnuVolume::applyRechunk(const DriveResult& record, const DriveEntry& entry) {
    auto rechunkFile = scope.rechunkFile(entry.fileId);
    if (entry.state != DriveEntry::State::uploaded || !record.previousContentId ||
        *record.previousContentId != entry.contentIdentifier() || entry.version != record.version ||
        !record.contentId || !record.chunkSize || *record.chunkSize <= 0)
        return declineRechunk("changed since it started", entry, rechunkFile);
    if (PinnedFiles::read(scope).fileIds.contains(entry.fileId))
        return declineRechunk("kept on this computer", entry, rechunkFile);
    if (openFiles.contains(entry.fileId)) {
        auto now = clock->now();
        if (!lastRechunkWaitLog || now - *lastRechunkWaitLog > rechunkWaitLogInterval) {
            lastRechunkWaitLog = now;
            note(fmt::format("drive: {} is open; its re-chunked copy takes over once it's closed",
                             catalogPath(entry).value_or(entry.name)));
        }
        return RechunkOutcome::keep;
    }
    auto item = items.withEntry(entry.fileId);
    if (!item) return declineRechunk("not in the drive", entry, rechunkFile);

    DriveEntry updated = entry;
    updated.contentId = record.contentId;
    updated.chunkSize = *record.chunkSize;
    updated.url = record.url;
    updated.urlExpires = record.urlExpires;
    updated.keyVersion = record.keyVersion;
    updated.keyScope = record.keyScope;
    updated.keyAccess = record.keyAccess;
    updated.rechunk = DriveEntry::Rechunk{entry.contentIdentifier(), *record.contentId, clock->date()};
    auto source = makeRemote ? makeRemote(updated) : nullptr;
    if (!source) return declineRechunk("can't open the new copy yet (no key or link)", entry, rechunkFile);

    items.setSource(*item, source);
    seedAndRemove({.entry = updated}, rechunkFile);
    if (auto* stored = catalog.find(entry.fileId)) *stored = updated;
    note(fmt::format("drive: {} re-chunked ({} KiB \u2192 {} KiB chunks); now streaming the new copy",
                     catalogPath(updated).value_or(updated.name), entry.chunkSize / 1024, *record.chunkSize / 1024));
    return RechunkOutcome::applied;
}

TarnuVolume::RechunkOutcome TarnuVolume::declineRechunk(std::string_view reason, const DriveEntry& entry,
                                                        const std::optional<std::filesystem::path>& rechunkFile) {
    note(fmt::format("drive: {}: not taking the re-chunked copy ({}); still streaming the old one",
                     catalogPath(entry).value_or(entry.name), reason));
    removeQuietly(rechunkFile);
    return RechunkOutcome::declined;
}

}  // namespace tarnu
