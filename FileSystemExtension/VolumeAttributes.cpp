#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "FileSystemExtension/TarnuVolume.h"
#include "FileSystemExtension/VolumeWorker.h"

namespace tarnu {

namespace {

constexpr std::chrono::seconds activityInterval{1};

std::uint64_t sourceSize(const TarnuItem& item) { return item.source() ? item.source()->size() : 0; }

}  // namespace

TarnuVolume::ItemAttributes TarnuVolume::attributes(const TarnuItem& item, std::uint32_t wanted) const {
    ItemAttributes out;
    out.valid = wanted & Attr::all;
    auto entry = this->entry(item.entryID);
    if (wanted & Attr::type) out.type = item.itemType;
    if (wanted & Attr::mode) {
        if (item.isDirectory()) {
            out.mode = 0755;
        } else {
            out.mode = entry ? 0644 : 0444;
            if (readOnly && !isLocalOnly({item.name()})) out.mode = 0444;
        }
    }
    if (wanted & Attr::linkCount) out.linkCount = item.isDirectory() ? 2 : 1;
    if (wanted & Attr::owner) out.uid = ::getuid();
    if (wanted & Attr::group) out.gid = ::getgid();
    if (wanted & Attr::flags) out.flags = 0;
    auto size = sourceSize(item);
    if (wanted & Attr::size) out.size = size;
    if (wanted & Attr::allocatedSize) out.allocatedSize = size == 0 ? 0 : 4096;
    if (wanted & Attr::fileID) out.fileID = item.identifier;
    if (wanted & Attr::parentID) out.parentID = item.parentIdentifier();
    if (wanted & Attr::accessTime) out.accessTime = item.modified;
    if (wanted & Attr::changeTime) out.changeTime = std::max(item.modified, item.changed);
    if (wanted & Attr::modifyTime) out.modifyTime = item.modified;
    if (wanted & Attr::birthTime) out.birthTime = item.created;
    return out;
}

VolumeResult<TarnuVolume::ItemAttributes> TarnuVolume::getAttributes(const ItemPtr& item) {
    if (!item) return VolumeError{EINVAL};
    std::lock_guard guard(lock);
    return attributes(*item);
}

void TarnuVolume::setAttributes(const ItemPtr& item, SetAttributesRequest request, AttributesReply reply) {
    if (!item) return reply(VolumeError{EINVAL});
    if (request.size) touchActivity(item->name());
    bool guarded = request.size || request.modifyTime || request.birthTime || request.mode || request.uid ||
                   request.gid || request.flags;
    if (guarded && refusesChange({item->name()})) return reply(VolumeError{EROFS});
    bool stored = false;
    VolumeResult<> kept;
    {
        std::lock_guard guard(lock);
        // Refused before a stored file is fetched for a size in the same request.
        kept = checkKept(request, *item);
        stored = request.size && isStored(*item) && *request.size != sourceSize(*item);
    }
    if (!kept) return reply(VolumeError{kept.error()});
    if (stored) {
        // Bringing the stored content into staging may take long: the reply
        // comes from the worker.
        auto self = shared_from_this();
        runOnWorker([self, item, request = std::move(request), reply = std::move(reply)]() mutable {
            auto prepared = self->beginEditing(item, *request.size != 0);
            if (!prepared) return reply(VolumeError{prepared.error()});
            VolumeResult<ItemAttributes> applied = [&] {
                std::lock_guard guard(self->lock);
                return self->applyAttributes(request, *item);
            }();
            reply(std::move(applied));
        });
        return;
    }
    VolumeResult<ItemAttributes> applied = [&] {
        std::lock_guard guard(lock);
        return applyAttributes(request, *item);
    }();
    reply(std::move(applied));
}

VolumeResult<> TarnuVolume::checkKept(const SetAttributesRequest& request, const TarnuItem& item) const {
    if (!request.mode && !request.uid && !request.gid) return {};
    auto current = attributes(item, Attr::mode | Attr::owner | Attr::group);
    if (request.mode && (*request.mode & 07777) != current.mode) return VolumeError{EPERM};
    if (request.uid && *request.uid != current.uid) return VolumeError{EPERM};
    if (request.gid && *request.gid != current.gid) return VolumeError{EPERM};
    return {};
}

VolumeResult<TarnuVolume::ItemAttributes> TarnuVolume::applyAttributes(SetAttributesRequest& request, TarnuItem& item) {
    if (auto kept = checkKept(request, item); !kept) return VolumeError{kept.error()};
    // A size change that no writer's close will end (a truncate by path) is
    // a new version at once, so that an upload of the bytes it replaced is
    // never taken for it and the change itself is uploaded.
    bool versionNow = false;
    if (request.size) {
        auto newSize = *request.size;
        auto staged = std::dynamic_pointer_cast<StagingSource>(item.source());
        auto entry = this->entry(item.entryID);
        if (staged && !(entry && entry->state == DriveEntry::State::uploaded)) {
            if (auto allowed = checkFrozen(item, newSize); !allowed) return VolumeError{allowed.error()};
            auto oldSize = staged->size();
            if (auto cut = staged->truncate(newSize); !cut) return VolumeError{cut.error()};
            if (item.entryID) {
                noteTruncated(*item.entryID, newSize);
                dirty.insert(*item.entryID);
                // A stored file just brought into staging is `writing` even
                // when its size stays: that edit must end here too.
                bool uploadable =
                    entry && (entry->state == DriveEntry::State::pending || entry->state == DriveEntry::State::writing);
                versionNow = uploadable && !openWriters.contains(*item.entryID) &&
                             (oldSize != newSize || entry->state == DriveEntry::State::writing);
            }
            item.modified = clock->date();
        } else if (newSize != sourceSize(item)) {
            return VolumeError{EPERM};
        }
        request.consumed |= Attr::size;
    }
    if (request.modifyTime) {
        item.modified = *request.modifyTime;
        request.consumed |= Attr::modifyTime;
    }
    if (request.birthTime) {
        item.created = *request.birthTime;
        request.consumed |= Attr::birthTime;
    }
    // Mode, owner and group passed checkKept: they are what the item shows
    // already. Flags and the other times mean nothing for a drive: accepted
    // and left as they are.
    if (request.mode) request.consumed |= Attr::mode;
    if (request.uid) request.consumed |= Attr::owner;
    if (request.gid) request.consumed |= Attr::group;
    if (request.flags) request.consumed |= Attr::flags;
    if (request.accessTime) request.consumed |= Attr::accessTime;
    if (request.changeTime) request.consumed |= Attr::changeTime;
    if (request.backupTime) request.consumed |= Attr::backupTime;
    if (request.addedTime) request.consumed |= Attr::addedTime;
    if (item.entryID) {
        if (auto* entry = catalog.find(*item.entryID)) {
            // A folder's own time moves with what happens inside it, in the
            // volume only: the catalogue takes it only when it is set.
            if (!item.isDirectory() || request.modifyTime) entry->modified = item.modified;
            entry->created = item.created;
            entry->size = sourceSize(item);
            if (versionNow) {
                entry->state = DriveEntry::State::writing;
                finishWriting(*item.entryID, item, false);
            }
        }
    }
    return attributes(item);
}

void TarnuVolume::touchActivity(std::string_view name) {
    if (isLocalOnly({std::string(name)})) return;
    // Asked on every read and write: the marker's path is formed only when
    // it is touched.
    {
        std::lock_guard guard(lock);
        auto now = clock->date();
        if (lastActivityPoke && now - *lastActivityPoke < activityInterval) return;
        lastActivityPoke = now;
    }
    auto marker = scope.activityURL();
    if (!marker) return;
    // Only the marker's date counts: it is made empty or given the current
    // time, and nothing is flushed, because the reads that touch it would
    // otherwise wait for the disk to write out whatever else is pending
    // (hundreds of milliseconds while the chunk cache fills). A failure is
    // ignored.
    // O_NONBLOCK: the open of a FIFO in the marker's place fails at once
    // (no reader) instead of waiting for one.
    const int fd = ::open(marker->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return;
    ::futimens(fd, nullptr);
    ::close(fd);
}

}  // namespace tarnu
