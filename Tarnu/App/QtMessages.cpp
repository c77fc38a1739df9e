/*
 * Puts a filter in front of Qt's message handler that drops one known warning and passes the rest
 * to the handler it replaced.
 */
#include "Tarnu/App/QtMessages.h"

namespace tarnu::QtMessages {

namespace {

QtMessageHandler previous = nullptr;

void filtered(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (isQtsOwnNoise(type, message)) return;
    if (previous) previous(type, context, message);
}

}  // namespace

bool isQtsOwnNoise(QtMsgType type, const QString& message) {
    return type == QtWarningMsg && message.startsWith(QLatin1String("QObject::connect: No such signal ")) &&
           message.contains(QLatin1String("::systemTrayWindowChanged(QScreen*)"));
}

void install() {
    // Installing twice would make the filter its own predecessor, and the next message would
    // recurse without end.
    static bool installed = false;
    if (installed) return;
    installed = true;
    previous = qInstallMessageHandler(filtered);
}

}  // namespace tarnu::QtMessages
