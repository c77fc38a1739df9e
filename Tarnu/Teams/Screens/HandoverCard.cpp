/*
 * Puts each side of a team's ownership transfer into a widget that makes one asynchronous call on
 * the team model. The sheet sends the offer and calls its done callback only when the answer is
 * true. The card is laid out once, in its constructor, from the handover it was given, so a
 * changed handover needs a new card. Both check working_ before a call, so a second click returns
 * early, and both end the busy state in the callback through a QPointer, since the widget may be
 * gone by then.
 */
#include "Tarnu/Teams/Screens/HandoverCard.h"

#include <QBoxLayout>
#include <QPainter>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/Progress.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Teams/Screens/TeamScreensHost.h"
#include "Tarnu/Teams/TeamsModel.h"

namespace tarnu {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// ---- The owner's sheet ------------------------------------------------------------------------------

MakeOwnerSheet::MakeOwnerSheet(TeamScreensHost& host, TeamWorkspace ws, TeamMember member, std::function<void()> onDone,
                               QWidget* parent)
    : TeamActionSheet(host, std::move(onDone), parent), ws_(std::move(ws)), member_(std::move(member)) {
    host_.teamModel().setLastError(std::nullopt);
    // Built here rather than from the base constructor: titleArguments() and detail() read ws_ and
    // member_, which are set only after the base, and a virtual call made there would not reach
    // these overrides.
    rebuild();
}

QStringList MakeOwnerSheet::titleArguments() const {
    // An unset name and an empty one are treated alike: both put the email address in the title's
    // %1.
    return {q(member_.name && !member_.name->empty() ? *member_.name : member_.email)};
}

QString MakeOwnerSheet::detail() const {
    return q(member_.email) + " becomes the owner of " + q(ws_.name) +
           " once they accept, and can then delete the team. You stay an admin and can leave afterwards.";
}

QAbstractButton* MakeOwnerSheet::makeAction(QWidget* label) {
    auto* button = new PillButton(label, PillButton::Options{std::nullopt, true});
    button->setAccessibleName(QStringLiteral("Send offer"));
    connect(button, &QAbstractButton::clicked, this, [this] { send(); });
    return button;
}

void MakeOwnerSheet::send() {
    if (working_) return;
    setWorking(true);
    QPointer<MakeOwnerSheet> self(this);
    // Copied because the callback may run after the sheet, and its onDone_, are gone.
    auto done = onDone_;
    // Cancel may close the sheet meanwhile; the offer and its refresh still finish.
    host_.teamModel().offerOwnership(member_, ws_, [self, done](std::optional<bool> sent) {
        // No answer and false both skip done(). As done() may close the sheet, self is tested
        // after it and not before.
        if (sent.value_or(false)) done();
        if (self) self->setWorking(false);
    });
}

// ---- The offered admin's card -----------------------------------------------------------------------

HandoverCard::HandoverCard(TeamScreensHost& host, TeamWorkspace ws, TeamHandover handover, QWidget* parent)
    : QWidget(parent), host_(host), ws_(std::move(ws)), handover_(std::move(handover)) {
    auto* frame = new QHBoxLayout(this);
    frame->setContentsMargins(16, 16, 16, 16);
    frame->setSpacing(12);
    crown_ = new QWidget;
    crown_->setFixedSize(32, 32);
    auto* centre = new QHBoxLayout(crown_);
    centre->setContentsMargins(0, 0, 0, 0);
    centre->addWidget(new Symbol(QStringLiteral("crown"), 15, true, Palette::accent), 0, Qt::AlignCenter);
    frame->addWidget(crown_, 0, Qt::AlignTop);

    auto* column = new QVBoxLayout;
    column->setSpacing(6);
    frame->addLayout(column, 1);
    title_ = new StyledText(plainRuns(titleFor(ws_)), 13.5, QFont::Normal, Palette::ink, true);
    column->addWidget(title_);
    detail_ = new StyledText(plainRuns(detailFor(ws_, handover_)), 12, QFont::Normal, Palette::inkSecondary, true);
    column->addWidget(detail_);
    // Once accepted there is nothing left to answer, so the buttons are not made and accept_,
    // decline_ and busy_ stay null.
    if (!handover_.accepted) {
        auto* buttons = new QHBoxLayout;
        buttons->setContentsMargins(0, 4, 0, 0);
        buttons->setSpacing(8);
        buttons->addStretch(1);
        decline_ = new TileButton(QStringLiteral("Decline"), true);
        decline_->setAccessibleName(QStringLiteral("Decline"));
        connect(decline_, &QAbstractButton::clicked, this, [this] { decline(); });
        buttons->addWidget(decline_, 0, Qt::AlignVCenter);
        // The label sits inside the Accept button and setWorking() sets it busy for either answer.
        busy_ = new BusyLabel(new Text(QStringLiteral("Accept")), false, ControlSize::small);
        accept_ = new PillButton(busy_, PillButton::Options{std::nullopt, true});
        accept_->setAccessibleName(QStringLiteral("Accept"));
        connect(accept_, &QAbstractButton::clicked, this, [this] { accept(); });
        buttons->addWidget(accept_, 0, Qt::AlignVCenter);
        column->addLayout(buttons);
    }
}

QString HandoverCard::titleFor(const TeamWorkspace& ws) {
    return q(ws.ownerEmail) + " wants to make you the owner of " + q(ws.name) + ".";
}

QString HandoverCard::detailFor(const TeamWorkspace& ws, const TeamHandover& handover) {
    // Accepting does not complete the transfer: the last step is left to the owner's Tarnu, so the
    // text names the owner.
    if (handover.accepted)
        return "Accepted. " + q(ws.ownerEmail) + "'s Tarnu hands the team over the next time it opens.";
    return QStringLiteral("As the owner you'd manage who's in the team, and you could delete it.");
}

void HandoverCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    // Resolving the colour on each paint means no stored colour has to be replaced when the
    // appearance changes.
    painter.fillPath(continuousRect(rect(), 14), Palette::accentSoft.resolve(this));
}

// The null checks serve the accepted card, which has no buttons.
void HandoverCard::setWorking(bool value) {
    working_ = value;
    if (accept_) accept_->setEnabled(!value);
    if (decline_) decline_->setEnabled(!value);
    if (busy_) busy_->setBusy(value);
}

void HandoverCard::accept() { answer(true); }
void HandoverCard::decline() { answer(false); }

void HandoverCard::answer(bool accepting) {
    // accept() and decline() are public, so this test also holds for calls that do not come from a
    // button, including on a card that has none.
    if (working_ || handover_.accepted) return;
    setWorking(true);
    QPointer<HandoverCard> self(this);
    // The answer's value is not used: either way the buttons are enabled again, and handover_
    // keeps what the card was built with.
    auto finished = [self](std::optional<bool>) {
        if (self) self->setWorking(false);
    };
    if (accepting)
        host_.teamModel().acceptOwnership(ws_, finished);
    else
        host_.teamModel().cancelOwnership(ws_, finished);
}

}  // namespace tarnu
