/*
 * Turns kernel file system requests, delivered as low-level libfuse callbacks, into calls on a
 * volume, and the volume's results into replies. The static callbacks find their adapter through
 * the session's user data, translate node numbers into items, call the volume, and reply with an
 * entry, attributes, data or an errno. The adapter keeps two sets of books under one mutex: how
 * many lookups the kernel holds on an item, and which open handles an item has with which access
 * modes. In the other direction, a worker thread takes cache invalidations queued by the volume
 * and sends them to the kernel. That thread is started with the session it notifies and has to be
 * stopped before the adapter goes away.
 */
#include "FileSystemExtension/fuse/FuseAdapter.h"

#include <sys/uio.h>
#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <stop_token>
#include <string>
#include <vector>

#include "TarnuCrypto/JSONText.h"

namespace tarnu {

namespace {

using Volume = TarnuVolume;

// The one place where a volume's answer becomes an errno for the kernel: the
// volume answers Linux errnos already (its "no such attribute" is ENODATA);
// 0 is success, and anything that is not an errno is an I/O error.
int errnoOf(int volumeError) { return volumeError >= 0 ? volumeError : EIO; }

// Also serves for plain success, since an errno of 0 tells the kernel that the request worked. For
// example, EEXIST goes out unchanged, while a volume error of -1 goes out as EIO.
void replyError(fuse_req_t request, int volumeError) { fuse_reply_err(request, errnoOf(volumeError)); }

// Names the kernel passes that are not UTF-8 text are absent to the volume.
Volume::Name nameOf(const char* name) {
    // A name holding a lone 0xFF byte becomes nullopt here rather than an error, so the volume
    // decides what an absent name means for the operation at hand.
    std::string text(name);
    if (!JSONText::isValidUTF8(text)) return std::nullopt;
    return text;
}

// Splits with floor, not with a truncating cast, because tv_nsec must not be negative even for
// times before 1970. For example, -1.25 s becomes -2 s plus 750000000 ns; truncation would give -1
// s and -250000000 ns.
timespec timeOf(Date date) {
    auto since = date.time_since_epoch();
    auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
    return {static_cast<time_t>(seconds.count()), static_cast<long>(nanoseconds.count())};
}

// The inverse of timeOf, up to the resolution of Date: finer nanoseconds are cut off by the cast.
Date dateOf(const timespec& time) {
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(time.tv_sec) +
                                                           std::chrono::nanoseconds(time.tv_nsec)));
}

// Gives only the type bits of a mode; whatever is not a directory is reported as a regular file.
// statOf adds the permission bits, and readdir uses the type alone.
mode_t fileTypeOf(ItemType type) { return type == ItemType::directory ? S_IFDIR : S_IFREG; }

// The caller passes the node number as the kernel knows it, so the root shows up as FUSE_ROOT_ID
// and not as the volume's own identifier.
struct stat statOf(fuse_ino_t node, const Volume::ItemAttributes& attributes, std::uint64_t ioSize) {
    struct stat out {};
    out.st_ino = node;
    out.st_mode = fileTypeOf(attributes.type) | attributes.mode;
    out.st_nlink = attributes.linkCount;
    out.st_uid = attributes.uid;
    out.st_gid = attributes.gid;
    out.st_size = static_cast<off_t>(attributes.size);
    // st_blocks counts units of 512 bytes whatever st_blksize says, and a partly used unit counts
    // whole: 513 allocated bytes give (513 + 511) / 512 = 2.
    out.st_blocks = static_cast<blkcnt_t>((attributes.allocatedSize + 511) / 512);
    out.st_blksize = static_cast<blksize_t>(ioSize);
    out.st_atim = timeOf(attributes.accessTime);
    out.st_mtim = timeOf(attributes.modifyTime);
    out.st_ctim = timeOf(attributes.changeTime);
    return out;
}

// The access mode is a two-bit value, not a set of flags, so it has to be masked and compared.
// O_RDONLY is 0 and can't be tested as a bit; it lands in the default case. Flags such as O_TRUNC
// are dropped here, and openExisting accounts for that one itself.
std::uint32_t modesOf(int flags) {
    switch (flags & O_ACCMODE) {
        case O_WRONLY:
            return Volume::OpenMode::write;
        case O_RDWR:
            return Volume::OpenMode::read | Volume::OpenMode::write;
        default:
            return Volume::OpenMode::read;
    }
}

// Runs a callback's body; an exception that escapes it becomes the errno the
// kernel gets, so none crosses into C. Bodies reply as their last step, so a
// throwing body has not replied yet.
template <typename Body>
void guarded(fuse_req_t request, Body body) {
    // Covers only what runs before the body returns. A callback given to the volume may run after
    // that, outside this try, which is why the reply step in openExisting wraps itself in guarded
    // again.
    try {
        body();
    } catch (const std::bad_alloc&) {
        fuse_reply_err(request, ENOMEM);
    } catch (...) {
        fuse_reply_err(request, EIO);
    }
}

}  // namespace

// The kernel insists on FUSE_ROOT_ID for the root, while the volume has an identifier of its own
// for it. Every other identifier is used as the node number unchanged, so the mapping can be
// reversed only as long as no other item's identifier equals FUSE_ROOT_ID.
fuse_ino_t FuseAdapter::nodeID(const TarnuItem& item) {
    return item.identifier == ItemIDs::root ? FUSE_ROOT_ID : item.identifier;
}

// The inverse of nodeID, for node numbers that come from the kernel.
ItemID FuseAdapter::itemID(fuse_ino_t node) { return node == FUSE_ROOT_ID ? ItemIDs::root : node; }

// The worker and the sink both use this object's members, so the sink must be detached and the
// thread joined before those members are destroyed. The thread's own joining destructor would not
// detach the sink.
FuseAdapter::~FuseAdapter() { stopInvalidations(); }

// Does nothing without a volume or while a worker is running. After stopInvalidations the joined
// thread is no longer joinable, so a later call can start a new one.
void FuseAdapter::startInvalidations(fuse_session* session) {
    if (!volume_ || invalidationThread_.joinable()) return;
    // Set before the thread starts, because the worker reads it without taking the lock.
    session_ = session;
    invalidationThread_ = std::jthread([this](std::stop_token stop) { sendInvalidations(stop); });
    auto stop = invalidationThread_.get_stop_token();
    // The sink appends a list to the queue and, if asked, blocks until the worker has sent it. It
    // holds the worker's stop token, so stopping the worker also releases a caller that is still
    // waiting here.
    volume_->setInvalidationSink([this, stop](std::vector<TarnuVolume::KernelInvalidation> list, bool waitForKernel) {
        std::unique_lock guard(invalidationMutex_);
        invalidations_.insert(invalidations_.end(), std::make_move_iterator(list.begin()),
                              std::make_move_iterator(list.end()));
        // The ticket is this list's position in the count of lists ever queued. If it is 3, the
        // wait ends once sentLists_ reaches 3 or more, so one batch that covers several lists
        // releases the callers of all of them.
        auto ticket = ++queuedLists_;
        invalidationWake_.notify_one();
        if (waitForKernel) invalidationsSent_.wait(guard, stop, [&] { return sentLists_ >= ticket; });
    });
}

// Detaches the sink first so that the volume stops feeding the queue, then asks the worker to
// stop, then joins it. Calling it again, or without a start, does nothing.
void FuseAdapter::stopInvalidations() {
    if (!invalidationThread_.joinable()) return;
    if (volume_) volume_->setInvalidationSink({});
    invalidationThread_.request_stop();
    invalidationThread_.join();
}

// Loops over take, send and report. The queue is swapped out under the lock but sent without it,
// because a notification can wait for kernel locks held by a request in progress, and such a
// request may itself need to queue an invalidation.
void FuseAdapter::sendInvalidations(std::stop_token stop) {
    while (true) {
        std::deque<TarnuVolume::KernelInvalidation> batch;
        std::uint64_t lists = 0;
        {
            std::unique_lock guard(invalidationMutex_);
            // On a stop request this wait returns what the predicate says, so entries still queued
            // are sent first and the thread ends only when it finds the queue empty.
            if (!invalidationWake_.wait(guard, stop, [&] { return !invalidations_.empty(); })) return;
            batch.swap(invalidations_);
            // Read under the same lock as the swap, so the count matches exactly the lists in this
            // batch. A list queued while the batch is being sent gets a higher ticket and goes
            // with the next round.
            lists = queuedLists_;
        }
        for (const auto& invalidation : batch) {
            // A node or name the kernel does not hold answers ENOENT: nothing to forget.
            if (invalidation.name)
                fuse_lowlevel_notify_inval_entry(session_, nodeOf(invalidation.item), invalidation.name->c_str(),
                                                 invalidation.name->size());
            else
                fuse_lowlevel_notify_inval_inode(session_, nodeOf(invalidation.item), 0, 0);
        }
        {
            // sentLists_ is changed under the mutex so that a waiting sink can't miss the update
            // between testing its condition and going to sleep.
            std::lock_guard guard(invalidationMutex_);
            sentLists_ = lists;
        }
        invalidationsSent_.notify_all();
    }
}

// The cast is unchecked: the session has to be created with a pointer to a FuseAdapter as its user
// data, the same pointer that init receives.
FuseAdapter& FuseAdapter::of(fuse_req_t request) { return *static_cast<FuseAdapter*>(fuse_req_userdata(request)); }

// Looks first among the items the kernel holds, then asks the volume by identifier. The adapter's
// mutex is released before the volume's lock is taken, so this method never holds both. The result
// can be null, which open and the extended attribute callbacks answer with ENOENT.
ItemPtr FuseAdapter::resolve(fuse_ino_t node) {
    if (node == FUSE_ROOT_ID) return volume_->root;
    {
        std::lock_guard guard(mutex_);
        if (auto found = nodes_.find(node); found != nodes_.end()) return found->second.item;
    }
    std::lock_guard guard(volume_->lock);
    return volume_->item(itemID(node));
}

// Counts one lookup. The kernel counts one for each entry it is given and later hands the sum back
// through forget, so this must run once per entry or create reply. The root is left out because
// resolve answers it without the table.
void FuseAdapter::remember(const ItemPtr& item) {
    auto node = nodeID(*item);
    if (node == FUSE_ROOT_ID) return;
    std::lock_guard guard(mutex_);
    auto& known = nodes_[node];
    known.item = item;
    known.lookups += 1;
}

// Gives back lookups and drops the item once none are left. With 2 counted and 5 given back, min
// takes off 2, the count is 0 and the entry goes; a plain unsigned subtraction would wrap around
// and keep the item for good. Unknown nodes, the root among them, are ignored.
void FuseAdapter::forget(fuse_ino_t node, std::uint64_t count) {
    std::lock_guard guard(mutex_);
    auto found = nodes_.find(node);
    if (found == nodes_.end()) return;
    // Never below zero, whatever the kernel says.
    found->second.lookups -= std::min(found->second.lookups, count);
    if (found->second.lookups == 0) nodes_.erase(found);
}

// Only fills the structure; counting the lookup is left to the caller, which has to call remember
// before it replies. The two timeouts let the kernel reuse the name and the attributes without
// asking, unless an invalidation drops them sooner.
void FuseAdapter::fillEntry(const ItemPtr& item, const Volume::ItemAttributes& attributes,
                            fuse_entry_param& entry) const {
    entry = {};
    entry.ino = nodeID(*item);
    entry.generation = 0;  // identifiers are never reused while the volume lives
    entry.attr = statOf(entry.ino, attributes, Volume::MiB);
    entry.attr_timeout = cacheTimeout;
    entry.entry_timeout = cacheTimeout;
}

// Shared ending of lookup, mknod and mkdir. Attributes are fetched first so that a failure leaves
// no lookup counted. The count is raised before the reply, since the kernel may send a forget on
// another thread as soon as it has the entry.
void FuseAdapter::replyEntry(fuse_req_t request, const ItemPtr& item) {
    auto attributes = volume_->getAttributes(item);
    if (!attributes) return replyError(request, attributes.error());
    fuse_entry_param entry;
    fillEntry(item, *attributes, entry);
    remember(item);
    // A reply the kernel did not take (the request was interrupted) leaves
    // the kernel without the node: undo the count.
    if (fuse_reply_entry(request, &entry) != 0) forget(entry.ino, 1);
}

// Records the handle twice under one lock: by number, to find the item at release, and by item, to
// work out which modes stay open. removeHandle must undo both. Handle numbers count up and are not
// handed out again after a release.
std::uint64_t FuseAdapter::addHandle(const ItemPtr& item, std::uint32_t modes) {
    std::lock_guard guard(mutex_);
    auto handle = nextHandle_++;
    handles_.emplace(handle, Handle{item, modes});
    opened_[item->identifier].emplace(handle, modes);
    return handle;
}

// Returns the item together with the union of the modes its other handles still hold, which
// closeItem needs. If handle 5 reads and handle 6 writes the same item, removing 6 returns read
// and removing 5 afterwards returns 0. An unknown handle gives a null item, which release checks
// for.
std::pair<ItemPtr, std::uint32_t> FuseAdapter::removeHandle(std::uint64_t handle) {
    std::lock_guard guard(mutex_);
    auto found = handles_.find(handle);
    if (found == handles_.end()) return {nullptr, 0};
    auto item = found->second.item;
    handles_.erase(found);
    std::uint32_t kept = 0;
    if (auto open = opened_.find(item->identifier); open != opened_.end()) {
        open->second.erase(handle);
        for (const auto& [other, modes] : open->second) kept |= modes;
        if (open->second.empty()) opened_.erase(open);
    }
    return {item, kept};
}

// Runs when the kernel opens the connection, before other requests are served. It settles the
// transfer limits and then brings the volume up, activating before mounting.
void FuseAdapter::init(void* userdata, fuse_conn_info* connection) {
    connection->max_write = maxTransfer;
    connection->max_read = maxTransfer;
    // What the mount's device allows (widened at mount when root) bounds
    // this; asking for less would narrow it again.
    connection->max_readahead = maxTransfer * readAheadRequests;
    auto& adapter = *static_cast<FuseAdapter*>(userdata);
    adapter.volume_->activate();
    adapter.volume_->mount();
}

void FuseAdapter::lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
    guarded(request, [&] {
        // Too long is said before "not text": the kernel looks a name up
        // before it makes, links or renames to it.
        if (std::strlen(name) > Volume::maximumNameLength) return replyError(request, ENAMETOOLONG);
        auto& adapter = of(request);
        auto found = adapter.volume_->lookup(adapter.resolve(parent), nameOf(name));
        if (!found) return replyError(request, found.error());
        adapter.replyEntry(request, *found);
    });
}

void FuseAdapter::forgetOne(fuse_req_t request, fuse_ino_t node, std::uint64_t count) {
    of(request).forget(node, count);
    // The kernel expects no answer to a forget; this only lets libfuse release the request.
    fuse_reply_none(request);
}

void FuseAdapter::forgetMulti(fuse_req_t request, std::size_t count, fuse_forget_data* forgets) {
    auto& adapter = of(request);
    for (std::size_t i = 0; i < count; ++i) adapter.forget(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(request);
}

void FuseAdapter::getattr(fuse_req_t request, fuse_ino_t node, fuse_file_info*) {
    guarded(request, [&] {
        auto& adapter = of(request);
        auto attributes = adapter.volume_->getAttributes(adapter.resolve(node));
        if (!attributes) return replyError(request, attributes.error());
        auto out = statOf(node, *attributes, Volume::MiB);
        fuse_reply_attr(request, &out, cacheTimeout);
    });
}

// Collects just the fields marked in toSet, so the volume leaves the others alone, and hands them
// over in a single request. The reply is sent from the volume's callback, which therefore captures
// the request and node by value.
void FuseAdapter::setattr(fuse_req_t request, fuse_ino_t node, struct stat* attributes, int toSet, fuse_file_info*) {
    guarded(request, [&] {
        auto& adapter = of(request);
        // Taken once, so that access and modification times both set to "now" come out identical.
        auto now = std::chrono::system_clock::now();
        Volume::SetAttributesRequest change;
        // st_mode may carry type bits as well; the mask keeps only permissions and the set-id and
        // sticky bits: 0100644 becomes 0644.
        if (toSet & FUSE_SET_ATTR_MODE) change.mode = attributes->st_mode & 07777;
        if (toSet & FUSE_SET_ATTR_UID) change.uid = attributes->st_uid;
        if (toSet & FUSE_SET_ATTR_GID) change.gid = attributes->st_gid;
        if (toSet & FUSE_SET_ATTR_SIZE) {
            // Must come before the cast: -1 would turn into 18446744073709551615, a request for an
            // enormous file.
            if (attributes->st_size < 0) return replyError(request, EINVAL);
            change.size = static_cast<std::uint64_t>(attributes->st_size);
        }
        // The kernel sets the plain ATIME bit along with ATIME_NOW, so NOW has to be tested first;
        // otherwise the time field would be used although it was not meant. The same goes for the
        // modification time below.
        if (toSet & FUSE_SET_ATTR_ATIME_NOW) {
            change.accessTime = now;
        } else if (toSet & FUSE_SET_ATTR_ATIME) {
            change.accessTime = dateOf(attributes->st_atim);
        }
        if (toSet & FUSE_SET_ATTR_MTIME_NOW) {
            change.modifyTime = now;
        } else if (toSet & FUSE_SET_ATTR_MTIME) {
            change.modifyTime = dateOf(attributes->st_mtim);
        }
        if (toSet & FUSE_SET_ATTR_CTIME) change.changeTime = dateOf(attributes->st_ctim);
        adapter.volume_->setAttributes(adapter.resolve(node), std::move(change),
                                       [request, node](VolumeResult<Volume::ItemAttributes> result) {
                                           if (!result) return replyError(request, result.error());
                                           auto out = statOf(node, *result, Volume::MiB);
                                           fuse_reply_attr(request, &out, cacheTimeout);
                                       });
    });
}

void FuseAdapter::readlink(fuse_req_t request, fuse_ino_t) { replyError(request, Volume::readSymbolicLink().error()); }

void FuseAdapter::mknod(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
    guarded(request, [&] {
        // Only regular files can be made this way; FIFOs, sockets and device nodes are refused.
        // The permission bits in mode are not passed to the volume, and mkdir ignores them as
        // well.
        if (!S_ISREG(mode)) return replyError(request, ENOTSUP);
        auto& adapter = of(request);
        auto made = adapter.volume_->createItem(nameOf(name), ItemType::file, adapter.resolve(parent));
        if (!made) return replyError(request, made.error());
        adapter.replyEntry(request, *made);
    });
}

void FuseAdapter::mkdir(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t) {
    guarded(request, [&] {
        auto& adapter = of(request);
        auto made = adapter.volume_->createItem(nameOf(name), ItemType::directory, adapter.resolve(parent));
        if (!made) return replyError(request, made.error());
        adapter.replyEntry(request, *made);
    });
}

void FuseAdapter::unlink(fuse_req_t request, fuse_ino_t parent, const char* name) {
    guarded(request, [&] {
        auto& adapter = of(request);
        auto directory = adapter.resolve(parent);
        auto found = adapter.volume_->lookup(directory, nameOf(name));
        if (!found) return replyError(request, found.error());
        // removeItem is called with the same arguments for unlink and rmdir, so the type check in
        // each callback is what keeps unlink off directories and rmdir off files.
        if ((*found)->isDirectory()) return replyError(request, EISDIR);
        replyError(request, adapter.volume_->removeItem(*found, nameOf(name), directory).error());
    });
}

void FuseAdapter::rmdir(fuse_req_t request, fuse_ino_t parent, const char* name) {
    guarded(request, [&] {
        auto& adapter = of(request);
        auto directory = adapter.resolve(parent);
        auto found = adapter.volume_->lookup(directory, nameOf(name));
        if (!found) return replyError(request, found.error());
        if (!(*found)->isDirectory()) return replyError(request, ENOTDIR);
        replyError(request, adapter.volume_->removeItem(*found, nameOf(name), directory).error());
    });
}

void FuseAdapter::symlink(fuse_req_t request, const char*, fuse_ino_t, const char*) {
    replyError(request, Volume::createSymbolicLink().error());
}

void FuseAdapter::link(fuse_req_t request, fuse_ino_t, fuse_ino_t, const char*) {
    replyError(request, Volume::createLink().error());
}

void FuseAdapter::rename(fuse_req_t request, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
                         const char* newName, unsigned int flags) {
    guarded(request, [&] {
        // Only "do not replace" is implemented; an exchange or a whiteout
        // the volume cannot make is refused, never done as a plain rename.
        if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) return replyError(request, EINVAL);
        auto& adapter = of(request);
        auto found = adapter.volume_->lookup(adapter.resolve(parent), nameOf(name));
        if (!found) return replyError(request, found.error());
        auto destination = adapter.resolve(newParent);
        auto replaced = adapter.volume_->lookup(destination, nameOf(newName));
        // A lookup that fails leaves this null, meaning there is nothing to replace. Otherwise the
        // item found is passed along, so the volume knows which one the rename displaces.
        ItemPtr over = replaced ? *replaced : nullptr;
        if (over && (flags & RENAME_NOREPLACE)) return replyError(request, EEXIST);
        auto renamed = adapter.volume_->renameItem(*found, nameOf(name), nameOf(newName), destination, over);
        replyError(request, renamed.error());
    });
}

void FuseAdapter::open(fuse_req_t request, fuse_ino_t node, fuse_file_info* file) {
    guarded(request, [&] {
        auto& adapter = of(request);
        auto item = adapter.resolve(node);
        if (!item) return replyError(request, ENOENT);
        adapter.openExisting(request, item, *file, false);
    });
}

// Shared by open and by a create that finds the file already there; asCreate picks the kind of
// reply. The file info is taken by value because the reply may be sent after the caller's
// structure is gone.
void FuseAdapter::openExisting(fuse_req_t request, const ItemPtr& item, fuse_file_info file, bool asCreate) {
    // libfuse 3 asks the kernel for atomic O_TRUNC, so no truncate of the
    // kernel's own follows such an open: the open cuts the file. Cutting
    // changes it, so the open counts as a writer's whatever its access mode,
    // and the cut version ends at the last writer's close like any write.
    const bool truncating = (file.flags & O_TRUNC) != 0;
    auto modes = modesOf(file.flags);
    // An open with O_RDONLY | O_TRUNC is thus counted as read and write, and so is its share in
    // what removeHandle reports as still open.
    if (truncating) modes |= Volume::OpenMode::write;
    // The handle is counted before the volume opens the item: the kernel
    // sends the release of an earlier handle of the same file without
    // waiting (a shell's second redirect follows its first at once), and a
    // release that found no writer left would end the version this open is
    // about to change.
    file.fh = addHandle(item, modes);
    if (auto opened = volume_->openItem(item, modes); !opened) {
        // A release that ran since addHandle saw this handle as open and reported its modes as
        // kept. The volume is therefore told to close even though the open failed, with whatever
        // modes the other handles still hold.
        auto [closing, kept] = removeHandle(file.fh);
        volume_->closeItem(closing, kept);
        return replyError(request, opened.error());
    }
    // Replies once the file is cut; a refusal lets go of the handle again.
    auto reply = [this, request, item, file, asCreate](VolumeResult<> cut) mutable {
        // When the cut is finished by the volume's callback, the guarded call in open may have
        // returned already, so this one turns exceptions into a reply.
        guarded(request, [&] {
            if (!cut) {
                auto [closing, kept] = removeHandle(file.fh);
                volume_->closeItem(closing, kept);
                return replyError(request, cut.error());
            }
            {
                // A stored file's content changes only with a new version, so
                // the kernel may keep what it read.
                std::lock_guard guard(volume_->lock);
                file.keep_cache = volume_->isStored(*item) ? 1 : 0;
            }
            int refused = 0;
            // Filled only on the create path; a plain open replies without an entry because the
            // kernel already has the node.
            fuse_entry_param entry;
            if (asCreate) {
                auto attributes = volume_->getAttributes(item);
                if (!attributes) {
                    auto [closing, kept] = removeHandle(file.fh);
                    volume_->closeItem(closing, kept);
                    return replyError(request, attributes.error());
                }
                fillEntry(item, *attributes, entry);
                remember(item);
                refused = fuse_reply_create(request, &entry, &file);
                if (refused != 0) forget(entry.ino, 1);
            } else {
                refused = fuse_reply_open(request, &file);
            }
            // The kernel sends no release for an open it did not accept, so the handle has to be
            // given back here or it would count as open from then on.
            if (refused != 0) {
                auto [closing, kept] = removeHandle(file.fh);
                volume_->closeItem(closing, kept);
            }
        });
    };
    // Without O_TRUNC there is nothing to wait for: an empty result stands for success and the
    // reply goes out at once.
    if (!truncating) return reply({});
    Volume::SetAttributesRequest cut;
    cut.size = 0;
    // The attributes that come back with the new size are not needed, so only success or the error
    // code is passed on to reply.
    volume_->setAttributes(item, std::move(cut), [reply](VolumeResult<Volume::ItemAttributes> result) mutable {
        reply(result ? VolumeResult<>{} : VolumeResult<>{VolumeError{result.error()}});
    });
}

void FuseAdapter::create(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* file) {
    guarded(request, [&] {
        if (!S_ISREG(mode)) return replyError(request, ENOTSUP);
        auto& adapter = of(request);
        auto directory = adapter.resolve(parent);
        auto made = adapter.volume_->createItem(nameOf(name), ItemType::file, directory);
        if (!made && made.error() == EEXIST && !(file->flags & O_EXCL)) {
            // The name came into being after the kernel looked it up (another
            // program, another computer's change): without O_EXCL that is an
            // open of the existing file, O_TRUNC included.
            auto existing = adapter.volume_->lookup(directory, nameOf(name));
            if (!existing) return replyError(request, existing.error());
            if ((*existing)->isDirectory()) return replyError(request, EISDIR);
            return adapter.openExisting(request, *existing, *file, true);
        }
        if (!made) return replyError(request, made.error());
        auto item = *made;
        auto modes = modesOf(file->flags);
        if (auto opened = adapter.volume_->openItem(item, modes); !opened) return replyError(request, opened.error());
        auto attributes = adapter.volume_->getAttributes(item);
        if (!attributes) return replyError(request, attributes.error());
        fuse_entry_param entry;
        adapter.fillEntry(item, *attributes, entry);
        // Both the handle and the lookup are recorded before the reply, because the kernel may use
        // or release them as soon as it has the answer. If the reply is refused, both are undone
        // below.
        file->fh = adapter.addHandle(item, modes);
        adapter.remember(item);
        if (fuse_reply_create(request, &entry, file) != 0) {
            adapter.forget(entry.ino, 1);
            auto [closing, kept] = adapter.removeHandle(file->fh);
            adapter.volume_->closeItem(closing, kept);
        }
    });
}

void FuseAdapter::read(fuse_req_t request, fuse_ino_t node, std::size_t size, off_t offset, fuse_file_info*) {
    guarded(request, [&] {
        auto& adapter = of(request);
        adapter.volume_->read(adapter.resolve(node), offset, size, [request](ReadResult result) {
            if (!result) return replyError(request, result.error());
            // A read across two chunks comes as a slice of each: the kernel
            // gathers them, sparing a copy into a buffer of its own.
            const auto pieces = result->pieces();
            // An empty second piece means that everything lies in one buffer. This also covers a
            // result with no bytes at all, which goes out as a reply of length 0, the sign for end
            // of file.
            if (pieces[1].empty())
                return static_cast<void>(
                    fuse_reply_buf(request, reinterpret_cast<const char*>(pieces[0].data()), pieces[0].size()));
            // iovec has no const form, hence the casts; the bytes are only read. The pieces belong
            // to the result, which lives until this callback returns, and the reply is written out
            // before that.
            const iovec parts[2] = {{const_cast<std::uint8_t*>(pieces[0].data()), pieces[0].size()},
                                    {const_cast<std::uint8_t*>(pieces[1].data()), pieces[1].size()}};
            fuse_reply_iov(request, parts, 2);
        });
    });
}

void FuseAdapter::write(fuse_req_t request, fuse_ino_t node, const char* data, std::size_t size, off_t offset,
                        fuse_file_info*) {
    guarded(request, [&] {
        auto& adapter = of(request);
        auto bytes = reinterpret_cast<const std::uint8_t*>(data);
        // A first write to a stored file fetches it: a writer killed or
        // interrupted meanwhile waits, unkillable, for this request's answer,
        // so the kernel's interrupt ends the fetch and the write answers EINTR.
        // The interrupt function is cleared before the reply (libfuse runs it
        // under the request's lock), so it never sees the source freed.
        // One allocation for both, as this runs for every write.
        struct Interruption {
            std::stop_source source;
            std::atomic<bool> answered{false};
        };
        // Shared with the callback below, so it lives as long as the volume may still answer.
        // libfuse itself gets only a raw pointer to the source, which keeps nothing alive.
        auto interruption = std::make_shared<Interruption>();
        fuse_req_interrupt_func(
            request, [](fuse_req_t, void* source) { static_cast<std::stop_source*>(source)->request_stop(); },
            &interruption->source);
        try {
            adapter.volume_->write(
                ByteView(bytes, size), adapter.resolve(node), offset,
                [request, interruption](VolumeResult<std::size_t> result) {
                    interruption->answered.store(true);
                    fuse_req_interrupt_func(request, nullptr, nullptr);
                    if (!result) return replyError(request, result.error());
                    fuse_reply_write(request, *result);
                },
                interruption->source.get_token());
        } catch (...) {
            // If the write threw before its callback ran, the interrupt function is still set and
            // points into an object about to be freed, so it is cleared before guarded sends the
            // error.
            if (!interruption->answered.load()) fuse_req_interrupt_func(request, nullptr, nullptr);
            throw;
        }
    });
}

// Sent at each close of a descriptor, so possibly several times for one open when descriptors were
// duplicated. The closing work waits for release, which comes once per handle.
void FuseAdapter::flush(fuse_req_t request, fuse_ino_t, fuse_file_info*) { fuse_reply_err(request, 0); }

void FuseAdapter::release(fuse_req_t request, fuse_ino_t, fuse_file_info* file) {
    guarded(request, [&] {
        auto& adapter = of(request);
        // Taking the handle out first yields the modes still held by others, from which the volume
        // can tell whether this was the last writer.
        auto [item, kept] = adapter.removeHandle(file->fh);
        if (item) adapter.volume_->closeItem(item, kept);
        fuse_reply_err(request, 0);
    });
}

void FuseAdapter::fsync(fuse_req_t request, fuse_ino_t, int, fuse_file_info*) {
    guarded(request, [&] {
        // Synchronizes the volume as a whole, not just this file, and makes no difference between
        // fsync and fdatasync.
        of(request).volume_->synchronize();
        fuse_reply_err(request, 0);
    });
}

// Packs entries until the kernel's buffer is full. The offset is the cookie of the last entry the
// kernel took, or 0 at the start, so each call resumes where the previous one stopped. A reply
// with no bytes ends the listing.
void FuseAdapter::readdir(fuse_req_t request, fuse_ino_t node, std::size_t size, off_t offset, fuse_file_info*) {
    guarded(request, [&] {
        auto& adapter = of(request);
        std::vector<char> buffer(size);
        std::size_t used = 0;
        auto packed = adapter.volume_->enumerateDirectory(
            adapter.resolve(node), static_cast<std::uint64_t>(std::max<off_t>(offset, 0)), std::nullopt,
            [&](const std::string& name, ItemType type, ItemID identifier, std::uint64_t nextCookie,
                const Volume::ItemAttributes*) {
                struct stat entry {};
                entry.st_ino = identifier == ItemIDs::root ? FUSE_ROOT_ID : identifier;
                entry.st_mode = fileTypeOf(type);
                // Returns the space the entry needs, and writes nothing if that is more than what
                // is left. With 32 bytes left and 40 needed, the enumeration stops, the entry is
                // not counted, and the next call starts with it.
                auto needed = fuse_add_direntry(request, buffer.data() + used, size - used, name.c_str(), &entry,
                                                static_cast<off_t>(nextCookie));
                if (needed > size - used) return false;
                used += needed;
                return true;
            });
        if (!packed) return replyError(request, packed.error());
        fuse_reply_buf(request, buffer.data(), used);
    });
}

void FuseAdapter::statfs(fuse_req_t request, fuse_ino_t) {
    guarded(request, [&] {
        auto statistics = of(request).volume_->volumeStatistics();
        struct statvfs out {};
        out.f_bsize = statistics.ioSize;
        // The block counts below are in units of f_frsize; f_bsize is only the preferred transfer
        // size.
        out.f_frsize = statistics.blockSize;
        out.f_blocks = statistics.totalBlocks;
        out.f_bfree = statistics.freeBlocks;
        out.f_bavail = statistics.availableBlocks;
        // `df -i` counts the files in use as f_files - f_ffree: the total is
        // the volume's files and the free ones, so that the count is theirs
        // and never below zero. Programs that read the counts as signed
        // (df among them) see the total no higher than the largest signed
        // 64-bit value.
        constexpr fsfilcnt_t mostFiles = std::numeric_limits<std::int64_t>::max();
        const fsfilcnt_t used = std::min<fsfilcnt_t>(statistics.totalFiles, mostFiles);
        // Takes the free files from what the cap leaves. With 10 files and 2^64 - 1 free, f_ffree
        // becomes 2^63 - 11 and f_files 2^63 - 1, so the difference is still 10 and the sum can't
        // overflow.
        out.f_ffree = std::min<fsfilcnt_t>(statistics.freeFiles, mostFiles - used);
        out.f_files = used + out.f_ffree;
        out.f_favail = out.f_ffree;
        out.f_namemax = Volume::maximumNameLength;
        fuse_reply_statfs(request, &out);
    });
}

void FuseAdapter::setxattr(fuse_req_t request, fuse_ino_t node, const char* name, const char* value, std::size_t size,
                           int flags) {
    guarded(request, [&] {
        auto& adapter = of(request);
        auto item = adapter.resolve(node);
        if (!item) return replyError(request, ENOENT);
        // With neither flag, the attribute is written whether or not it exists. XATTR_CREATE
        // demands that it is new and XATTR_REPLACE that it is there already; the volume does the
        // checking.
        auto policy = Volume::XattrPolicy::always;
        if (flags & XATTR_CREATE) policy = Volume::XattrPolicy::mustCreate;
        if (flags & XATTR_REPLACE) policy = Volume::XattrPolicy::mustReplace;
        auto bytes = reinterpret_cast<const std::uint8_t*>(value);
        auto set = adapter.volume_->setXattr(*item, name, ByteView(bytes, size), policy);
        replyError(request, set.error());
    });
}

void FuseAdapter::getxattr(fuse_req_t request, fuse_ino_t node, const char* name, std::size_t size) {
    guarded(request, [&] {
        auto& adapter = of(request);
        auto item = adapter.resolve(node);
        if (!item) return replyError(request, ENOENT);
        auto value = adapter.volume_->getXattr(*item, name);
        if (!value) return replyError(request, value.error());
        // A size of 0 asks only how much room is needed. For a value of 20 bytes, size 0 is
        // answered with the number 20, size 10 with ERANGE, and size 64 with the 20 bytes
        // themselves.
        if (size == 0) return (void)fuse_reply_xattr(request, value->size());
        if (size < value->size()) return replyError(request, ERANGE);
        fuse_reply_buf(request, reinterpret_cast<const char*>(value->data()), value->size());
    });
}

void FuseAdapter::listxattr(fuse_req_t request, fuse_ino_t node, std::size_t size) {
    guarded(request, [&] {
        auto& adapter = of(request);
        auto item = adapter.resolve(node);
        if (!item) return replyError(request, ENOENT);
        auto names = adapter.volume_->listXattrs(*item);
        if (!names) return replyError(request, names.error());
        std::string list;
        for (const auto& name : *names) {
            list += name;
            // Each name ends with its own null byte, the last one too, and these bytes count
            // towards the size: "user.a" and "user.b" make 14 bytes. The size rules that follow
            // are those of getxattr.
            list.push_back('\0');
        }
        if (size == 0) return (void)fuse_reply_xattr(request, list.size());
        if (size < list.size()) return replyError(request, ERANGE);
        fuse_reply_buf(request, list.data(), list.size());
    });
}

void FuseAdapter::removexattr(fuse_req_t request, fuse_ino_t node, const char* name) {
    guarded(request, [&] {
        auto& adapter = of(request);
        auto item = adapter.resolve(node);
        if (!item) return replyError(request, ENOENT);
        // Removal goes through the same volume call as setting, told apart by the missing value
        // and the remove policy.
        auto removed = adapter.volume_->setXattr(*item, name, std::nullopt, Volume::XattrPolicy::remove);
        replyError(request, removed.error());
    });
}

// The table is built once, on the first call, and the reference stays valid until the program
// ends. An operation left null gets libfuse's own default answer, so a new callback takes effect
// only when it is also entered here.
const fuse_lowlevel_ops& FuseAdapter::operations() {
    static const fuse_lowlevel_ops table = [] {
        fuse_lowlevel_ops ops{};
        ops.init = &FuseAdapter::init;
        ops.lookup = &FuseAdapter::lookup;
        ops.forget = &FuseAdapter::forgetOne;
        ops.forget_multi = &FuseAdapter::forgetMulti;
        ops.getattr = &FuseAdapter::getattr;
        ops.setattr = &FuseAdapter::setattr;
        ops.readlink = &FuseAdapter::readlink;
        ops.mknod = &FuseAdapter::mknod;
        ops.mkdir = &FuseAdapter::mkdir;
        ops.unlink = &FuseAdapter::unlink;
        ops.rmdir = &FuseAdapter::rmdir;
        ops.symlink = &FuseAdapter::symlink;
        ops.rename = &FuseAdapter::rename;
        ops.link = &FuseAdapter::link;
        ops.open = &FuseAdapter::open;
        ops.read = &FuseAdapter::read;
        ops.write = &FuseAdapter::write;
        ops.flush = &FuseAdapter::flush;
        ops.release = &FuseAdapter::release;
        ops.fsync = &FuseAdapter::fsync;
        ops.readdir = &FuseAdapter::readdir;
        ops.statfs = &FuseAdapter::statfs;
        ops.setxattr = &FuseAdapter::setxattr;
        ops.getxattr = &FuseAdapter::getxattr;
        ops.listxattr = &FuseAdapter::listxattr;
        ops.removexattr = &FuseAdapter::removexattr;
        ops.create = &FuseAdapter::create;
        return ops;
    }();
    return table;
}

}  // namespace tarnu
