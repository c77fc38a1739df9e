/*
 * Makes the running program the user's handler for tarnu: links. install() finds the applications
 * folder, writes the entry there, and only after a successful write asks xdg-mime to make it the
 * default; a failure at either step is logged and not passed on.
 */
#include "Tarnu/Account/DesktopEntry.h"

#include <QCoreApplication>
#include <QProcess>
#include <cstdlib>
#include <system_error>

#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/DesktopEntryExec.h"
#include "TarnuCore/Platform/UnifiedLog.h"

namespace tarnu::DesktopEntry {

std::optional<std::filesystem::path> applicationsFolder() {
    // A relative or empty value is passed over: XDG_DATA_HOME set to "data" falls through to HOME.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/')
        return std::filesystem::path(data) / "applications";
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return std::filesystem::path(home) / ".local/share/applications";
    return std::nullopt;
}

std::optional<std::string> text(const std::filesystem::path& program) {
    const std::string path = program.string();
    // The explicit length of 3 keeps the NUL in the set, since a plain literal would end before
    // it. A line break in the path would begin a new line in the entry.
    if (!program.is_absolute() || path.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos)
        return std::nullopt;
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tarnu\n"
           "Comment=Open Tarnu links\n"
           "Exec=" +
           *desktopExecArgument(path) +
           " %u\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "MimeType=" +
           std::string(mimeType) +
           ";\n"
           // The tray takes no drags here: this action opens the panel that
           // does, through the running copy (the word is handed over as a
           // link is).
           "Actions=drop-files;\n"
           "\n"
           "[Desktop Action drop-files]\n"
           "Name=Drop files…\n"
           "Exec=" +
           *desktopExecArgument(path) + " " + std::string(dropFilesArgument) + "\n";
}

bool write(const std::filesystem::path& folder, const std::filesystem::path& program) {
    const auto contents = text(program);
    if (!contents) return false;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return false;
    // The writer's result converts to true on failure, hence the negation.
    return !writeFileAtomically(folder / fileName, asBytes(*contents), 0644);
}

bool registerHandler() {
    // True means only that the process started; whether xdg-mime then set the default is not seen
    // here.
    return QProcess::startDetached(QStringLiteral("xdg-mime"),
                                   {QStringLiteral("default"), QString::fromUtf8(fileName.data(), fileName.size()),
                                    QString::fromUtf8(mimeType.data(), mimeType.size())});
}

void install() {
    const auto folder = applicationsFolder();
    const std::filesystem::path program = QCoreApplication::applicationFilePath().toStdString();
    if (!folder || !write(*folder, program)) {
        UnifiedLog("links").error("couldn't write the tarnu: link handler");
        return;
    }
    if (!registerHandler()) UnifiedLog("links").error("xdg-mime isn't available; tarnu: links may not open Tarnu");
}

}  // namespace tarnu::DesktopEntry
