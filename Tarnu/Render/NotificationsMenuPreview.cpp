#include "Tarnu/Render/NotificationsMenuPreview.h"

#include <QPainter>
#include <QVBoxLayout>

#include "Tarnu/Collaboration/CollabModel.h"
#include "Tarnu/Collaboration/CollabRules.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Palette.h"

namespace tarnu {
namespace {

// One menu line: 14 of horizontal padding inside a row 24 high.
QWidget* menuRow(const QString& text, Qt::Alignment alignment) {
    auto* row = new QWidget;
    row->setFixedHeight(NotificationsMenuPreview::rowHeight);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(14, 0, 14, 0);
    // Menu texts are names and comment words from other people: plain text.
    auto* label = makeText(text, NotificationsMenuPreview::fontSize, QFont::Normal, Palette::ink);
    label->setAlignment(alignment | Qt::AlignVCenter);
    layout->addWidget(label, 1);
    return row;
}

}  // namespace

NotificationsMenuPreview::NotificationsMenuPreview(const CollabModel& model, QWidget* parent) : QWidget(parent) {
    setFixedWidth(width);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 5, 0, 5);
    column->setSpacing(0);
    for (const auto& notification : model.notifications()) {
        std::optional<CollabRules::Line> line;
        if (auto found = model.lines().find(notification.id); found != model.lines().end()) line = found->second;
        auto* row = menuRow(QString::fromStdString(CollabRules::notificationText(notification, line)), Qt::AlignLeft);
        row->setObjectName(QString::fromStdString("notification-" + notification.id));
        column->addWidget(row);
    }

    // The separator: 1 high, 5 above and below, 12 in from each side.
    auto* separator = new QWidget;
    auto* separatorLayout = new QHBoxLayout(separator);
    separatorLayout->setContentsMargins(12, 5, 12, 5);
    auto* rule = new FilledShape(Palette::hairline, FilledShape::Shape::rectangle);
    rule->setFixedHeight(1);
    separatorLayout->addWidget(rule);
    column->addWidget(separator);

    column->addWidget(menuRow(markAllText, Qt::AlignHCenter));
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void NotificationsMenuPreview::paintEvent(QPaintEvent*) {
    // The menu's material without its blur: the raised surface, then its edge
    // drawn inside the outline.
    QPainter painter(this);
    prepare(painter, this);
    const QRectF box = QRectF(rect());
    painter.fillPath(continuousRect(box, radius), Palette::raised.resolve(this));
    strokeInside(painter, box, radius, 1, Palette::hairline.resolve(this));
}

}  // namespace tarnu
