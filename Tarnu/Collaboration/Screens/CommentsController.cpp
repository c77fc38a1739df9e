/*
 * Keeps a single comments panel per controller and ties its window, view and model together.
 * Opening a file either raises the panel that already shows it, or closes the old panel, makes a
 * new model, shows a new window around it and then starts the load. The window and the view reach
 * back through closures over a weak pointer, so Escape and the view's close button both end in
 * `close`. The controller holds the model by shared pointer, while the window and view are guarded
 * pointers that turn null when Qt deletes them.
 */
#include "Tarnu/Collaboration/Screens/CommentsController.h"

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <QWindow>

#include "Tarnu/Design/Compositing.h"

namespace tarnu {

CommentsWindow::CommentsWindow(std::function<void()> onCancel, std::function<bool()> keepOpen)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint),
      onCancel_(std::move(onCancel)),
      keepOpen_(std::move(keepOpen)) {
    setObjectName(QStringLiteral("commentsPanel"));
    setWindowTitle(QStringLiteral("Comments"));
    // Clear only where a compositor shows what lies behind (Compositing.h).
    setWindowSurface(*this);
}

bool CommentsWindow::isPlainEscape(const QKeyEvent& event) {
    const auto held = Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;
    return event.type() == QEvent::KeyPress && event.key() == Qt::Key_Escape && !(event.modifiers() & held);
}

void CommentsWindow::keyPressEvent(QKeyEvent* event) {
    // With the mention list up, an Escape that gets this far is handed to the base class, so the
    // panel stays open.
    if (isPlainEscape(*event) && !(keepOpen_ && keepOpen_())) {
        if (onCancel_) onCancel_();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void CommentsWindow::mousePressEvent(QMouseEvent* event) {
    // Only presses no child took reach here: the background drags the panel.
    if (event->button() == Qt::LeftButton && windowHandle()) {
        windowHandle()->startSystemMove();
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

CommentsController& CommentsController::shared() {
    // Allocated once and not deleted, so its destructor does not touch widgets during static
    // teardown, when the application object may be gone.
    static auto* controller = new CommentsController;
    return *controller;
}

CommentsController::~CommentsController() { close(); }

void CommentsController::open(const DriveFile& file) {
    auto host = host_.lock();
    // Qt aborts when a QWidget is made without a QApplication, so a core-only application is
    // turned away before anything is built.
    if (!host || !qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    if (model_ && panel_ && model_->file() == file) {
        panel_->show();
        panel_->raise();
        panel_->activateWindow();
        return;
    }
    close();
    auto model = CommentsModel::make(file, host, options_.model);
    show(model);
    // Not waited for: the panel shows the loading state meanwhile, and the
    // load holds its model, so closing does not cut it short.
    model->load();
}

void CommentsController::close() {
    if (panel_) {
        panel_->hide();
        // `close` can run inside the panel's own key handler or button click, so deletion waits
        // for the event loop. The widgets may therefore outlive the model for a moment, which is
        // why they test their model pointer before using it.
        panel_->deleteLater();
    }
    panel_ = nullptr;
    view_ = nullptr;
    model_.reset();
}

void CommentsController::show(std::shared_ptr<CommentsModel> model) {
    // The window and the view reach the controller only weakly: closing
    // drops both, and a controller gone leaves them inert.
    QPointer<CommentsController> self(this);
    auto closer = [self] {
        if (self) self->close();
    };
    auto keepOpen = [self] { return self && self->model_ && !self->model_->suggestions().empty(); };
    auto* window = new CommentsWindow(closer, keepOpen);
    if (options_.offscreen) window->setAttribute(Qt::WA_DontShowOnScreen);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    CommentsView::Options viewOptions;
    viewOptions.photos = options_.photos;
    viewOptions.showVersions = options_.showVersions;
    viewOptions.surface = options_.surface.value_or(CommentsView::surfaceFor(QCoreApplication::arguments()));
    auto* view = new CommentsView(model.get(), closer, viewOptions);
    layout->addWidget(view);
    window->setFixedSize(CommentsView::panelSize);
    window->move(panelOrigin(CommentsView::panelSize));
    panel_ = window;
    view_ = view;
    // Moved only now, after the view took its raw pointer, and before the window shows, because
    // `keepOpen` reads this member.
    model_ = std::move(model);
    window->show();
    window->raise();
    window->activateWindow();
    view->field()->setFocus(Qt::OtherFocusReason);
}

std::optional<QRect> CommentsController::fileManagerFrame() const {
    const std::shared_ptr<WindowList> list = options_.windows ? *options_.windows : sessionWindowList();
    if (!list) return std::nullopt;
    const auto windows = list->frontToBack();
    if (!windows) return std::nullopt;
    return FileManagerPlacement::frontWindow(*windows, options_.fileManagers);
}

QPoint CommentsController::panelOrigin(QSize size) const {
    // Without a screen there is nothing to place beside: the corner.
    const bool screens = !QGuiApplication::screens().isEmpty();
    return FileManagerPlacement::panelOrigin(size, screens ? fileManagerFrame() : std::nullopt,
                                             FileManagerPlacement::visibleArea());
}

}  // namespace tarnu
