/*
 * Holds the state behind the versions panel of one drive file and runs its two jobs, opening a
 * copy and restoring a version. reload() rebuilds name, versions and refusal from the local
 * catalog and sync base. Both jobs set working_, take the keys on the calling thread and do the
 * slow part on a worker. The worker leaves the fields alone and hands its results to post(), which
 * runs them on this object's thread.
 */
#include "Tarnu/Versions/VersionsModel.h"

#include <QMetaObject>
#include <algorithm>
#include <iterator>

#include "Tarnu/Store/DriveCatalog.h"
#include "TarnuCore/Platform/AtomicFile.h"

namespace tarnu {

namespace {

// Absent, unreadable and undecodable all give nullopt, which reload() treats like a file with no
// sync record.
std::optional<SyncManifest> loadSyncBase(const DriveScope& drive) {
    auto location = drive.syncBaseURL();
    if (!location) return std::nullopt;
    // The container's common read: a FIFO in the file's place is refused, not waited on.
    std::error_code error;
    const auto data = readFile(*location, error);
    if (!data) return std::nullopt;
    try {
        return SyncManifest::decode(*data);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

template <typename T, typename Signal>
void assign(QObject* owner, T& field, T value, Signal signal) {
    // An unchanged value ends here without a signal, so calling reload() again does not notify
    // listeners for nothing.
    if (field == value) return;
    field = std::move(value);
    (static_cast<VersionsModel*>(owner)->*signal)();
}

}  // namespace

VersionsModel::VersionsModel(DriveFile file, std::shared_ptr<VersionsUploader> uploader, VersionCopy::Environment copy,
                             QObject* parent)
    : QObject(parent), file_(std::move(file)), uploader_(std::move(uploader)), copy_(std::move(copy)) {
    reload();
}

VersionsModel::~VersionsModel() {
    // Results posted from here on are dropped with this object's events.
    for (auto& worker : workers_) worker.thread.request_stop();
    // Clearing joins the threads. Each has been asked to stop by then, so they wind down side by
    // side, and none can call post() on a destroyed object.
    workers_.clear();
}

void VersionsModel::reload() {
    std::optional<DriveEntry> entry;
    if (auto catalog = DriveCatalog::load(file_.drive)) {
        auto found = std::find_if(catalog->entries.begin(), catalog->entries.end(),
                                  [&](const DriveEntry& e) { return e.fileId == file_.fileId; });
        if (found != catalog->entries.end()) entry = *found;
    }
    // Without live sync the fields are emptied, so an earlier reload's versions cannot linger
    // beside the refusal.
    if (!uploader_->hasLiveSync(file_.drive)) {
        setName(entry ? entry->name : std::string(unnamedText));
        setCurrent(std::nullopt);
        setVersions({});
        setRefusal(std::string(notConnectedText));
        return;
    }
    std::optional<SyncItem> current;
    if (auto base = loadSyncBase(file_.drive)) {
        auto found = base->items.find(file_.fileId);
        if (found != base->items.end() && !found->second.deleted) current = found->second;
    }
    setName(entry ? entry->name : current ? current->name : std::string(unnamedText));
    setVersions(current ? current->history : std::vector<SyncVersion>{});
    setCurrent(current);
    // The order matters: a file being written or pending may have a current item too, and still
    // gets the saving text. A file missing from the catalog but present in the sync base is not
    // refused.
    if (entry && (entry->state == DriveEntry::State::writing || entry->state == DriveEntry::State::pending))
        setRefusal(std::string(stillSavingText));
    else if ((entry && entry->state != DriveEntry::State::uploaded) || !current)
        setRefusal(std::string(noVersionsText));
    else
        setRefusal(std::nullopt);
}

void VersionsModel::openCopy(const SyncVersion& version) {
    // working_ admits one job at a time, and it is set before the worker starts, so a second click
    // finds it taken.
    if (working_) return;
    setWorking(version.contentId);
    setProgress(0.0);
    setError(std::nullopt);
    auto keys = uploader_->keys(file_.drive.id);
    if (!keys) {
        setError(std::string(VersionCopyError::text(VersionCopyError::Case::noStore)));
        setWorking(std::nullopt);
        setProgress(std::nullopt);
        return;
    }
    // The worker gets copies of what it uses, because the fields may change on this object's
    // thread meanwhile; `this` serves only for post().
    spawn([this, version, name = name_, keys = std::move(*keys), copy = copy_](std::stop_token stop) {
        std::optional<std::string> failure;
        try {
            VersionCopy::open(
                version, name, keys, [this](double share) { post([this, share] { setProgress(share); }); }, copy, stop);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        // The error is set before working_ is cleared, so a listener to workingChanged already
        // sees it.
        post([this, failure] {
            if (failure) setError(failure);
            setWorking(std::nullopt);
            setProgress(std::nullopt);
        });
    });
}

void VersionsModel::restore(const SyncVersion& version) {
    if (working_ || refusal_) return;
    setWorking(version.contentId);
    setError(std::nullopt);
    auto keys = uploader_->keys(file_.drive.id);
    if (!keys) {
        setError(std::string(VersionCopyError::text(VersionCopyError::Case::noStore)));
        setWorking(std::nullopt);
        return;
    }
    const auto objectKey = keys->objectKey(version.contentId, version.contentKey());
    // The worker only checks that the object is stored; the restore request is made back on this
    // object's thread, in finishRestore().
    spawn([this, version, objectKey, store = keys->workspace.store](std::stop_token) {
        try {
            const bool stored = store->headObject(objectKey).has_value();
            post([this, version, stored] { finishRestore(version, stored); });
        } catch (const std::exception& error) {
            post([this, text = std::string(error.what())] {
                setError(text);
                setWorking(std::nullopt);
            });
        }
    });
}

// Runs through post() after the worker's check. Live sync is asked for here because the drive may
// have been disconnected while that check ran.
void VersionsModel::finishRestore(const SyncVersion& version, bool stored) {
    if (!stored) {
        setError(std::string(VersionCopyError::text(VersionCopyError::Case::gone)));
    } else if (!uploader_->hasLiveSync(file_.drive)) {
        setError(std::string(VersionCopyError::text(VersionCopyError::Case::notConnected)));
    } else {
        try {
            // The request is recorded before the drive is marked dirty, so it is in place by the
            // time tick() runs. An exception from any of the three calls skips setRestored().
            uploader_->changeRequests(
                file_.drive, [&](SyncRequests& requests) { requests.restore[file_.fileId] = version.contentId; });
            uploader_->setDriveDirty(file_.drive);
            uploader_->tick();
            setRestored(version.contentId);
        } catch (const std::exception& error) {
            setError(std::string(error.what()));
        }
    }
    setWorking(std::nullopt);
}

bool VersionsModel::busyWorkers() const {
    return std::any_of(workers_.begin(), workers_.end(), [](const Worker& worker) { return !worker.done->load(); });
}

void VersionsModel::spawn(std::function<void(std::stop_token)> work) {
    // Erasing a finished worker joins its thread, which has nothing left to do but return, so the
    // caller is not held up.
    std::erase_if(workers_, [](const Worker& worker) { return worker.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::jthread([work = std::move(work), done](std::stop_token stop) {
                            work(stop);
                            *done = true;
                        }),
                        done});
}

void VersionsModel::post(std::function<void()> work) {
    // Queued delivery keeps the order of posting, so a job's progress values arrive before the
    // result that clears them.
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

void VersionsModel::setProgress(std::optional<double> value) {
    assign(this, progress_, value, &VersionsModel::progressChanged);
}
void VersionsModel::setName(std::string value) { assign(this, name_, std::move(value), &VersionsModel::nameChanged); }
void VersionsModel::setCurrent(std::optional<SyncItem> value) {
    assign(this, current_, std::move(value), &VersionsModel::currentChanged);
}
void VersionsModel::setVersions(std::vector<SyncVersion> value) {
    assign(this, versions_, std::move(value), &VersionsModel::versionsChanged);
}
void VersionsModel::setRefusal(std::optional<std::string> value) {
    assign(this, refusal_, std::move(value), &VersionsModel::refusalChanged);
}
void VersionsModel::setError(std::optional<std::string> value) {
    assign(this, error_, std::move(value), &VersionsModel::errorChanged);
}
void VersionsModel::setWorking(std::optional<UUID> value) {
    assign(this, working_, value, &VersionsModel::workingChanged);
}
void VersionsModel::setRestored(std::optional<UUID> value) {
    assign(this, restored_, value, &VersionsModel::restoredChanged);
}

}  // namespace tarnu
