/*
 * Works out the badges of items shown in a file manager and writes request files for its menu
 * commands, with the state held on one worker thread. A timer and inotify events both lead to
 * refresh, which renews the roots first, then the comment marks and the catalogue indexes, and
 * last the shown badges, since each step reads what the earlier ones stored. File stamps decide
 * what is read again. Menu commands resolve their selection through the same roots and indexes
 * when their task runs, so they act on the state of that moment and not of the click.
 */
#include "TarnuFinderSync/FinderSync.h"

#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>

#include "MountHelper/Common/MountHelperProtocol.h"
#include "Tarnu/Store/BadgeRule.h"
#include "Tarnu/Store/DriveCatalog.h"

namespace tarnu {

namespace fs = std::filesystem;

// Gives nothing when stat fails. Two absent stamps compare equal, so a file that stays missing
// counts as unchanged and one that appears or vanishes counts as changed.
std::optional<FileStamp> fileStamp(const fs::path& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) return std::nullopt;
    return FileStamp{status.st_mtim.tv_sec, status.st_mtim.tv_nsec, status.st_ino, status.st_size};
}

namespace {

std::optional<FileStamp> stampOf(const std::optional<fs::path>& file) { return file ? fileStamp(*file) : std::nullopt; }

// The user database comes first and $HOME is the fallback; with neither, the path is empty, which
// the caller's is_absolute test turns away.
fs::path homeFolder() {
    std::array<char, 4096> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return found->pw_dir;
    const char* home = std::getenv("HOME");
    return home ? home : "";
}

// A cache folder whose date is this close to now may still gain a chunk
// within the same tick of the kernel's clock, unseen by its date.
constexpr auto racyListing = std::chrono::seconds(2);

// Writes into an existing file are not in this mask, so they raise no event; the timer's refresh
// finds them by comparing stamps. IN_ONLYDIR makes adding the watch fail when the path is not a
// directory.
constexpr std::uint32_t folderEventMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Whether the kernel's table has a drive mounted exactly at `folder`.
bool driveMountedAt(const std::vector<MountInfoEntry>& table, const fs::path& folder) {
    // lexically_normal keeps a trailing slash, so "/mnt/a/" must lose it to be compared with a
    // mount point "/mnt/a"; the length test leaves "/" itself whole.
    auto path = folder.lexically_normal().string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    auto at = mountAt(table, path);
    return at && at->type == tarnuMountType;
}

void writeRequest(FinderRequest::Action action, const DriveScope& scope, std::vector<UUID> fileIds) {
    FinderRequest request;
    request.action = action;
    // A request without a drive stands for the main one.
    if (scope != DriveScope::main) request.drive = scope.id;
    request.fileIds = std::move(fileIds);
    request.created = std::chrono::system_clock::now();
    request.write();
}

}  // namespace

std::vector<fs::path> finderMainCandidates() {
    fs::path helperRoot(defaultHelperRoot);
    // A relative value is ignored and the default root stays.
    if (const char* root = std::getenv("TARNU_HELPER_ROOT"); root && fs::path(root).is_absolute()) helperRoot = root;
    std::vector<fs::path> candidates{helperRoot / mainVolumeName};
    if (auto home = homeFolder(); home.is_absolute()) candidates.push_back(home / mainVolumeName);
    return candidates;
}

FinderSync::Descriptor::~Descriptor() {
    if (fd >= 0) ::close(fd);
}

FinderSync::FinderSync(FinderSyncOptions options)
    : options_(std::move(options)), inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // Filled in before the queue exists, so the worker never sees it empty. The rest of the setup
    // is the queue's first task, which keeps slow lookups off the constructing thread.
    if (!options_.mountTable) options_.mountTable = [] { return readMountInfo(); };
    queue_ = std::make_unique<SerialQueue>();
    queue_->async([this] { start(); });
}

FinderSync::~FinderSync() {
    // The worker's last task may still reach the queue, so it stops before
    // the queue goes (and the queue before the descriptor it polls).
    queue_->stop();
    queue_.reset();
}

void FinderSync::start() {
    if (!options_.mainCandidates) options_.mainCandidates = finderMainCandidates();
    // These first roots hold just the main drive; the forced refresh below adds the listed mounts
    // and loads the indexes.
    candidatesSeen_ = mountedCandidates(options_.mountTable());
    roots_ = DriveRoots({}, candidatesSeen_);
    ++rootsGeneration_;
    // Without an inotify descriptor the timer alone keeps the state current.
    if (inotify_.fd >= 0) queue_->setReadable(inotify_.fd, [this] { folderEvents(); });
    refresh(true);
    queue_->setTimer(options_.interval, [this] { refresh(false); });
}

void FinderSync::refresh(bool force) {
    // A call from another thread is queued as a task of its own, while the timer and folderEvents,
    // already on the worker, run the refresh in place.
    if (!queue_->onWorker()) {
        queue_->async([this, force] { refresh(force); });
        return;
    }
    reloadMounts();

    auto commentsFile = CommentBadges::url();
    auto stamp = stampOf(commentsFile);
    if (force || stamp != commentsStamp_) {
        // Stored before reading: an unreadable file is not read again until
        // it changes.
        commentsStamp_ = stamp;
        auto read = commentsFile ? CommentBadges::read(*commentsFile) : std::nullopt;
        comments_ = read ? std::move(*read) : CommentBadges{};
    }

    std::vector<DriveScope> drives;
    // The main drive can have a root at more than one candidate, so scopes are gathered without
    // duplicates and each catalogue is handled once per refresh.
    for (const auto& root : roots_.roots)
        if (std::find(drives.begin(), drives.end(), root.scope) == drives.end()) drives.push_back(root.scope);
    for (const auto& scope : drives) {
        watch(scope);
        // The stamp is taken before the catalogue is loaded. If the file is replaced in between,
        // the stored stamp is the older one and the next refresh loads it again; the other order
        // could keep an outdated index.
        auto catalogStamp = stampOf(scope.catalogURL());
        auto known = catalogStamps_.find(scope);
        if (!force && indexes_.contains(scope) && known != catalogStamps_.end() && known->second == catalogStamp)
            continue;
        catalogStamps_[scope] = catalogStamp;
        auto catalog = DriveCatalog::load(scope);
        // A catalogue that can't be loaded replaces the previous index with an empty one, so the
        // drive's items lose their badges until the file's stamp changes or a refresh is forced.
        indexes_.insert_or_assign(scope, DriveIndex(catalog ? *catalog : DriveCatalog{}));
    }

    // Done even when no file was read again, because a badge can also depend on the chunk cache,
    // whose folders are not what the stamps above cover.
    for (auto& [item, shown] : shown_) updateBadge(item, shown);
}

std::vector<fs::path> FinderSync::mountedCandidates(const std::vector<MountInfoEntry>& table) const {
    std::vector<fs::path> mounted;
    if (!options_.mainCandidates) return mounted;
    for (const auto& candidate : *options_.mainCandidates)
        if (driveMountedAt(table, candidate)) mounted.push_back(candidate);
    return mounted;
}

// Reads the mount list when its stamp moved, filters it by the mount table, and rebuilds the roots
// if the outcome differs. When they do change, whatever is kept per drive or per item is brought
// into line before returning, so later steps of the refresh find no leftovers of a drive that went
// away.
void FinderSync::reloadMounts() {
    auto file = DriveMounts::url();
    auto stamp = stampOf(file);
    // The stamp is stored even if reading fails; the list is then empty until the file changes.
    if (stamp != mountsStamp_) {
        mountsStamp_ = stamp;
        auto mounts = file ? DriveMounts::read(*file) : std::nullopt;
        mountsListed_ = mounts ? std::move(mounts->drives) : std::vector<DriveMounts::Mount>{};
    }
    // A list left behind by a stopped application must not make plain
    // folders into drives: only what the kernel has mounted as one counts.
    auto table = options_.mountTable();
    std::vector<DriveMounts::Mount> list;
    for (const auto& mount : mountsListed_)
        if (driveMountedAt(table, mount.path)) list.push_back(mount);
    auto candidates = mountedCandidates(table);
    // The table is read on each call, since a drive can be mounted or unmounted without the list
    // file changing; this comparison ends the usual case where neither moved.
    if (list == mountsSeen_ && candidates == candidatesSeen_) return;
    mountsSeen_ = list;
    candidatesSeen_ = candidates;

    // Rebuilt before the roots are compared, because a drive can turn read-only while its mount
    // point stays the same. A mount without the flag counts as writable.
    readOnly_.clear();
    for (const auto& mount : list)
        if (mount.readOnly.value_or(false)) readOnly_.insert(DriveScope{mount.id});

    DriveRoots fresh(list, candidates);
    if (fresh == roots_) return;
    roots_ = std::move(fresh);
    ++rootsGeneration_;
    auto inRoots = [&](const DriveScope& scope) {
        return std::any_of(roots_.roots.begin(), roots_.roots.end(),
                           [&](const DriveRoots::Root& root) { return root.scope == scope; });
    };
    // Both watch maps lose the drive together. The kernel still queues an IN_IGNORED event for a
    // removed watch; folderEvents no longer finds its descriptor and skips it.
    for (auto it = watchers_.begin(); it != watchers_.end();) {
        if (inRoots(it->first)) {
            ++it;
            continue;
        }
        ::inotify_rm_watch(inotify_.fd, it->second);
        watched_.erase(it->second);
        it = watchers_.erase(it);
    }
    std::erase_if(indexes_, [&](const auto& pair) { return !inRoots(pair.first); });
    std::erase_if(catalogStamps_, [&](const auto& pair) { return !inRoots(pair.first); });
    for (auto it = shown_.begin(); it != shown_.end();) {
        it->second.located = roots_.locate(it->second.path);
        // Marks the location as current, so identifier does not work it out a second time.
        it->second.rootsGeneration = rootsGeneration_;
        if (it->second.located) {
            ++it;
            continue;
        }
        // The file manager keeps an item's emblem until told otherwise, and
        // an item that left the drives takes none.
        if (!it->second.identifier.empty() && options_.badgeChanged) options_.badgeChanged(it->first, "");
        // Once erased, the item gets no further updates, even if its drive is mounted again, until
        // the file manager asks about it anew.
        it = shown_.erase(it);
    }
}

// Does nothing for a drive already watched. As refresh calls it for each drive, a folder that
// could not be watched yet is tried again on the next round.
void FinderSync::watch(const DriveScope& scope) {
    if (inotify_.fd < 0 || watchers_.contains(scope)) return;
    auto folder = scope.folder();
    if (!folder) return;
    int descriptor = ::inotify_add_watch(inotify_.fd, folder->c_str(), folderEventMask);
    if (descriptor < 0) return;
    watchers_[scope] = descriptor;
    watched_.insert_or_assign(descriptor, scope);
}

void FinderSync::folderEvents() {
    // Events are read in place from this buffer, so it needs the alignment of inotify_event.
    alignas(inotify_event) std::array<char, 8192> buffer;
    bool changed = false;
    for (;;) {
        // The descriptor is non-blocking: once the queue is drained, read fails and the loop ends
        // instead of holding up the worker.
        auto length = ::read(inotify_.fd, buffer.data(), buffer.size());
        if (length <= 0) break;
        for (ssize_t offset = 0; offset < length;) {
            auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
            // Events vary in size: len counts the name with its padding, so a 16-byte header with
            // len 16 puts the next event 32 bytes on.
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // Events were lost: any watched folder may have changed.
            if (event->mask & IN_Q_OVERFLOW) {
                changed = true;
                continue;
            }
            auto scope = watched_.find(event->wd);
            if (scope == watched_.end()) continue;
            changed = true;
            // A moved folder would otherwise stay watched under its new place; for a deleted one
            // the kernel has already dropped the watch and the removal merely fails.
            if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                // The next refresh watches whatever folder then has the path.
                ::inotify_rm_watch(inotify_.fd, event->wd);
                // The scope is read through the iterator, so this erase must come before the one
                // that invalidates it.
                watchers_.erase(scope->second);
                watched_.erase(scope);
            }
        }
    }
    // A burst of events ends in a single refresh, which then checks the stamps of all drives.
    if (changed) refresh(false);
}

// Nothing for a path outside the roots, a drive without an index, or an item its catalogue doesn't
// list. The entry is a copy, so it outlives a later index change.
std::optional<FinderSync::Located> FinderSync::lookup(const fs::path& path) const {
    auto located = roots_.locate(path);
    if (!located) return std::nullopt;
    auto index = indexes_.find(located->first);
    if (index == indexes_.end()) return std::nullopt;
    auto entry = index->second.byPath.find(located->second);
    if (entry == index->second.byPath.end()) return std::nullopt;
    return Located{located->first, entry->second};
}

// Answers from the memo while the cache folder's stamp and the expected chunk count are unchanged,
// and calls isFullyCached otherwise.
bool FinderSync::fullyCached(const DriveEntry& entry, Shown& shown) {
    const bool restricted = entry.keyScope == "restricted";
    // Raised to at least 1 so that the division below can't be by zero. The count rounds up: size
    // 10 with chunks of 4 gives 2 + 1 = 3, and size 0 gives 0.
    auto chunkSize = static_cast<std::uint64_t>(std::max<std::int64_t>(entry.chunkSize, 1));
    std::uint64_t chunks = entry.size / chunkSize + (entry.size % chunkSize != 0);
    // Other content, or a changed restriction, means another folder. The new memo starts
    // untrusted, so its first answer comes from a real check.
    if (!shown.memo || shown.memo->object != entry.contentIdentifier() || shown.memo->restricted != restricted) {
        auto folder = chunkFolder(entry.cacheName());
        if (!folder) return false;
        shown.memo = CacheMemo{entry.contentIdentifier(), restricted, std::move(*folder)};
    }
    auto& memo = *shown.memo;
    auto stamp = fileStamp(memo.folder);
    if (!stamp) {
        // With the stamp gone, a folder that comes back can't match the old memo and is checked
        // again.
        memo.stamp.reset();
        return false;
    }
    // A folder's date moves whenever a chunk comes or goes, so an unchanged
    // stamp means an unchanged listing.
    if (memo.trusted && memo.stamp == stamp && memo.chunks == chunks) return memo.cached;
    memo.cached = isFullyCached(entry);
    // This stamp dates from before the check, so a chunk arriving during it shows up as a newer
    // folder date next time.
    memo.stamp = stamp;
    memo.chunks = chunks;
    auto date = std::chrono::system_clock::time_point(std::chrono::seconds(stamp->seconds));
    // A folder dated 12:00:00 is trusted from just after 12:00:02; a result obtained earlier is
    // worked out again on the next call.
    memo.trusted = date + racyListing < std::chrono::system_clock::now();
    return memo.cached;
}

std::string_view FinderSync::identifier(Shown& shown) const {
    // A new Shown has generation 0 while the counter starts at 1, so its first call always locates
    // the path.
    if (shown.rootsGeneration != rootsGeneration_) {
        shown.located = roots_.locate(shown.path);
        shown.rootsGeneration = rootsGeneration_;
    }
    if (!shown.located) return "";
    auto index = indexes_.find(shown.located->first);
    if (index == indexes_.end()) return "";
    auto found = index->second.byPath.find(shown.located->second);
    if (found == index->second.byPath.end()) return "";
    const auto& entry = found->second;
    auto result = badge(entry, comments_.mark(shown.located->first.id, entry.fileId),
                        [&shown](const DriveEntry& e) { return fullyCached(e, shown); });
    return result ? rawValue(*result) : std::string_view();
}

// Reports a badge only when it differs from the last one given for this item, including a change
// to "".
void FinderSync::updateBadge(const std::string& item, Shown& shown) {
    auto id = identifier(shown);
    if (id == shown.identifier) return;
    shown.identifier = std::string(id);
    if (options_.badgeChanged) options_.badgeChanged(item, shown.identifier);
}

void FinderSync::requestBadgeIdentifier(std::string item, fs::path path,
                                        std::function<void(const std::string&)> answer) {
    queue_->async([this, item = std::move(item), path = std::move(path), answer = std::move(answer)] {
        auto& shown = shown_[item];
        // Asking again starts afresh: the old path, location and cache memo are all dropped.
        shown = Shown{path};
        shown.identifier = std::string(identifier(shown));
        // Copied because erasing the item destroys what the reference points to. An item inside a
        // drive but missing from the catalogue stays, and can gain a badge once it is listed.
        auto id = shown.identifier;
        // Only items inside a drive are re-evaluated by later refreshes.
        if (!shown.located) shown_.erase(item);
        answer(id);
    });
}

void FinderSync::forget(std::string item) {
    queue_->async([this, item = std::move(item)] { shown_.erase(item); });
}

std::optional<FinderSync::MenuState> FinderSync::menuState(std::vector<fs::path> selection,
                                                           std::chrono::milliseconds bound) {
    // Shared with the task, which may still run after the wait has timed out and this call has
    // returned; a local variable would be gone by then.
    auto state = std::make_shared<MenuState>();
    bool answered = queue_->sync(
        [this, state, selection = std::move(selection)] {
            MenuState result;
            for (const auto& path : selection) {
                auto located = roots_.locate(path);
                if (!located) continue;
                result.inDrive = true;
                if (readOnly_.contains(located->first)) result.readOnly = true;
            }
            if (selection.size() == 1)
                if (auto located = roots_.locate(selection.front()))
                    result.commentable = comments_.commentable.contains(located->first.id);
            *state = result;
        },
        bound);
    if (!answered) return std::nullopt;
    return *state;
}

// An empty task waits its turn behind those queued earlier, so its completion shows they have run.
bool FinderSync::settle(std::chrono::milliseconds bound) {
    return queue_->sync([] {}, bound);
}

std::vector<std::pair<DriveScope, DriveEntry>> FinderSync::found(const std::vector<fs::path>& selection) const {
    std::vector<std::pair<DriveScope, DriveEntry>> result;
    for (const auto& path : selection)
        if (auto located = lookup(path)) result.emplace_back(located->scope, std::move(located->entry));
    return result;
}

// Writes one request per drive. Folders are expanded to their descendants, and entries in a state
// other than uploaded are left out; a drive with none left gets no request.
void FinderSync::sendKeepRequests(const std::vector<fs::path>& selection, FinderRequest::Action action) {
    std::vector<DriveScope> order;
    std::unordered_map<DriveScope, std::vector<UUID>> lists;
    for (const auto& [scope, entry] : found(selection)) {
        std::vector<DriveEntry> entries;
        if (entry.state == DriveEntry::State::folder)
            entries = indexes_.at(scope).descendants(entry.fileId);
        else
            entries.push_back(entry);
        for (const auto& candidate : entries) {
            if (candidate.state != DriveEntry::State::uploaded) continue;
            // The map has no order of its own, so this list keeps the drives as first met: x in A,
            // y in B, z in A gives A with x and z, then B with y.
            if (!lists.contains(scope)) order.push_back(scope);
            lists[scope].push_back(candidate.fileId);
        }
    }
    for (const auto& scope : order) writeRequest(action, scope, std::move(lists[scope]));
}

void FinderSync::sendCopyRequest(const std::vector<fs::path>& selection) {
    std::optional<DriveScope> drive;
    std::vector<UUID> ids;
    for (const auto& [scope, entry] : found(selection)) {
        if (entry.state == DriveEntry::State::localOnly || !readOnly_.contains(scope)) continue;
        // A request names a single drive. The first entry that qualifies picks it, and entries
        // from other drives are dropped.
        if (!drive) drive = scope;
        if (scope == *drive) ids.push_back(entry.fileId);
    }
    if (drive) writeRequest(FinderRequest::Action::copyToMine, *drive, std::move(ids));
}

void FinderSync::sendShareRequest(const std::vector<fs::path>& selection) {
    std::optional<DriveScope> drive;
    std::vector<UUID> ids;
    // Unlike a copy request, this takes entries from writable drives too.
    for (const auto& [scope, entry] : found(selection)) {
        if (entry.state == DriveEntry::State::localOnly) continue;
        if (!drive) drive = scope;
        if (scope == *drive) ids.push_back(entry.fileId);
    }
    if (drive) writeRequest(FinderRequest::Action::share, *drive, std::move(ids));
}

void FinderSync::sendVersionsRequest(const std::vector<fs::path>& selection) {
    if (selection.empty()) return;
    auto located = lookup(selection.front());
    // Looks at the first selected item alone; a folder or a local-only entry writes no request.
    if (!located || located->entry.state == DriveEntry::State::localOnly ||
        located->entry.state == DriveEntry::State::folder)
        return;
    writeRequest(FinderRequest::Action::versions, located->scope, {located->entry.fileId});
}

void FinderSync::sendCommentsRequest(const std::vector<fs::path>& selection) {
    if (selection.empty()) return;
    auto located = lookup(selection.front());
    // Folders pass here, unlike in a versions request.
    if (!located || located->entry.state == DriveEntry::State::localOnly) return;
    writeRequest(FinderRequest::Action::comments, located->scope, {located->entry.fileId});
}

void FinderSync::keepOnMac(std::vector<fs::path> selection) {
    queue_->async(
        [this, selection = std::move(selection)] { sendKeepRequests(selection, FinderRequest::Action::keep); });
}
void FinderSync::freeUpSpace(std::vector<fs::path> selection) {
    queue_->async(
        [this, selection = std::move(selection)] { sendKeepRequests(selection, FinderRequest::Action::freeUp); });
}
void FinderSync::copyToMyDrive(std::vector<fs::path> selection) {
    queue_->async([this, selection = std::move(selection)] { sendCopyRequest(selection); });
}
void FinderSync::copyShareLink(std::vector<fs::path> selection) {
    queue_->async([this, selection = std::move(selection)] { sendShareRequest(selection); });
}
void FinderSync::previousVersions(std::vector<fs::path> selection) {
    queue_->async([this, selection = std::move(selection)] { sendVersionsRequest(selection); });
}
void FinderSync::openComments(std::vector<fs::path> selection) {
    queue_->async([this, selection = std::move(selection)] { sendCommentsRequest(selection); });
}

}  // namespace tarnu
