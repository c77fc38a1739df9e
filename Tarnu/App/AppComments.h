#pragma once

// The comments panel installed in the application. The collaboration engine
// makes one `AppCommentsHost` over its team and collaboration models and
// hands it to the process's one `CommentsController`, held weakly, so the
// panel opens nothing before the engine exists and nothing after it is gone.
// Every way in (the file manager's requests, the launcher, a notice, the
// tray menu) ends in `openCommentsPanel`. Main thread only.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Tarnu/Collaboration/CollabModel.h"
#include "Tarnu/Collaboration/CommentsModel.h"
#include "Tarnu/Collaboration/Screens/CommentsController.h"
#include "Tarnu/Mounter/Mounter.h"

namespace tarnu {

class TeamsModel;

// The connected drives and their records as the collaboration model reads
// them, from the mounter's state.
class MounterCollabMounts final : public CollabMounts {
  public:
    explicit MounterCollabMounts(Mounter& mounter) : mounter(mounter) {}
    std::vector<UUID> connectedDrives() const override;
    std::filesystem::path sourceDir() const override;
    Mounter& mounter;
};

// What one file's thread needs of the application. Until the engine's first
// tick hands it the mounter, no drive counts as connected or mounted.
class AppCommentsHost final : public CommentsHost {
  public:
    AppCommentsHost(TeamsModel& teams, CollabModel& collab) : teams_(teams), collab_(collab) {}

    void setMounts(std::shared_ptr<const MounterCollabMounts> mounts) { mounts_ = std::move(mounts); }

    TeamsModel& teams() override { return teams_; }
    CollabModel& collab() override { return collab_; }
    std::shared_ptr<const CollabMounts> mounts() override { return mounts_; }
    // The mounter's own answer: its state's drive mounts.
    std::optional<std::filesystem::path> mountURL(const UUID& drive) override;
    // As the collaboration model asks the upload engine.
    bool hasLiveSync(const DriveScope& drive) override;

  private:
    TeamsModel& teams_;
    CollabModel& collab_;
    std::shared_ptr<const MounterCollabMounts> mounts_;
};

// The controller's options in the application: people's photos from the
// process's photo store, "show versions" opening the versions panel.
CommentsController::Options appCommentsOptions();

// Opens the comments panel of a file on the process's controller. Only an
// application with widgets has a panel; elsewhere (the headless terminal
// session) it does nothing.
void openCommentsPanel(const DriveFile& file);

// The host's installation: made with the collaboration engine, it hands the
// host to the shared controller and takes it back (closing its panel) when
// it goes, so no panel outlives the models it reads.
class AppCommentsInstall {
  public:
    AppCommentsInstall(TeamsModel& teams, CollabModel& collab);
    ~AppCommentsInstall();
    AppCommentsInstall(const AppCommentsInstall&) = delete;
    AppCommentsInstall& operator=(const AppCommentsInstall&) = delete;

    AppCommentsHost& host() { return *host_; }

  private:
    std::shared_ptr<AppCommentsHost> host_;
};

}  // namespace tarnu
