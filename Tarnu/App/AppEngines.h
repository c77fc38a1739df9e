#pragma once

// What the root model asks of the engines it owns and of the models it makes
// on first use. Each is an interface the root model calls in its refresh
// order; where an engine's own work is not built yet, its implementation here
// does nothing and says so in one comment. Every asynchronous operation takes
// a completion that runs later on the main thread; the root model holds its
// own end weakly, so a completion arriving after it is gone does nothing.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Tarnu/Agents/AgentsModel.h"
#include "Tarnu/Launcher/LauncherController.h"
#include "Tarnu/MainThread/Completion.h"
#include "Tarnu/Mounter/Mounter.h"
#include "Tarnu/Mover/MenuBarDrop.h"
#include "Tarnu/Store/CopyToMyDrive.h"
#include "Tarnu/Uploads/Uploader.h"
#include "TarnuCore/Workspace/DriveList.h"
#include "TarnuCrypto/UUID.h"

class QObject;

namespace tarnu {
class DesktopNotifications;
class TarnuAPI;
class UploadEngine;
class TeamsModel;
// The collaboration model the activity panes draw.
class CollabModel;
class WorkspaceDrives;
struct Workspace;
class AppModel;
}  // namespace tarnu

namespace tarnu {

// The drive list of one workspace as the root model and the tray ask it.
class DrivesEngine {
  public:
    virtual ~DrivesEngine() = default;
    virtual std::vector<DriveInfo> drives() const = 0;
    // Restricted-drive access ids seen on this computer, by drive.
    virtual std::map<UUID, UUID> restrictedSeen() const = 0;
    virtual bool isRestrictionPending(const DriveInfo& drive) const = 0;
    virtual void refreshIfStale() = 0;
    virtual void refresh(Completion done) = 0;
    // Reconnects the workspace's drives that were connected before.
    virtual void remountAtLogin(Completion done) = 0;
    // Whether the drive is connected on this computer now, and read only.
    virtual bool isMounted(const DriveInfo& drive) const = 0;
    virtual bool isReadOnly(const DriveInfo& drive) const = 0;
    // Connects the drive when needed and opens it in the file manager.
    virtual void open(const DriveInfo& drive) = 0;
    virtual void reveal(const DriveInfo& drive) = 0;
    virtual void eject(const DriveInfo& drive) = 0;
};

// A workspace's drive list model seen as the root model's engine; owns it.
class ModelDrives final : public DrivesEngine {
  public:
    explicit ModelDrives(std::unique_ptr<WorkspaceDrives> model);
    ~ModelDrives() override;
    WorkspaceDrives& model() { return *model_; }

    std::vector<DriveInfo> drives() const override;
    std::map<UUID, UUID> restrictedSeen() const override;
    bool isRestrictionPending(const DriveInfo& drive) const override;
    void refreshIfStale() override;
    void refresh(Completion done) override;
    void remountAtLogin(Completion done) override;
    bool isMounted(const DriveInfo& drive) const override;
    bool isReadOnly(const DriveInfo& drive) const override;
    void open(const DriveInfo& drive) override;
    void reveal(const DriveInfo& drive) override;
    void eject(const DriveInfo& drive) override;

  private:
    std::unique_ptr<WorkspaceDrives> model_;
};

// The signed-in person as the team model knows them.
struct TeamMe {
    std::string id;
    std::string email;
    bool operator==(const TeamMe&) const = default;
};

// The team model as the root model drives it.
class TeamsEngine {
  public:
    virtual ~TeamsEngine() = default;
    virtual void setMe(const std::optional<TeamMe>& me) = 0;
    virtual void refresh(Completion done) = 0;
    virtual void tick() = 0;
    // The ids of the team workspaces, in the model's order.
    virtual std::vector<std::string> workspaceIds() const = 0;
    // The drive list of one team workspace (made on first use); null when
    // there is no such workspace.
    virtual DrivesEngine* drives(const std::string& workspaceId) = 0;
    virtual void remountTeamDrivesAtLogin(Completion done) = 0;
    // Opens the team so an upload waiting for its key can go; a model without
    // openings reads its teams again.
    virtual void open(const std::string&) {
        refresh([] {});
    }
    // The notices the copy into the person's own drive posts; null: none.
    virtual std::shared_ptr<CopyToMyDrive::Notices> notices() { return nullptr; }
    // The team model the team screens work on; null for an engine without one.
    virtual TeamsModel* model() { return nullptr; }

    // Hooks set by the root model, holding their targets weakly.
    std::function<void(const Workspace&)> onOpen;
    std::function<void(const std::string&)> onForget;
    std::function<int(const std::string&)> heldUploads;
    // The sentence said when the person turns out to be no longer in a team.
    std::function<void(const std::string&)> onDeparted;
};

// Comments, notifications and activity, as the root model drives them (the
// collaboration model itself is `tarnu::CollabModel`).
class CollabEngine {
  public:
    virtual ~CollabEngine() = default;
    virtual void tick(Mounter& mounter) = 0;
    // The model the notification and activity panes draw; null without one.
    virtual CollabModel* model() { return nullptr; }
};

// Folders given to agents: `tarnu::AgentsModel` (Tarnu/Agents/AgentsModel.h).

// Simple engines with one operation each.
class ProxyOfferWatcher {
  public:
    virtual ~ProxyOfferWatcher() = default;
    virtual void start() = 0;
};
class FinderRequests {
  public:
    virtual ~FinderRequests() = default;
    // Carries out and deletes the waiting request files; copy requests go to
    // the copier, and are consumed without effect when there is none.
    virtual void processRequests() = 0;

    // Set by the root model, holding it weakly: its copier, made on first use;
    // null once the model is gone.
    std::function<CopyToMyDrive*()> copier;
};

// The drive mounter as the copy into the own drive asks it. The copy asks
// from its worker thread while the mounter lives on the main thread, so each
// question is put to the mounter there and the worker waits for the answer
// (asked on the main thread, it is answered at once). After `close()` every
// question, waiting or new, is answered as if nothing were mounted, so a copy
// under way ends instead of waiting for a main thread that has stopped
// listening; the owner closes it before `context` or the mounter goes.
class MainThreadCopyMounter final : public CopyToMyDrive::Mounter {
  public:
    MainThreadCopyMounter(::tarnu::Mounter& mounter, QObject* context);
    void close();

    std::optional<std::filesystem::path> mountURL(const UUID& drive) override;
    bool isMounted() override;
    std::optional<std::filesystem::path> mountedAt() override;
    std::optional<std::string> mainName() override;
    // Waits until the main drive's connection attempt has ended.
    void connect() override;

  private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable answered;
        bool closed = false;  // guarded by mutex
    };
    // `question` runs on the main thread and replies once, at once or later.
    template <typename T>
    T ask(std::function<void(::tarnu::Mounter&, std::function<void(T)>)> question, T closedAnswer);

    ::tarnu::Mounter& mounter_;
    QObject* context_;
    std::shared_ptr<Shared> shared_;
};

// What the copy into the own drive tells the person, until the team model
// keeps notices of its own: desktop notifications with the team notices'
// texts. Quiet (posting nothing) on a developer launch. Safe from any thread;
// the desktop's notifications are made on the first post.
class DesktopCopyNotices final : public CopyToMyDrive::Notices {
  public:
    DesktopCopyNotices(std::function<std::shared_ptr<DesktopNotifications>()> make, bool quiet);

    void postCopyFailed(const std::string& body) override;
    void postCopied(const std::vector<std::string>& names, const std::string& driveName) override;

    static constexpr std::string_view failedTitle = "Couldn't make the copy";
    static constexpr std::string_view copiedBody = "It's yours to change. It uploads with your own key.";
    // "Copied " the one name, or the count and " items", then " to " the drive.
    static std::string copiedTitle(const std::vector<std::string>& names, const std::string& driveName);

  private:
    void post(std::string summary, std::string body);

    std::function<std::shared_ptr<DesktopNotifications>()> make_;
    bool quiet_;
    std::mutex lock_;
    std::shared_ptr<DesktopNotifications> notifications_;  // guarded by lock_
};

// How the root model gets each engine. The eager ones are made in the
// model's initialiser, the others on first use. `standard()` gives the
// application's own.
struct AppEngines {
    std::function<std::unique_ptr<Mounter>(QObject* owner)> mounter;
    std::function<std::shared_ptr<Uploader>()> uploader;
    std::function<std::unique_ptr<ProxyOfferWatcher>()> proxyOffer;
    std::function<std::unique_ptr<FinderRequests>()> finderRequests;
    // The launcher reads the root model through the host it is given.
    std::function<std::unique_ptr<LauncherControl>(AppModel&)> launcher;
    // The tray's drop target over the root model, with the tray icon's frame
    // when the tray knows it; made by the shell on a normal launch.
    using TrayIconFrame = std::function<std::optional<QRectF>()>;
    std::function<std::unique_ptr<DropControl>(AppModel&, TrayIconFrame trayIcon)> menuBarDrop;
    std::function<std::unique_ptr<DrivesEngine>(Mounter&)> drives;
    std::function<std::shared_ptr<TeamsEngine>(Mounter&, bool withService)> teams;
    std::function<std::unique_ptr<CollabEngine>(TeamsEngine&, Uploader&)> collab;
    std::function<std::unique_ptr<AgentsModel>()> agents;

    // `arguments` (the program's, its path first) and `api` reach the upload engine.
    static AppEngines standard(std::optional<std::filesystem::path> container, std::vector<std::string> arguments = {},
                               std::shared_ptr<TarnuAPI> api = nullptr);
};

// The application's upload engine: the system's network meter, the
// service's brokered store while signed in, and clocks only on a normal
// launch (a developer run with any "--" flag never uploads in the background).
// The application's own defaults folder ($XDG_CONFIG_HOME/tarnu), where
// "vaultCreatedHere" and the team notices' memories are kept.
std::filesystem::path ownDefaultsFolder();

std::shared_ptr<UploadEngine> makeUploadEngine(std::optional<std::filesystem::path> container,
                                               std::vector<std::string> arguments,
                                               std::shared_ptr<TarnuAPI> api = nullptr);

}  // namespace tarnu
