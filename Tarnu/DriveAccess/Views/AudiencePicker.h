#pragma once

// Who a drive being created, copied or made private is for: everyone in the
// team, or only some people, whose list an embedded people editor edits in
// place. The picker edits its audience and reports each new value; it never
// talks to the service.

#include <QAbstractButton>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Tarnu/DriveAccess/DriveAccess.h"

class QVBoxLayout;

namespace tarnu {

class PeopleEditor;

// The changes the people editor asks for, applied to a chosen list: an added
// person goes last, a new role reaches every entry with that id and keeps
// the order, a removal drops every entry with that id. An audience of
// everyone stays as it is.
namespace AudienceEdits {
DriveAudience added(const DriveAudience& audience, const DrivePerson& person);
DriveAudience withRole(const DriveAudience& audience, const DrivePerson& person, DriveRole role);
DriveAudience without(const DriveAudience& audience, const DrivePerson& person);
// Just me (as a viewer when I am a team viewer); empty when I am not among
// the members or not known.
std::vector<DrivePerson> onlyMe(const std::vector<TeamMember>& members, const std::optional<std::string>& me);
}  // namespace AudienceEdits

// One of the two choices: its glyph and title, and the filled ring of the
// choice taken.
class AudienceOption : public QAbstractButton {
  public:
    AudienceOption(const QString& symbol, const QString& title, bool selected, QWidget* parent = nullptr);
    bool selected() const { return selected_; }
    static constexpr int optionHeight = 38;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    bool selected_;
};

class AudiencePicker : public QWidget {
  public:
    using Changed = std::function<void(const DriveAudience&)>;
    AudiencePicker(QString team, std::vector<TeamMember> members, std::optional<std::string> me, DriveAudience audience,
                   Changed changed, QWidget* parent = nullptr);

    const DriveAudience& audience() const { return audience_; }
    // Shows another audience without reporting it.
    void setAudience(DriveAudience audience);

    AudienceOption* everyoneOption() const { return everyone_; }
    AudienceOption* onlyOption() const { return only_; }
    // None while the audience is everyone.
    PeopleEditor* editor() const { return editor_; }

  private:
    void choose(DriveAudience audience);
    void rebuild();

    QString team_;
    std::vector<TeamMember> members_;
    std::optional<std::string> me_;
    DriveAudience audience_;
    Changed changed_;
    QVBoxLayout* column_;
    QWidget* body_ = nullptr;
    AudienceOption* everyone_ = nullptr;
    AudienceOption* only_ = nullptr;
    PeopleEditor* editor_ = nullptr;
};

}  // namespace tarnu
