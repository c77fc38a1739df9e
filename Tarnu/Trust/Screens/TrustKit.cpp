/*
 * Draws the shared card and pill and runs the life of a trust sheet. A subclass calls `start`
 * once, `rebuild` then replaces the whole frame from the subclass's hooks, and `work` wraps a
 * write between two such redraws.
 */
#include "Tarnu/Trust/Screens/TrustKit.h"

#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Progress.h"
#include "Tarnu/Teams/Screens/TeamScreensHost.h"
#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "Tarnu/Teams/TeamsModel.h"

namespace tarnu {

TintedCard::TintedCard(AdaptiveColor fill, double radius, QWidget* parent)
    : QWidget(parent), fill_(fill), radius_(radius) {}

void TintedCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    painter.fillPath(continuousRect(rect(), radius_), fill_.resolve(this));
}

QAbstractButton* busyPill(const QString& title, bool busy) {
    auto* label = new BusyLabel(makeText(title, 13, QFont::Medium), busy, ControlSize::small);
    auto* button = new PillButton(label, PillButton::Options{std::nullopt, true});
    return named(button, title);
}

FramedSheet::FramedSheet(TeamScreensHost& host, std::function<void()> onDone, QWidget* parent)
    : QWidget(parent), host_(host), onDone_(std::move(onDone)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

QAbstractButton* FramedSheet::cancelButton() const { return frame_ ? frame_->cancelButton() : nullptr; }

void FramedSheet::start() {
    TeamsModel& model = host_.teamModel();
    // An error another screen left does not belong here.
    if (model.lastError()) model.setLastError(std::nullopt);
    connect(&model, &TeamsModel::lastErrorChanged, this, [this] { rebuild(); });
    rebuild();
}

void FramedSheet::rebuild() {
    const TeamsModel& model = host_.teamModel();
    std::optional<QString> error;
    if (model.lastError()) error = qText(*model.lastError());
    // C++ leaves the order of these arguments open, so `makeContent` and `makeAction` must not
    // rely on each other having run.
    auto* frame = new TeamSheet(
        title(), detail(), error, cancelTitle(),
        [this] {
            if (onDone_) onDone_();
        },
        makeContent(), makeAction());
    if (frame_) {
        // The layout hands back the old item, which is ours to delete.
        delete layout()->replaceWidget(frame_, frame);
        // Deleted later, since the click that led here may come from a button inside the old
        // frame.
        frame_->hide();
        frame_->deleteLater();
    } else {
        layout()->addWidget(frame);
    }
    frame_ = frame;
}

// A second call while one is running is dropped. `call` has to answer, or the sheet stays busy.
void FramedSheet::work(std::function<void(Finish)> call) {
    if (working_) return;
    working_ = true;
    rebuild();
    QPointer<FramedSheet> alive(this);
    auto onDone = onDone_;
    call([alive, onDone](bool close) {
        // Runs from a copy, so it works without the sheet. `alive` is checked afterwards because
        // `onDone` may delete the sheet.
        if (close && onDone) onDone();
        if (!alive) return;
        alive->working_ = false;
        alive->rebuild();
    });
}

}  // namespace tarnu
