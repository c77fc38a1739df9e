#include "Tarnu/Account/SignInPlatform.h"

#include <QApplication>
#include <QSysInfo>
#include <QUrl>
#include <QWidget>

#include "TarnuCore/Platform/DesktopOpen.h"

namespace tarnu::SignInPlatform {

std::string deviceName(std::string_view hostName) {
    return hostName.empty() ? std::string("Computer") : std::string(hostName);
}

std::string deviceName() { return deviceName(QSysInfo::machineHostName().trimmed().toStdString()); }

bool openInBrowser(const std::string& url) {
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    // Only web pages go to the browser: xdg-open would start a program for
    // any other scheme (or open a local file).
    if (!parsed.isValid() || (scheme != "https" && scheme != "http")) return false;
    return openWithDesktop(url);
}

void bringForward() {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!window->isVisible() || !window->isWindow()) continue;
        window->raise();
        window->activateWindow();
    }
}

}  // namespace tarnu::SignInPlatform
