#include "Tarnu/Share/SharePanel.h"

#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>

#include "Tarnu/Design/Compositing.h"

namespace tarnu {

SharePanel::SharePanel(std::unique_ptr<ShareSheetModel> model, std::function<void()> onCancel, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      model_(std::move(model)),
      onCancel_(std::move(onCancel)) {
    // Clear only where a compositor shows what lies behind (Compositing.h).
    setWindowSurface(*this);
    setFixedSize(width, height);
    view_ = new ShareSheetView(
        *model_,
        [this] {
            if (onCancel_) onCancel_();
        },
        this);
    if (auto* application = QCoreApplication::instance()) application->installEventFilter(this);
}

bool SharePanel::eventFilter(QObject* watched, QEvent* event) {
    // Every key press of the panel's widgets passes here before the focused
    // field sees it, so Return makes the link from any field.
    if (event->type() != QEvent::KeyPress) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || widget->window() != this) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    const auto modifiers =
        key->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    if (modifiers != Qt::NoModifier) return false;
    switch (key->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // Consumed also when nothing can be made now.
            if (model_->canMake()) model_->make();
            return true;
        case Qt::Key_Escape:
            if (onCancel_) onCancel_();
            return true;
        default:
            return false;
    }
}

void SharePanel::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && !isActiveWindow() && onDeactivate) onDeactivate();
}

}  // namespace tarnu
