#include "Tarnu/App/Uninstall.h"

#include <QCoreApplication>
#include <QPointer>
#include <QProcess>
#include <algorithm>
#include <memory>

#include "MountHelper/Common/MountHelperProtocol.h"
#include "Tarnu/App/AppModel.h"
#include "Tarnu/App/UploadReport.h"
#include "Tarnu/Mounting/FinderSidebar.h"
#include "Tarnu/Mounting/HelperRegistration.h"
#include "Tarnu/Mounting/MounterState.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Uploads/UploadLog.h"

namespace tarnu {

namespace fs = std::filesystem;

CommandRunner processRunner() {
    return [](const std::vector<std::string>& arguments, std::function<void(int)> done) {
        if (arguments.empty()) {
            done(-1);
            return;
        }
        auto* process = new QProcess(QCoreApplication::instance());
        QStringList rest;
        for (std::size_t i = 1; i < arguments.size(); ++i) rest << QString::fromStdString(arguments[i]);
        auto answer = std::make_shared<std::function<void(int)>>(std::move(done));
        // One answer whichever signal comes first.
        auto finish = [process, answer](int status) {
            if (!*answer) return;
            auto call = std::move(*answer);
            *answer = nullptr;
            process->deleteLater();
            call(status);
        };
        QObject::connect(process, &QProcess::finished, process, [process, finish](int code, QProcess::ExitStatus how) {
            finish(how == QProcess::NormalExit ? code : -1);
        });
        QObject::connect(process, &QProcess::errorOccurred, process, [finish](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart) finish(-1);
        });
        process->start(QString::fromStdString(arguments.front()), rest);
    };
}

namespace Uninstall {

const std::vector<std::string>& helperDisable() {
    // pkexec where the system installs it, as the helper's registration
    // runs it: a copy found through PATH could be anyone's.
    static const std::vector<std::string> arguments{HelperRegistration::Settings().pkexec.string(), "systemctl",
                                                    "disable", "--now", "tarnu-mount-helper.socket"};
    return arguments;
}

ComputerSettings::UninstallWait readWait(const std::vector<DriveScope>& drives, std::size_t uploading) {
    ComputerSettings::UninstallWait wait;
    for (const auto& drive : drives) {
        auto file = drive.catalogURL();
        std::error_code error;
        if (!file || !fs::exists(*file, error)) {
            // A file that cannot even be looked at may hold anything.
            if (file && error) wait.unreadable = true;
            continue;
        }
        auto catalog = DriveCatalog::load(drive);
        if (!catalog) {
            wait.unreadable = true;
            continue;
        }
        for (const auto& entry : catalog->entries)
            if (entry.state == DriveEntry::State::writing || entry.state == DriveEntry::State::pending) ++wait.files;
    }
    wait.files = std::max(wait.files, static_cast<int>(uploading));
    return wait;
}

ComputerSettings::UninstallWait waitOf(AppModel& model) {
    std::vector<DriveScope> drives{DriveScope::main};
    for (const auto& [id, mountPoint] : model.mounter().state().driveMounts()) drives.push_back(DriveScope{id});
    const auto& uploader = model.uploader();
    return readWait(drives, std::max(UploadReport::notUploaded(uploader.activity()), uploader.uploadsUnderWay()));
}

namespace {

// What was mounted when the uninstall began: the bookmarks to take out.
struct Mounted {
    std::vector<fs::path> main;
    std::vector<fs::path> drives;
};

void finish(AppModel& model, const Steps& steps, const Mounted& mounted) {
    // The login entry: a failure leaves it, and the package's removal makes
    // it start nothing.
    try {
        model.system().setLoginItem(false, {});
    } catch (const std::exception&) {
    }
    const fs::path bookmarks = steps.bookmarks.empty() ? FinderSidebar::bookmarksFile() : steps.bookmarks;
    FinderSidebar::remove(bookmarks, mounted.main, mainVolumeName);
    for (const auto& point : mounted.drives) FinderSidebar::remove(bookmarks, {point}, point.filename().string());
    // Cached chunks only: catalogues, staging and logs stay in the container.
    if (auto cache = model.system().chunkCacheFolder()) {
        std::error_code ignored;
        fs::remove_all(*cache, ignored);
    }
    UploadLog::append("uninstall: removed what Tarnu set up here; removing the tarnu package finishes it",
                      std::chrono::system_clock::now());
    if (steps.quit)
        steps.quit();
    else
        QCoreApplication::quit();
}

}  // namespace

void run(AppModel& model, Steps steps) {
    Mounted mounted;
    const auto& state = model.mounter().state();
    if (state.mountedAt()) mounted.main.push_back(*state.mountedAt());
    // The home folder's mount point too: a bookmark of it outlives a drive
    // that went away uncleanly (the helper's goes by name once its folder
    // is gone).
    mounted.main.push_back(homeFolder() / mainVolumeName);
    for (const auto& [id, point] : state.driveMounts()) mounted.drives.push_back(point);

    QPointer<AppModel> self(&model);
    auto shared = std::make_shared<Steps>(std::move(steps));
    model.ejectEverything(
        [self, shared, mounted] {
            if (!self) return;
            auto runner = shared->runner ? shared->runner : processRunner();
            // Whatever the helper answers (a refusal, no such unit), the rest goes on.
            runner(helperDisable(), [self, shared, mounted](int) {
                if (self) finish(*self, *shared, mounted);
            });
        },
        "uninstall");
}

}  // namespace Uninstall

}  // namespace tarnu
