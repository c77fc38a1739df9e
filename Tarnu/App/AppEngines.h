#pragma once

// What the root model asks of the engines it owns and of the models it makes
// on first use. Each is an interface the root model calls in its refresh
// order; where an engine's own work is not built yet, its implementation here
// does nothing and says so in one comment. Every asynchronous operation takes
// a completion that runs later on the main thread; the root model holds its
// own end weakly, so a completion arriving after it is gone does nothing.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Tarnu/Mounting/MounterState.h"
#include "TarnuCore/Workspace/DriveList.h"
#include "TarnuCrypto/UUID.h"

class QObject;

namespace tarnu {
class TarnuAPI;
struct R2Credentials;
struct Workspace;
}  // namespace tarnu

namespace tarnu {

using Completion = std::function<void()>;

// Drive connections. The mount table is the only truth about what is mounted.
class Mounter {
  public:
    virtual ~Mounter() = default;

    virtual MounterState& state() = 0;
    const MounterState& state() const { return const_cast<Mounter*>(this)->state(); }
    bool isMounted() const { return state().mountedAt().has_value(); }
    // The main drive answers from `mountedAt`, every other drive from `driveMounts`.
    std::optional<std::filesystem::path> mountURL(const UUID& drive) const;
    bool isMounted(const UUID& drive) const { return mountURL(drive).has_value(); }

    // Brings `mountedAt` and `driveMounts` in line with the mount table.
    virtual void reconcileMounts() = 0;
    // Connects the main drive.
    virtual void connect(Completion done) = 0;
    // Connects any drive from its record: nothing when it is mounted at the
    // end, else a text a person reads.
    using DriveCompletion = std::function<void(std::optional<std::string> failure)>;
    virtual void connectDrive(const MountedDrive& drive, DriveCompletion done) = 0;
    // Ejects one additional drive, or the main drive; the outcome shows in
    // the state and the mount log only.
    virtual void eject(const UUID& drive, Completion done) = 0;
    virtual void ejectMain(Completion done) = 0;
    // One line of mount.log.
    virtual void log(std::string_view line) = 0;
};

// The upload engine.
class Uploader {
  public:
    using PersonalMounts = std::map<UUID, std::string>;
    using TeamMounts = std::map<UUID, std::pair<std::string, UUID>>;
    using TeamDrives = std::map<UUID, DriveInfo>;

    virtual ~Uploader() = default;
    // Whether object-store credentials of the user's own are stored here.
    virtual bool hasOwnCredentials() = 0;
    // Those credentials, read from the key store now.
    virtual std::optional<R2Credentials> loadR2Credentials() const = 0;
    // Uploads under way now, whole-file and streaming alike.
    virtual std::size_t uploadsUnderWay() const = 0;
    virtual void refreshTeamDrives(const PersonalMounts& personal, const TeamMounts& team, const TeamDrives& drives,
                                   const std::set<UUID>& held) = 0;
    virtual void forgetTeam(const std::string& teamId) = 0;
    // A team workspace the team model opened (again).
    virtual void teamOpened(const Workspace&) {}
    virtual int waitingForKeyCount(const std::string& teamId) = 0;
    // Stores the object-store credentials of a KEY=VALUE file (R2_ACCOUNT_ID,
    // R2_ACCESS_KEY_ID, R2_SECRET_ACCESS_KEY, R2_BUCKET; surrounding quotes
    // trimmed) as the "r2-credentials" item. False with `lastError` set when
    // the file cannot be read, lacks a key, or the item cannot be written.
    virtual bool importR2Credentials(const std::filesystem::path& file) = 0;
    // The object store refused the stored keys.
    virtual bool keysRejected() const { return false; }

    // Called with a team id when a team key is missing.
    std::function<void(const std::string&)> onTeamKeyMissing;
    // The last error sentence of the uploader.
    std::optional<std::string> lastError;
};

// The drive list of one workspace.
class WorkspaceDrives {
  public:
    virtual ~WorkspaceDrives() = default;
    virtual std::vector<DriveInfo> drives() const = 0;
    // Restricted-drive access ids seen on this computer, by drive.
    virtual std::map<UUID, UUID> restrictedSeen() const = 0;
    virtual bool isRestrictionPending(const DriveInfo& drive) const = 0;
    virtual void refreshIfStale() = 0;
    virtual void refresh(Completion done) = 0;
    // Reconnects the workspace's drives that were connected before.
    virtual void remountAtLogin(Completion done) = 0;
};

// The signed-in person as the team model knows them.
struct TeamMe {
    std::string id;
    std::string email;
    bool operator==(const TeamMe&) const = default;
};

// The team workspaces.
class TeamsModel {
  public:
    virtual ~TeamsModel() = default;
    virtual void setMe(const std::optional<TeamMe>& me) = 0;
    virtual void refresh(Completion done) = 0;
    virtual void tick() = 0;
    // The ids of the team workspaces, in the model's order.
    virtual std::vector<std::string> workspaceIds() const = 0;
    // The drive list of one team workspace (made on first use); null when
    // there is no such workspace.
    virtual WorkspaceDrives* drives(const std::string& workspaceId) = 0;
    virtual void remountTeamDrivesAtLogin(Completion done) = 0;

    // Hooks set by the root model, holding their targets weakly.
    std::function<void(const Workspace&)> onOpen;
    std::function<void(const std::string&)> onForget;
    std::function<int(const std::string&)> heldUploads;
};

// Comments, notifications and activity.
class CollabModel {
  public:
    virtual ~CollabModel() = default;
    virtual void tick(Mounter& mounter) = 0;
};

// Folders given to agents.
class AgentsModel {
  public:
    virtual ~AgentsModel() = default;
    virtual void tick() = 0;
};

// Simple engines with one operation each.
class ProxyOfferWatcher {
  public:
    virtual ~ProxyOfferWatcher() = default;
    virtual void start() = 0;
};
class FinderRequests {
  public:
    virtual ~FinderRequests() = default;
    virtual void processRequests() = 0;
};
class LauncherPanel {
  public:
    virtual ~LauncherPanel() = default;
    virtual void hide() = 0;
};

// How the root model gets each engine. The eager ones are made in the
// model's initialiser, the others on first use. `standard()` gives the
// application's own.
struct AppEngines {
    std::function<std::unique_ptr<Mounter>(QObject* owner)> mounter;
    std::function<std::shared_ptr<Uploader>()> uploader;
    std::function<std::unique_ptr<ProxyOfferWatcher>()> proxyOffer;
    std::function<std::unique_ptr<FinderRequests>()> finderRequests;
    std::function<std::unique_ptr<LauncherPanel>()> launcher;
    std::function<std::unique_ptr<WorkspaceDrives>(Mounter&)> drives;
    std::function<std::shared_ptr<TeamsModel>(Mounter&, bool withService)> teams;
    std::function<std::unique_ptr<CollabModel>(TeamsModel&, Uploader&)> collab;
    std::function<std::unique_ptr<AgentsModel>()> agents;

    // `arguments` (the program's, its path first) and `api` reach the upload engine.
    static AppEngines standard(std::optional<std::filesystem::path> container, std::vector<std::string> arguments = {},
                               std::shared_ptr<TarnuAPI> api = nullptr);
};

// ---- The application's own engines ---------------------------------------------------

// The application's mounter (Mounter.h) with its standard settings.
std::unique_ptr<Mounter> makeSystemMounter(QObject* owner);

}  // namespace tarnu
