/*
 * Draws the confirming sheets, the card and the note by building a new child widget from the
 * model's state and swapping it in for the old one. Model signals trigger this, as do the start
 * and end of the confirming sheets' and the card's own work. While work runs, `working_` disables
 * the buttons that start it, and its answer comes back through a weak pointer, since the widget
 * may be gone by then. The button and line pointers are replaced at a rebuild, so none should be
 * kept across one.
 */
#include "Tarnu/Trust/Screens/RecordsViews.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/DangerButton.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Progress.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Teams/Screens/TeamScreensHost.h"
#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "Tarnu/Trust/Screens/RecordsFile.h"
#include "TarnuCore/Teams/TeamError.h"

namespace tarnu {
namespace {

// Puts `fresh` where `old` was in `parent`'s layout, or adds it.
template <typename W>
void replaceIn(QWidget* parent, W*& old, W* fresh) {
    // A rebuild can run inside the clicked signal of a button within `old`, so `old` is deleted
    // only once control is back in the event loop. Until then it is still a child of `parent`, and
    // hiding it keeps it from showing beside `fresh`. `parent` must already have a layout.
    if (old) {
        // The layout hands back the old item, which is ours to delete.
        delete parent->layout()->replaceWidget(old, fresh);
        old->hide();
        old->deleteLater();
    } else {
        parent->layout()->addWidget(fresh);
    }
    old = fresh;
}

}  // namespace

// Leaves the first rebuild() to the subclass constructors: title(), detail(), actionTitle() and
// start() are pure virtual and cannot be reached while this base is being built.
ConfirmSheet::ConfirmSheet(TeamScreensHost& host, std::function<void()> onDone, QWidget* parent)
    : QWidget(parent), host_(host), onDone_(std::move(onDone)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    TeamsModel& model = host_.teamModel();
    // An error another screen left does not belong here.
    if (model.lastError()) model.setLastError(std::nullopt);
    // Connected after the old error is cleared, so a signal from that clearing cannot call
    // rebuild() during construction.
    connect(&model, &TeamsModel::lastErrorChanged, this, [this] { rebuild(); });
}

// Builds the whole frame anew, so the error text, the busy mark and the enabled state always come
// from the same moment. The new frame takes the place of the old one in the last step.
void ConfirmSheet::rebuild() {
    const TeamsModel& model = host_.teamModel();
    auto* button = new DangerButton(QString());
    // The danger button's own text stays empty: the busy label carries it.
    auto* busy =
        new BusyLabel(makeText(actionTitle(), 13, QFont::Medium, Palette::danger), working_, ControlSize::small);
    button->layout()->addWidget(busy);
    button->setEnabled(!working_);
    connect(button, &QAbstractButton::clicked, this, [this] { run(); });
    action_ = button;
    std::optional<QString> error;
    if (model.lastError()) error = QString::fromStdString(*model.lastError());
    auto* frame = new TeamSheet(
        title(), detail(), error, "Cancel",
        [this] {
            if (onDone_) onDone_();
        },
        nullptr, button);
    replaceIn(this, frame_, frame);
}

// Sets `working_` before anything else, so a second click returns at once, and redraws to show the
// busy state before the subclass starts its work.
void ConfirmSheet::run() {
    if (working_) return;
    working_ = true;
    rebuild();
    QPointer<ConfirmSheet> alive(this);
    // A copy, because the answer may come after the sheet and its own `onDone_` are gone; the
    // closing callback then still runs.
    auto onDone = onDone_;
    start([alive, onDone](bool close) {
        // onDone() may destroy the sheet, so `alive` is tested after it, not before. On a false
        // answer the sheet stays, and the rebuild enables the button again and shows any error the
        // model holds.
        if (close && onDone) onDone();
        if (!alive) return;
        alive->working_ = false;
        alive->rebuild();
    });
}

TrustServiceSheet::TrustServiceSheet(TeamScreensHost& host, TeamWorkspace ws, std::function<void()> onDone,
                                     QWidget* parent)
    : ConfirmSheet(host, std::move(onDone), parent), ws_(std::move(ws)) {
    // Called here because the title and detail need `ws_`, which is set only after the base
    // constructor has returned.
    rebuild();
}

TextRuns TrustServiceSheet::title() const {
    // The name goes in as a plain run: only the template's asterisks bold.
    return templateRuns("Trust Tarnu's service for **%1**?", {QString::fromStdString(ws_.name)});
}

QString TrustServiceSheet::detail() const {
    const QString name = QString::fromStdString(ws_.name);
    return "Your computer stops checking " + name +
           "'s codes and history and takes what Tarnu's service says. If the service were broken into, it could "
           "show you a key that isn't your team's. Everyone in " +
           name +
           " sees that you turned this on, and while it's on your computer can't add people, approve invites "
           "or make new keys.";
}

// The model's callback carries no result, so success is read from the last error: none means true,
// which closes the sheet. With an error set, or the model gone, the answer is false.
void TrustServiceSheet::start(Finish finish) {
    TeamsModel& model = host_.teamModel();
    QPointer<TeamsModel> alive(&model);
    model.setTrustsService(true, ws_, [alive, finish] { finish(alive && !alive->lastError()); });
}

StartOverSheet::StartOverSheet(TeamScreensHost& host, std::function<void()> onDone, QWidget* parent)
    : ConfirmSheet(host, std::move(onDone), parent) {
    rebuild();
}

QString StartOverSheet::detail() const {
    return "Only if you can't restore your records from another computer. Files you could open stay readable. Each "
           "team then needs an admin to take you out and add you again, or to send you a new link; until then, Team "
           "says so.";
}

// The model's own answer goes straight to run()'s callback, so it decides whether the sheet
// closes.
void StartOverSheet::start(Finish finish) { host_.teamModel().startOverWithNewKeys(finish); }

RecordsCard::RecordsCard(TeamScreensHost& host, QWidget* parent) : QWidget(parent), host_(host) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    TeamsModel& model = host_.teamModel();
    connect(&model, &TeamsModel::recordsChanged, this, [this] { rebuild(); });
    connect(&model, &TeamsModel::lastErrorChanged, this, [this] { rebuild(); });
    rebuild();
}

// Only `elsewhere` has a title of its own; `missing` and `rolledBack` share the other and differ
// in detailFor().
QString RecordsCard::titleFor(RecordsState state) {
    return state == RecordsState::elsewhere ? "This account already has Teams keys on another computer"
                                            : "Tarnu can't find your Teams keys for this account";
}

QString RecordsCard::detailFor(RecordsState state) {
    switch (state) {
        case RecordsState::missing:
            return "Restore from another computer, or start over (admins will need to add you again).";
        case RecordsState::rolledBack:
            return "This computer was given an older copy of them, with keys a team has since replaced. Restore from "
                   "another computer, or start over (admins will need to add you again).";
        case RecordsState::elsewhere:
            return "Restore from it, or ask an admin to add you again. Files you could open stay readable.";
        // Listed by name instead of under a default, so a compiler that checks switches can point
        // out a state added later. Both give an empty text.
        case RecordsState::ok:
        case RecordsState::notSetUp:
            break;
    }
    return {};
}

// Errors arrive as plain text, so the two that the card's title already covers are recognised by
// comparing with the exact sentences the model makes for them. Any other text is shown unchanged.
std::optional<QString> RecordsCard::shownError(const std::optional<std::string>& lastError) {
    if (!lastError) return std::nullopt;
    if (*lastError == TeamsModel::message(TeamError::recordsMissing()) ||
        *lastError == TeamsModel::message(TeamError::keysOnAnotherMac()))
        return std::nullopt;
    return QString::fromStdString(*lastError);
}

// Runs at each change of the records or of the last error, and around a restore. The two buttons
// are made anew each time, with their enabled state taken from `working_`.
void RecordsCard::rebuild() {
    const TeamsModel& model = host_.teamModel();
    auto* body = new QWidget;
    auto* stack = new QVBoxLayout(body);
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setSpacing(10);
    auto* top = new QHBoxLayout;
    top->setSpacing(12);
    auto* mark = new Symbol("key.horizontal", 15, false, Palette::warn);
    mark->setFixedWidth(18);
    mark->setContentsMargins(0, 1, 0, 0);
    top->addWidget(mark, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    texts->addWidget(new StyledText(plainRuns(titleFor(model.records())), 14, QFont::Medium, Palette::ink, true));
    texts->addWidget(
        new StyledText(plainRuns(detailFor(model.records())), 12, QFont::Normal, Palette::inkSecondary, true));
    texts->addWidget(new StyledText(
        plainRuns("On a computer that has them: Settings → Team → Your records → Save. Then open that file here."),
        11.5, QFont::Normal, Palette::inkTertiary, true));
    top->addLayout(texts, 1);
    stack->addLayout(top);
    // Reset first, since the old line goes away with the old body and a new one is made only when
    // there is an error to show.
    error_ = nullptr;
    if (auto shown = shownError(model.lastError())) {
        error_ = new StyledText(plainRuns(*shown), 12, QFont::Normal, Palette::danger, true);
        stack->addWidget(error_);
    }
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    startOver_ = new TileButton("Start over…", true);
    restore_ = new PillButton("Restore from another computer…", PillButton::Options{std::nullopt, true});
    startOver_->setEnabled(!working_);
    restore_->setEnabled(!working_);
    connect(startOver_, &QAbstractButton::clicked, this, [this] {
        // `sheet_` turns null by itself once the sheet is deleted, so a click while one is open
        // does nothing and a later click opens a new one. The sheet's parent is the card, not the
        // body, so a rebuild leaves an open sheet alone.
        if (sheet_) return;
        // The sheet is a window of its own over the card, gone with it.
        QPointer<RecordsCard> card(this);
        auto* sheet = new StartOverSheet(
            host_,
            [card] {
                // With delete-on-close set, close() deletes the sheet later, not at once, so the
                // rest of ConfirmSheet's callback can still use it.
                if (card && card->sheet_) card->sheet_->close();
            },
            this);
        sheet->setWindowFlag(Qt::Sheet);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        sheet_ = sheet;
        sheet->show();
    });
    connect(restore_, &QAbstractButton::clicked, this, [this] {
        if (working_) return;
        working_ = true;
        rebuild();
        QPointer<RecordsCard> alive(this);
        // The callback also runs when the person cancels or the file cannot be read, so `working_`
        // does not stay set and the buttons come back.
        RecordsFile::restore(host_.teamModel(), RecordsPanels::shared(), [alive] {
            if (!alive) return;
            alive->working_ = false;
            alive->rebuild();
        });
    });
    buttons->addWidget(startOver_);
    buttons->addWidget(restore_);
    stack->addLayout(buttons);
    replaceIn(this, body_, body);
}

// Paints only the rounded background; the texts and buttons are child widgets drawn on top.
void RecordsCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    painter.fillPath(continuousRect(QRectF(rect()), 14), Palette::warnSoft.resolve(this));
}

TeamsSetupNote::TeamsSetupNote(TeamScreensHost& host, QWidget* parent) : QWidget(parent), host_(host) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    connect(&host_.teamModel(), &TeamsModel::recordsChanged, this, [this] { rebuild(); });
    rebuild();
}

// In any state but `notSetUp` the body is an empty widget of height 0, so replaceIn() has
// something to swap and the note takes no room. `restore_` is then null, and callers of
// restoreButton() must expect that.
void TeamsSetupNote::rebuild() {
    QWidget* body = new QWidget;
    restore_ = nullptr;
    if (host_.teamModel().records() == RecordsState::notSetUp) {
        auto* row = new QHBoxLayout(body);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        row->addWidget(new StyledText(plainRuns("Used Teams on another computer? Open Tarnu there first."), 11.5,
                                      QFont::Normal, Palette::inkTertiary, true),
                       1);
        row->addSpacing(4);
        auto* button = new QuietButton("I've used Teams before");
        button->setFont(designFont(11.5, QFont::Medium));
        button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        // Passes no callback, since the note keeps no busy state; it redraws when the model
        // reports that the records changed.
        connect(button, &QAbstractButton::clicked, this,
                [this] { RecordsFile::restore(host_.teamModel(), RecordsPanels::shared()); });
        row->addWidget(button);
        restore_ = button;
    } else {
        body->setFixedHeight(0);
    }
    replaceIn(this, body_, body);
}

}  // namespace tarnu
