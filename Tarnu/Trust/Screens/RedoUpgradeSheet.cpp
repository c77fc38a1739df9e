/*
 * Lets an owner redo a team's upgrade alone, and lets an admin ask for it, approve another admin's
 * request or redo it with collected approvals. What is typed is kept in members, so it outlives
 * the widgets that show it, and each action copies those values before its work begins. The text
 * an admin must send on lands in `made_`, which the content shows in a read-only box. Whether the
 * person is the owner decides the wording, the fields and the buttons alike, so those places must
 * change together.
 */
#include "Tarnu/Trust/Screens/RedoUpgradeSheet.h"

#include <QBoxLayout>
#include <QPointer>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/ElidedLine.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Teams/Clipboard.h"
#include "Tarnu/Teams/Screens/TeamScreensHost.h"
#include "Tarnu/Teams/TeamRules.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "Tarnu/Trust/Screens/TrustViews.h"

namespace tarnu {

// Shows a long text in a small fixed box. It may break between any two characters, as the scroll
// bars are off and a text without spaces would otherwise run out of view.
MadeText::MadeText(const QString& text, QWidget* parent) : QPlainTextEdit(text, parent) {
    setReadOnly(true);
    setFrameShape(QFrame::NoFrame);
    setWordWrapMode(QTextOption::WrapAnywhere);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFont(designFont(10.5, QFont::Normal, FontDesign::monospaced));
    document()->setDocumentMargin(0);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("background: transparent;"));
    // Room for three lines and 2 pixels more: a line spacing of 13 gives 41. It depends on the
    // font, so the font must be set before this line.
    setFixedHeight(fontMetrics().lineSpacing() * 3 + 2);
}

void MadeText::paintEvent(QPaintEvent* event) {
    // The colour follows the appearance the text is drawn in, which may be
    // set on its window only after the text was made.
    const QColor wanted = Palette::inkSecondary.resolve(this);
    // Set only when the colour differs, because setting a palette asks for a repaint, and doing so
    // at each paint would keep the box repainting.
    if (palette().color(QPalette::Text) != wanted) {
        QPalette shown = palette();
        shown.setColor(QPalette::Text, wanted);
        setPalette(shown);
    }
    QPlainTextEdit::paintEvent(event);
}

// Lays out one row per person in the order given: address, role, fingerprint. Only the address
// stretches and shortens; the other two keep their own width.
PeopleList::PeopleList(std::vector<UpgradePlan::Person> people, QWidget* parent) : QWidget(parent) {
    auto* inner = new QWidget;
    auto* stack = new QVBoxLayout(inner);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    for (std::size_t i = 0; i < people.size(); ++i) {
        const auto& person = people[i];
        auto* entry = new QWidget;
        auto* row = new QHBoxLayout(entry);
        row->setContentsMargins(12, 8, 12, 8);
        row->setSpacing(10);
        // A long address keeps its start and end.
        row->addWidget(new ElidedLine(qText(person.email), 13, QFont::Medium, Palette::ink, Qt::ElideMiddle), 1,
                       Qt::AlignVCenter);
        row->addSpacing(8);
        row->addWidget(makeText(QString::fromStdString(TeamRules::capitalizedRoleName(person.role)), 12, QFont::Normal,
                                Palette::inkSecondary),
                       0, Qt::AlignVCenter);
        row->addWidget(
            makeText(qText(person.fingerprint), 11.5, QFont::Normal, Palette::inkSecondary, FontDesign::monospaced), 0,
            Qt::AlignVCenter);
        stack->addWidget(entry);
        // A line goes between rows but not after the last: three people give two lines, one person
        // gives none. Adding to `i`, not subtracting from the unsigned size, avoids wrapping below
        // zero.
        if (i + 1 < people.size()) {
            auto* line = new FilledShape(Palette::hairline, FilledShape::Shape::rectangle);
            line->setFixedHeight(1);
            stack->addWidget(line);
            ++separators_;
        }
    }
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(groupSurface(inner, 12));
}

RedoUpgradeSheet::RedoUpgradeSheet(TeamScreensHost& host, TeamWorkspace ws, std::function<void()> onDone,
                                   QWidget* parent)
    : FramedSheet(host, std::move(onDone), parent), ws_(std::move(ws)) {
    // Comes after `ws_` is set, because title() and detail() read the team's name from it.
    start();
}

TextRuns RedoUpgradeSheet::title() const {
    return templateRuns(QStringLiteral("Redo **%1**'s upgrade"), {qText(ws_.name)});
}

QString RedoUpgradeSheet::detail() const {
    if (isOwner())
        return QStringLiteral(
            "The upgrade is written again, signed by you. Everyone's computer asks its person before switching to it.");
    return "Without the owner, most of " + qText(ws_.name) +
           "'s admins sign it. Ask for it here and send the request to the other admins; paste back what they send "
           "you.";
}

// Ties a text field to `value`, which is held by reference and so must be a member of the sheet,
// not a local. The text is filled in before the signal is connected, so drawing a field with its
// kept text does not run the handler.
QLineEdit* RedoUpgradeSheet::field(QLayout* column, const QString& prompt, QString& value) {
    auto* made = named(new Field(prompt), prompt);
    made->edit()->setText(value);
    connect(made->edit(), &QLineEdit::textChanged, this, [this, &value](const QString& text) {
        value = text;
        // The buttons follow what is typed without drawing the sheet again,
        // which would take the keyboard focus away.
        if (approve_) approve_->setEnabled(!working_ && !token_.isEmpty());
        if (redo_) redo_->setEnabled(!working_ && (isOwner() || !approvals_.isEmpty()));
    });
    column->addWidget(made);
    return made->edit();
}

QWidget* RedoUpgradeSheet::makeContent() {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    // Cleared first because the owner gets none of these three fields, and pointers to earlier
    // ones must not remain.
    reasonField_ = tokenField_ = approvalsField_ = nullptr;
    keyHashesField_ =
        field(column, QString::fromUtf8("Key versions members reported, like 2=\u2026 (optional)"), keyHashes_);
    if (!isOwner()) {
        reasonField_ = field(column, QStringLiteral("Why"), reason_);
        // Holds either the request made by ask() or the approval made by approve(); the later one
        // replaces the earlier in the same box.
        if (made_) {
            column->addWidget(new StyledText(plainRuns(QString::fromUtf8(sendCaption)), 12, QFont::Normal,
                                             Palette::inkSecondary, true));
            column->addWidget(named(new MadeText(*made_), QStringLiteral("Request")));
        }
        tokenField_ = field(column, QStringLiteral("A request someone sent you, to approve or to redo with"), token_);
        approvalsField_ = field(column, QStringLiteral("Approvals the other admins sent back"), approvals_);
    }
    return content;
}

// The enabling rules here repeat those in field(): this sets them when the buttons are made, that
// one while the person types. A change to one needs the same change in the other.
QWidget* RedoUpgradeSheet::makeAction() {
    auto* actions = new QWidget;
    auto* row = new QHBoxLayout(actions);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    ask_ = approve_ = nullptr;
    if (!isOwner()) {
        ask_ = named(new TileButton(QString::fromUtf8("Ask\u2026"), true), QString::fromUtf8("Ask\u2026"));
        ask_->setEnabled(!working_);
        connect(ask_, &QAbstractButton::clicked, this, [this] { ask(); });
        row->addWidget(ask_);
        approve_ = named(new TileButton(QStringLiteral("Approve"), true), QStringLiteral("Approve"));
        // White space counts: the text is taken exactly as typed.
        approve_->setEnabled(!working_ && !token_.isEmpty());
        connect(approve_, &QAbstractButton::clicked, this, [this] { approve(); });
        row->addWidget(approve_);
    }
    redo_ = busyPill(QStringLiteral("Redo"), working_);
    // The owner can redo with every field empty. An admin needs some text in the approvals field;
    // its content is not checked here.
    redo_->setEnabled(!working_ && (isOwner() || !approvals_.isEmpty()));
    connect(redo_, &QAbstractButton::clicked, this, [this] { redo(); });
    row->addWidget(redo_);
    return actions;
}

// The reason is copied now, so later typing does not alter what is sent. Success and failure both
// finish with false, as the outcome is a text to show in the sheet; `made_` is set before that
// call.
void RedoUpgradeSheet::ask() {
    const TeamWorkspace ws = ws_;
    const std::string reason = reason_.toStdString();
    QPointer<RedoUpgradeSheet> alive(this);
    work([this, alive, ws, reason](Finish finish) {
        host_.teamModel().proposeAbandon(ws, reason, [alive, finish](std::optional<std::string> request) {
            // A failure clears a request shown before.
            if (alive) alive->made_ = request ? std::optional<QString>(qText(*request)) : std::nullopt;
            finish(false);
        });
    });
}

void RedoUpgradeSheet::approve() {
    const TeamWorkspace ws = ws_;
    const std::string token = token_.toStdString();
    QPointer<RedoUpgradeSheet> alive(this);
    work([this, alive, ws, token](Finish finish) {
        // The model checks the request against this team, and that its
        // proposer is the owner or an admin, before anything is signed.
        host_.teamModel().approveAbandon(token, ws, [this, alive, finish](std::optional<std::string> approval) {
            // Tests `alive` before touching the clipboard, which is reached through `this`. A
            // failed approval leaves both the clipboard and `made_` as they were, unlike a failed
            // ask().
            if (approval && alive) {
                // An approval is made to be sent on: no secret mark.
                host_.clipboard().setText(*approval, false);
                alive->made_ = qText(*approval);
            }
            finish(false);
        });
    });
}

void RedoUpgradeSheet::redo() {
    const TeamWorkspace ws = ws_;
    // The owner needs no request; an admin redoes with the one they asked
    // for here, else with the one pasted.
    std::string request;
    if (!isOwner()) request = made_ ? made_->toStdString() : token_.toStdString();
    const std::string approvals = approvals_.toStdString();
    const std::string keyHashes = keyHashes_.toStdString();
    // The one action that passes on its real result instead of false. Its callback touches only
    // `finish`, so it needs no weak pointer to the sheet.
    work([this, ws, request, approvals, keyHashes](Finish finish) {
        host_.teamModel().redoUpgrade(ws, request, approvals, keyHashes, [finish](bool redone) { finish(redone); });
    });
}

}  // namespace tarnu
