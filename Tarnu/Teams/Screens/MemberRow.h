#pragma once

// One line of a team's member list, and the list that keeps one such line per
// member. The row shows who the member is and since when, their role (a
// picker for those who may change it) and the "More" menu with the key
// fingerprint, ownership and removal. Every change goes through the team
// model's action runner; the row itself keeps no state.

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "TarnuCore/Teams/TeamTypes.h"

namespace tarnu {

class Chip;
class DesignMenu;
class MenuButton;
class MenuPicker;
class PersonLine;
class TeamScreensHost;
class TeamsModel;
class Text;

// The one-line description of a role, the help of role controls.
QString roleDescription(TeamWorkspace::Role role);
// "Owner", "Admin", "Member", "Viewer".
QString roleTitle(TeamWorkspace::Role role);
// The date in the person's locale, medium style without a time ("Mar 4, 2025").
QString mediumDate(Date date);
// The help of the "Trusts Tarnu's service" chip, naming the team twice.
QString trustChipHelp(const QString& team);

class MemberRow : public QWidget {
  public:
    using Pick = std::function<void(const TeamMember&)>;

    // What the row offers, from the person's own role and the member's.
    struct Offers {
        enum class Ownership { none, withdraw, makeOwner };
        bool picker = false;
        Ownership ownership = Ownership::none;
        bool remove = false;
        bool operator==(const Offers&) const = default;
    };
    static Offers offers(const TeamWorkspace& ws, const TeamMember& member, bool isMe);
    // The pending hand-over to this member, if any.
    static std::optional<TeamHandover> handoverHere(const TeamWorkspace& ws, const TeamMember& member);
    // "Joined <date>", then whose invite they joined with when it was made
    // for another address, "On an older Tarnu" and the hand-over's state.
    static QString detail(const TeamWorkspace& ws, const TeamMember& member);

    // `removing` and `handingTo` ask the pane for its sheets.
    MemberRow(TeamScreensHost& host, TeamWorkspace ws, TeamMember member, bool isMe, Pick removing, Pick handingTo,
              QWidget* parent = nullptr);

    const TeamMember& member() const { return member_; }
    const TeamWorkspace& workspace() const { return ws_; }
    PersonLine* line() const { return line_; }
    MenuPicker* picker() const { return picker_; }
    Text* roleText() const { return roleText_; }
    Chip* trustChip() const { return trustChip_; }
    // The "More" menu, made when first needed.
    DesignMenu* moreMenu() const;
    // The help text of the role control.
    QString roleHelp() const;

  private:
    TeamScreensHost& host_;
    TeamWorkspace ws_;
    TeamMember member_;
    PersonLine* line_ = nullptr;
    MenuPicker* picker_ = nullptr;
    Text* roleText_ = nullptr;
    Chip* trustChip_ = nullptr;
    MenuButton* more_ = nullptr;
};

// Role changes, one per member at a time: a choice made while an earlier one
// for the same member still runs waits, and only the latest waiting choice
// is sent once it ends, so the member ends on the role chosen last. Lives
// with the team model (one per model), not with a row, so a row closed or
// rebuilt by the reload never loses a choice.
class RoleChanges : public QObject {
  public:
    static RoleChanges& of(TeamsModel& model);
    void choose(TeamWorkspace::Role role, const TeamMember& member, const TeamWorkspace& ws);
    // Whether a change for the member is on its way.
    bool running(const std::string& team, const std::string& member) const;

  private:
    explicit RoleChanges(TeamsModel& model);
    void start(TeamWorkspace::Role role, const TeamMember& member, const TeamWorkspace& ws);
    struct Slot {
        std::optional<TeamWorkspace::Role> next;
        TeamMember member;
        TeamWorkspace ws;
    };
    TeamsModel& model_;
    std::map<std::pair<std::string, std::string>, Slot> running_;
};

// The member rows of one team, in the order given. A reload rebuilds only
// the rows whose member (or the team itself) changed.
class MemberRows : public QWidget {
  public:
    MemberRows(TeamScreensHost& host, MemberRow::Pick removing, MemberRow::Pick handingTo, QWidget* parent = nullptr);
    // Answers how many rows were built anew.
    int reload(const TeamWorkspace& ws, const std::vector<TeamMember>& members, const std::optional<std::string>& me);
    std::vector<MemberRow*> rows() const;

  private:
    TeamScreensHost& host_;
    MemberRow::Pick removing_;
    MemberRow::Pick handingTo_;
    std::optional<TeamWorkspace> ws_;
    std::optional<std::string> me_;
    std::map<std::string, MemberRow*> byID_;
};

}  // namespace tarnu
