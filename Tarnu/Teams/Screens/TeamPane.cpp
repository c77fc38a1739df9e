/*
 * Shows either the personal workspace or the selected team in one column of blocks, and keeps it
 * in step with the teams model. Model changes lead to refresh(), which clears and rebuilds the
 * column when the view switches, another team is selected or my role changes what is offered;
 * otherwise it updates the blocks whose inputs differ. The copies of what was last shown decide
 * that, so clear() has to reset them together with the widgets. Loading a team's people starts
 * only while the pane is visible, and a run number discards answers that come too late. Actions
 * open sheets or an alert, held in pointers that also prevent a second one.
 */
#include "Tarnu/Teams/Screens/TeamPane.h"

#include <QBoxLayout>
#include <QDialog>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <algorithm>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/DangerButton.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"
#include "Tarnu/Teams/Screens/ApprovalCard.h"
#include "Tarnu/Teams/Screens/HandoverCard.h"
#include "Tarnu/Teams/Screens/MemberRow.h"
#include "Tarnu/Teams/Screens/TeamScreensHost.h"
#include "Tarnu/Teams/Screens/TeamSheets.h"
#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "Tarnu/Teams/TeamsModel.h"

namespace tarnu {
namespace {

// The same acceptance, whatever the code exchange has reached since: the
// admin's and the joiner's nonces are published while the card is in use,
// and a card built anew then would lose its step and what was typed.
bool sameAcceptance(TeamApproval shown, TeamApproval listed) {
    // Both parameters are copies, so dropping the nonces here changes neither the card's approval
    // nor the model's. Everything else still counts: if just one side has a code, the two differ
    // and the card is replaced.
    for (TeamApproval* each : {&shown, &listed})
        if (each->code) {
            each->code->nonceA.reset();
            each->code->nonceJ.reset();
        }
    return shown == listed;
}

QString q(const std::string& text) { return QString::fromStdString(text); }

// A block that holds one widget at a time and takes no room while empty.
class Slot : public QWidget {
  public:
    // Starts hidden because a box layout gives a hidden widget neither room nor spacing; an empty
    // slot therefore leaves no extra 16-point gap in the pane's column.
    Slot() {
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        hide();
    }
    // Replaces the content, or empties the slot on null. The content must not be the widget
    // already held, since that one is scheduled for deletion first.
    void set(QWidget* content) {
        if (content_) {
            // Deletion waits for the event loop, as the call may come from a signal of the old
            // content itself. Hiding it at once keeps old and new from showing together until
            // then.
            content_->hide();
            content_->deleteLater();
        }
        content_ = content;
        // Adding to the layout makes the slot the parent, so the content is deleted with the slot.
        if (content_) layout()->addWidget(content_);
        setVisible(content_ != nullptr);
    }
    QWidget* content() const { return content_; }

  private:
    QWidget* content_ = nullptr;
};

// Returns its argument so that the margins can be set in the middle of an expression.
QWidget* inset(QWidget* content, int left, int right) {
    content->setContentsMargins(left, 0, right, 0);
    return content;
}

// Stand for a team that has no entry in the model's maps yet. They live at namespace scope because
// entry() hands out references to them.
const std::vector<TeamMember> noMembers;
const std::vector<TeamInvite> noInvites;
const std::vector<TeamApproval> noApprovals;

// Looks a team up without inserting it, as operator[] would. The result refers into the map or to
// `none`, so it must not outlive either; a missing entry and an empty list look the same to the
// caller.
template <typename T>
const std::vector<T>& entry(const std::map<std::string, std::vector<T>>& lists, const std::string& id,
                            const std::vector<T>& none) {
    auto found = lists.find(id);
    return found != lists.end() ? found->second : none;
}

// The team with my role as its member rows show it: they follow the signed
// history at every poll, the workspace listing only every few minutes, and
// the pane must not offer a role's controls beside rows that say another.
TeamWorkspace withShownRole(TeamWorkspace ws, const TeamsModel& model) {
    if (!model.me()) return ws;
    for (const auto& member : entry(model.members(), ws.id, noMembers))
        if (member.id == model.me()->id) ws.role = member.role;
    return ws;
}

}  // namespace

TeamPane::TeamPane(TeamScreensHost& host, TeamPaneTrustViews trust, InviteDraft draft, QWidget* parent)
    : QWidget(parent), host_(host), trust_(std::move(trust)), draft_(std::move(draft)) {
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(16);
    TeamsModel& model = host_.teamModel();
    // One model action may emit several of these signals and so run refresh() several times in a
    // row. That stays cheap because the blocks compare their inputs before they build anything.
    for (auto signal : {&TeamsModel::workspacesChanged, &TeamsModel::membersChanged, &TeamsModel::invitesChanged,
                        &TeamsModel::approvalsChanged, &TeamsModel::meChanged, &TeamsModel::selectedWorkspaceChanged,
                        &TeamsModel::recordsChanged, &TeamsModel::triedTeamsActionChanged})
        connect(&model, signal, this, [this] { refresh(); });
    connect(&model, &TeamsModel::lastErrorChanged, this, [this] { refreshError(); });
    // Builds the first content. The pane is not visible yet, so no load starts here; showEvent()
    // does that.
    refresh();
}

TeamPane::~TeamPane() {
    // Sheets and the alert are children of this window; their closing must
    // not reach a pane being taken apart.
    disconnect(&host_.teamModel(), nullptr, this, nullptr);
    // The base class destructor deletes child widgets after this class's members are gone, so a
    // late signal from a sheet would run a lambda on dead members.
    for (QDialog* open : {removing_.data(), handingTo_.data(), leaving_.data(), creating_.data()})
        if (open) disconnect(open, nullptr, this, nullptr);
    if (revokeAlert_) disconnect(revokeAlert_, nullptr, this, nullptr);
}

// ---- Texts and rules ---------------------------------------------------------------------------------

QString TeamPane::whoMayInvite(const TeamWorkspace& ws, bool manages) {
    if (manages) return QStringLiteral("Only the owner and admins can invite or remove people.");
    return "Only the owner and admins can invite people. Ask " + q(ws.ownerEmail) + ".";
}

// Returns plain text. A caller that puts it in a Footnote must escape it first, or a team name
// with asterisks in it would be read as markup.
QString TeamPane::ownerNote(const TeamWorkspace& ws) {
    return "You own " + q(ws.name) +
           ". To leave it, make an admin the owner first (\u22EF on their row). You can also delete it in Workspace.";
}

QString TeamPane::leaveTitle(const TeamWorkspace& ws) { return "Leave " + q(ws.name); }

QString TeamPane::revokeTitle(const TeamInvite& invite) { return "Revoke the invite to " + q(invite.email) + "?"; }

// An expired e-mail invite can be sent again just like a sent one. A waiting invite has already
// been accepted, so another message would serve nothing.
bool TeamPane::canResend(const TeamInvite& invite) {
    return invite.kind == InviteKind::email && invite.state != TeamInvite::State::waiting;
}

// Both ok and notSetUp count as quiet. In any other state the card still needs a reason to appear:
// with no team listed and no team action tried, the answer is false.
bool TeamPane::showsRecordsCard(RecordsState records, bool teamsListed, bool triedTeamsAction) {
    const bool attention = records != RecordsState::ok && records != RecordsState::notSetUp;
    return attention && (teamsListed || triedTeamsAction);
}

// ---- Building -----------------------------------------------------------------------------------------

void TeamPane::clear() {
    // takeAt() hands over the layout item but not its widget, so the two are released separately.
    // The stretch at the end is an item without a widget.
    while (QLayoutItem* item = column_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    // Widgets nested in slots and groups go with their parents, so their pointers are dropped here
    // too. A pointer left set would lead a later refresh to a deleted widget.
    trustTop_ = handoverSlot_ = whoNote_ = approvals_ = invitesSlot_ = trustCodes_ = ownerNote_ = nullptr;
    handover_ = nullptr;
    handoverShown_.reset();
    members_ = invitesGroup_ = nullptr;
    inviteRow_ = nullptr;
    memberRows_ = nullptr;
    approvalColumn_ = nullptr;
    cards_.clear();
    cardOrder_.clear();
    // Must be empty for a new column: otherwise refreshInvites() would find the same list as
    // before, return early and leave the new slot blank.
    invitesShown_.reset();
    inviteLines_.clear();
    error_ = nullptr;
    leave_ = nullptr;
    notice_ = recordsSlot_ = records_ = myLine_ = nullptr;
    newTeam_ = nullptr;
    team_.reset();
    personal_ = false;
}

// Returns how many rows and cards were built, which is 0 for the personal view and for a refresh
// that changed nothing there.
int TeamPane::refresh() {
    TeamsModel& model = host_.teamModel();
    std::optional<TeamWorkspace> selected = model.selectedTeam();
    if (selected) selected = withShownRole(std::move(*selected), model);
    if (!selected) {
        // personal_ is true while the personal column stands, so later refreshes keep its widgets
        // and look only at the records card.
        if (!personal_) {
            dropLoad();
            clear();
            buildPersonal();
        }
        refreshPersonal();
        return 0;
    }
    // Another team, or my role in it changed what the pane offers: every
    // block is made anew. Otherwise only the blocks whose inputs changed.
    if (!team_ || team_->id != selected->id || canManage(team_->role) != canManage(selected->role) ||
        (team_->role == TeamWorkspace::Role::owner) != (selected->role == TeamWorkspace::Role::owner)) {
        // A changed role in the same team rebuilds the blocks but keeps the load, since the people
        // to fetch are the same. Owner to admin has its own test above because the foot of the
        // pane changes from the owner's note to the Leave row, even if canManage() gives one
        // answer for both.
        if (!team_ || team_->id != selected->id) dropLoad();
        clear();
        buildTeam(*selected);
    }
    // Has to run before team_ is replaced: refreshTeam() compares the new name and owner with the
    // old ones in team_. After clear() team_ is empty and the fresh texts are left alone.
    const int built = refreshTeam(*selected);
    team_ = selected;
    scheduleLoad();
    return built;
}

// Blocks appear in the order they are added. Those that come and go get a slot or a hidden
// container here, so that refreshTeam() can fill them later without disturbing that order.
void TeamPane::buildTeam(const TeamWorkspace& ws) {
    const bool manages = canManage(ws.role);
    // The trust views are optional twice over: the function may be unset, and it may return null
    // for a part that has nothing to show.
    if (trust_.section) {
        trustTop_ = trust_.section(ws, TeamTrustPart::top);
        if (trustTop_) column_->addWidget(trustTop_);
    }
    handoverSlot_ = new Slot;
    column_->addWidget(handoverSlot_);

    members_ = new RowGroup(QStringLiteral("Members"));
    if (manages) {
        // Rebuilding the column for another team or role passes the same draft_ to the new row.
        inviteRow_ = new InviteRow(host_, ws, draft_);
        members_->add(inviteRow_);
    }
    auto removing = [this, ws](const TeamMember& member) {
        // One removal sheet at a time; a second request while it is open is ignored.
        if (removing_) return;
        removing_ = present(
            [this, ws, member](std::function<void()> done) {
                return new RemoveMemberSheet(host_, ws, member, std::move(done));
            },
            QStringLiteral("Remove member"));
        // removing_ is set by now, so this hides the pane's error line in favour of the sheet's.
        refreshError();
    };
    auto handingTo = [this, ws](const TeamMember& member) {
        if (handingTo_) return;
        handingTo_ =
            present([this, ws, member](
                        std::function<void()> done) { return new MakeOwnerSheet(host_, ws, member, std::move(done)); },
                    QStringLiteral("Make owner"));
    };
    memberRows_ = new MemberRows(host_, removing, handingTo);
    members_->add(memberRows_);
    column_->addWidget(members_);

    if (manages) {
        whoNote_ = new Footnote(whoMayInvite(ws, true));
    } else {
        auto* text = new WrappedText(whoMayInvite(ws, false), 11.5, Palette::inkTertiary);
        // The text contains the owner's e-mail, which must be shown literally and not be taken for
        // rich text.
        text->setTextFormat(Qt::PlainText);
        whoNote_ = inset(text, 4, 4);
    }
    column_->addWidget(whoNote_);

    // approvals_ and approvalColumn_ exist only for those who manage the team. refreshApprovals()
    // uses both without a check, so it may be called only under the same condition.
    if (manages) {
        approvals_ = new QWidget;
        approvalColumn_ = new QVBoxLayout(approvals_);
        approvalColumn_->setContentsMargins(0, 0, 0, 0);
        approvalColumn_->setSpacing(8);
        auto* label = makeText(QStringLiteral("Waiting for you"), 12, QFont::Normal, Palette::inkTertiary);
        label->setContentsMargins(4, 0, 0, 0);
        approvalColumn_->addWidget(label);
        approvals_->hide();
        column_->addWidget(approvals_);
    }

    invitesSlot_ = new Slot;
    column_->addWidget(invitesSlot_);

    if (trust_.section) {
        trustCodes_ = trust_.section(ws, TeamTrustPart::codes);
        if (trustCodes_) column_->addWidget(trustCodes_);
    }

    error_ = new StyledText({}, 12, QFont::Normal, Palette::danger, true);
    error_->setContentsMargins(4, 0, 4, 0);
    error_->hide();
    column_->addWidget(error_);

    // ownerNote_ holds a Footnote for the owner and a RowGroup for others. refreshTeam() tells
    // them apart by a cast before it changes the note's text.
    if (ws.role == TeamWorkspace::Role::owner) {
        ownerNote_ = new Footnote(markdownEscaped(ownerNote(ws)));
        column_->addWidget(ownerNote_);
    } else {
        auto* group = new RowGroup();
        auto* button = new DangerButton(QStringLiteral("Leave"));
        button->setAccessibleName(QStringLiteral("Leave"));
        connect(button, &QAbstractButton::clicked, this, [this] { openLeave(); });
        leave_ = button;
        group->add(new Row(leaveTitle(ws), QString::fromUtf8(leaveDetail), button));
        ownerNote_ = group;
        column_->addWidget(group);
    }
    column_->addStretch(1);
}

int TeamPane::refreshTeam(const TeamWorkspace& ws) {
    TeamsModel& model = host_.teamModel();
    int built = 0;
    // The hand-over offered to me; to someone else, or with no me, none.
    std::optional<TeamHandover> mine;
    if (ws.handover && model.me() && ws.handover->to == model.me()->id) mine = ws.handover;
    // The card is made from the team as well as the offer, so a new name or owner e-mail replaces
    // it even when the offer is unchanged. A withdrawn offer leaves null, which empties the slot.
    if (mine != handoverShown_ || (team_ && !(team_->ownerEmail == ws.ownerEmail && team_->name == ws.name))) {
        handover_ = mine ? new HandoverCard(host_, ws, *mine) : nullptr;
        static_cast<Slot*>(handoverSlot_)->set(handover_);
        handoverShown_ = mine;
    }

    // A copy, because it is sorted here and the model's own order must stay as it is.
    std::vector<TeamMember> members = entry(model.members(), ws.id, noMembers);
    const std::optional<std::string> myID = model.me() ? std::optional<std::string>(model.me()->id) : std::nullopt;
    // Stable, so members that the rule ranks equal keep the model's order and do not swap places
    // between refreshes.
    std::stable_sort(members.begin(), members.end(), [&](const TeamMember& a, const TeamMember& b) {
        return TeamRules::memberSortsBefore(a, b, myID);
    });
    built += memberRows_->reload(ws, members, myID);

    // Texts that name the team or its owner follow a rename or a new owner.
    if (team_ && !(team_->name == ws.name && team_->ownerEmail == ws.ownerEmail)) {
        if (auto* note = dynamic_cast<QLabel*>(whoNote_)) note->setText(whoMayInvite(ws, false));
        if (auto* footnote = dynamic_cast<Footnote*>(ownerNote_))
            footnote->label()->setText(Footnote::renderedHTML(markdownEscaped(ownerNote(ws))));
    }

    if (canManage(ws.role)) built += refreshApprovals(ws, entry(model.approvals(), ws.id, noApprovals));
    built += refreshInvites(entry(model.invites(), ws.id, noInvites));
    refreshError();
    return built;
}

int TeamPane::refreshApprovals(const TeamWorkspace& ws, const std::vector<TeamApproval>& approvals) {
    // Cards are kept by approval id, so what an admin typed survives every
    // reload; a card goes only when its approval does or changes.
    int built = 0;
    // Cards still wanted move from cards_ to kept, and what remains in cards_ is obsolete. With
    // cards a and b and a list of b and c, b is moved over, c is built and a is deleted; the
    // result is 1.
    std::map<std::string, ApprovalCard*> kept;
    std::vector<std::string> order;
    for (const auto& approval : approvals) {
        // An id listed twice gets one card, made from its first entry.
        if (kept.count(approval.id)) continue;
        ApprovalCard* card = nullptr;
        if (auto found = cards_.find(approval.id); found != cards_.end()) {
            // Accepted again with other keys: the card must check those.
            if (sameAcceptance(found->second->approval(), approval)) {
                card = found->second;
            } else {
                found->second->hide();
                found->second->deleteLater();
            }
            // Taken out whether kept or replaced, or the loop over the leftovers would delete a
            // card that is still in use.
            cards_.erase(found);
        }
        if (!card) {
            card = new ApprovalCard(host_, ws, approval);
            card->setObjectName(QStringLiteral("approval"));
            ++built;
        }
        kept[approval.id] = card;
        order.push_back(approval.id);
    }
    for (auto& [id, gone] : cards_) {
        gone->hide();
        gone->deleteLater();
    }
    cards_ = std::move(kept);
    // A replaced card leaves the order of ids as it was but is not in the layout yet, which is why
    // built is tested too.
    if (order != cardOrder_ || built > 0) {
        // Taking all cards out and appending them again puts them in list order below the label,
        // which stays first. A new card is not in the layout, and removing it then does nothing.
        for (const auto& id : order) approvalColumn_->removeWidget(cards_.at(id));
        for (const auto& id : order) approvalColumn_->addWidget(cards_.at(id));
        cardOrder_ = order;
    }
    // Hides the label along with the cards, so no heading stands over an empty block.
    approvals_->setVisible(!cards_.empty());
    return built;
}

// Rebuilds the whole group when any invite differs, and returns the number of lines built. An
// unchanged or empty list gives 0.
int TeamPane::refreshInvites(const std::vector<TeamInvite>& invites) {
    if (invitesShown_ && *invitesShown_ == invites) return 0;
    invitesShown_ = invites;
    // The old lines and buttons are about to be deleted with their group, so the references to
    // them go first.
    inviteLines_.clear();
    invitesGroup_ = nullptr;
    if (invites.empty()) {
        static_cast<Slot*>(invitesSlot_)->set(nullptr);
        return 0;
    }
    invitesGroup_ = new RowGroup(QStringLiteral("Invites"));
    const Date now = std::chrono::system_clock::now();
    for (const auto& invite : invites) {
        auto* trailing = new QWidget;
        auto* row = new QHBoxLayout(trailing);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        InviteButtons buttons;
        // Each state must set a chip, since it is added to the row right after the switch.
        switch (invite.state) {
            case TeamInvite::State::sent:
                buttons.chip = new Chip(QStringLiteral("Sent"), Chip::Tone::outline);
                break;
            case TeamInvite::State::waiting:
                buttons.chip = new Chip(QStringLiteral("Accepted, waiting for you"), Chip::Tone::accent, true);
                break;
            case TeamInvite::State::expired:
                buttons.chip = new Chip(QStringLiteral("Expired"), Chip::Tone::warn);
                break;
        }
        row->addWidget(buttons.chip, 0, Qt::AlignVCenter);
        if (canResend(invite)) {
            auto* resend = new TileButton(QStringLiteral("Resend"), true);
            resend->setAccessibleName(QStringLiteral("Resend"));
            // The lambda holds its own invite because the list may be replaced before the click.
            // The explicit this-> is needed: the local button named resend hides the method.
            connect(resend, &QAbstractButton::clicked, this, [this, invite] { this->resend(invite); });
            buttons.resend = resend;
            row->addWidget(resend, 0, Qt::AlignVCenter);
        }
        // Together with canResend() this leaves a waiting invite with its chip and no button,
        // while an expired e-mail invite has both.
        if (invite.state != TeamInvite::State::waiting) {
            auto* revoke = new TileButton(QStringLiteral("Revoke"), true);
            revoke->setAccessibleName(QStringLiteral("Revoke"));
            connect(revoke, &QAbstractButton::clicked, this, [this, invite] { askToRevoke(invite); });
            buttons.revoke = revoke;
            row->addWidget(revoke, 0, Qt::AlignVCenter);
        }
        PersonLine::Person who{q(invite.email), q(TeamRules::inviteDetail(invite, now)), false, true, {}, {}, {}};
        buttons.line = new PersonLine(who, trailing);
        invitesGroup_->add(buttons.line);
        inviteLines_[invite.id] = buttons;
    }
    // Deletes the previous group, but only once control is back in the event loop, so a click
    // handler of one of its buttons can still finish.
    static_cast<Slot*>(invitesSlot_)->set(invitesGroup_);
    return int(invites.size());
}

void TeamPane::refreshError() {
    // The personal view has no error line.
    if (!error_) return;
    const auto& last = host_.teamModel().lastError();
    // A sheet that is open shows the message itself.
    const bool shown = last && !removing_ && !leaving_;
    error_->setRuns(plainRuns(shown ? q(*last) : QString()));
    error_->setVisible(shown);
}

void TeamPane::buildPersonal() {
    personal_ = true;
    notice_ = new RoundedFill(Palette::warnSoft);
    auto* row = new QHBoxLayout(notice_);
    row->setContentsMargins(16, 10, 10, 10);
    row->setSpacing(12);
    row->addWidget(new Symbol(QStringLiteral("exclamationmark.triangle.fill"), 14, false, Palette::warn), 0,
                   Qt::AlignVCenter);
    row->addWidget(new StyledText(plainRuns(QString::fromUtf8(personalNotice)), 13, QFont::Medium, Palette::ink, true),
                   1);
    row->addSpacing(12);
    auto* create = new TileButton(QStringLiteral("New team"), true);
    create->setAccessibleName(QStringLiteral("New team"));
    connect(create, &QAbstractButton::clicked, this, [this] {
        if (creating_) return;
        creating_ = present([this](std::function<void()> done) { return new NewTeamSheet(host_, std::move(done)); },
                            QStringLiteral("New team workspace"));
    });
    newTeam_ = create;
    row->addWidget(create, 0, Qt::AlignVCenter);
    column_->addWidget(notice_);

    // An empty place for the records card, which refreshPersonal() fills when it is wanted.
    recordsSlot_ = new Slot;
    column_->addWidget(recordsSlot_);

    auto* members = new RowGroup(QStringLiteral("Members"));
    members->add(new InviteRow(host_, std::nullopt, InviteDraft{}));
    const auto& account = host_.account();
    PersonLine::Person me;
    // A missing account, a missing e-mail and an empty one all give "You", so the line never lacks
    // a title.
    me.email = account && account->email && !account->email->empty() ? q(*account->email) : QStringLiteral("You");
    me.detail = QStringLiteral("Personal");
    me.isMe = true;
    if (account) {
        if (account->name) me.name = q(*account->name);
        me.userID = q(account->id);
        if (account->photo) me.photo = q(*account->photo);
    }
    auto* owner = makeText(QStringLiteral("Owner"), 13, QFont::Normal, Palette::inkSecondary);
    owner->setContentsMargins(0, 0, 4, 0);
    myLine_ = new PersonLine(me, owner);
    members->add(myLine_);
    column_->addWidget(members);
    column_->addWidget(new Footnote(QStringLiteral("Only the owner and admins can invite or remove people.")));
    column_->addStretch(1);
}

void TeamPane::refreshPersonal() {
    TeamsModel& model = host_.teamModel();
    const bool wanted =
        trust_.recordsCard && showsRecordsCard(model.records(), !model.workspaces().empty(), model.triedTeamsAction());
    // Acts only when the card has to appear or go. A card already on screen is kept through
    // further refreshes, along with whatever state it has.
    if (wanted != (records_ != nullptr)) {
        records_ = wanted ? trust_.recordsCard() : nullptr;
        static_cast<Slot*>(recordsSlot_)->set(records_);
    }
}

// ---- Loading ------------------------------------------------------------------------------------------

void TeamPane::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Qt marks a widget visible before it sends the show event, so the visibility check in
    // scheduleLoad() passes here.
    scheduleLoad();
}

void TeamPane::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Out of view: a load not yet started does not start, and one running
    // is dropped; coming back loads again.
    dropLoad();
}

void TeamPane::dropLoad() {
    // Cancelling stops a load that has not started. One already running cannot be recalled, so the
    // new run number makes its answer stale, and clearing loadedFor_ lets the same team load
    // again.
    load_.cancel();
    ++loadRun_;
    loadedFor_.reset();
}

void TeamPane::scheduleLoad() {
    if (!team_ || !isVisible()) return;
    const std::optional<std::string> id = team_->id;
    // One load per team while it is shown. Without this, the model's signals about the loaded
    // lists would come back through refresh() and start the next load without end.
    if (loadedFor_ == id) return;
    loadedFor_ = id;
    // If run 4 loads one team and another is selected, dropLoad() moves the number to 5 and this
    // line to 6; the answer carrying 4 is then ignored.
    const std::uint64_t run = ++loadRun_;
    const TeamWorkspace ws = *team_;
    // Starts the load from the event loop and not inside the refresh or show event that asked for
    // it, so dropLoad() can still prevent it.
    load_ = ViewClock::shared()->after(0, this, [this, run, ws] {
        if (run != loadRun_) return;
        ++loadsStarted_;
        // The answer may arrive after the pane is deleted, so its lambda holds this guarded
        // pointer and checks it before touching loadRun_.
        QPointer<TeamPane> self(this);
        host_.teamModel().loadPeople(ws, [self, run] {
            // Superseded by a load for another team: this answer is not the pane's.
            if (!self || run != self->loadRun_) return;
            self->refresh();
        });
    });
}

// ---- Actions -----------------------------------------------------------------------------------------

QDialog* TeamPane::present(const std::function<TeamActionSheet*(std::function<void()>)>& make, const QString& name) {
    // The caller stores the returned dialog, and that pointer is what blocks a second sheet of the
    // same kind.
    QDialog* dialog = presentSheet(this, make, name);
    // Closed sheets go on deletion; the error line comes back once the
    // dialog is wholly gone (not while it is being taken apart).
    connect(dialog, &QObject::destroyed, this, [this] {
        QMetaObject::invokeMethod(
            this, [this] { refreshError(); }, Qt::QueuedConnection);
    });
    return dialog;
}

void TeamPane::resend(const TeamInvite& invite) {
    if (!team_) return;
    // No working flag: a second press sends a second time.
    host_.teamModel().resend(invite, *team_);
}

void TeamPane::askToRevoke(const TeamInvite& invite) {
    // One alert at a time, so revoking_ refers to the invite that the open alert asks about.
    if (!team_ || revokeAlert_) return;
    revoking_ = invite;
    auto* box =
        new QMessageBox(QMessageBox::Warning, revokeTitle(invite), revokeTitle(invite), QMessageBox::NoButton, this);
    // The title contains the invite's e-mail, which has to appear exactly as written.
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(QString::fromUtf8(revokeMessage));
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QAbstractButton* revoke = box->addButton(QStringLiteral("Revoke"), QMessageBox::DestructiveRole);
    box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    // The lambda has its own copy of the invite, as the line that asked may be rebuilt while the
    // alert is open. The button pointer is only compared, never followed.
    connect(box, &QMessageBox::buttonClicked, this,
            [this, revoke, invite](QAbstractButton* clicked) { revokeAnswered(invite, clicked == revoke); });
    // Any way the alert closes leaves nothing being revoked.
    connect(box, &QDialog::finished, this, [this] { revoking_.reset(); });
    revokeAlert_ = box;
    // Returns at once; the answer arrives later through the signals connected above.
    box->open();
}

void TeamPane::revokeAnswered(const TeamInvite& invite, bool revoke) {
    revoking_.reset();
    // The selection may have moved to Personal while the alert was open. Then there is no team to
    // revoke in, and even a Revoke answer does nothing.
    if (!revoke || !team_) return;
    host_.teamModel().revoke(invite, *team_);
}

void TeamPane::openLeave() {
    if (!team_ || leaving_) return;
    // A copy for the sheet, which may still be open when team_ changes or is reset.
    const TeamWorkspace ws = *team_;
    leaving_ =
        present([this, ws](std::function<void()> done) { return new LeaveTeamSheet(host_, ws, std::move(done)); },
                QStringLiteral("Leave team"));
    // With leaving_ set, the pane's error line gives way to the sheet.
    refreshError();
}

std::vector<ApprovalCard*> TeamPane::approvalCards() const {
    std::vector<ApprovalCard*> cards;
    // Goes by cardOrder_ because the map is sorted by id, while the cards stand on screen in the
    // order of the model's list.
    for (const auto& id : cardOrder_)
        if (auto found = cards_.find(id); found != cards_.end()) cards.push_back(found->second);
    return cards;
}

}  // namespace tarnu
