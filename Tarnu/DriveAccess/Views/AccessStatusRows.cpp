/*
 * Builds three kinds of row, each a message beside its control, and passes the clicks on to the
 * drives model. The progress row throws its whole body away and draws it again when a different
 * report arrives, so no widget carries state from one report to the next. The other two rows build
 * their widgets once, and the new-key row then switches its button between idle and busy. The
 * model is held through QPointer wherever it is used after construction, because a click or an
 * answer can come when it is gone.
 */
#include "Tarnu/DriveAccess/Views/AccessStatusRows.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Progress.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/DriveAccess/DriveAccessText.h"
#include "Tarnu/DriveAccess/Views/AccessViewSupport.h"

namespace tarnu {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// Under the drive's name in the list: 16 points at the sides and 44 more at
// the leading edge, 12 at the bottom.
void rowMargins(QLayout* layout) { layout->setContentsMargins(16 + 44, 0, 16, 12); }

// Expanding sideways lets the message take the row's spare width before it wraps. The object name
// is the same in the three kinds of row, so a lookup by name has to start from one row.
StyledText* messageText(const QString& text, AdaptiveColor color) {
    auto* made = new StyledText(plainRuns(text), 12, QFont::Normal, color, /*wraps=*/true);
    made->setObjectName(QStringLiteral("message"));
    made->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return made;
}

// The label doubles as accessible name and object name, so rewording a button also changes the
// name it is found by.
TileButton* action(const QString& text) {
    auto* button = new TileButton(text, /*compact=*/true);
    button->setAccessibleName(text);
    button->setObjectName(text);
    return button;
}

// The message, at least 8 points of space, then the row's control.
QHBoxLayout* line(QWidget* text, QWidget* trailing) {
    // The layout is made without a parent; the caller's addLayout takes it over, along with the
    // widgets in it.
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addWidget(text, 1, Qt::AlignVCenter);
    // Null is an expected value: a progress row that is running without an error has neither a
    // button nor a waiting label.
    if (trailing) {
        row->addSpacing(8);
        row->addWidget(trailing, 0, Qt::AlignVCenter);
    }
    return row;
}

}  // namespace

// ---- The bar -----------------------------------------------------------------------------

RestrictProgressBar::RestrictProgressBar(std::int64_t done, std::int64_t total, AdaptiveColor fill, QWidget* parent)
    : QWidget(parent), done_(done), total_(total), fill_(fill) {
    setFixedHeight(static_cast<int>(barHeight));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

double RestrictProgressBar::fraction(std::int64_t done, std::int64_t total) {
    // Tested before the division, so a total of 0 cannot be divided by. With 30 of 120 the result
    // is 0.25, and 150 of 120 is held at 1.
    if (total <= 0) return 0;
    return std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0);
}

double RestrictProgressBar::filledWidth(double width, std::int64_t done, std::int64_t total) {
    // On a bar 200 wide, 1 of 100 gives 2 and is raised to the minimum of 6, while 50 of 100 gives
    // 100. The minimum also applies at 0 bytes, so a stub shows from the start.
    return std::max(minimumWidth, width * fraction(done, total));
}

void RestrictProgressBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    const QRectF track(rect());
    painter.fillPath(capsule(track), Palette::fill.resolve(this));
    // filledWidth can return more than the track when the widget is narrower than the minimum, so
    // the width is capped here.
    const QRectF filled(0, 0, std::min(track.width(), filledWidth(track.width(), done_, total_)), track.height());
    painter.fillPath(capsule(filled), fill_.resolve(this));
}

// ---- Making private ----------------------------------------------------------------------

RestrictProgressRow::RestrictProgressRow(WorkspaceDrives& drives, DriveInfo drive, RestrictProgress progress,
                                         QWidget* parent)
    : QWidget(parent), drives_(&drives), drive_(std::move(drive)), progress_(std::move(progress)) {
    auto* layout = new QVBoxLayout(this);
    rowMargins(layout);
    rebuild();
}

void RestrictProgressRow::setProgress(RestrictProgress progress) {
    // An equal report keeps the present widgets. Without this test a repeated report would replace
    // the button, perhaps between its press and its release.
    if (progress == progress_) return;
    progress_ = std::move(progress);
    rebuild();
}

// Replaces everything under the row's outer layout, which itself stays. The state picks the
// message, the colour and the control: started elsewhere first, then an error, then plain
// progress.
void RestrictProgressRow::rebuild() {
    if (body_) retire(body_);
    body_ = new QWidget(this);
    // The old button and label go away with the old body, and not every state makes new ones, so
    // both pointers are cleared first. The message and the bar are set on each pass and need no
    // reset.
    button_ = nullptr;
    waiting_ = nullptr;
    auto* column = new QVBoxLayout(body_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    const QString name = q(drive_.name);
    // Copies for the click handler, which then needs nothing from the row itself.
    QPointer<WorkspaceDrives> drives = drives_;
    const DriveInfo drive = drive_;
    AdaptiveColor fill = Palette::ink;

    // Comes before the error test, so a report with both shows the warning and "Finish here", not
    // "Retry".
    if (progress_.startedElsewhere) {
        fill = Palette::warn;
        message_ = messageText(name + QStringLiteral(" is marked as being made private, but not from this computer. "
                                                     "Finish it here only if you or someone on it started it."),
                               Palette::warn);
        button_ = action(QStringLiteral("Finish here"));
        // Worked out when the body is built, from the drive as the list holds it at that moment.
        // The model must exist, allow managing access and be able to open the drive.
        button_->setEnabled(drives_ && drives_->canManageAccess() && drives_->canOpen(listed(*drives_, drive_)));
    } else if (progress_.error) {
        fill = Palette::danger;
        message_ = messageText(q(DriveAccessText::couldntFinish(drive_.name, progress_.error)), Palette::danger);
        button_ = action(QStringLiteral("Retry"));
    } else {
        message_ = messageText(QStringLiteral("Making ") + name + QStringLiteral(" private: ") +
                                   q(DriveAccessText::progress(progress_.done, progress_.total)),
                               Palette::inkSecondary);
        // Neither failed nor running: the label takes the place a button would have.
        if (!progress_.running) {
            waiting_ = new StyledText(plainRuns(QStringLiteral("Waiting to resume")), 12, QFont::Normal,
                                      Palette::inkTertiary, false);
            waiting_->setObjectName(QStringLiteral("waiting"));
        }
    }
    if (button_)
        // Both take the work over here with the people the drive lists.
        connect(button_, &QAbstractButton::clicked, this, [drives, drive] {
            // The drive is looked up again at the click, so the people passed on are those listed
            // then, not those at the time the row was drawn.
            if (drives) drives->finishRestrictingHere(listed(*drives, drive));
        });
    // The cast gives both branches one type, since a button and a text label share only a base
    // class.
    column->addLayout(line(message_, button_ ? static_cast<QWidget*>(button_) : waiting_));

    // The bar appears in all three states and keeps its length; a failure at 25 of 100 still shows
    // a quarter, only in the danger colour.
    bar_ = new RestrictProgressBar(progress_.done, progress_.total, fill);
    bar_->setObjectName(QStringLiteral("progressBar"));
    // One element for assistive technologies: what is made private, and how far.
    bar_->setAccessibleName(QStringLiteral("Making ") + name + QStringLiteral(" private"));
    bar_->setAccessibleDescription(q(DriveAccessText::progress(progress_.done, progress_.total)));
    column->addWidget(bar_);
    layout()->addWidget(body_);
}

// ---- Unconfirmed -------------------------------------------------------------------------

UnconfirmedAccessRow::UnconfirmedAccessRow(WorkspaceDrives& drives, DriveInfo drive, QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    rowMargins(layout);
    // Read once. The row has no setter, so a different wording takes a new row.
    const bool widened = drives.restrictedSeen().contains(drive.id);
    message_ = messageText(q(DriveAccessText::unconfirmed(drive.name, widened)), Palette::warn);
    button_ = action(QStringLiteral("Retry"));
    // The row keeps no pointer to the model as a member; this guarded copy lives in the click
    // handler alone.
    QPointer<WorkspaceDrives> model(&drives);
    connect(button_, &QAbstractButton::clicked, this, [model] {
        if (model) model->refreshNow();
    });
    layout->addLayout(line(message_, button_));
}

// ---- A new key ---------------------------------------------------------------------------

NewKeyRow::NewKeyRow(WorkspaceDrives& drives, DriveInfo drive, QWidget* parent)
    : QWidget(parent), drives_(&drives), drive_(std::move(drive)) {
    auto* layout = new QHBoxLayout(this);
    rowMargins(layout);
    message_ =
        messageText(QStringLiteral("Someone was taken off ") + q(drive_.name) +
                        QStringLiteral(". Files saved from now on still use the key they had until someone on it "
                                       "makes a new one."),
                    Palette::inkSecondary);
    // The label is the button's content, so the spinner turns inside the button while the row
    // keeps hold of it to switch it.
    busy_ = new BusyLabel(makeText(QStringLiteral("Make a new key"), 12, QFont::Medium), false, ControlSize::small);
    button_ = new TileButton(busy_, /*compact=*/true);
    button_->setObjectName(QStringLiteral("Make a new key"));
    button_->setAccessibleName(QStringLiteral("Make a new key"));
    connect(button_, &QAbstractButton::clicked, this, [this] { start(); });
    layout->addLayout(line(message_, button_));
}

// The one place that changes the flag, the spinner and the button, so the three stay in step.
void NewKeyRow::setWorking(bool working) {
    working_ = working;
    busy_->setBusy(working);
    button_->setEnabled(!working);
}

void NewKeyRow::start() {
    // The disabled button already stops a second click; the flag also stops a second call made
    // while the first is unanswered.
    if (working_ || !drives_) return;
    // Set before the request goes out. If the answer came back within the call and this line
    // followed it, the row would stay busy for good.
    setWorking(true);
    // The row may be deleted before the answer comes, so the callback checks a guarded pointer
    // instead of using this.
    QPointer<NewKeyRow> self(this);
    // A failure goes to the model's error text; the row only stops spinning.
    drives_->makeNewKey(drive_, [self](bool) {
        if (self) self->setWorking(false);
    });
}

}  // namespace tarnu
