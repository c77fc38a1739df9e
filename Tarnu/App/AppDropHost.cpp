/*
 * Gives the drop target its drives, recent uploads and log from the root model. Personal and team
 * drives are turned into the same record, built afresh on each call, so a list shows only the
 * state at that moment.
 */
#include "Tarnu/App/AppDropHost.h"

#include "Tarnu/App/AppEngines.h"
#include "Tarnu/App/AppModel.h"
#include "Tarnu/Teams/TeamRules.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "Tarnu/Teams/WorkspaceDrives.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "Tarnu/Uploads/UploadLog.h"

namespace tarnu {

AppDropHost::AppDropHost(AppModel& model, std::function<std::optional<QRectF>()> trayIcon)
    : trayIconFrame(std::move(trayIcon)), model_(model) {}

std::vector<DropHost::Drive> AppDropHost::personalDrives() {
    std::vector<Drive> out;
    auto& engine = model_.drives();
    auto* listed = dynamic_cast<ModelDrives*>(&engine);
    for (const auto& drive : engine.drives()) {
        Drive each{drive.id, drive.name, engine.isMounted(drive), engine.isReadOnly(drive), std::nullopt};
        // The drive model is asked with the whole drive entry; without one, the mounter is asked
        // by id alone.
        each.root = listed ? listed->model().mountURL(drive) : model_.mounter().mountURL(drive.id);
        out.push_back(std::move(each));
    }
    return out;
}

// Only mounted drives are listed, hence the constant true. The id and the shown name each combine
// team and drive, so drives with the same name in two teams can be told apart.
std::vector<DropHost::Drive> AppDropHost::teamDrives() {
    std::vector<Drive> out;
    for (const auto& mounted : model_.teamModel().mountedTeamDrives()) {
        if (!mounted.drives) continue;
        out.push_back({TeamRules::driveScopeID(mounted.team.id, mounted.drive.id),
                       TeamRules::volumeName(mounted.drive.name, mounted.team.name), true,
                       mounted.drives->isReadOnly(mounted.drive), mounted.drives->mountURL(mounted.drive)});
    }
    return out;
}

bool AppDropHost::onboarded() { return model_.onboarded(); }

std::optional<std::filesystem::path> AppDropHost::mountURL(const UUID& drive) {
    return model_.mounter().mountURL(drive);
}

void AppDropHost::connectMain(std::function<void()> done) { model_.mounter().connect(std::move(done)); }

// Empty when the uploader is not the upload engine, which is the only source of this history here.
std::vector<std::string> AppDropHost::recentUploadPaths() {
    std::vector<std::string> out;
    if (auto* engine = dynamic_cast<UploadEngine*>(&model_.uploader()))
        for (const auto& recent : engine->recentUploads()) out.push_back(recent.path);
    return out;
}

std::filesystem::path AppDropHost::ownDefaults() { return ownDefaultsFolder(); }

void AppDropHost::log(std::string_view line) { UploadLog::append(line, std::chrono::system_clock::now()); }

// The frame function may be unset, which reads the same as a tray that does not know its icon's
// place.
std::optional<QRectF> AppDropHost::trayIcon() { return trayIconFrame ? trayIconFrame() : std::nullopt; }

}  // namespace tarnu
