/*
 * Turns key presses, wheel movement and loss of focus into calls on LauncherModel, which holds the
 * state; the panel itself keeps none beyond its view and callback. Events reach it through an
 * event filter on both the panel and the search field, and a key it handles is not passed on to
 * the field. handleKey() asks the open confirmation first, then the current screen, then the
 * shortcuts shared by search, page and collection. Dismissal goes through onCancel_, so hiding the
 * window is left to whoever supplied it.
 */
#include "Tarnu/Launcher/LauncherPanel.h"

#include <QApplication>
#include <QKeyEvent>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>

#include "Tarnu/Design/Compositing.h"
#include "Tarnu/Launcher/LauncherModel.h"
#include "Tarnu/Launcher/LauncherView.h"

namespace tarnu {

namespace {

using Screen = LauncherScreen::Case;
using Action = LauncherAction;

// The modifiers the tables speak of; Caps Lock and the keypad flag are not among them.
constexpr Qt::KeyboardModifiers held = Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;

bool offers(const std::vector<Action>& list, Action action) {
    return std::find(list.begin(), list.end(), action) != list.end();
}

}  // namespace

LauncherPanel::LauncherPanel(LauncherModel& model, std::function<void()> onCancel, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      model_(model),
      onCancel_(std::move(onCancel)) {
    setObjectName("launcherPanel");
    setAccessibleName("Launcher");
    // Clear only where a compositor shows what lies behind; elsewhere the
    // clear pixels would be black, so the window paints its own surface.
    setWindowSurface(*this);
    resize(width, height);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The view is a child of the panel, so Qt deletes it with the panel and the captured `this`
    // does not outlive its owner.
    view_ = new LauncherView(
        model_, [this] { close(); }, this);
    layout->addWidget(view_);
    // The field would otherwise use up arrows, Enter and the Ctrl shortcuts itself while it has
    // the focus. The panel's filter on itself covers keys that arrive when the field is not
    // focused.
    view_->field()->installEventFilter(this);
    installEventFilter(this);
}

// Hides QWidget::close() and only tells the owner; without a callback nothing happens.
void LauncherPanel::close() {
    if (onCancel_) onCancel_();
}

// The visibility test keeps a deactivation that arrives once the window is hidden from cancelling
// again.
bool LauncherPanel::event(QEvent* event) {
    // Clicking anywhere else dismisses the launcher.
    if (event->type() == QEvent::WindowDeactivate && isVisible()) close();
    return QWidget::event(event);
}

// The casts are valid only because the event type is tested first. Returning true stops the event;
// anything unhandled goes on to the widget.
bool LauncherPanel::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && handleKey(static_cast<const QKeyEvent&>(*event))) return true;
    if (event->type() == QEvent::Wheel && handleWheel(static_cast<const QWheelEvent&>(*event))) return true;
    return QWidget::eventFilter(watched, event);
}

bool LauncherPanel::handleWheel(const QWheelEvent& event) {
    if (model_.screen().which == Screen::activity || model_.showingActions()) return false;
    // Without pixel deltas (a notched wheel) the angle is in eighths of a degree, 120 a notch.
    double delta = event.pixelDelta().isNull() ? event.angleDelta().y() / 120.0 * 30.0 : event.pixelDelta().y();
    // One notch gives 120 / 120 * 30 = 30 and a half step of 60 gives 15, which puts angles on a
    // scale comparable with pixel deltas.
    model_.scroll(delta);
    return true;
}

// The model is asked after run(), so its answer can reflect what the action just changed.
void LauncherPanel::runThenMaybeClose(const std::function<void()>& run) {
    run();
    if (model_.closesAfterRun()) close();
}

// Undoes one layer per press: the actions list, then the picked rows, then a collection or page,
// and only then the launcher itself. With actions open over picked rows on a page, it takes four
// presses to close.
void LauncherPanel::escape() {
    if (model_.showingActions()) return model_.setShowingActions(false);
    if (!model_.pickedRows().empty()) return model_.clearPick();
    const auto& screen = model_.screen();
    if (model_.shownCollection() || screen.which == Screen::page) return model_.showSearch();
    close();
}

bool LauncherPanel::handleKey(const QKeyEvent& event) {
    const int key = event.key();
    // Without the mask the keypad's Enter, which carries KeypadModifier, would fail the `none`
    // test.
    const auto mods = event.modifiers() & held;
    const bool none = mods == Qt::NoModifier;
    const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter;
    const bool up = (key == Qt::Key_Up && none) || (key == Qt::Key_P && mods == Qt::ControlModifier);
    const bool down = (key == Qt::Key_Down && none) || (key == Qt::Key_N && mods == Qt::ControlModifier);

    // While a confirmation is open it swallows all keys, even those it ignores, so nothing can be
    // typed or run behind it. This must stay ahead of the screen switch.
    if (model_.confirming()) {
        if (enter && none) model_.confirm();
        if (key == Qt::Key_Escape && none) model_.setConfirming(std::nullopt);
        return true;
    }

    switch (model_.screen().which) {
        case Screen::move:
            // The comma runs the void call and then returns true, marking the key as handled.
            if (enter && none) return model_.startMove(), true;
            if (key == Qt::Key_Space && none) return model_.toggleCheck(), true;
            if (key == Qt::Key_A && mods == Qt::ControlModifier) return model_.toggleAll(), true;
            if (key == Qt::Key_Backspace && mods == Qt::ControlModifier) return model_.confirmTrashOriginals(), true;
            if (key == Qt::Key_Escape && none) return model_.showSearch(), true;
            if (up) return model_.moveSelection(-1), true;
            if (down) return model_.moveSelection(1), true;
            // This screen never reaches the shared shortcuts below, which is why it handles the
            // arrows itself.
            return false;
        case Screen::activity:
            if (enter && none) model_.host().uploadWaitingAnyway();
            if (key == Qt::Key_Escape && none) model_.showSearch();
            // Swallows unknown keys too, unlike the move and naming screens.
            return true;
        case Screen::naming:
            if (enter && none) return model_.commitDraftStep(), true;
            if (key == Qt::Key_Escape && none) return model_.leaveNaming(), true;
            // Other keys must get through to the field so that a name can be typed.
            return false;
        case Screen::search:
        case Screen::page:
        case Screen::collection:
            break;
    }

    if (key == Qt::Key_Escape && none) return escape(), true;
    // Leaves the page only when there is no text left to delete; otherwise the field gets the key
    // and erases a character.
    if (key == Qt::Key_Backspace && none) {
        if (model_.screen().which == Screen::page && model_.query().empty() && !model_.showingActions())
            return model_.showSearch(), true;
        return false;
    }
    if (up) return model_.moveSelection(-1), true;
    if (down) return model_.moveSelection(1), true;
    if (key == Qt::Key_Up && mods == Qt::ShiftModifier) return model_.extendPick(-1), true;
    if (key == Qt::Key_Down && mods == Qt::ShiftModifier) return model_.extendPick(1), true;
    // May be empty, for instance in a list without rows, so each use below checks it.
    auto row = model_.selectedRow();
    if (enter && none) {
        if (row) runThenMaybeClose([&] { model_.runSelection(); });
        return true;
    }
    if (enter && mods == Qt::ShiftModifier) {
        // The shortcut works only for rows that offer the action, but the key is consumed either
        // way.
        if (row && offers(model_.actions(*row), Action::moveToTarnu))
            runThenMaybeClose([&] { model_.perform(Action::moveToTarnu, *row); });
        return true;
    }
    // The keypad's Enter with Ctrl is not Ctrl+Return.
    if (key == Qt::Key_Return && mods == Qt::ControlModifier) {
        if (row) {
            // Rows that cannot be revealed are opened instead.
            auto action = offers(model_.actions(*row), Action::reveal) ? Action::reveal : Action::open;
            runThenMaybeClose([&] { model_.perform(action, *row); });
        }
        return true;
    }
    if (key == Qt::Key_C && mods == (Qt::ControlModifier | Qt::ShiftModifier)) {
        if (row) runThenMaybeClose([&] { model_.perform(Action::copyPath, *row); });
        return true;
    }
    if (key == Qt::Key_Backspace && mods == Qt::ControlModifier) {
        // With the actions list open the key is passed on. Otherwise it is consumed even if the
        // row offers no removal, so the field does not delete a word.
        if (model_.showingActions()) return false;
        if (row && offers(model_.actions(*row), Action::removeFromCloud)) model_.perform(Action::removeFromCloud, *row);
        return true;
    }
    if (key == Qt::Key_S && mods == Qt::ControlModifier) return model_.startSavingCollection(), true;
    if (key == Qt::Key_E && mods == Qt::ControlModifier) {
        if (const auto* shown = model_.shownCollection()) model_.startEditingNote(shown->id);
        return true;
    }
    if (key == Qt::Key_K && mods == Qt::ControlModifier) return model_.toggleActions(), true;
    // Unclaimed keys, ordinary typing among them, go on to the search field.
    return false;
}

}  // namespace tarnu
