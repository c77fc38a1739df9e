/*
 * Turns a drive's catalogue into rows of deletions and files the requests that undo them or make
 * them final. A load settles drive names on the calling thread, reads catalogues and pending
 * requests on a worker, then posts the result back, where finishGathering replaces the rows and
 * drops labels that no longer apply. Restoring a file may first ask the store whether its content
 * exists; folders and permanent deletions go straight to the request step. Member state is touched
 * on the model's thread alone: workers get copies and hand results back through post.
 */
#include "Tarnu/DrivesPane/RecentlyDeletedModel.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_map>

#include "Tarnu/Settings/Kit/SettingsFormat.h"
#include "Tarnu/Store/PendingSyncRequests.h"
#include "TarnuCore/Catalog/DriveSync.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Workspace/Workspace.h"

namespace tarnu {

namespace {

// The difference is taken without sign, so either item may have gone first, and a gap of exactly
// the window still counts as together. The window is converted to the catalogue clock's own ticks
// before the comparison.
bool deletedTogether(CatalogTime a, CatalogTime b) {
    return std::abs((a - b).count()) <= CatalogClock::duration(DriveSync::deletedTogether).count();
}

// A deleted item that can still be brought back.
bool restorable(const SyncItem& item) { return item.deleted && !item.isPurged(); }

std::string quoted(const std::string& name) { return "\u201C" + name + "\u201D"; }

// The name is set only when several drives were gathered; with one drive this reads "Connect the
// drive first."
std::string connectFirstText(const RecentlyDeletedEntry& entry) {
    return "Connect " + entry.driveName.value_or("the drive") + " first.";
}

}  // namespace

RecentlyDeletedModel::RecentlyDeletedModel(std::shared_ptr<RecentlyDeletedHost> host, QObject* parent)
    : QObject(parent), host_(std::move(host)) {}

RecentlyDeletedModel::~RecentlyDeletedModel() {
    // Results posted from here on are dropped with this object's events.
    for (auto& worker : workers_) worker.thread.request_stop();
    // Destroying a jthread joins it. Every worker was asked to stop before the first join, so they
    // wind down side by side; work that ignores its token is waited for until it returns. The join
    // must come before the members go, as the workers hold this object's address.
    workers_.clear();
}

// ---- Gathering ------------------------------------------------------------------------------

std::vector<RecentlyDeletedEntry> RecentlyDeletedModel::gather(const SyncManifest& manifest, const DriveScope& drive,
                                                               const std::optional<std::string>& driveName) {
    // One pass: the restorable deleted items under each parent, and the tops
    // of the deletions (a deleted item whose parent was not deleted with it).
    std::unordered_map<UUID, std::vector<const SyncItem*>> children;
    // Both containers hold pointers into the manifest, which stays unchanged for the whole call;
    // the entries copy the item, so nothing returned points back into it.
    std::vector<const SyncItem*> tops;
    for (const auto& [id, item] : manifest.items) {
        if (!restorable(item)) continue;
        // An item without a parent, or whose parent is absent, still present or purged, starts a
        // row of its own. Example: folder Work and its file a go in the same moment, so a is
        // covered by Work's row; file b, deleted from Work well outside the window before that,
        // gets its own row.
        bool top = true;
        if (item.parentId) {
            children[*item.parentId].push_back(&item);
            auto parent = manifest.items.find(*item.parentId);
            if (parent != manifest.items.end() && restorable(parent->second))
                top = !deletedTogether(item.modified, parent->second.modified);
        }
        if (top) tops.push_back(&item);
    }
    // The id settles equal times, so rows do not change places between two gatherings of the same
    // catalogue, however its map is ordered. Such a swap would make the lists compare unequal and
    // rebuild the sheet for nothing.
    std::stable_sort(tops.begin(), tops.end(), [](const SyncItem* a, const SyncItem* b) {
        if (a->modified != b->modified) return a->modified > b->modified;
        return b->id < a->id;
    });

    std::vector<RecentlyDeletedEntry> entries;
    entries.reserve(tops.size());
    std::vector<const SyncItem*> pending;
    for (const SyncItem* top : tops) {
        RecentlyDeletedEntry entry{drive, driveName, *top, top->parentId ? manifest.path(*top->parentId) : "", 0, 0};
        // The group: items below the top deleted within the window of the
        // top's own deletion. Parent links come from other computers and may
        // loop; the window test and the item itself bound the walk, and the
        // top is never entered twice.
        pending.assign(1, top);
        std::size_t visited = 0;
        while (!pending.empty() && visited <= manifest.items.size()) {
            const SyncItem* item = pending.back();
            pending.pop_back();
            ++visited;
            // The top goes through this count as well: a lone 5-byte file gives 1 file and 5
            // bytes. A folder holding files of 2 and 3 bytes gives 2 files and 5 bytes, as folders
            // themselves add nothing.
            if (!item->folder) {
                ++entry.files;
                entry.bytes += item->size;
            }
            auto found = children.find(item->id);
            if (found == children.end()) continue;
            for (const SyncItem* child : found->second)
                if (child != top && deletedTogether(child->modified, top->modified)) pending.push_back(child);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::optional<std::vector<RecentlyDeletedEntry>> RecentlyDeletedModel::gather(
    const DriveScope& drive, const std::optional<std::string>& driveName) {
    auto location = drive.syncBaseURL();
    if (!location) return std::nullopt;
    std::error_code error;
    auto data = readFile(*location, error);
    if (!data) return std::nullopt;
    // This runs on a worker, where an exception leaving the thread function would end the program,
    // so a catalogue that fails to decode becomes an empty result like a missing one.
    try {
        return gather(SyncManifest::decode(*data), drive, driveName);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void RecentlyDeletedModel::load() {
    // Calls during a run fold into a single flag: three of them lead to one more gathering, not
    // three. That extra run is needed because the current one may already have read a catalogue
    // that has changed since.
    if (gathering_) {
        again_ = true;
        return;
    }
    startGathering();
}

std::string RecentlyDeletedModel::mainDriveName() {
    for (const auto& drive : host_->personalDrives())
        if (drive.isMain()) return drive.name;
    return std::string(Workspace::mainDriveName);
}

void RecentlyDeletedModel::startGathering() {
    gathering_ = true;
    again_ = false;
    // Names are settled here, from what the shell holds; the files are read
    // on the worker.
    const auto syncs = host_->allSyncs();
    // The host may be used on the main thread only, so everything the worker needs from it is
    // fetched before the spawn and moved into the closure.
    std::map<UUID, std::string> names;
    for (const auto& drive : host_->personalDrives()) names.emplace(drive.id, drive.name);
    std::vector<std::pair<DriveScope, std::optional<std::string>>> drives;
    for (const auto& scope : syncs) {
        std::optional<std::string> name;
        if (syncs.size() > 1) {
            // The drive list's name wins, then the last part of the mount path, then a fixed text.
            // With a single drive the name stays unset and the rows leave it out of their path.
            if (auto found = names.find(scope.id); found != names.end())
                name = found->second;
            else if (auto mount = host_->mountPoint(scope); mount && !mount->filename().empty())
                name = mount->filename().string();
            else
                name = scope == DriveScope::main ? std::string(Workspace::mainDriveName) : "Drive";
        }
        drives.emplace_back(scope, std::move(name));
    }
    auto container = host_->container();
    spawn([this, drives = std::move(drives), container = std::move(container)](std::stop_token stop) {
        Gathered gathered;
        for (const auto& [scope, name] : drives) {
            // Leaving without a post keeps gathering_ set, which does no harm: a running worker is
            // asked to stop only when the model is being destroyed.
            if (stop.stop_requested()) return;
            // A drive whose catalogue can't be read adds no rows, and the other drives are still
            // gathered.
            if (auto rows = gather(scope, name))
                gathered.entries.insert(gathered.entries.end(), std::make_move_iterator(rows->begin()),
                                        std::make_move_iterator(rows->end()));
            if (container) gathered.requests[scope.id] = PendingSyncRequests::read(SharedDefaults(*container), scope);
        }
        // Each drive's rows are already in order, but the drives were appended one after another.
        // The stable sort merges them by time and keeps the host's drive order for equal times.
        std::stable_sort(gathered.entries.begin(), gathered.entries.end(),
                         [](const RecentlyDeletedEntry& a, const RecentlyDeletedEntry& b) {
                             return a.item.modified > b.item.modified;
                         });
        post([this, gathered = std::move(gathered)]() mutable { finishGathering(std::move(gathered)); });
    });
}

void RecentlyDeletedModel::finishGathering(Gathered gathered) {
    gathering_ = false;
    // An absent list never equals a present one, so the first gathering is announced even when it
    // found nothing. That is how the sheet gets from its placeholder to the empty text. Later runs
    // with the same rows stay silent.
    if (entries_ != gathered.entries) {
        entries_ = std::move(gathered.entries);
        emit entriesChanged();
    }
    // A label stays while its request still waits for the drive's sync.
    const auto before = asked_.size();
    // A label goes when its row is no longer listed, when its drive has no live sync, when no
    // requests were read for the drive, or when the item is in neither request set any more. Only
    // the entries were moved from above, so the requests are still intact here.
    std::erase_if(asked_, [&](const std::pair<DriveFile, std::string>& asked) {
        const auto& [row, label] = asked;
        const bool listed = std::any_of(entries_->begin(), entries_->end(),
                                        [&](const RecentlyDeletedEntry& entry) { return entry.id() == row; });
        if (!listed || !host_->hasLiveSync(row.drive.id)) return true;
        auto found = gathered.requests.find(row.drive.id);
        if (found == gathered.requests.end()) return true;
        return !found->second.undelete.count(row.fileId) && !found->second.purge.count(row.fileId);
    });
    if (asked_.size() != before) emit labelsChanged();
    // Comes last, after the new rows and labels are in place. If a slot of the signals above
    // called load(), that run has already cleared the flag, and no second one starts beside it.
    if (again_) startGathering();
}

// ---- Restore and Delete now ---------------------------------------------------------------

void RecentlyDeletedModel::restore(const RecentlyDeletedEntry& entry) {
    setError(std::nullopt);
    setLabel(entry.id(), std::string(restoringText));
    const SyncItem& item = entry.item;
    std::optional<DriveKeys> keys;
    // Only a file with recorded content has something to look up. Folders, files without content
    // and drives whose keys aren't available skip the check; request() still refuses them when the
    // drive has no live sync.
    if (!item.folder && item.contentId) keys = host_->driveKeys(entry.drive.id);
    if (!keys) {
        request(entry, false);
        return;
    }
    const auto objectKey = keys->objectKey(*item.contentId, item.contentKey());
    spawn([this, entry, objectKey, store = keys->workspace.store](std::stop_token) {
        // Three outcomes: true when the object is there, false when the store answered that it
        // isn't, unset when the question itself failed. finishCheck words its message by the last
        // two.
        std::optional<bool> stored;
        try {
            stored = store->headObject(objectKey).has_value();
        } catch (const std::exception&) {
            // The store could not answer: nothing is known of the content.
        }
        post([this, entry, stored] { finishCheck(entry, stored); });
    });
}

void RecentlyDeletedModel::finishCheck(const RecentlyDeletedEntry& entry, std::optional<bool> stored) {
    if (stored == true) {
        request(entry, false);
        return;
    }
    // Taking the label away gives the row its buttons back, so the person can try again.
    setLabel(entry.id(), std::nullopt);
    // Only the store's own "no such object" means the content is gone; a
    // question that failed says nothing about it and can be asked again.
    if (stored == false)
        setError(quoted(entry.item.name) + " was deleted on a computer with an older Tarnu and can't be brought back.");
    else
        setError("Couldn't check " + quoted(entry.item.name) + " now. Try again.");
}

void RecentlyDeletedModel::deleteNow(const RecentlyDeletedEntry& entry) {
    setError(std::nullopt);
    setLabel(entry.id(), std::string(deletingText));
    request(entry, true);
}

void RecentlyDeletedModel::request(const RecentlyDeletedEntry& entry, bool purge) {
    const auto container = host_->container();
    // Without a live sync nothing would serve the request, and the row would keep its progress
    // label with no end, so it is turned down before anything is written.
    if (!container || !host_->hasLiveSync(entry.drive.id)) {
        setLabel(entry.id(), std::nullopt);
        setError(connectFirstText(entry));
        return;
    }
    try {
        // One read-modify-write under the key the drive's live sync reads, so
        // a sync dropping what it served meanwhile cannot undo this one.
        SharedDefaults defaults(*container);
        PendingSyncRequests::change(defaults, entry.drive, [&](SyncRequests& requests) {
            if (purge)
                requests.purge.insert(entry.item.id);
            else
                requests.undelete.insert(entry.item.id);
        });
    } catch (const std::exception& error) {
        // A change that throws leaves the row as it was before the click, and the exception's own
        // text is shown.
        setLabel(entry.id(), std::nullopt);
        setError(std::string(error.what()));
        return;
    }
    // Asked for only once the request is stored, so that the pass finds it. The label set earlier
    // stays until a later gathering sees the request gone.
    host_->syncSoon(entry.drive.id);
}

// ---- Texts ------------------------------------------------------------------------------------

std::string RecentlyDeletedModel::details(const RecentlyDeletedEntry& entry,
                                          std::chrono::system_clock::time_point now) const {
    std::vector<std::string> parts;
    std::string driveName;
    if (entry.driveName)
        driveName = *entry.driveName;
    else if (entry.drive == DriveScope::main)
        driveName = const_cast<RecentlyDeletedModel*>(this)->mainDriveName();
    else
        driveName = "the drive";
    // For an item from "Documents/Work": with the drive name "Studio" this gives "From
    // Studio/Documents/Work", without one "From Documents/Work". At the top level there is no
    // folder to show, so the drive is named even when it is the only one.
    if (entry.from.empty())
        parts.push_back("From " + driveName);
    else if (entry.driveName)
        parts.push_back("From " + *entry.driveName + "/" + entry.from);
    else
        parts.push_back("From " + entry.from);
    // A single file needs no count; a folder with nothing in it reads "0 files".
    if (entry.item.folder) parts.push_back(entry.files == 1 ? "1 file" : fmt::format("{} files", entry.files));
    parts.push_back(byteCountText(entry.bytes));
    std::string deleted = "Deleted " + relativeTimeText(CatalogClock::toSys(entry.item.modified), now);
    if (!entry.item.deviceName.empty()) deleted += " on " + entry.item.deviceName;
    parts.push_back(std::move(deleted));
    return fmt::format("{}", fmt::join(parts, " \u00B7 "));
}

// ---- State --------------------------------------------------------------------------------------

std::optional<std::string> RecentlyDeletedModel::label(const DriveFile& row) const {
    for (const auto& [asked, label] : asked_)
        if (asked == row) return label;
    return std::nullopt;
}

// An absent label removes the row's entry. Setting the same text again, or removing what isn't
// there, returns before the signal, which matters because the sheet rebuilds its whole list on
// each one.
void RecentlyDeletedModel::setLabel(const DriveFile& row, std::optional<std::string> label) {
    auto found = std::find_if(asked_.begin(), asked_.end(), [&](const auto& asked) { return asked.first == row; });
    if (found != asked_.end()) {
        if (label && found->second == *label) return;
        if (label)
            found->second = std::move(*label);
        else
            asked_.erase(found);
    } else if (label) {
        asked_.emplace_back(row, std::move(*label));
    } else {
        return;
    }
    emit labelsChanged();
}

void RecentlyDeletedModel::setError(std::optional<std::string> value) {
    if (error_ == value) return;
    error_ = std::move(value);
    emit errorChanged();
}

bool RecentlyDeletedModel::busyWorkers() const {
    return std::any_of(workers_.begin(), workers_.end(), [](const Worker& worker) { return !worker.done->load(); });
}

void RecentlyDeletedModel::spawn(std::function<void(std::stop_token)> work) {
    // Finished workers are cleared here, at the next spawn. Erasing one joins its thread, which is
    // short because the flag is set as the last step of the thread's function.
    std::erase_if(workers_, [](const Worker& worker) { return worker.done->load(); });
    // Shared between the thread and the list entry, so the flag keeps its address when the vector
    // moves its elements.
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::jthread([work = std::move(work), done](std::stop_token stop) {
                            work(stop);
                            *done = true;
                        }),
                        done});
}

void RecentlyDeletedModel::post(std::function<void()> work) {
    // Queued, so the work runs from the event loop of the model's thread even though a worker
    // calls this. Qt discards the queued call if the model is destroyed first.
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

}  // namespace tarnu
