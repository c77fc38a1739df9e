#pragma once

// The model of the versions panel of one drive file: its name, its item in
// the drive's last merged catalogue with the kept versions, the sentence
// shown instead of the list when versions cannot be offered, and the two
// jobs on a version: open a read-only copy, or file a request that the
// drive's next live sync restores it. Main thread only; the jobs' blocking
// parts run on workers of the model, which it stops and joins when it goes.
// One job at a time: `working` is the guard.

#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Tarnu/Store/DriveMounts.h"
#include "Tarnu/Versions/VersionCopy.h"
#include "TarnuCore/Catalog/SyncManifest.h"
#include "TarnuCore/Workspace/DriveKeys.h"

namespace tarnu {

// What the panel needs of the upload engine. Main thread only.
class VersionsUploader {
  public:
    virtual ~VersionsUploader() = default;
    // Whether the drive has a live sync here (so its requests get served).
    virtual bool hasLiveSync(const DriveScope& drive) = 0;
    // Changes the drive's pending requests of its next live sync in one
    // update, so that a sync dropping the requests it served at the same
    // time loses neither change; throws when they cannot be stored.
    virtual void changeRequests(const DriveScope& drive, const std::function<void(SyncRequests&)>& change) = 0;
    // The drive's keys and store; nothing without a store or a key.
    virtual std::optional<DriveKeys> keys(const UUID& drive) = 0;
    // Makes the drive's next pass sync it.
    virtual void setDriveDirty(const DriveScope& drive) = 0;
    // One upload pass at once.
    virtual void tick() = 0;
};

class VersionsModel : public QObject {
    Q_OBJECT
  public:
    static constexpr std::string_view notConnectedText = "Connect this file's drive to see its versions.";
    static constexpr std::string_view stillSavingText = "Still saving. Try again once it's uploaded.";
    static constexpr std::string_view noVersionsText = "No earlier versions yet.";
    static constexpr std::string_view unnamedText = "This file";

    // Loads at once. `copy` is handed to every copy of the panel.
    VersionsModel(DriveFile file, std::shared_ptr<VersionsUploader> uploader, VersionCopy::Environment copy = {},
                  QObject* parent = nullptr);
    ~VersionsModel() override;

    void reload();
    void openCopy(const SyncVersion& version);
    void restore(const SyncVersion& version);

    const DriveFile& file() const { return file_; }
    const std::string& name() const { return name_; }
    const std::optional<SyncItem>& current() const { return current_; }
    const std::vector<SyncVersion>& versions() const { return versions_; }
    const std::optional<std::string>& refusal() const { return refusal_; }
    const std::optional<std::string>& error() const { return error_; }
    const std::optional<UUID>& working() const { return working_; }
    const std::optional<double>& progress() const { return progress_; }
    const std::optional<UUID>& restored() const { return restored_; }

    // Written by the running copy; notifies only on a change.
    void setProgress(std::optional<double> value);

    // True while a worker of the model has not ended.
    bool busyWorkers() const;

  signals:
    void nameChanged();
    void currentChanged();
    void versionsChanged();
    void refusalChanged();
    void errorChanged();
    void workingChanged();
    void progressChanged();
    void restoredChanged();

  private:
    void setName(std::string value);
    void setCurrent(std::optional<SyncItem> value);
    void setVersions(std::vector<SyncVersion> value);
    void setRefusal(std::optional<std::string> value);
    void setError(std::optional<std::string> value);
    void setWorking(std::optional<UUID> value);
    void setRestored(std::optional<UUID> value);

    void finishRestore(const SyncVersion& version, bool stored);
    // Runs `work` on a worker; `post` hands results back to this model's thread.
    void spawn(std::function<void(std::stop_token)> work);
    void post(std::function<void()> work);

    DriveFile file_;
    std::shared_ptr<VersionsUploader> uploader_;
    VersionCopy::Environment copy_;
    std::string name_;
    std::optional<SyncItem> current_;
    std::vector<SyncVersion> versions_;
    std::optional<std::string> refusal_;
    std::optional<std::string> error_;
    std::optional<UUID> working_;
    std::optional<double> progress_;
    std::optional<UUID> restored_;

    struct Worker {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Worker> workers_;
};

}  // namespace tarnu
