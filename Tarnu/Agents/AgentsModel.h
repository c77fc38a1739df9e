#pragma once

// The application's state of agent folders: the folders of the person's own
// drives that were given to agents, where each stands, the outcome of the
// last round that brought each agent's changes in, the join token just made,
// the last failure and the folders that may be given. The agents pane and
// the give-folder sheet read it and call its operations.
//
// It lives on the main thread (QtCore only). Every operation opens the
// personal workspace afresh and makes its service, store and drive calls on
// a worker thread of its own, then reports back by a queued call; nothing
// serialises two operations but `running`, which keeps passes of rounds
// apart. A join token lives only in `made`: it is never logged or written.

#include <QObject>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TarnuCore/Catalog/SyncManifest.h"
#include "TarnuCore/Scopes/ScopeList.h"
#include "TarnuCore/Scopes/ScopeService.h"
#include "TarnuCore/Workspace/DriveList.h"
#include "TarnuCore/Workspace/Workspace.h"
#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

class ObjectStore;
class TarnuAPI;

class AgentsModel : public QObject {
    Q_OBJECT

  public:
    using Date = std::chrono::system_clock::time_point;

    // The outcome of the last round of one scope since the application started.
    struct Round {
        enum class Kind { done, failed };
        Kind kind = Kind::done;
        Date at{};
        // Changes brought into the drive (done).
        int up = 0;
        // The failure's sentence (failed).
        std::string message;

        static Round done(Date at, int up) { return {Kind::done, at, up, {}}; }
        static Round failed(Date at, std::string message) { return {Kind::failed, at, 0, std::move(message)}; }
        bool operator==(const Round&) const = default;
    };

    // Decided from the record alone, the first that holds: revoked, expired
    // (not live), waiting (no computer joined), joined (awaiting the owner's
    // key check), live (a key version granted), finishing.
    enum class Stage { revoked, expired, waiting, joined, finishing, live };
    static Stage stageOf(const ScopeRecord& record, Date now);
    static bool isEnded(Stage stage) { return stage == Stage::revoked || stage == Stage::expired; }

    struct Row {
        ScopeRecord record;
        // The folder's "/"-joined path in its drive and the drive's name;
        // both none when the folder or its drive is gone or unreadable.
        std::optional<std::string> path;
        std::optional<std::string> driveName;
        std::optional<Round> round;

        Stage stage(Date now) const { return stageOf(record, now); }
        bool operator==(const Row&) const = default;
    };

    // The scope and join token just made. The token is a one-time secret.
    struct Made {
        UUID id;
        std::string label;
        std::string token;
        bool operator==(const Made&) const = default;
    };

    // A drive of the personal workspace that can be given from, with the
    // paths of its folders in the file manager's order.
    struct DriveFolders {
        DriveInfo drive;
        std::vector<std::string> paths;
        bool operator==(const DriveFolders&) const = default;
    };

    // What the model reaches outside itself. `standard` is the application's.
    struct Services {
        // The personal workspace, or none (signed out, no vault key, a key
        // that is not 256 bits). Called on a worker: it may block on the
        // key store.
        std::function<std::optional<Workspace>()> workspace;
        std::shared_ptr<ScopeService> service;
        // This computer as agent work names it; made afresh for each use.
        std::function<SyncDevice()> device;
        // One line of the uploader's log; called on a worker.
        std::function<void(const std::string&)> log;
        std::function<Date()> now;
        // Handed to every bridge round as its working folder.
        std::filesystem::path stateDirectory;
        // The service's address where it is not the built-in one: a fresh
        // agent's computer knows no other, so its join command names it.
        std::optional<std::string> serviceAddress;

        // The shared service client (`api`, else the process's), the key
        // store's vault master key, the brokered store, "syncDeviceId" and
        // the host name, uploader.log and the container's "scopes" folder.
        static Services standard(std::shared_ptr<TarnuAPI> api = nullptr);
    };

    // Without services (the default) the model never finds a workspace.
    explicit AgentsModel(Services services = {}, QObject* parent = nullptr);
    ~AgentsModel() override;

    // The personal workspace over `store` with the vault of `key`; none
    // without a key or for one that is not 256 bits. The key's bytes are
    // wiped either way.
    static std::optional<Workspace> openPersonal(std::optional<Bytes> key, std::shared_ptr<ObjectStore> store);
    // "syncDeviceId" names the device, else "computer"; the host name, else
    // "Computer", is its name.
    static SyncDevice deviceFrom(std::optional<std::string> id, std::optional<std::string> hostName);
    // Active rows first, then ended ones; newest first within each, equal
    // times in the list's order.
    static void sortRows(std::vector<Row>& rows, Date now);

    const std::optional<std::vector<Row>>& rows() const { return rows_; }
    const std::optional<Made>& made() const { return made_; }
    // The command the agent's computer runs to join with `token`: "tarnu
    // agent join", the service's address when it is not the built-in one,
    // and the token.
    std::string joinCommand(const std::string& token) const;
    const std::optional<std::string>& lastError() const { return lastError_; }
    const std::vector<DriveFolders>& folders() const { return folders_; }
    const std::map<UUID, Round>& rounds() const { return rounds_; }
    bool running() const { return running_; }
    Date lastRound() const { return lastRound_; }
    bool previewing() const { return previewing_; }
    Date now() const;
    // The row of that scope, if listed.
    const Row* row(const UUID& id) const;

    // The screens clear the error when the sheet opens and the token when it
    // closes; the renderer fills the rest while previewing.
    void setLastError(std::optional<std::string> error);
    void setMade(std::optional<Made> made);
    void setRows(std::optional<std::vector<Row>> rows);
    void setFolders(std::vector<DriveFolders> folders);
    void setPreviewing(bool previewing);

    // Each `done` runs on the main thread once the operation has ended.
    // Reloads the rows and folders from the scope list and the live drives.
    void refresh(std::function<void()> done = {});
    // Gives `folder` of `drive` to an agent and shows its join token.
    void give(std::string folder, DriveInfo drive, ScopeAccess access, std::string label, std::optional<Date> expires,
              std::function<void()> done = {});
    // Lets in the computer that joined, as long as it is the one whose key
    // `shownKey` is (what the screen showed the person), then runs its
    // first round.
    void letIn(const UUID& id, Bytes shownKey, std::function<void()> done = {});
    // Revokes the scope after a last round that brings its changes in.
    void revoke(const UUID& id, std::function<void()> done = {});
    // Starts a pass of rounds when one is due: 30 s after the last began, 3 s
    // while a join token is shown, never while one runs. The root model's
    // refresh calls it; virtual so the shell's tests can count the calls.
    virtual void tick();
    // The same; `done` runs once the tick's work is over: at once when no
    // pass is due, else when the pass and the refresh it asks for have ended.
    void tickThen(std::function<void()> done);

    static constexpr std::chrono::seconds passInterval{30};
    static constexpr std::chrono::seconds joiningInterval{3};
    static constexpr const char* noWorkspaceText = "Sign in and unlock your vault first.";

  signals:
    void rowsChanged();
    void madeChanged();
    void lastErrorChanged();
    void foldersChanged();
    void roundsChanged();
    void runningChanged();
    void lastRoundChanged();
    void previewingChanged();

  private:
    struct Loaded;
    struct Pass;
    static Loaded load(const Services& services);
    void applyLoaded(const Loaded& loaded);
    void setRound(const UUID& id, Round round);
    void setRunning(bool running);

    std::shared_ptr<const Services> services_;
    std::optional<std::vector<Row>> rows_;
    std::optional<Made> made_;
    std::optional<std::string> lastError_;
    std::vector<DriveFolders> folders_;
    std::map<UUID, Round> rounds_;
    bool running_ = false;
    // A due tick is opening the workspace; no second tick starts meanwhile.
    bool starting_ = false;
    Date lastRound_ = Date::min();
    bool previewing_ = false;
};

}  // namespace tarnu
