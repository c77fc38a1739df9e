#include <gtest/gtest.h>

#include <QtGlobal>
#include <string>
#include <vector>

#include "Tarnu/App/QtMessages.h"

namespace tarnu {
namespace {

std::vector<std::string> seen;

void keep(QtMsgType, const QMessageLogContext&, const QString& message) { seen.push_back(message.toStdString()); }

// The warning Qt's tray icon gives at every start on an XEmbed tray goes;
// every other message reaches the handler that was there before.
TEST(QtMessages, QtsTrayWarningIsDroppedAndEverythingElsePassesOn) {
    const char* trayNoise = "QObject::connect: No such signal QXcbNativeInterface::systemTrayWindowChanged(QScreen*)";
    EXPECT_TRUE(QtMessages::isQtsOwnNoise(QtWarningMsg, trayNoise));
    EXPECT_FALSE(QtMessages::isQtsOwnNoise(QtCriticalMsg, trayNoise));
    EXPECT_FALSE(QtMessages::isQtsOwnNoise(QtWarningMsg, "QObject::connect: No such signal Uploads::finished()"));

    seen.clear();
    qInstallMessageHandler(keep);
    QtMessages::install();
    qWarning("%s", trayNoise);
    qWarning("QObject::connect: No such signal Uploads::finished()");
    qCritical("a real problem");
    qInstallMessageHandler(nullptr);
    EXPECT_EQ(seen,
              (std::vector<std::string>{"QObject::connect: No such signal Uploads::finished()", "a real problem"}));
}

}  // namespace
}  // namespace tarnu
