#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "FileSystemExtension/TarnuVolume.h"
#include "FileSystemExtension/VolumeLog.h"
#include "FileSystemExtension/VolumeWorker.h"

namespace tarnu {

namespace {

// Writes the `size` bytes of the file open as `from` into a new staged copy
// that takes the name `location` once it is whole and durable.
VolumeResult<> makeStagedCopyFrom(const std::filesystem::path& location, int from, std::uint64_t size) {
    UnnamedStagedCopy copy(location);
    if (!copy.fd) return VolumeError{errno != 0 ? errno : EIO};
    std::uint64_t done = 0;
    bool ranged = true;
    Bytes buffer;
    while (done < size) {
        auto at = static_cast<off_t>(done);
        auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, 16 * TarnuVolume::MiB));
        ssize_t moved = -1;
        if (ranged) {
            off_t out = at;
            moved = ::copy_file_range(from, &at, copy.fd.get(), &out, wanted, 0);
            if (moved < 0 && errno != EINTR) ranged = false;
            if (moved < 0) continue;
        } else {
            buffer.resize(wanted);
            moved = ::pread(from, buffer.data(), wanted, at);
            if (moved < 0 && errno == EINTR) continue;
            if (moved > 0 && ::pwrite(copy.fd.get(), buffer.data(), static_cast<std::size_t>(moved), at) != moved)
                return VolumeError{errno != 0 ? errno : EIO};
        }
        if (moved < 0) return VolumeError{errno != 0 ? errno : EIO};
        if (moved == 0) break;  // shorter than its size: what is there is kept
        done += static_cast<std::uint64_t>(moved);
    }
    if (::ftruncate(copy.fd.get(), static_cast<off_t>(size)) != 0 || ::fdatasync(copy.fd.get()) != 0)
        return VolumeError{errno != 0 ? errno : EIO};
    return copy.name(copy.fd.get());
}

}  // namespace

VolumeResult<> TarnuVolume::openItem(const ItemPtr& item, std::uint32_t modes) {
    if (!item) return {};
    bool wasOpen = false;
    if (item->entryID) {
        std::lock_guard guard(lock);
        wasOpen = !openFiles.insert(*item->entryID).second;
    }
    if (!(modes & OpenMode::write)) {
        std::shared_ptr<ByteSource> source;
        {
            std::lock_guard guard(lock);
            source = item->source();
        }
        if (source) source->opened(item->name());
        return {};
    }
    // A refused open gets no close from the kernel: it must not leave the file
    // counted as open, or its deferred content and upload would wait forever.
    auto forgetRefusedOpen = [&] {
        if (item->entryID && !wasOpen) openFiles.erase(*item->entryID);
    };
    if (refusesChange({item->name()})) {
        std::lock_guard guard(lock);
        forgetRefusedOpen();
        return VolumeError{EROFS};
    }
    std::lock_guard guard(lock);
    auto prepared = prepareForWriting(*item);
    if (!prepared) {
        forgetRefusedOpen();
    } else {
        openWriters.insert(*item->entryID);
    }
    return prepared;
}

VolumeResult<> TarnuVolume::prepareForWriting(const TarnuItem& item) {
    if (!item.entryID) return VolumeError{EPERM};
    auto* entry = catalog.find(*item.entryID);
    if (!entry || entry->state == DriveEntry::State::folder) return VolumeError{EPERM};
    // Saved with the next catalogue save (normally the close).
    if (entry->state == DriveEntry::State::pending) entry->state = DriveEntry::State::writing;
    noteReopened(*item.entryID);
    return {};
}

void TarnuVolume::closeItem(const ItemPtr& item, std::uint32_t keptModes) {
    if (!item || !item->entryID) return;
    auto fileId = *item->entryID;
    if (keptModes == 0) {
        std::shared_ptr<ByteSource> closing;
        {
            std::lock_guard guard(lock);
            closing = releaseOpen(fileId, *item);
        }
        if (closing) closing->close();
        flushInvalidations();
    }
    if (!(keptModes & OpenMode::write)) {
        std::lock_guard guard(lock);
        openWriters.erase(fileId);
        finishWriting(fileId, *item);
    }
}

std::shared_ptr<ByteSource> TarnuVolume::releaseOpen(const UUID& fileId, TarnuItem& item) {
    openFiles.erase(fileId);
    auto current = item.source();
    if (auto deferred = deferredContent.extract(fileId)) {
        items.setSource(item, deferred.mapped().source);
        // The kernel may keep the old content's pages of a stored file.
        invalidateItem(item.identifier);
    }
    return current;
}

void TarnuVolume::finishWriting(const UUID& fileId, TarnuItem& item, bool closed) {
    auto* entry = catalog.find(fileId);
    if (!entry || entry->state != DriveEntry::State::writing) return;
    // The staged bytes are made durable before catalog.json hands the file
    // over: at once, or together with the rest of its batch.
    if (auto staged = std::dynamic_pointer_cast<StagingSource>(item.source())) {
        if (batchSaves_) {
            unsynced_.push_back(std::move(staged));
        } else {
            (void)::fsync(staged->fd());
        }
    }
    keepStagedName(fileId, item);
    bool written = dirty.erase(fileId) > 0;
    auto size = item.source() ? item.source()->size() : 0;
    entry->state = DriveEntry::State::pending;
    entry->size = size;
    entry->modified = item.modified;
    if (written) entry->version += 1;
    auto name = entry->name;
    catalogChanged({fileId});
    noteClosed(fileId);
    note(fmt::format("drive: {} {} ({} bytes), queued for upload", name, closed ? "closed" : "changed with no writer",
                     size));
}

void TarnuVolume::keepStagedName(const UUID& fileId, TarnuItem& item) {
    auto staged = std::dynamic_pointer_cast<StagingSource>(item.source());
    struct stat info {};
    if (!staged || ::fstat(staged->fd(), &info) != 0 || info.st_nlink > 0) return;
    auto location = scope.stagingFile(fileId);
    auto lost = [&](std::string_view why) {
        auto line = fmt::format(
            "drive: {}: its staged copy has lost its name and {}; it can't upload, and is lost when tarnu-fs stops",
            item.name(), why);
        volumeLog().error(line);
        note(line);
    };
    if (!location) return lost("has no place to go");
    // Given back: what a release let go is not on the disk to be copied.
    if (auto released = staged->released(); released && !released->empty())
        return lost("part of it was already given back");
    auto size = staged->size();
    auto made = makeStagedCopyFrom(*location, staged->fd(), size);
    if (!made) return lost(fmt::format("could not be staged again (errno {})", made.error()));
    std::shared_ptr<StagingSource> again;
    try {
        again = StagingSource::open(*location, false, clock);
    } catch (const std::system_error& failure) {
        return lost(fmt::format("could not be opened again (errno {})", failure.code().value()));
    }
    items.setSource(item, again);
    // The name becomes durable with its folder.
    if (auto folder = scope.stagingFolder()) {
        UniqueFd directory(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (directory) (void)::fsync(directory.get());
    }
    volumeLog().error(fmt::format("drive: {}: its staged copy had lost its name; staged it again", item.name()));
    note(fmt::format("drive: {}: its staged copy had lost its name; staged it again ({} bytes)", item.name(), size));
}

void TarnuVolume::read(const ItemPtr& item, std::int64_t offset, std::size_t length, ReadCompletion reply) {
    std::shared_ptr<ByteSource> source;
    if (item) {
        std::lock_guard guard(lock);
        source = item->source();
    }
    if (!source) return reply(VolumeError{EISDIR});
    if (offset < 0) return reply(VolumeError{EINVAL});
    touchActivity(item->name());
    volumeLog().debug(fmt::format("read {} offset={} length={}", item->name(), offset, length));
    auto asked = static_cast<std::int64_t>(std::min<std::size_t>(length, std::numeric_limits<std::int64_t>::max()));
    source->read(static_cast<std::uint64_t>(offset), asked,
                 [self = shared_from_this(), item, offset, length, reply = std::move(reply)](ReadResult result) {
                     if (result) {
                         if (result->size() > length) result->resize(length);
                         return reply(std::move(result));
                     }
                     auto description = std::strerror(result.error());
                     volumeLog().error(fmt::format("read failed: {}", description));
                     self->note(fmt::format("read failed: {} offset={} length={}: {}", item->name(), offset, length,
                                            description));
                     reply(VolumeError{result.error()});
                 });
}

void TarnuVolume::write(ByteView data, const ItemPtr& item, std::int64_t offset, WriteReply reply,
                        std::stop_token stop) {
    if (!item) return reply(VolumeError{EINVAL});
    if (offset < 0) return reply(VolumeError{EINVAL});
    // The name is copied into a list only where a refusal may come of it:
    // this runs before every write.
    if (readOnly && refusesChange({item->name()})) return reply(VolumeError{EROFS});
    touchActivity(item->name());
    auto position = static_cast<std::uint64_t>(offset);
    // The disk is asked first, without the lock; whether the file is stored
    // and the staging limit are then asked under the same hold as the write.
    bool stored = false;
    if (diskHasRoom(data.size())) {
        std::optional<VolumeResult<std::size_t>> written;
        {
            std::lock_guard guard(lock);
            stored = isStored(*item);
            if (!stored && hasStagingRoom(*item, data.size())) written = writeStaged(*item, position, data);
        }
        if (written) return reply(std::move(*written));
    } else {
        std::lock_guard guard(lock);
        stored = isStored(*item);
    }
    runOnWorker([self = shared_from_this(), item, position, stored, data = Bytes(data.begin(), data.end()),
                 reply = std::move(reply), stop]() mutable {
        if (stored) {
            if (auto prepared = self->beginEditing(item, true, stop); !prepared)
                return reply(VolumeError{prepared.error()});
        }
        if (auto room = self->waitForRoom(*item, data.size()); !room) return reply(VolumeError{room.error()});
        VolumeResult<std::size_t> written = [&] {
            std::lock_guard guard(self->lock);
            return self->writeStaged(*item, position, data);
        }();
        reply(std::move(written));
    });
}

VolumeResult<std::size_t> TarnuVolume::writeStaged(TarnuItem& item, std::uint64_t offset, ByteView data) {
    auto staged = std::dynamic_pointer_cast<StagingSource>(item.source());
    if (!staged || !item.entryID) return VolumeError{EPERM};
    auto fileId = *item.entryID;
    auto* entry = catalog.find(fileId);
    if (entry && entry->state == DriveEntry::State::uploaded) return VolumeError{EPERM};
    if (auto allowed = checkFrozen(item, offset); !allowed) return VolumeError{allowed.error()};
    // A write belongs to the version its writer's close ends. An entry found
    // pending here was ended early by the release of an earlier handle, which
    // the kernel sends without waiting and which can be taken in after this
    // handle opened: it is writing again, so that this handle's close makes
    // the version that holds these bytes and no upload takes them half done.
    if (entry && entry->state == DriveEntry::State::pending) {
        entry->state = DriveEntry::State::writing;
        openWriters.insert(fileId);
    }
    auto written = staged->write(data, offset);
    if (!written) return VolumeError{written.error()};
    noteWritten(fileId, item.name(), offset, *written);
    dirty.insert(fileId);
    item.modified = clock->date();
    lastStagedChange_ = clock->now();
    return *written;
}

}  // namespace tarnu
