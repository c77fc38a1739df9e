#pragma once

// The people on a private drive (or chosen for one), one line each with
// their role, and the add line. Every change is reported through the
// callbacks; the editor keeps nothing of its own and is rebuilt with the new
// list by its owner.

#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Tarnu/DriveAccess/DriveAccess.h"

namespace tarnu {

class DesignMenu;
class MenuPicker;
class PersonLine;
class TileButton;

class PeopleEditor : public QWidget {
  public:
    struct Callbacks {
        std::function<void(const DrivePerson&)> onAdd;
        std::function<void(const DrivePerson&, DriveRole)> onRole;
        std::function<void(const DrivePerson&)> onRemove;
    };

    PeopleEditor(std::vector<TeamMember> members, std::vector<DrivePerson> people, std::optional<std::string> me,
                 bool editable, bool canAdd, Callbacks callbacks, QWidget* parent = nullptr);

    // The members not yet on the list, by e-mail in the person's locale with
    // case ignored.
    static std::vector<TeamMember> addable(const std::vector<TeamMember>& members,
                                           const std::vector<DrivePerson>& people);
    // "Owner in the team", "Viewer in the team", ...; a person no member
    // matches counts as a member.
    static QString detail(const std::vector<TeamMember>& members, const DrivePerson& person);
    static QString roleTitle(DriveRole role);
    static QString roleHelp(DriveRole role);

    // The lines in the order shown.
    const std::vector<PersonLine*>& lines() const { return lines_; }
    // The add line's menu button and its menu; none without the add line.
    TileButton* addButton() const { return addButton_; }
    DesignMenu* addMenu() const { return addMenu_; }

  private:
    std::vector<PersonLine*> lines_;
    TileButton* addButton_ = nullptr;
    DesignMenu* addMenu_ = nullptr;
};

}  // namespace tarnu
