#pragma once

// The model of the Recently deleted sheet: the files and folders deleted in
// the last 30 days on the drives this computer keeps in step, read from each
// drive's last merged catalogue (sync-base.json), and the two things the
// person can ask of one: bring it back or remove it for good. Neither is done
// here: a request goes into the drive's pending requests and the drive's next
// live sync serves it. Main thread only; the catalogues are read and gathered
// on workers of the model, which it stops and joins when it goes.

#include <QObject>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Tarnu/Store/DriveMounts.h"
#include "Tarnu/Store/DriveScope.h"
#include "TarnuCore/Catalog/SyncManifest.h"
#include "TarnuCore/Workspace/DriveKeys.h"
#include "TarnuCore/Workspace/DriveList.h"

namespace tarnu {

// What the sheet needs of the shell. Main thread only.
class RecentlyDeletedHost {
  public:
    virtual ~RecentlyDeletedHost() = default;
    // The drives kept in step here: the personal drive first, then the
    // others in ascending order of their id text.
    virtual std::vector<DriveScope> allSyncs() = 0;
    // The personal workspace's drive list.
    virtual std::vector<DriveInfo> personalDrives() = 0;
    // Where the drive is mounted now, if it is.
    virtual std::optional<std::filesystem::path> mountPoint(const DriveScope& drive) = 0;
    // Whether the drive has a live sync here now (so a request gets served).
    virtual bool hasLiveSync(const UUID& drive) = 0;
    // The drive's keys and store; nothing when the drive's workspace is not
    // open here.
    virtual std::optional<DriveKeys> driveKeys(const UUID& drive) = 0;
    // Makes the drive's next pass sync it, then runs a pass at once.
    virtual void syncSoon(const UUID& drive) = 0;
    // The shared container whose defaults hold the requests; nothing when
    // there is none.
    virtual std::optional<std::filesystem::path> container() = 0;
};

// One row: a deleted file, or the top folder of a deleted subtree.
struct RecentlyDeletedEntry {
    DriveScope drive;
    // Set only when more than one drive was gathered.
    std::optional<std::string> driveName;
    SyncItem item;
    // The folder the item was in, "Documents/Work"; empty at the top level.
    std::string from;
    int files = 0;
    std::uint64_t bytes = 0;

    DriveFile id() const { return {drive, item.id}; }
    bool operator==(const RecentlyDeletedEntry&) const = default;
};

class RecentlyDeletedModel : public QObject {
    Q_OBJECT
  public:
    static constexpr std::string_view emptyText = "Nothing deleted in the last 30 days.";
    static constexpr std::string_view footnoteText =
        "Deleted files stay here for 30 days, then they're deleted for good. They count toward your storage until "
        "then.";
    static constexpr std::string_view restoringText = "Restoring…";
    static constexpr std::string_view deletingText = "Deleting…";

    explicit RecentlyDeletedModel(std::shared_ptr<RecentlyDeletedHost> host, QObject* parent = nullptr);
    ~RecentlyDeletedModel() override;

    // Gathers the entries again on a worker; a call while one runs gathers
    // once more after it.
    void load();
    // Starts the restore of one entry: a file's content is checked in the
    // store first, on a worker.
    void restore(const RecentlyDeletedEntry& entry);
    // Requests the permanent deletion of one entry (the sheet confirms first).
    void deleteNow(const RecentlyDeletedEntry& entry);
    // The line under a row's name.
    std::string details(const RecentlyDeletedEntry& entry,
                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

    // Absent until the first gathering has finished.
    const std::optional<std::vector<RecentlyDeletedEntry>>& entries() const { return entries_; }
    // The progress label of each row acted on.
    std::optional<std::string> label(const DriveFile& row) const;
    const std::optional<std::string>& error() const { return error_; }
    // True from load() until its gathering has been taken in.
    bool gathering() const { return gathering_; }
    // True while a worker of the model has not ended.
    bool busyWorkers() const;

    // One drive's deleted items as rows, newest first (equal times: larger
    // id text first), each counted with the items deleted together with it.
    // Walks the catalogue once, whatever the number of deletions.
    static std::vector<RecentlyDeletedEntry> gather(const SyncManifest& manifest, const DriveScope& drive,
                                                    const std::optional<std::string>& driveName);
    // Reads and gathers one drive's sync-base.json; nothing when it is
    // missing, unreadable or not a catalogue.
    static std::optional<std::vector<RecentlyDeletedEntry>> gather(const DriveScope& drive,
                                                                   const std::optional<std::string>& driveName);

  signals:
    void entriesChanged();
    void labelsChanged();
    void errorChanged();

  private:
    struct Gathered {
        std::vector<RecentlyDeletedEntry> entries;
        // Each drive's pending requests as read after its catalogue.
        std::map<UUID, SyncRequests> requests;
    };

    void startGathering();
    void finishGathering(Gathered gathered);
    void finishCheck(const RecentlyDeletedEntry& entry, std::optional<bool> stored);
    // Adds the item to the drive's requests, or says why it cannot.
    void request(const RecentlyDeletedEntry& entry, bool purge);
    void setLabel(const DriveFile& row, std::optional<std::string> label);
    void setError(std::optional<std::string> value);
    std::string mainDriveName();
    void spawn(std::function<void(std::stop_token)> work);
    void post(std::function<void()> work);

    std::shared_ptr<RecentlyDeletedHost> host_;
    std::optional<std::vector<RecentlyDeletedEntry>> entries_;
    std::vector<std::pair<DriveFile, std::string>> asked_;
    std::optional<std::string> error_;
    bool gathering_ = false;
    bool again_ = false;

    struct Worker {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Worker> workers_;
};

}  // namespace tarnu
