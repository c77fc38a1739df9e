#include "Tarnu/App/ApplicationClipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace tarnu {

void ApplicationClipboard::setText(const std::string& text, bool secret) {
    auto* data = new QMimeData;
    data->setText(QString::fromStdString(text));
    if (secret) data->setData(secretHintType, QByteArrayLiteral("secret"));
    // The clipboard takes the data over; without a GUI application there is
    // no clipboard to give it to.
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        application->clipboard()->setMimeData(data);
    else
        delete data;
}

}  // namespace tarnu
