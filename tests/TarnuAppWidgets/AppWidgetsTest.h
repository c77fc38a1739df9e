#pragma once

// One computer's application as far as the comments panel reaches: a real
// team model over a given team service, the application's own collaboration
// engine and file-manager request pass (AppEngines::standard), and keys sent
// to the real widgets.

#include <QApplication>
#include <QKeyEvent>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "Tarnu/App/AppEngines.h"
#include "Tarnu/Collaboration/CollabModel.h"
#include "Tarnu/Collaboration/CommentsModel.h"
#include "Tarnu/Collaboration/Screens/CommentsController.h"
#include "Tarnu/Collaboration/Screens/FileManagerWindows.h"
#include "Tarnu/Design/ViewClock.h"
#include "Tarnu/Mounting/MounterState.h"
#include "Tarnu/Store/FinderRequest.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/Platform/AppGroupContainer.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "support/MainThread.h"

namespace tarnu::test {

inline void press(QWidget* widget, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
                  const QString& text = {}) {
    QKeyEvent down(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(widget, &down);
    QKeyEvent up(QEvent::KeyRelease, key, modifiers, text);
    QApplication::sendEvent(widget, &up);
    QApplication::processEvents();
}

// Letters, spaces and full stops, one key each.
inline void type(QWidget* widget, const QString& text) {
    for (QChar c : text) {
        const int key = c == ' '   ? Qt::Key_Space
                        : c == '.' ? Qt::Key_Period
                                   : Qt::Key_A + (c.toUpper().unicode() - 'A');
        press(widget, key, {}, c);
    }
}

// The team model under the root model's calls, as the application's own
// engine hands it over; nothing else of it is asked here.
class ModelTeamsEngine final : public TeamsEngine {
  public:
    explicit ModelTeamsEngine(TeamsModel& model) : model_(model) {}
    void setMe(const std::optional<TeamMe>&) override {}
    void refresh(Completion done) override { model_.refresh(std::move(done)); }
    void tick() override {}
    std::vector<std::string> workspaceIds() const override { return {}; }
    DrivesEngine* drives(const std::string&) override { return nullptr; }
    void remountTeamDrivesAtLogin(Completion done) override { done(); }
    TeamsModel* model() override { return &model_; }

  private:
    TeamsModel& model_;
};

class NoUploads final : public Uploader {
  public:
    bool hasOwnCredentials() override { return false; }
    std::optional<R2Credentials> loadR2Credentials() const override { return std::nullopt; }
    std::size_t uploadsUnderWay() const override { return 0; }
    void refreshTeamDrives(const PersonalMounts&, const TeamMounts&, const TeamDrives&,
                           const std::set<UUID>&) override {}
    void forgetTeam(const std::string&) override {}
    int waitingForKeyCount(const std::string&) override { return 0; }
    bool importR2Credentials(const std::filesystem::path&) override { return false; }
};

// Mounts the team drive `drive` of `team` as `local` at `at`, with the record
// the mounter keeps for it.
inline void mountTeamDrive(Mounter& mounter, const UUID& local, const std::string& team, const UUID& drive,
                           const std::filesystem::path& at) {
    MountedDrive record;
    record.id = local;
    record.name = "Drive";
    record.workspaceId = team;
    record.driveId = drive;
    record.write(mounter.state().driveSource(local) / "drive.json");
    auto mounts = mounter.state().driveMounts();
    mounts[local] = at;
    mounter.state().setDriveMounts(std::move(mounts));
}

struct CommentsApp {
    // The team model's folders under `files`, its key store in `keychain`.
    CommentsApp(const std::filesystem::path& files, const std::filesystem::path& keychain, Mounter& mounter,
                std::shared_ptr<TeamService> service, TeamsModel::Me me)
        : mounter(mounter) {
        for (const char* made : {"shared", "own"}) std::filesystem::create_directories(files / made);
        TeamsModel::Places places;
        places.defaults = files / "shared";
        places.ownDefaults = files / "own";
        places.keychain = SharedKeychain(keychain, std::string(SharedKeychain::fileKeysService), nullptr);
        places.arguments = {"tarnu"};
        teams = std::make_unique<TeamsModel>(mounter, std::move(service), std::move(places));
        teams->setMe(std::move(me));
        bool listed = false;
        teams->refresh([&] { listed = true; });
        if (!runUntil([&] { return listed; }, std::chrono::seconds(120)))
            throw std::runtime_error("the teams were not listed");
        teamsEngine = std::make_unique<ModelTeamsEngine>(*teams);
    }
    ~CommentsApp() {
        collab.reset();
        QApplication::processEvents();
    }

    // The engines as the root model makes them, the collaboration model over
    // `override` when one is given (else the production service of the team
    // model's service), the panel placed by `windows` (and kept off the
    // desktop unless a display is wanted).
    void start(std::shared_ptr<WindowList> windows, std::optional<CollabService> override = std::nullopt,
               std::function<Date()> now = {}, bool offscreen = true) {
        engines = AppEngines::standard(AppGroupContainer::location(), {"tarnu"});
        collab = engines.collab(*teamsEngine, uploads);
        if (override) collab->model()->setOverride(std::move(override));
        collab->tick(mounter);
        requests = engines.finderRequests();
        auto options = CommentsController::shared().options();
        options.windows = std::move(windows);
        options.offscreen = offscreen;
        options.model.thumbnailer = nullptr;
        if (now) options.model.now = std::move(now);
        CommentsController::shared().setOptions(options);
    }
    // What the file manager's "Comments" item leaves, then the root model's
    // request pass.
    void requestComments(const DriveFile& file) {
        FinderRequest request;
        request.action = FinderRequest::Action::comments;
        request.drive = file.drive.id;
        request.fileIds = {file.fileId};
        request.created = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
        request.write();
        requests->processRequests();
    }
    // The panel's model once its load has ended; null without a panel or
    // when the load does not end.
    static CommentsModel* loadedModel() {
        CommentsModel* model = CommentsController::shared().model();
        if (!model || !runUntil([&] { return !model->loading(); }, std::chrono::seconds(120))) return nullptr;
        QApplication::processEvents();
        return model;
    }

    Mounter& mounter;
    std::unique_ptr<TeamsModel> teams;
    std::unique_ptr<ModelTeamsEngine> teamsEngine;
    NoUploads uploads;
    AppEngines engines;
    std::unique_ptr<CollabEngine> collab;
    std::unique_ptr<FinderRequests> requests;
};

}  // namespace tarnu::test
