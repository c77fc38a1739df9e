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

#include "Tarnu/MainThread/Completion.h"
#include "Tarnu/Mounter/Mounter.h"
#include "Tarnu/Uploads/Uploader.h"
#include "TarnuCore/Workspace/DriveList.h"
#include "TarnuCrypto/UUID.h"

class QObject;

namespace tarnu {
class TarnuAPI;
class UploadEngine;
struct Workspace;
}  // namespace tarnu

namespace tarnu {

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

// The application's upload engine: the system's network meter, the
// service's brokered store while signed in, and clocks only on a normal
// launch (a developer run with any "--" flag never uploads in the background).
std::shared_ptr<UploadEngine> makeUploadEngine(std::optional<std::filesystem::path> container,
                                               std::vector<std::string> arguments,
                                               std::shared_ptr<TarnuAPI> api = nullptr);

}  // namespace tarnu
