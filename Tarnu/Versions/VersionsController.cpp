/*
 * Keeps at most one versions panel and ties its window to a model. show() closes the old panel,
 * builds model, window and view, places the window and watches it for loss of focus; Escape, the
 * closer given to the view and deactivation lead to close(). There the panel goes at once, while a
 * model with a running job moves to finishing_ until workingChanged reports the end.
 */
#include "Tarnu/Versions/VersionsController.h"

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QVBoxLayout>

#include "Tarnu/Design/Compositing.h"
#include "Tarnu/Versions/VersionsView.h"

namespace tarnu {

namespace {
constexpr int panelWidth = 520, panelHeight = 560;
}

VersionsWindow::VersionsWindow(std::function<void()> onCancel)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), onCancel_(std::move(onCancel)) {
    // Clear only where a compositor shows what lies behind (Compositing.h).
    setWindowSurface(*this);
    setAttribute(Qt::WA_DeleteOnClose);
    resize(panelWidth, panelHeight);
}

void VersionsWindow::keyPressEvent(QKeyEvent* event) {
    const auto held = Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;
    if (event->key() == Qt::Key_Escape && !(event->modifiers() & held)) {
        if (onCancel_) onCancel_();
        return;
    }
    QWidget::keyPressEvent(event);
}

VersionsController& VersionsController::shared() {
    // Allocated and not deleted, so its destructor does not run during static teardown at exit,
    // when Qt may be gone already.
    static auto* controller = new VersionsController;
    return *controller;
}

void VersionsController::show(const DriveFile& file) {
    close();
    auto uploader = uploader_.lock();
    if (!uploader) return;
    model_ = std::make_shared<VersionsModel>(file, uploader, copy_);

    QPointer<VersionsController> self(this);
    auto closer = [self] {
        if (self) self->close();
    };
    auto* window = new VersionsWindow(closer);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new VersionsView(model_.get(), closer));

    // Centred on the screen under the pointer, its card's top 18 % down.
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen) {
        const QRect visible = screen->availableGeometry();
        // On a screen area 1000 pixels high starting at 0, the window's top is 180 - 40 = 140, so
        // a card 40 pixels inside it starts at 180.
        const int top = visible.top() + static_cast<int>(visible.height() * 0.18) - 40;
        window->setGeometry(visible.center().x() - panelWidth / 2, top, panelWidth, panelHeight);
    }
    window->installEventFilter(this);
    window->show();
    window->raise();
    window->activateWindow();
    panel_ = window;
}

void VersionsController::close() {
    if (panel_) {
        // The filter goes first, so that a deactivation caused by closing does not call back into
        // this controller.
        panel_->removeEventFilter(this);
        panel_->close();
    }
    panel_ = nullptr;
    if (model_ && model_->working()) {
        // The job goes on; its model stays until it ends.
        auto model = model_;
        finishing_.push_back(model);
        // The removal is queued because erasing here could destroy the model while it is still
        // emitting workingChanged.
        connect(model.get(), &VersionsModel::workingChanged, this, [this, raw = model.get()] {
            if (raw->working()) return;
            QMetaObject::invokeMethod(
                this, [this, raw] { std::erase_if(finishing_, [raw](const auto& kept) { return kept.get() == raw; }); },
                Qt::QueuedConnection);
        });
    }
    model_.reset();
}

bool VersionsController::eventFilter(QObject* watched, QEvent* event) {
    // The close is queued so that the window is not closed in the middle of its own event. The
    // check inside skips it when the panel is gone or another has taken its place by then.
    if (watched == panel_ && event->type() == QEvent::WindowDeactivate && model_ && !model_->working())
        QMetaObject::invokeMethod(
            this,
            [this, panel = QPointer<VersionsWindow>(panel_)] {
                if (panel && panel == panel_) close();
            },
            Qt::QueuedConnection);
    return QObject::eventFilter(watched, event);
}

}  // namespace tarnu
