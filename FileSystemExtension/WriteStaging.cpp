/*
 * Decides whether a write into a staged copy may go ahead, must wait or is refused. Two bounds
 * apply: the staging disk must keep diskHeadroom free, and the staged bytes of pending files must
 * stay within stagingLimit, which a file pending alone may exceed. hasRoom answers at once, while
 * waitForRoom polls, frees staged bytes that are already uploaded, and gives up when uploads stop
 * making progress. The streams in growing link the parts: what is freed here is recorded there,
 * and checkFrozen consults it before a change to bytes already handed to an upload. The helpers
 * that walk items or growing without locking rely on the caller holding the lock.
 */
#include <fmt/format.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "FileSystemExtension/TarnuVolume.h"
#include "TarnuCore/Platform/Cancellation.h"

namespace tarnu {

namespace {

std::uint64_t inMB(std::uint64_t bytes) { return bytes / TarnuVolume::MiB; }
std::int64_t inMB(std::int64_t bytes) { return bytes / static_cast<std::int64_t>(TarnuVolume::MiB); }

// Zero for an item whose source is not a staged copy.
std::uint64_t stagedBytesOf(const TarnuItem& item) {
    auto* staged = dynamic_cast<StagingSource*>(item.source().get());
    return staged ? staged->storedBytes() : 0;
}

// free − length < headroom, in wide signed arithmetic (free may be below
// zero in the simulated case, and is lowered by the bytes let through since
// the last measurement).
bool nearlyFull(__int128 free, std::uint64_t length) {
    // Landing exactly on the headroom passes: with 5 bytes free above it, a write of 5 is let
    // through and one of 6 is not.
    return free - static_cast<__int128>(length) < static_cast<__int128>(TarnuVolume::diskHeadroom);
}

std::optional<std::int64_t> statvfsFree(const std::filesystem::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
    // f_bavail leaves out blocks reserved for privileged users and is counted in units of
    // f_frsize. The product is formed in 128 bits and capped, so a huge file system cannot wrap
    // into a negative figure.
    auto available = static_cast<unsigned __int128>(info.f_bavail) * info.f_frsize;
    return static_cast<std::int64_t>(std::min<unsigned __int128>(available, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

std::optional<std::int64_t> TarnuVolume::simulatedFreeSpace() {
    auto simulated = settingMB("debugDiskHeadroomMB");
    if (!simulated) return std::nullopt;
    std::uint64_t staged = 0;
    {
        std::lock_guard guard(lock);
        items.forEachStaged([&](const ItemPtr& item) { staged += stagedBytesOf(*item); });
    }
    // Adding the headroom cancels the one nearlyFull takes off, so the setting is the room itself:
    // at 100 MB with 60 MB staged, a write of 40 MB passes and one byte more does not.
    return *simulated * static_cast<std::int64_t>(MiB) + static_cast<std::int64_t>(diskHeadroom) -
           static_cast<std::int64_t>(staged);
}

std::optional<std::int64_t> TarnuVolume::measureFreeSpace() {
    std::optional<std::filesystem::path> folder;
    {
        std::lock_guard guard(stagingFolderLock_);
        // Looked up again on each measurement until a folder is found, then kept.
        if (!stagingFolder_) stagingFolder_ = scope.stagingFolder();
        folder = stagingFolder_;
    }
    std::uint64_t admittedBefore;
    {
        std::lock_guard guard(diskLock_);
        // Read before the disk is asked, not after. If admitted_ is 10 MB here and 14 MB when the
        // answer arrives, the 4 MB in between is still charged against the new figure.
        admittedBefore = admitted_;
    }
    std::optional<std::int64_t> free;
    if (folder) free = diskFree_ ? diskFree_(*folder) : statvfsFree(*folder);
    // Writes let through while the disk was measured may not show in it yet:
    // they go on counting against this measurement.
    std::lock_guard guard(diskLock_);
    measuredDisk_ = MeasuredDisk{free, clock->now(), admittedBefore};
    return free;
}

std::optional<std::int64_t> TarnuVolume::freeSpace() {
    if (auto simulated = simulatedFreeSpace()) return simulated;
    return measureFreeSpace();
}

// The remembered figure can only let a write through, never refuse it; a refusal needs a fresh
// measurement or the simulated disk.
bool TarnuVolume::diskHasRoom(std::uint64_t adding) {
    // The simulated disk is summed from the staged copies themselves, so it
    // is never out of date.
    if (auto simulated = simulatedFreeSpace()) return !nearlyFull(*simulated, adding);
    {
        std::lock_guard guard(diskLock_);
        if (measuredDisk_) {
            const auto& disk = *measuredDisk_;
            const auto since = admitted_ - disk.admittedAtMeasure;
            // With 10 MB above the headroom at the measurement and 4 MB admitted since, a write of
            // 6 MB passes here, but 7 MB goes on to a new measurement. A figure that could not be
            // read counts as room until the recheck is due.
            if (clock->now() - disk.at < freeSpaceRecheck && since < freeSpaceRecheckBytes &&
                (!disk.free || !nearlyFull(static_cast<__int128>(*disk.free) - since, adding))) {
                admitted_ += adding;
                return true;
            }
        }
    }
    // Out of date, or this write would be refused on the old figure: the
    // disk decides now.
    auto free = measureFreeSpace();
    // When the free space cannot be read, the write is let through rather than refused.
    if (free && nearlyFull(*free, adding)) return false;
    std::lock_guard guard(diskLock_);
    admitted_ += adding;
    return true;
}

// The caller holds the lock. Only entries still pending count, so a staged copy whose entry has
// left that state no longer holds other writes back.
std::uint64_t TarnuVolume::stagedBytes(const TarnuItem* excluding) const {
    std::uint64_t total = 0;
    items.forEachStaged([&](const ItemPtr& item) {
        if (item.get() == excluding || !item->entryID) return;
        auto* found = catalog.find(*item->entryID);
        if (found && found->state == DriveEntry::State::pending) total += stagedBytesOf(*item);
    });
    return total;
}

// Nothing means no known bound: the free space could not be read and no file is pending.
std::optional<std::uint64_t> TarnuVolume::stagingRoom() {
    std::optional<std::uint64_t> room;
    if (auto free = freeSpace()) {
        // The same bound as nearlyFull: a write of exactly this much passes.
        auto above = static_cast<__int128>(*free) - static_cast<__int128>(diskHeadroom);
        room = above > 0 ? static_cast<std::uint64_t>(above) : 0;
    }
    std::uint64_t pending;
    {
        std::lock_guard guard(lock);
        pending = stagedBytes(nullptr);
    }
    // A file alone may grow past the limit; only other pending files bring it in.
    if (pending > 0) {
        auto limit = stagingLimit();
        // Pending files may already be over the limit, since one file alone can pass it; the
        // unsigned difference would then wrap, so it becomes zero.
        auto left = limit > pending ? limit - pending : 0;
        room = room ? std::min(*room, left) : left;
    }
    return room;
}

// The disk is asked before the lock is taken, because simulatedFreeSpace takes that lock itself.
bool TarnuVolume::hasRoom(const TarnuItem& item, std::uint64_t adding) {
    if (!diskHasRoom(adding)) return false;
    std::lock_guard guard(lock);
    return hasStagingRoom(item, adding);
}

bool TarnuVolume::hasStagingRoom(const TarnuItem& item, std::uint64_t adding) const {
    // Every staged copy together fits: so do this file and the pending
    // others, with no walk of them (one per write took a copy of a thousand
    // small files into the quadratic).
    auto limit = static_cast<unsigned __int128>(stagingLimit());
    if (static_cast<unsigned __int128>(StagingSource::allStoredBytes()) + adding <= limit) return true;
    auto others = stagedBytes(&item);
    // No other pending file means there is no upload to wait for, so the limit does not apply.
    if (others == 0) return true;
    auto mine = stagedBytesOf(item);
    // With a limit of 100 MB, 60 MB in others and 30 MB in this file, 10 MB more still fits.
    return limit >= static_cast<unsigned __int128>(others) + mine + adding;
}

void TarnuVolume::noteWaitLine(std::string_view line) {
    // Several waiting writes share one line every few seconds; a lost race
    // only moves when the next line is written.
    auto now = clock->now().time_since_epoch().count();
    auto last = lastWaitLog.load();
    // Zero means no line has been written yet, so the first one is never held back.
    if (last != 0 && now - last <= std::chrono::nanoseconds(waitLogInterval).count()) return;
    if (!lastWaitLog.compare_exchange_strong(last, now)) return;
    note(line);
}

// Fails with EINTR when stop ends a pause and with ENOSPC when waiting is pointless or patience
// runs out. Patience is measured from the last sign of progress, not from the call, so a slow but
// moving upload can hold a write for long. It sleeps between rounds, so the caller must not hold
// the lock.
VolumeResult<> TarnuVolume::waitForRoom(const TarnuItem& item, std::uint64_t adding, std::stop_token stop) {
    auto started = clock->now();
    std::uint64_t lastSent = 0;
    // Starts at the maximum so that the first count is taken as progress and sets the baseline.
    std::uint64_t lastOthers = std::numeric_limits<std::uint64_t>::max();
    std::string name;
    {
        std::lock_guard guard(lock);
        name = item.name();
    }
    auto pause = [&]() -> bool {
        try {
            clock->sleepFor(roomPoll, stop);
            return true;
        } catch (const CancellationError&) {
            return false;
        }
    };
    for (;;) {
        auto free = freeSpace();
        if (free && nearlyFull(*free, adding)) {
            std::uint64_t freed;
            StreamProgress progress;
            {
                std::lock_guard guard(lock);
                freed = freeUploadedBytes();
                progress = streamProgress();
            }
            // Tries again without a pause, as the freed bytes may be enough. This cannot spin on
            // the same bytes: freeUploadedBytes moves released forward, so the next round finds
            // only what was sent meanwhile.
            if (freed > 0) {
                started = clock->now();
                continue;
            }
            // With no upload under way nothing here would give space back, so the write is refused
            // without waiting.
            if (progress.liveStreams == 0) {
                note(fmt::format("drive: disk nearly full ({} MB free); refusing write", inMB(*free)));
                return VolumeError{ENOSPC};
            }
            if (progress.sentBytes > lastSent) {
                lastSent = progress.sentBytes;
                started = clock->now();
            }
            if (clock->now() - started > diskFullPatience) {
                note(fmt::format("drive: disk nearly full ({} MB free) and uploads aren't moving; refusing write to {}",
                                 inMB(*free), name));
                return VolumeError{ENOSPC};
            }
            noteWaitLine(fmt::format("drive: disk nearly full ({} MB free); waiting for uploads before writing {}",
                                     inMB(*free), name));
            if (!pause()) return VolumeError{EINTR};
            continue;
        }
        std::uint64_t others, mine;
        {
            std::lock_guard guard(lock);
            // Freed before counting and under the same lock, so both sums are taken after the
            // release.
            freeUploadedBytes();
            others = stagedBytes(&item);
            mine = stagedBytesOf(item);
        }
        if (others == 0) return {};
        auto limit = stagingLimit();
        if (static_cast<unsigned __int128>(limit) >= static_cast<unsigned __int128>(others) + mine + adding) return {};
        // Progress here is the other files' staged total reaching a new low; a total that merely
        // moves up and down does not renew the patience.
        if (others < lastOthers) {
            lastOthers = others;
            started = clock->now();
        }
        if (clock->now() - started > stagingLimitPatience) {
            note(fmt::format("drive: uploads aren't draining; refusing write to {}", name));
            return VolumeError{ENOSPC};
        }
        noteWaitLine(fmt::format("drive: waiting for uploads ({} MB staged, limit {} MB) before writing {}",
                                 inMB(others), inMB(limit), name));
        if (!pause()) return VolumeError{EINTR};
    }
}

// Punches holes in staged copies where the bytes are already sent, and returns how many were
// freed. The caller holds the lock.
std::uint64_t TarnuVolume::freeUploadedBytes() {
    std::uint64_t total = 0;
    for (auto& [fileId, g] : growing) {
        auto& stream = g.stream;
        if (stream.stale) continue;
        // The first keptStagedHead bytes are never freed. With a head of 4 MB, 50 MB frozen and 30
        // MB sent, the range from 4 to 30 MB goes; once 40 MB are sent, the next call frees 30 to
        // 40.
        auto floor = std::max(stream.released, keptStagedHead);
        auto sent = StagingStream::Sent::read(fileId, scope).value_or(StagingStream::Sent{}).bytes;
        // Bytes past frozen may still be rewritten, as checkFrozen allows, so they stay whatever
        // the sent count says.
        auto upTo = std::min(stream.frozen, sent);
        if (upTo <= floor) continue;
        auto item = items.withEntry(fileId);
        auto* staged = item ? dynamic_cast<StagingSource*>(item->source().get()) : nullptr;
        if (!staged) continue;
        auto* found = catalog.find(fileId);
        std::string name = found ? found->name : "?";
        if (!staged->release(floor, upTo)) {
            // Taken before the message is built and logged, since those calls may change errno.
            int error = errno;
            // Some file systems cannot punch holes: the bytes simply stay
            // on the disk; the write that asked goes on waiting or succeeds.
            note(fmt::format("drive: couldn't free uploaded bytes of {} (errno {})", name, error));
            continue;
        }
        total += upTo - floor;
        // checkFrozen refuses changes once this is above zero, so it moves only after the release
        // succeeded.
        stream.released = upTo;
        stream.stale = false;
        saveStream(fileId, stream);
        note(fmt::format("drive: freed {} MB of {} already uploaded (disk nearly full)", inMB(upTo - floor), name));
    }
    return total;
}

// Stale streams and those with nothing frozen are left out, so waitForRoom does not wait on them.
// The caller holds the lock.
TarnuVolume::StreamProgress TarnuVolume::streamProgress() const {
    StreamProgress progress;
    for (const auto& [fileId, g] : growing) {
        if (g.stream.stale || g.stream.frozen == 0) continue;
        ++progress.liveStreams;
        progress.sentBytes += StagingStream::Sent::read(fileId, scope).value_or(StagingStream::Sent{}).bytes;
    }
    return progress;
}

// Called with the lock held, before a change that starts at offset. Bytes from frozen onward are
// free to change; an earlier start touches what an upload may already have read.
VolumeResult<> TarnuVolume::checkFrozen(const TarnuItem& item, std::uint64_t offset) {
    if (!item.entryID) return {};
    auto found = growing.find(*item.entryID);
    if (found == growing.end()) return {};
    auto& stream = found->second.stream;
    if (offset >= stream.frozen || stream.stale) return {};
    // Once part of the copy is freed, the file can no longer be uploaded again from it, so the
    // change is refused even where its own bytes are still on disk.
    if (stream.released != 0) {
        note(fmt::format("drive: refused a change to {} inside what was already uploaded and freed", item.name()));
        return VolumeError{EIO};
    }
    // Marking the stream stale also keeps freeUploadedBytes away from it, so the copy stays whole
    // for the new upload. Later changes return early above.
    stream = StagingStream{stream.frozen, true, stream.closed, 0};
    saveStream(*item.entryID, stream);
    note(fmt::format("drive: {} changed inside what was uploaded while copying; it uploads again at close",
                     item.name()));
    return {};
}

}  // namespace tarnu
