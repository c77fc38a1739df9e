/*
 * Draws a team's fork state as a column of up to three parts: the offer or its notice, the two
 * histories with their requests, and the changes to make again. setFork() stores a copy of the
 * state and rebuild() makes the whole body anew from it, so pointers to its widgets last only
 * until the next rebuild. The buttons don't change the fork state themselves: Switch and Keep open
 * a sheet through the slot, Approve and Done call the team model, and the result shows when
 * setFork() is next called. Declining is the exception, a local flag that redraws at once.
 */
#include "Tarnu/Trust/Screens/ForkSection.h"

#include <QBoxLayout>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"
#include "Tarnu/Teams/Screens/TeamScreensHost.h"
#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "Tarnu/Trust/Screens/TrustKit.h"
#include "Tarnu/Trust/Screens/TrustSheetHost.h"
#include "Tarnu/Trust/Screens/TrustViews.h"

namespace tarnu {

// Keeps references to the host and the sheet slot, so both must outlive the section. The first
// rebuild draws a default fork state; real content comes with setFork().
ForkSection::ForkSection(TeamScreensHost& host, TeamWorkspace ws, TrustSheetSlot& sheet, QWidget* parent)
    : QWidget(parent), host_(host), ws_(std::move(ws)), sheet_(sheet) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    rebuild();
}

// Options and requests don't count on their own, because rebuild() draws them only inside
// makeHistories(), which needs a finding.
bool ForkSection::shows(const TeamTrustState::Fork& fork) {
    return fork.finding || fork.offer || fork.pendingSwitch || !fork.redo.empty();
}

// Leaves declined_ as it is, so a refresh of the state doesn't bring back a card the person has
// already declined.
void ForkSection::setFork(const TeamTrustState::Fork& fork) {
    fork_ = fork;
    rebuild();
}

// The reason and the confirming person are optional and the full stop comes after both. With Ana,
// the reason "Newer" and Ben it starts: Ana kept it: “Newer”, and Ben confirmed it. With neither
// it is just: Ana kept it.
QString ForkSection::offerMessage(const TeamTrustState::Fork::Offer& offer) {
    QString text = qText(offer.byEmail) + " kept it";
    if (!offer.reason.empty())
        text += QString::fromUtf8(": \u201C") + qText(offer.reason) + QString::fromUtf8("\u201D");
    if (offer.confirmedBy) text += ", and " + qText(*offer.confirmedBy) + " confirmed it";
    return text +
           ". Your files stay readable either way. If you switch, changes made here after the histories split (from "
           "change " +
           QString::number(offer.forkSeq) + ") are listed for you to make again.";
}

QString ForkSection::requestTitle(const TeamTrustState::Fork::Request& request) {
    return qText(request.byEmail) + " asks to keep the history at change " + QString::number(request.keepSeq);
}

// Joins its parts with middle dots, leaving out an empty reason. One approval of two needed, the
// reason "Newer" and a stale request give: “Newer” · 1 of 2 approved · out of date.
QString ForkSection::requestDetail(const TeamTrustState::Fork::Request& request) {
    QString text;
    if (!request.reason.empty())
        text += QString::fromUtf8("\u201C") + qText(request.reason) + QString::fromUtf8("\u201D \u00B7 ");
    text += QString::number(request.approvals.size()) + " of " +
            (request.needed ? QString::number(*request.needed) : QStringLiteral("the owner")) + " approved";
    if (request.stale) text += QString::fromUtf8(" \u00B7 out of date");
    return text;
}

// For change 14 made by this person: Change 14 on the other history, yours.
QString ForkSection::redoDetail(const TeamTrustState::Fork::Redo& redo) {
    return "Change " + QString::number(redo.seq) + " on the other history" + (redo.mine ? ", yours" : "");
}

void ForkSection::rebuild() {
    if (body_) {
        // Hidden at once so that the old and new body don't show together, but deleted later: the
        // decline button lives in this body and calls rebuild() from its own click.
        body_->hide();
        body_->deleteLater();
    }
    // Each part below is drawn only in some states, so every pointer is cleared first; otherwise
    // the accessors could return widgets of the body being deleted.
    histories_ = requests_ = redo_ = nullptr;
    offer_ = notice_ = nullptr;
    keeps_.clear();
    approves_.clear();
    switch_ = decline_ = done_ = nullptr;

    body_ = new QWidget;
    auto* column = new QVBoxLayout(body_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    makeOffer(column);
    if (fork_.finding)
        if (const auto* differ = std::get_if<TeamTrustState::Fork::HistoriesDiffer>(&*fork_.finding))
            makeHistories(column, *differ);
    if (!fork_.redo.empty()) makeRedo(column);
    layout()->addWidget(body_);
}

// Draws at most one of three things, tested in this order: the note that the offer was declined,
// the offer itself, or the note that a switch awaits confirmation. An offer therefore wins over a
// pending switch. Returns the widget it added, or null when there was nothing to draw.
QWidget* ForkSection::makeOffer(QVBoxLayout* column) {
    const QString name = qText(ws_.name);
    // Used by the Switch button of both the card and the declined note. It only opens the sheet;
    // nothing is switched here.
    auto openSwitch = [this] { sheet_.present(TrustSheet::of(TrustSheet::Kind::switchHistory)); };
    // Needs the offer as well as the flag, so the note disappears once the offer is gone. Its
    // Switch button keeps the choice open after declining.
    if (fork_.offer && declined_) {
        auto* box = new QWidget;
        auto* stack = new QVBoxLayout(box);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(6);
        notice_ =
            new NoticeRow(QStringLiteral("arrow.triangle.branch"), QStringLiteral("You're staying on this history"),
                          name + "'s admins kept the other one. You can switch from here any time.");
        stack->addWidget(notice_);
        auto* row = new QHBoxLayout;
        row->addStretch(1);
        switch_ = named(new QuietButton(QString::fromUtf8("Switch\u2026")), QString::fromUtf8("Switch\u2026"));
        connect(switch_, &QAbstractButton::clicked, this, openSwitch);
        row->addWidget(switch_);
        stack->addLayout(row);
        column->addWidget(box);
        return box;
    }
    if (fork_.offer) {
        const auto& offer = *fork_.offer;
        auto* card = new TintedCard(Palette::accentSoft, 14);
        auto* stack = new QVBoxLayout(card);
        stack->setContentsMargins(16, 16, 16, 16);
        stack->setSpacing(10);
        stack->addWidget(new StyledText(plainRuns(qText(offer.question)), 14, QFont::Medium, Palette::ink, true));
        stack->addWidget(
            new StyledText(plainRuns(offerMessage(offer)), 12, QFont::Normal, Palette::inkSecondary, true));
        auto* row = new QHBoxLayout;
        row->addStretch(1);
        switch_ = named(new TileButton(QString::fromUtf8("Switch\u2026"), true), QString::fromUtf8("Switch\u2026"));
        connect(switch_, &QAbstractButton::clicked, this, openSwitch);
        row->addWidget(switch_, 0, Qt::AlignVCenter);
        // The same text serves as the button's label and its name, and comes from SwitchOffer so
        // that it is defined in one place.
        const QString no = QString::fromUtf8(SwitchOffer::defaultAnswer);
        decline_ = named(new PillButton(no, PillButton::Options{std::nullopt, true}), no);
        connect(decline_, &QAbstractButton::clicked, this, [this] {
            // Remembered only while this section exists; nothing is stored.
            declined_ = true;
            rebuild();
        });
        row->addWidget(decline_, 0, Qt::AlignVCenter);
        stack->addLayout(row);
        offer_ = card;
        column->addWidget(card);
        return card;
    }
    // No button here, so switch_ and decline_ stay null in this state.
    if (fork_.pendingSwitch) {
        notice_ = new NoticeRow(QStringLiteral("hourglass"), name + "'s admins kept the other history",
                                qText(fork_.pendingSwitch->byEmail) +
                                    " kept it. Your computer offers to switch once the owner or another admin has "
                                    "confirmed it. Until then nothing changes here.");
        column->addWidget(notice_);
        return notice_;
    }
    return nullptr;
}

void ForkSection::makeHistories(QVBoxLayout* column, const TeamTrustState::Fork::HistoriesDiffer& differ) {
    histories_ = new RowGroup(QStringLiteral("Two histories"));
    // Either head may be missing, and its row is then left out. Both rows get the same split
    // point.
    if (differ.mine)
        histories_->add(new HeadRow(QStringLiteral("Yours"), differ.splitAt, *differ.mine, host_.clipboard()));
    if (differ.theirs)
        histories_->add(
            new HeadRow(QStringLiteral("The other one"), differ.splitAt, *differ.theirs, host_.clipboard()));
    for (const auto& option : fork_.options) {
        auto* keep = named(new TileButton(QString::fromUtf8("Keep\u2026"), true), QString::fromUtf8("Keep\u2026"));
        // An option this person may not choose is still listed, with its button disabled, and the
        // row's second line says who chooses. keeps_ thus has one button per option, in the same
        // order.
        keep->setEnabled(option.mayI);
        // The option is captured by value, because fork_ may be replaced by setFork() and a
        // reference into it would then dangle.
        connect(keep, &QAbstractButton::clicked, this, [this, option] { sheet_.present(TrustSheet::resolve(option)); });
        keeps_.push_back(keep);
        histories_->add(new Row(option.mine ? QStringLiteral("Keep yours") : QStringLiteral("Keep the other one"),
                                qText(TeamTrust::whoChooses(option.ownerEmail, option.needed, option.eligible)), keep));
    }
    column->addWidget(histories_);

    if (!fork_.requests.empty()) {
        requests_ = new RowGroup(QStringLiteral("Asked to keep one"));
        for (const auto& request : fork_.requests) {
            QWidget* trailing;
            // A request this person has approved gets a chip in place of a button. approves_ holds
            // only the buttons, so its indexes need not match those of fork_.requests.
            if (request.iApproved) {
                trailing = new Chip(QStringLiteral("Approved"), Chip::Tone::good);
            } else {
                auto* approve = named(new TileButton(QStringLiteral("Approve"), true), QStringLiteral("Approve"));
                // A stale request stays in the list, marked out of date, but can't be approved.
                approve->setEnabled(!request.stale);
                // Only what the team service verified is listed, and the
                // approval signs the request the service holds under this id.
                connect(approve, &QAbstractButton::clicked, this,
                        [this, id = request.id] { host_.teamModel().approveResolve(ws_, id); });
                approves_.push_back(approve);
                trailing = approve;
            }
            requests_->add(new Row(requestTitle(request), requestDetail(request), trailing));
        }
        column->addWidget(requests_);
    }
    // Added whether or not there are requests. The text is escaped so that no character in it is
    // taken for markdown.
    column->addWidget(new Footnote(markdownEscaped(QString::fromUtf8(note))));
}

// Called only with a non-empty list, so the group never shows a Done button without entries above
// it.
void ForkSection::makeRedo(QVBoxLayout* column) {
    redo_ = new RowGroup(QStringLiteral("Changes to make again"));
    for (const auto& entry : fork_.redo) {
        PersonLine::Person line;
        // The person row is reused for its two-line layout: the change's summary stands where an
        // email would, with the change number below it.
        line.email = qText(entry.summary);
        line.detail = redoDetail(entry);
        redo_->add(new PersonLine(line, nullptr));
    }
    auto* buttons = new QWidget;
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(16, 10, 16, 10);
    row->addStretch(1);
    done_ = named(new TileButton(QStringLiteral("Done"), true), QStringLiteral("Done"));
    // Clears the whole list for this team in the model, not single entries. The group stays until
    // setFork() brings a state with an empty list.
    connect(done_, &QAbstractButton::clicked, this, [this] { host_.teamModel().clearRedoList(ws_); });
    row->addWidget(done_);
    redo_->add(buttons);
    column->addWidget(redo_);
}

}  // namespace tarnu
