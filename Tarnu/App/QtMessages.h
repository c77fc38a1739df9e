#pragma once

// Qt's own warnings on the terminal, less the ones about Qt itself that a
// person can do nothing about.

#include <QString>
#include <QtGlobal>

namespace tarnu::QtMessages {

// Qt's tray icon on an XEmbed tray connects to a signal its X platform no
// longer has ("QObject::connect: No such signal
// QXcbNativeInterface::systemTrayWindowChanged(QScreen*)", at every start):
// the icon still shows, it only misses a tray that restarts.
bool isQtsOwnNoise(QtMsgType type, const QString& message);

// Passes every other message on to the handler that was there before.
void install();

}  // namespace tarnu::QtMessages
