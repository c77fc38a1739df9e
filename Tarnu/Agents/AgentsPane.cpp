/*
 * Draws the agents pane as one column: a card with the give button, a block for the current state,
 * and a setup guide. The state block is never edited in place: rebuild() discards it and makes a
 * new one from what the model and the host's account say at that moment. Clicks go the other way,
 * to operations of AgentsModel, whose rowsChanged and lastErrorChanged bring the next rebuild. The
 * header and guide are built once in the constructor and afterwards only enabled, shown or hidden.
 * Most widgets are made without a parent and gain their owner when their layout is installed.
 */
#include "Tarnu/Agents/AgentsPane.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "Tarnu/Agents/AgentsHost.h"
#include "Tarnu/Agents/AgentsText.h"
#include "Tarnu/Agents/AgentsViews.h"
#include "Tarnu/Agents/GiveFolderSheet.h"
#include "Tarnu/Design/Animation.h"
#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/DangerButton.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Design/Symbol.h"

namespace tarnu {
namespace {

// fromStdString reads the bytes as UTF-8, so a label or error with letters outside ASCII comes
// through whole.
QString qs(const std::string& text) { return QString::fromStdString(text); }

// A rounded square in the subtle fill with a glyph at its centre.
class Tile : public QWidget {
  public:
    // The layout makes `glyph` a child of the tile, so the caller hands it over and must not
    // delete it.
    Tile(double side, double radius, QWidget* glyph, QWidget* parent = nullptr) : QWidget(parent), radius_(radius) {
        setFixedSize(int(side), int(side));
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(glyph, 0, Qt::AlignCenter);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        // The colour is resolved on every paint instead of being stored, so a repaint is enough to
        // pick up a changed one. Children paint after their parent, which leaves the glyph on top
        // of the fill.
        painter.fillPath(continuousRect(QRectF(rect()), radius_), Palette::fill.resolve(this));
    }

  private:
    double radius_;
};

// The access chip: a capsule 18 points high in the subtle fill.
class AccessChip : public QWidget {
  public:
    explicit AccessChip(const QString& text, QWidget* parent = nullptr) : QWidget(parent) {
        setObjectName(QStringLiteral("access"));
        setFixedHeight(18);
        auto* layout = new QHBoxLayout(this);
        // Only the height is fixed; the width follows the text plus 6 points at either end.
        layout->setContentsMargins(6, 0, 6, 0);
        layout->addWidget(makeText(text, 11, QFont::Medium, Palette::inkSecondary));
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        painter.fillPath(capsule(QRectF(rect())), Palette::fill.resolve(this));
    }
};

// The hairline between two rows, inset 16 points from the leading edge.
class Hairline : public QWidget {
  public:
    explicit Hairline(QWidget* parent = nullptr) : QWidget(parent) { setFixedHeight(1); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        // Only the left edge moves: in a row 400 wide the line runs from 16 to the right edge, 384
        // long.
        painter.fillRect(rect().adjusted(16, 0, 0, 0), Palette::hairline.resolve(this));
    }
};

// A step number in its 22-point disc.
class StepNumber : public QWidget {
  public:
    explicit StepNumber(int number, QWidget* parent = nullptr) : QWidget(parent), number_(number) {
        setFixedSize(22, 22);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        painter.fillPath(circle(QRectF(rect())), Palette::fill.resolve(this));
        painter.setPen(Palette::inkSecondary.resolve(this));
        painter.setFont(designFont(12, QFont::Medium));
        painter.drawText(rect(), Qt::AlignCenter, QString::number(number_));
    }

  private:
    int number_;
};

// A button spanning its card that draws nothing of its own.
class PlainButton : public QAbstractButton {
  public:
    explicit PlainButton(QWidget* parent = nullptr) : QAbstractButton(parent) { setCursor(Qt::PointingHandCursor); }
    // The size comes from the layout holding the button's labels, so the button grows with them.
    // Without a layout it is the invalid QSize, which Qt's layouts take as no wish at all.
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(); }

  protected:
    // QAbstractButton leaves paintEvent pure virtual, so this empty body has to exist. What is
    // seen on the button is its child widgets painting themselves.
    void paintEvent(QPaintEvent*) override {}
};

// `name` becomes the object name by which the widget can be found; null leaves it unnamed. It is
// read as Latin-1, so keep it to ASCII.
StyledText* wrapping(const QString& text, double size, AdaptiveColor color, const char* name = nullptr) {
    auto* label = new StyledText(plainRuns(text), size, QFont::Normal, color, true);
    if (name) label->setObjectName(QString::fromLatin1(name));
    return label;
}

QWidget* card(QWidget* content) { return groupSurface(content, 16); }

QWidget* messageCard(const QString& text) {
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->addWidget(wrapping(text, 13, Palette::inkSecondary, "message"));
    return card(content);
}

struct GuideStep {
    const char* title;
    const char* text;
    // Null means the step has no code well. Otherwise the text is shown as written, line breaks
    // included, except for a join command, which makeGuide() replaces.
    const char* command;
};

// The order here is the numbering on screen, since makeGuide() counts as it goes. A command that
// starts with "tarnu agent join " is only a marker for the real one, so changing those words also
// means changing the test in makeGuide().
constexpr GuideStep guideSteps[] = {
    {"Give a folder",
     "Choose the folder, whether the agent can change it or only read it, and when its access ends. Tarnu makes a "
     "one-time command.",
     nullptr},
    {"Run the command on the agent's computer",
     "Within the hour, on the server or machine the agent runs on. It needs Tarnu's command-line tool and no "
     "sign-in. It prints the computer's key.",
     "tarnu agent join TARNU-JOIN-\u2026"},
    {"Let it in",
     "Back here, check the key Tarnu shows matches the one the computer printed, then let it in. If it doesn't "
     "match, revoke it.",
     nullptr},
    {"Use the folder from the agent",
     "On that computer the folder is the whole drive. A script or agent works with it through the command line, or "
     "through S3 for tools that speak it.",
     "tarnu ls\ntarnu get report.pdf\ntarnu put results.csv results.csv\n\ntarnu s3 keys create   # then point S3 "
     "tools at\ntarnu serve s3         # 127.0.0.1:9000"},
};

}  // namespace

// The order matters: rebuild() uses giveButton_, guideSteps_ and chevron_ and inserts into
// column_, so the header and the guide must be in place before the first call at the end.
AgentsPane::AgentsPane(AgentsHost& host, QWidget* parent) : QWidget(parent), host_(host), model_(host.agents()) {
    setObjectName(QStringLiteral("agentsPane"));
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(16);

    // The header card.
    auto* header = new QWidget;
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(16, 16, 16, 16);
    headerRow->setSpacing(12);
    headerRow->addWidget(
        new Tile(34, 10, new Symbol(QStringLiteral("key.horizontal"), 15, true, Palette::inkSecondary)), 0,
        Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(makeText(QStringLiteral("Give an agent one folder"), 14, QFont::Medium, Palette::ink));
    texts->addWidget(wrapping(QStringLiteral("A server or script gets keys that open that folder and nothing else. "
                                             "It can't see your other files, or even their names. Its changes come "
                                             "into your drive through this computer."),
                              12.5, Palette::inkSecondary));
    headerRow->addLayout(texts, 1);
    auto* give = new TileButton(QStringLiteral("Give a folder\u2026"), true);
    give->setObjectName(QStringLiteral("giveButton"));
    connect(give, &QAbstractButton::clicked, this, &AgentsPane::giveFolder);
    giveButton_ = give;
    headerRow->addWidget(give, 0, Qt::AlignVCenter);
    column_->addWidget(card(header));

    column_->addWidget(makeGuide());
    // Takes up the spare height below the cards, so they stay together at the top of a tall pane.
    column_->addStretch(1);

    // Both signals have the same type, so one loop connects them. These two values, with the
    // account, are what content() decides from.
    for (auto signal : {&AgentsModel::rowsChanged, &AgentsModel::lastErrorChanged})
        connect(&model_, signal, this, &AgentsPane::rebuild);
    // Signing in or out on an open pane loads again; another signal of the
    // same account does not.
    host_.observeAccount(this, [this] {
        // Rebuilds on every account signal, even on a hidden pane, because the give button and the
        // signed-out card depend on the account. Loading is left out while hidden, as showEvent()
        // does it when the pane next appears.
        rebuild();
        if (isVisible() && host_.accountId() != shownFor_) startRefresh();
    });
    rebuild();
}

// Loads each time the pane is shown, also for an unchanged account, so rows that went stale while
// it was hidden are brought up to date.
void AgentsPane::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    startRefresh();
}

void AgentsPane::startRefresh() {
    // Noted before the refresh starts, so that a further signal for the same account finds it
    // equal and starts no second load. Signing out counts as a change too, as none differs from an
    // id.
    shownFor_ = host_.accountId();
    model_.refresh();
}

// The first case that holds wins. Signed out comes first, so rows the model may still hold are not
// drawn without an account. An error takes the pane over only while there are no rows: once a list
// has loaded, a later failure leaves it on screen.
AgentsPane::Content AgentsPane::content() const {
    if (!host_.accountId()) return Content::signedOut;
    if (model_.lastError() && !model_.rows()) return Content::error;
    if (!model_.rows()) return Content::loading;
    if (model_.rows()->empty()) return Content::empty;
    return Content::rows;
}

// The person's own choice wins once there is one. Until then the guide follows the list: open
// while it is loading or empty, closed as soon as a first row arrives.
bool AgentsPane::guideOpen() const {
    if (guideOpen_) return *guideOpen_;
    return !model_.rows() || model_.rows()->empty();
}

void AgentsPane::toggleGuide() {
    // Negates what is on screen, not the stored value, which may be none. With no rows yet the
    // guide is open, so the first click stores false, and from then on arriving or vanishing rows
    // no longer move it.
    guideOpen_ = !guideOpen();
    // Makes the steps visible before the fade starts on them. Closing has no animation: the steps
    // are simply hidden here.
    rebuild();
    // The steps come in with a short ease-out fade.
    if (*guideOpen_) {
        Animation easeOut;
        easeOut.kind = Animation::Kind::timingCurve;
        easeOut.x2 = 0.58;
        easeOut.duration = 0.18;
        fadeIn(guideSteps_, easeOut);
    }
}

void AgentsPane::giveFolder() {
    // The button is disabled while signed out, but the slot checks again for itself.
    if (!host_.accountId()) return;
    model_.setLastError(std::nullopt);
    // show() returns at once and the sheet lives on, so a second call can come while it is open.
    // That call still clears the error above but opens no second sheet.
    if (sheetDialog_) return;
    auto* dialog = new QDialog(window());
    dialog->setObjectName(QStringLiteral("giveFolderDialog"));
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAccessibleName(QStringLiteral("Give a folder to an agent"));
    // The dialog outlives this function and nothing here deletes it, so closing it has to.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    // The sheet gets a way to close its dialog. The QPointer turns null when the dialog is
    // destroyed, so calling it late does nothing.
    layout->addWidget(new GiveFolderSheet(host_, [dialog = QPointer(dialog)] {
        if (dialog) dialog->close();
    }));
    sheetDialog_ = dialog;
    dialog->show();
}

// Null when no dialog is open. The sheet is found as a descendant of the dialog, whose layout took
// it in.
GiveFolderSheet* AgentsPane::sheet() const {
    return sheetDialog_ ? sheetDialog_->findChild<GiveFolderSheet*>() : nullptr;
}

void AgentsPane::askRevoke(const AgentsModel::Row& row) {
    if (alert_) alert_->close();
    // A copy: a rebuild while the alert is open deletes the row's button together with the row it
    // captured, yet Revoke must still know its scope.
    revoking_ = row;
    auto* alert = new QDialog(window());
    alert->setObjectName(QStringLiteral("revokeAlert"));
    alert->setWindowModality(Qt::WindowModal);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    auto* column = new QVBoxLayout(alert);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(8);
    auto* title =
        new StyledText(plainRuns(qs(AgentsText::revokeTitle(row.record))), 14, QFont::DemiBold, Palette::ink, true);
    title->setObjectName(QStringLiteral("alertTitle"));
    alert->setAccessibleName(title->text());
    column->addWidget(title);
    column->addWidget(
        wrapping(QString::fromUtf8(AgentsText::revokeMessage), 12.5, Palette::inkSecondary, "alertMessage"));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new TileButton(QStringLiteral("Cancel"), true);
    cancel->setObjectName(QStringLiteral("alertCancel"));
    // Escape takes the same path as a click on Cancel.
    cancel->setShortcut(QKeySequence(Qt::Key_Escape));
    connect(cancel, &QAbstractButton::clicked, this, &AgentsPane::cancelRevoke);
    buttons->addWidget(cancel);
    auto* revoke = new DangerButton(QStringLiteral("Revoke"));
    revoke->setObjectName(QStringLiteral("alertRevoke"));
    connect(revoke, &QAbstractButton::clicked, this, &AgentsPane::confirmRevoke);
    buttons->addWidget(revoke);
    column->addLayout(buttons);
    // However the alert closes, nothing is being revoked any more.
    connect(alert, &QDialog::finished, this, [this] { revoking_.reset(); });
    connect(alert, &QObject::destroyed, this, [this] { revoking_.reset(); });
    alert_ = alert;
    alert->show();
}

void AgentsPane::confirmRevoke() {
    // The model is handed a reference to an id inside revoking_, so revoking_ may be cleared only
    // after this call returns. With nothing to revoke, the click just closes the alert.
    if (revoking_) model_.revoke(revoking_->record.id);
    cancelRevoke();
}

// Also the last step of confirmRevoke(). By then the revocation has been started, and closing the
// alert does not take it back.
void AgentsPane::cancelRevoke() {
    revoking_.reset();
    if (alert_) alert_->close();
}

QWidget* AgentsPane::makeRow(const AgentsModel::Row& row) {
    // One reading of the clock serves both the stage and the status line, so the buttons and the
    // text of a row cannot disagree about whether it has expired.
    const auto now = model_.now();
    const auto stage = row.stage(now);
    auto* widget = new QWidget;
    widget->setObjectName(qs("row:" + row.record.label));
    widget->setMinimumHeight(54);
    auto* line = new QHBoxLayout(widget);
    line->setContentsMargins(16, 10, 16, 10);
    line->setSpacing(12);
    QWidget* glyph =
        stage == AgentsModel::Stage::waiting
            ? static_cast<QWidget*>(new Symbol(QStringLiteral("hourglass"), 14, false, Palette::inkSecondary))
            : new ServerGlyph(14);
    line->addWidget(new Tile(32, 9, glyph), 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* titleLine = new QHBoxLayout;
    titleLine->setSpacing(6);
    auto* title = new StyledText(plainRuns(qs(row.record.label)), 14, QFont::Medium, Palette::ink, false);
    title->setObjectName(QStringLiteral("title"));
    titleLine->addWidget(title);
    titleLine->addWidget(new AccessChip(qs(AgentsText::accessText(row.record.access))));
    titleLine->addStretch(1);
    texts->addLayout(titleLine);
    auto* detail =
        new StyledText(plainRuns(qs(AgentsText::detailLine(row))), 12, QFont::Normal, Palette::inkSecondary, false);
    detail->setObjectName(QStringLiteral("detail"));
    texts->addWidget(detail);
    // A failed round is coloured as a warning only on a live scope. At any other stage the status
    // keeps the quiet colour, even if a failure is recorded.
    const bool failedLive =
        stage == AgentsModel::Stage::live && row.round && row.round->kind == AgentsModel::Round::Kind::failed;
    auto* status =
        wrapping(qs(AgentsText::statusLine(row, now)), 12, failedLive ? Palette::warn : Palette::inkTertiary, "status");
    // Room for two lines and 2 points to spare: with a line spacing of 15 that is 32. A long
    // failure sentence therefore cannot stretch the row.
    status->setMaximumHeight(status->fontMetrics().lineSpacing() * 2 + 2);
    texts->addWidget(status);
    line->addLayout(texts, 1);

    // Being joined means a computer has joined, which is why `agent` can be dereferenced below
    // without a test.
    if (stage == AgentsModel::Stage::joined) {
        auto* letIn = new TileButton(QStringLiteral("Let in"), true);
        letIn->setObjectName(QStringLiteral("letIn"));
        // Copies, because `row` belongs to a list local to rebuild() and is gone by the time of a
        // click. If the record's key has changed since, the click still carries the key that was
        // on screen.
        const UUID id = row.record.id;
        const Bytes key = row.record.agent->publicKey;
        // The key shown on this row's detail line is the one let in.
        connect(letIn, &QAbstractButton::clicked, this, [this, id, key] { model_.letIn(id, key); });
        line->addWidget(letIn, 0, Qt::AlignVCenter);
    }
    // A scope can be revoked at every stage that has not ended, so a joined row carries both
    // buttons and an ended one neither.
    if (!AgentsModel::isEnded(stage)) {
        auto* revoke = new QuietButton(QStringLiteral("Revoke"));
        revoke->setObjectName(QStringLiteral("revoke"));
        connect(revoke, &QAbstractButton::clicked, this, [this, row] { askRevoke(row); });
        line->addWidget(revoke, 0, Qt::AlignVCenter);
    }
    return widget;
}

QWidget* AgentsPane::makeRows(const std::vector<AgentsModel::Row>& rows, bool ended) {
    auto* group = new QWidget;
    group->setObjectName(ended ? QStringLiteral("endedGroup") : QStringLiteral("currentGroup"));
    auto* column = new QVBoxLayout(group);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    if (ended) {
        auto* title = makeText(QStringLiteral("Ended"), 12, QFont::Normal, Palette::inkTertiary);
        title->setContentsMargins(4, 0, 0, 0);
        column->addWidget(title);
    }
    auto* list = new QWidget;
    auto* lines = new QVBoxLayout(list);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(0);
    // Rows keep the order they are given in. The line goes before each row but the first, so three
    // rows have two lines and a single row none.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) lines->addWidget(new Hairline);
        lines->addWidget(makeRow(rows[i]));
    }
    column->addWidget(card(list));
    if (ended) setDesignOpacity(group, 0.55);
    return group;
}

// Called once, from the constructor. It sets chevron_ and guideSteps_, which rebuild() later turns
// and shows or hides without making the guide again.
QWidget* AgentsPane::makeGuide() {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* toggle = new PlainButton;
    toggle->setObjectName(QStringLiteral("guideToggle"));
    auto* headerRow = new QHBoxLayout(toggle);
    headerRow->setContentsMargins(16, 16, 16, 16);
    headerRow->addWidget(makeText(QStringLiteral("How to set it up"), 14, QFont::Medium, Palette::ink));
    headerRow->addStretch(1);
    chevron_ = new ChevronGlyph;
    headerRow->addWidget(chevron_);
    connect(toggle, &QAbstractButton::clicked, this, &AgentsPane::toggleGuide);
    column->addWidget(toggle);

    guideSteps_ = new QWidget;
    guideSteps_->setObjectName(QStringLiteral("guideSteps"));
    auto* steps = new QVBoxLayout(guideSteps_);
    steps->setContentsMargins(16, 0, 16, 16);
    steps->setSpacing(16);
    int number = 0;
    for (const auto& step : guideSteps) {
        auto* line = new QHBoxLayout;
        line->setSpacing(10);
        line->addWidget(new StepNumber(++number), 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(makeText(QString::fromUtf8(step.title), 13, QFont::Medium, Palette::ink));
        texts->addWidget(wrapping(QString::fromUtf8(step.text), 12.5, Palette::inkSecondary));
        if (step.command) {
            texts->addSpacing(4);
            // The join names the service where the agent's computer would
            // not find it by itself.
            const bool join = std::string_view(step.command).starts_with("tarnu agent join ");
            texts->addWidget(new CodeWell(join ? QString::fromStdString(model_.joinCommand("TARNU-JOIN-\u2026"))
                                               : QString::fromUtf8(step.command),
                                          10, 10));
        }
        line->addLayout(texts, 1);
        steps->addLayout(line);
    }
    steps->addWidget(wrapping(QStringLiteral("What it writes comes into your drive while this computer is on and "
                                             "Tarnu is open. Overwrites keep a version, and deletes go to Recently "
                                             "deleted."),
                              12, Palette::inkTertiary, "footnote"));
    column->addWidget(guideSteps_);
    auto* surface = card(content);
    surface->setObjectName(QStringLiteral("guide"));
    return surface;
}

// Safe-keeping of the old block aside, this reads everything afresh, so it may be called at any
// time after construction and as often as wanted.
void AgentsPane::rebuild() {
    giveButton_->setEnabled(host_.accountId().has_value());
    if (state_) {
        // The rebuild may have been set off by a button inside this very block, so it is not
        // deleted on the spot but once control is back in the event loop. Dropping the parent
        // takes it out of column_ right away, which keeps the positions there right for the new
        // block.
        state_->hide();
        state_->setParent(nullptr);
        state_->deleteLater();
    }
    state_ = new QWidget;
    state_->setObjectName(QStringLiteral("state"));
    auto* column = new QVBoxLayout(state_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    switch (content()) {
        case Content::signedOut:
            column->addWidget(
                messageCard(QStringLiteral("Sign in and unlock your vault to give a folder to an agent.")));
            break;
        case Content::error: {
            auto* inner = new QWidget;
            auto* line = new QHBoxLayout(inner);
            line->setContentsMargins(16, 16, 16, 16);
            line->setSpacing(12);
            // content() answers error only when lastError() is set, so the dereference holds; the
            // same goes for rows() in the rows case.
            line->addWidget(wrapping(qs(*model_.lastError()), 12, Palette::warn, "error"), 1);
            auto* retry = new TileButton(QStringLiteral("Try again"), true);
            retry->setObjectName(QStringLiteral("tryAgain"));
            connect(retry, &QAbstractButton::clicked, this, [this] { model_.refresh(); });
            line->addWidget(retry, 0, Qt::AlignVCenter);
            column->addWidget(card(inner));
            break;
        }
        case Content::loading:
            column->addWidget(messageCard(QStringLiteral("Loading\u2026")));
            break;
        case Content::empty:
            column->addWidget(messageCard(QStringLiteral("No folders given yet.")));
            break;
        case Content::rows: {
            std::vector<AgentsModel::Row> current, ended;
            const auto now = model_.now();
            // Splits the list without reordering it: live, expired, waiting becomes live, waiting
            // in the first group and expired in the second. A group with no rows is left out,
            // title included.
            for (const auto& row : *model_.rows())
                (AgentsModel::isEnded(row.stage(now)) ? ended : current).push_back(row);
            if (!current.empty()) column->addWidget(makeRows(current, false));
            if (!ended.empty()) column->addWidget(makeRows(ended, true));
            break;
        }
    }
    // Without the block, column_ holds the header at 0, the guide at 1 and the stretch at 2.
    // Inserting at 1 puts the block between header and guide.
    column_->insertWidget(1, state_);

    // Worked out again on each rebuild, since new rows can open or close a guide the person has
    // not yet toggled.
    const bool open = guideOpen();
    guideSteps_->setVisible(open);
    chevron_->setTurn(open ? 1 : 0);
}

}  // namespace tarnu
