#include "Tarnu/Launcher/LauncherPlatform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <algorithm>

#include "Tarnu/Mounting/FileManager.h"
#include "TarnuCore/Platform/DesktopOpen.h"
#include "TarnuCore/Platform/PathSafety.h"

namespace tarnu {

namespace {

QString qtPath(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

void startDetached(const QString& program, const QStringList& arguments) {
    // The arguments go to the program as they are: no shell reads them.
    QProcess::startDetached(program, arguments);
}

std::error_code lastError() { return {errno, std::generic_category()}; }

// FUSE's file system type, as statfs reports it (tarnu-fs mounts are FUSE).
constexpr long fuseMagic = 0x65735546;

// A drive's folders nest far less than this; the walk holds one descriptor
// per level, and staying well below the usual limit of 1024 open files
// keeps a deep tree from running the process out of them.
constexpr int maxRemovalDepth = 256;

// Empties and removes the folder `name` inside `parent`, depth first.
std::error_code removeTreeAt(int parent, const std::string& name, int depth, const std::stop_token& stop) {
    if (stop.stop_requested()) return std::make_error_code(std::errc::operation_canceled);
    struct stat info {};
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return lastError();
    if (!S_ISDIR(info.st_mode)) return removeAt(parent, name);
    if (depth >= maxRemovalDepth) return std::make_error_code(std::errc::filename_too_long);
    std::error_code error;
    UniqueFd folder = openDirectoryAt(parent, name, false, 0, error);
    if (!folder) return error;
    for (const auto& child : listNames(folder.get())) {
        auto failed = removeTreeAt(folder.get(), child, depth + 1, stop);
        if (failed && failed != std::errc::no_such_file_or_directory) return failed;
    }
    return removeAt(parent, name, true);
}

}  // namespace

LauncherPlatform LauncherPlatform::standard() {
    LauncherPlatform platform;
    platform.open = [](const std::filesystem::path& path) { openWithDesktop(path.string()); };
    platform.reveal = [](const std::vector<std::filesystem::path>& items) {
        if (showItemsInFileManager(items)) return;
        // Without a file manager on the bus the folder of each item opens.
        std::vector<std::filesystem::path> opened;
        for (const auto& item : items) {
            auto folder = item.parent_path();
            if (std::find(opened.begin(), opened.end(), folder) != opened.end()) continue;
            opened.push_back(folder);
            openWithDesktop(folder.string());
        }
    };
    platform.launchApplication = [](const std::filesystem::path& entry) {
        startDetached("gio", {"launch", qtPath(entry)});
    };
    platform.setClipboard = [](const std::string& text) {
        // A headless process (the tests, a render run) has no clipboard.
        if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
        auto* clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        clipboard->setText(QString::fromStdString(text));
    };
    platform.beep = [] {
        if (qobject_cast<QApplication*>(QCoreApplication::instance())) QApplication::beep();
    };
    return platform;
}

std::error_code removeInsideDrive(const std::filesystem::path& root, const std::string& path, bool rootMustBeMount,
                                  std::stop_token stop) {
    std::vector<std::string> components;
    std::string::size_type start = 0;
    while (true) {
        auto slash = path.find('/', start);
        components.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    for (const auto& component : components)
        if (!isSafePathComponent(component)) return std::make_error_code(std::errc::invalid_argument);
    if (path.size() > maxPathBytes) return std::make_error_code(std::errc::filename_too_long);
    std::error_code error;
    UniqueFd folder = openDirectory(root, error);
    if (!folder) return error;
    if (rootMustBeMount) {
        struct statfs system {};
        if (::fstatfs(folder.get(), &system) != 0) return lastError();
        if (static_cast<long>(system.f_type) != fuseMagic) return std::make_error_code(std::errc::no_such_device);
    }
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        UniqueFd next = openDirectoryAt(folder.get(), components[i], false, 0, error);
        if (!next) return error == std::errc::no_such_file_or_directory ? std::error_code() : error;
        folder = std::move(next);
    }
    auto failed = removeTreeAt(folder.get(), components.back(), 0, stop);
    if (failed == std::errc::no_such_file_or_directory) return {};
    return failed;
}

}  // namespace tarnu
