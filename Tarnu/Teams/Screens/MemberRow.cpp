/*
 * Builds the lines of a team's member list and sends on the role changes picked in them.
 * MemberRows::reload compares the new list with the rows it holds and builds a MemberRow where a
 * member differs. A row settles at construction what its viewer may do and wires its picker and
 * menu with copies of the member and team. A picked role goes to RoleChanges, which hangs on the
 * team model and passes one change per member at a time to setRole. The answer doesn't touch the
 * row: a new role shows once a later reload brings it.
 */
#include "Tarnu/Teams/Screens/MemberRow.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <QBoxLayout>
#include <memory>

#include "Tarnu/Design/DesignMenu.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Teams/Clipboard.h"
#include "Tarnu/Teams/Screens/TeamScreensHost.h"
#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "Tarnu/Teams/TeamRules.h"
#include "Tarnu/Teams/TeamsModel.h"

namespace tarnu {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }
std::optional<QString> q(const std::optional<std::string>& text) {
    return text ? std::optional<QString>(q(*text)) : std::nullopt;
}

const QString separator = QStringLiteral(" \u00B7 ");

}  // namespace

QString roleDescription(TeamWorkspace::Role role) {
    switch (role) {
        case TeamWorkspace::Role::owner:
            return QStringLiteral("Pays for storage and can delete the workspace.");
        case TeamWorkspace::Role::admin:
            return QStringLiteral("Invites and removes people, and manages drives.");
        case TeamWorkspace::Role::member:
            return QStringLiteral("Reads and writes every drive in the workspace.");
        case TeamWorkspace::Role::viewer:
            break;
    }
    // Reached for a viewer, whose case breaks out of the switch, and for a value outside the enum.
    return QStringLiteral("Opens every drive but can't change files. They can make a copy in their own drive.");
}

QString roleTitle(TeamWorkspace::Role role) { return q(TeamRules::capitalizedRoleName(role)); }

QString mediumDate(Date date) {
    // One formatter per thread: making one reads locale data, and a long
    // member list formats a date per row.
    thread_local std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, icu::Locale::getDefault()));
    // ICU takes a date as a double of milliseconds since the epoch; the cast drops anything finer.
    const double millis =
        double(std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count());
    // ICU gives null when it can't make a formatter. The date is then empty and the row reads
    // "Joined " with nothing behind it.
    if (!format) return {};
    icu::UnicodeString text;
    format->format(millis, text);
    // Both types hold UTF-16 code units, so the buffer is read as it stands. ICU doesn't promise a
    // closing zero, hence the explicit length; QString copies the units before `text` goes away.
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

QString trustChipHelp(const QString& team) {
    return QStringLiteral("Your computer stops checking ") + team +
           QStringLiteral(
               "'s codes and history and takes what Tarnu's service says. If the service were broken "
               "into, it could show you a key that isn't your team's. Everyone in ") +
           team +
           QStringLiteral(
               " sees that you turned this on, and while it's on your computer can't add people, approve "
               "invites or make new keys.");
}

MemberRow::Offers MemberRow::offers(const TeamWorkspace& ws, const TeamMember& member, bool isMe) {
    Offers out;
    // Three conditions together: the viewer's role may manage, the member isn't the owner, and the
    // row isn't the viewer's own. An admin thus gets picker and removal on a viewer's row, but
    // neither on the owner's row or their own.
    const bool canEdit = canManage(ws.role) && member.role != TeamWorkspace::Role::owner && !isMe;
    out.picker = canEdit;
    out.remove = canEdit;
    // Tested before canMakeOwner, so while an offer to this member is pending the owner is offered
    // its withdrawal and not a second offer.
    if (handoverHere(ws, member) && ws.role == TeamWorkspace::Role::owner)
        out.ownership = Offers::Ownership::withdraw;
    else if (TeamRules::canMakeOwner(member, ws.role, isMe))
        out.ownership = Offers::Ownership::makeOwner;
    return out;
}

std::optional<TeamHandover> MemberRow::handoverHere(const TeamWorkspace& ws, const TeamMember& member) {
    // A team holds one hand-over at most, so the id alone tells whether it concerns this member.
    if (ws.handover && ws.handover->to == member.id) return ws.handover;
    return std::nullopt;
}

// Parts that don't apply drop out together with their separator: a member on an older version with
// a pending offer reads "Joined Mar 4, 2025 · On an older Tarnu · Owner offer sent".
QString MemberRow::detail(const TeamWorkspace& ws, const TeamMember& member) {
    QString out = QStringLiteral("Joined ") + mediumDate(member.joinedAt);
    if (member.joinedWithInviteFor)
        out += separator + QStringLiteral("With the invite made for ") + q(*member.joinedWithInviteFor);
    if (member.olderTarnu) out += separator + QStringLiteral("On an older Tarnu");
    if (auto handover = handoverHere(ws, member))
        out += separator + (handover->accepted ? QStringLiteral("Accepted, becoming the owner")
                                               : QStringLiteral("Owner offer sent"));
    return out;
}

MemberRow::MemberRow(TeamScreensHost& host, TeamWorkspace ws, TeamMember member, bool isMe, Pick removing,
                     Pick handingTo, QWidget* parent)
    : QWidget(parent), host_(host), ws_(std::move(ws)), member_(std::move(member)) {
    // Reads the stored copies, because the parameters `ws` and `member` were moved from in the
    // initializer list.
    const Offers offered = offers(ws_, member_, isMe);
    // Has no parent yet; it is handed to the PersonLine at the end, once the chip, role control
    // and menu button are in it.
    auto* trailing = new QWidget;
    auto* controls = new QHBoxLayout(trailing);
    controls->setContentsMargins(0, 0, 0, 0);
    controls->setSpacing(8);

    if (member_.trustsService) {
        trustChip_ = new Chip(QStringLiteral("Trusts Tarnu's service"), Chip::Tone::warn);
        trustChip_->setToolTip(plainToolTip(trustChipHelp(q(ws_.name))));
        controls->addWidget(trustChip_, 0, Qt::AlignVCenter);
    }

    if (offered.picker) {
        QStringList titles;
        // Stays -1 when the member's role isn't among the assignable ones, so no title is marked
        // as current.
        int current = -1;
        for (std::size_t i = 0; i < TeamWorkspace::assignable.size(); ++i) {
            titles << roleTitle(TeamWorkspace::assignable[i]);
            if (TeamWorkspace::assignable[i] == member_.role) current = int(i);
        }
        picker_ = new MenuPicker(titles, current);
        picker_->setAccessibleDescription(QStringLiteral("Role"));
        picker_->setToolTip(plainToolTip(roleDescription(member_.role)));
        // The picker keeps showing the member's role: a change shows once the
        // reloaded list has it, and a refused one never moves it.
        TeamScreensHost* host = &host_;
        // The index counts positions in `assignable`, the order the titles were added in; anything
        // outside it is ignored. Team and member are captured as copies, which stay current
        // because reload replaces the row when either changes.
        connect(picker_, &MenuPicker::chosen, this, [host, ws = ws_, who = member_](int index) {
            if (index < 0 || index >= int(TeamWorkspace::assignable.size())) return;
            RoleChanges::of(host->teamModel()).choose(TeamWorkspace::assignable[std::size_t(index)], who, ws);
        });
        controls->addWidget(picker_, 0, Qt::AlignVCenter);
    } else {
        // Exactly one of picker_ and roleText_ is set; the other stays null, and roleHelp relies
        // on that.
        roleText_ = makeText(roleTitle(member_.role), 13, QFont::Normal, Palette::inkSecondary);
        roleText_->setToolTip(plainToolTip(roleDescription(member_.role)));
        controls->addWidget(roleText_, 0, Qt::AlignVCenter);
    }

    // The filling function captures values and no pointer to the row, so its entries keep working
    // from the same offers the role control was built with. An entry's separator is added inside
    // the branch that adds the entry, so none is left dangling.
    more_ = new MenuButton(28, [host = &host_, ws = ws_, member = member_, offered, removing,
                                handingTo](DesignMenu& menu) {
        menu.addHeading(QStringLiteral("Key fingerprint"));
        menu.addInert(member.keyFingerprint ? q(*member.keyFingerprint) : QStringLiteral("Not set up yet"));
        if (member.keyFingerprint)
            // A fingerprint is public: copied without the secret mark.
            menu.addItem(QStringLiteral("Copy key fingerprint"), [host, fingerprint = *member.keyFingerprint] {
                host->clipboard().setText(fingerprint, false);
            });
        if (offered.ownership == Offers::Ownership::withdraw) {
            menu.addSeparator();
            menu.addItem(QStringLiteral("Withdraw owner offer"), [host, ws] { host->teamModel().cancelOwnership(ws); });
        } else if (offered.ownership == Offers::Ownership::makeOwner) {
            menu.addSeparator();
            menu.addItem(QStringLiteral("Make owner\u2026"), [handingTo, member] {
                if (handingTo) handingTo(member);
            });
        }
        if (offered.remove) {
            menu.addSeparator();
            menu.addDestructive(QStringLiteral("Remove from ") + q(ws.name) + QStringLiteral("\u2026"),
                                [removing, member] {
                                    if (removing) removing(member);
                                });
        }
    });
    more_->setToolTip(plainToolTip(QStringLiteral("More")));
    more_->setAccessibleName(QStringLiteral("More"));
    controls->addWidget(more_, 0, Qt::AlignVCenter);

    PersonLine::Person person;
    person.email = q(member_.email);
    person.detail = detail(ws_, member_);
    person.isMe = isMe;
    person.name = q(member_.name);
    person.userID = q(member_.id);
    person.photo = q(member_.photo);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Takes over `trailing`, so the controls sit on the person's line and not in this row's own
    // layout.
    line_ = new PersonLine(std::move(person), trailing);
    layout->addWidget(line_);
}

DesignMenu* MemberRow::moreMenu() const { return more_->menu(); }

QString MemberRow::roleHelp() const {
    if (picker_) return picker_->toolTip();
    return roleText_ ? roleText_->toolTip() : QString();
}

// ---- One role change per member at a time ----------------------------------------------

RoleChanges::RoleChanges(TeamsModel& model) : QObject(&model), model_(model) {
    // This name is the key RoleChanges::of searches by; change both together, or each call would
    // create a new instance with its own empty queue.
    setObjectName(QStringLiteral("RoleChanges"));
}

// The class declares no Q_OBJECT, so the type given to findChild matches any QObject and the name
// alone tells this child apart. Parented to the model, the new instance is deleted with it.
RoleChanges& RoleChanges::of(TeamsModel& model) {
    if (auto* found = model.findChild<RoleChanges*>(QStringLiteral("RoleChanges"), Qt::FindDirectChildrenOnly))
        return *found;
    return *new RoleChanges(model);
}

bool RoleChanges::running(const std::string& team, const std::string& member) const {
    return running_.count({team, member}) > 0;
}

// Say admin is picked and sent, then viewer and member are picked before the answer: viewer is
// overwritten while waiting, and member is sent when the admin change ends.
void RoleChanges::choose(TeamWorkspace::Role role, const TeamMember& member, const TeamWorkspace& ws) {
    auto key = std::make_pair(ws.id, member.id);
    if (auto slot = running_.find(key); slot != running_.end()) {
        // Sent once the running change ends; a still later choice replaces it.
        slot->second.next = role;
        // Kept along with the role, since the later pick may come from a rebuilt row with newer
        // member and team values.
        slot->second.member = member;
        slot->second.ws = ws;
        return;
    }
    // Entered before start, so that an answer finds its slot however soon it comes. The entry's
    // presence is what marks a change as running; an empty `next` means nothing waits behind it.
    running_[key] = Slot{std::nullopt, member, ws};
    start(role, member, ws);
}

void RoleChanges::start(TeamWorkspace::Role role, const TeamMember& member, const TeamWorkspace& ws) {
    // Runs as a child of the model, so the answer arrives while the model
    // lives, whatever became of the row that asked.
    model_.setRole(role, member, ws, [this, key = std::make_pair(ws.id, member.id)](std::optional<bool>) {
        // The answer's value goes unused: a refused change frees the slot, or lets the waiting
        // choice through, just as a successful one does.
        auto slot = running_.find(key);
        if (slot == running_.end()) return;
        if (!slot->second.next) {
            running_.erase(slot);
            return;
        }
        const TeamWorkspace::Role next = *slot->second.next;
        // Cleared before sending, or the next answer would find the same role waiting and send it
        // again without end. The slot itself stays, so running() remains true and picks made
        // meanwhile still queue.
        slot->second.next.reset();
        start(next, slot->second.member, slot->second.ws);
    });
}

// ---- The list --------------------------------------------------------------------------

MemberRows::MemberRows(TeamScreensHost& host, MemberRow::Pick removing, MemberRow::Pick handingTo, QWidget* parent)
    : QWidget(parent), host_(host), removing_(std::move(removing)), handingTo_(std::move(handingTo)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
}

int MemberRows::reload(const TeamWorkspace& ws, const std::vector<TeamMember>& members,
                       const std::optional<std::string>& me) {
    // Another team, another own role or hand-over: every row reads the team.
    const bool everything = !ws_ || !(*ws_ == ws) || me_ != me;
    // Stored after the comparison above, which needs the previous team and own id.
    ws_ = ws;
    me_ = me;
    auto* column = static_cast<QVBoxLayout*>(layout());
    std::map<std::string, MemberRow*> kept;
    int built = 0;
    for (const auto& member : members) {
        MemberRow* row = nullptr;
        if (auto found = byID_.find(member.id); found != byID_.end()) {
            // A row survives if neither its member nor the team or own id changed. With rows A, B,
            // C and a new list of changed B, same C and new D, C is kept, B and D are built, A is
            // deleted, and the answer is 2.
            if (!everything && found->second->member() == member) row = found->second;
            if (!row) delete found->second;
            // Taken out whether kept or deleted, so that after the loop byID_ holds just the rows
            // of members who left.
            byID_.erase(found);
        }
        if (!row) {
            // Without an own id no row counts as the viewer's own.
            row = new MemberRow(host_, ws, member, me && member.id == *me, removing_, handingTo_, this);
            ++built;
        }
        kept[member.id] = row;
    }
    for (auto& [id, gone] : byID_) delete gone;
    byID_ = std::move(kept);
    // Laid out again in the order given.
    while (column->count() > 0) delete column->takeAt(0);
    // Emptying the column freed its layout items but not the rows, which are still children of
    // this widget. Adding them again lets a member move in the list without a new row.
    for (const auto& member : members) column->addWidget(byID_.at(member.id));
    return built;
}

// Read from the layout and not from byID_, whose order is by id and not the one shown.
std::vector<MemberRow*> MemberRows::rows() const {
    std::vector<MemberRow*> out;
    auto* column = layout();
    for (int i = 0; i < column->count(); ++i)
        if (auto* row = dynamic_cast<MemberRow*>(column->itemAt(i)->widget())) out.push_back(row);
    return out;
}

}  // namespace tarnu
