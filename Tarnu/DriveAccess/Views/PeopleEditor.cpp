/*
 * Builds a column with one line per person and, when allowed, a last line whose button pops up a
 * menu of members to add. The constructor does all the work: it sorts the people, matches each by
 * id to a team member for name, photo and team role, and picks the controls that person gets.
 * Clicks call one shared set of callbacks with a copy of the person as it was at build time, and
 * nothing here updates the lines afterwards. The static helpers supply the texts and the
 * candidates for the menu.
 */
#include "Tarnu/DriveAccess/Views/PeopleEditor.h"

#include <QCollator>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <algorithm>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/DesignMenu.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "Tarnu/Teams/TeamRules.h"

namespace tarnu {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }
std::optional<QString> q(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return q(*text);
}

// The pointer points into the given vector, so it holds only while that vector lives unchanged. An
// id without a match gives null, which the callers treat as a person the team doesn't list.
const TeamMember* memberWith(const std::vector<TeamMember>& members, const std::string& id) {
    auto found = std::find_if(members.begin(), members.end(), [&](const TeamMember& m) { return m.id == id; });
    return found == members.end() ? nullptr : &*found;
}

QString capitalised(std::string_view raw) {
    QString text = QString::fromUtf8(raw.data(), static_cast<int>(raw.size()));
    // An empty text has no first character to change, hence the test.
    if (!text.isEmpty()) text[0] = text[0].toUpper();
    return text;
}

}  // namespace

QString PeopleEditor::roleTitle(DriveRole role) { return capitalised(rawValue(role)); }

QString PeopleEditor::roleHelp(DriveRole role) {
    return role == DriveRole::viewer ? QStringLiteral("Opens the drive but can't change files.")
                                     : QStringLiteral("Opens the drive and changes its files.");
}

// Matches by id alone, so a person whose e-mail differs between the two lists still counts as
// already added.
std::vector<TeamMember> PeopleEditor::addable(const std::vector<TeamMember>& members,
                                              const std::vector<DrivePerson>& people) {
    std::vector<TeamMember> out;
    for (const auto& member : members)
        if (std::none_of(people.begin(), people.end(), [&](const DrivePerson& p) { return p.id == member.id; }))
            out.push_back(member);
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // E-mails that differ only in case compare equal here, and the stable sort then keeps them in
    // the order of the members list.
    std::stable_sort(out.begin(), out.end(), [&](const TeamMember& a, const TeamMember& b) {
        return collator.compare(q(a.email), q(b.email)) < 0;
    });
    return out;
}

QString PeopleEditor::detail(const std::vector<TeamMember>& members, const DrivePerson& person) {
    const auto* member = memberWith(members, person.id);
    // The fallback covers a person with no matching member, so the lookup result is never
    // dereferenced when null.
    const auto role = member ? member->role : TeamWorkspace::Role::member;
    if (role == TeamWorkspace::Role::viewer) return QStringLiteral("Viewer in the team");
    return QString::fromStdString(TeamRules::capitalizedRoleName(role)) + QStringLiteral(" in the team");
}

PeopleEditor::PeopleEditor(std::vector<TeamMember> members, std::vector<DrivePerson> people,
                           std::optional<std::string> me, bool editable, bool canAdd, Callbacks callbacks,
                           QWidget* parent)
    : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Sorts a copy, so the list as given is still there for addable() below. The id in me takes
    // part in the order, and people that rank equal stay as they came.
    auto ordered = people;
    std::stable_sort(ordered.begin(), ordered.end(), [&](const DrivePerson& a, const DrivePerson& b) {
        return DrivePersonRules::listsBefore(a, b, me);
    });
    // The handlers below outlive this constructor, so they share ownership of the callbacks
    // instead of referring to the parameter.
    auto shared = std::make_shared<Callbacks>(std::move(callbacks));
    for (const auto& person : ordered) {
        const auto* member = memberWith(members, person.id);
        // Without an id in me, no line counts as one's own.
        const bool isMe = me && *me == person.id;
        const QString id = q(person.id);

        auto* trailing = new QWidget;
        auto* controls = new QHBoxLayout(trailing);
        controls->setContentsMargins(0, 0, 0, 0);
        controls->setSpacing(8);
        // A plain label replaces the picker when the list can't be edited, on one's own line, and
        // for a viewer in the team, whose drive role is not offered for change.
        const bool readOnly = !editable || isMe || (member && member->role == TeamWorkspace::Role::viewer);
        if (readOnly) {
            auto* label = makeText(roleTitle(person.role), 13, QFont::Normal, Palette::inkSecondary);
            label->setObjectName(QStringLiteral("roleLabel-") + id);
            label->setToolTip(plainToolTip(roleHelp(person.role)));
            label->setContentsMargins(0, 0, 4, 0);
            controls->addWidget(label, 0, Qt::AlignVCenter);
        } else {
            // The order of the titles fixes the meaning of the index: 0 is editor and 1 is viewer.
            // The starting index here and the mapping in the handler must change together with it.
            auto* picker = new MenuPicker({roleTitle(DriveRole::editor), roleTitle(DriveRole::viewer)},
                                          person.role == DriveRole::editor ? 0 : 1);
            picker->setObjectName(QStringLiteral("role-") + id);
            // The title "Role" is not drawn; it names the picker.
            picker->setAccessibleName(QStringLiteral("Role"));
            picker->setToolTip(plainToolTip(roleHelp(person.role)));
            QObject::connect(picker, &MenuPicker::chosen, picker, [shared, person](int index) {
                // Drops an index outside the two entries and does nothing when the owner set no
                // onRole.
                if (index < 0 || index > 1 || !shared->onRole) return;
                shared->onRole(person, index == 0 ? DriveRole::editor : DriveRole::viewer);
            });
            controls->addWidget(picker, 0, Qt::AlignVCenter);
        }
        // Wider than the picker's condition: a viewer in the team has a fixed role yet can still
        // be removed. One's own line gets no button.
        if (editable && !isMe) {
            auto* remove = new IconButton(QStringLiteral("\u2715"), 26);
            remove->setObjectName(QStringLiteral("remove-") + id);
            remove->setAccessibleName(QStringLiteral("Remove"));
            remove->setToolTip(plainToolTip(QStringLiteral("Remove")));
            QObject::connect(remove, &QAbstractButton::clicked, remove, [shared, person] {
                if (shared->onRemove) shared->onRemove(person);
            });
            controls->addWidget(remove, 0, Qt::AlignVCenter);
        }

        PersonLine::Person shown;
        shown.email = q(person.email);
        shown.detail = detail(members, person);
        shown.isMe = isMe;
        // Name and photo come from the team's record, so a person without one is shown by e-mail
        // and detail alone.
        if (member) {
            shown.name = q(member->name);
            shown.photo = q(member->photo);
        }
        shown.userID = id;
        auto* line = new PersonLine(std::move(shown), trailing);
        line->setObjectName(QStringLiteral("person-") + id);
        lines_.push_back(line);
        column->addWidget(line);
    }

    // Leaving here keeps addButton_ and addMenu_ null. With editable set and canAdd unset, the
    // lines above keep their controls and just this last line is absent.
    if (!editable || !canAdd) return;
    auto* addLine = new QWidget;
    auto* row = new QHBoxLayout(addLine);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(12);

    auto* label = new QWidget;
    auto* labelRow = new QHBoxLayout(label);
    labelRow->setContentsMargins(0, 0, 0, 0);
    labelRow->setSpacing(6);
    labelRow->addWidget(new Symbol(QStringLiteral("plus"), 12, true));
    labelRow->addWidget(makeText(QStringLiteral("Add person"), 13, QFont::Medium));
    addButton_ = new TileButton(label, /*compact=*/true);
    addButton_->setObjectName(QStringLiteral("addPerson"));
    addButton_->setAccessibleName(QStringLiteral("Add person"));
    addMenu_ = new DesignMenu(addButton_);
    const auto candidates = addable(members, people);
    for (const auto& member : candidates) {
        // The team role caps the first drive role: a viewer in the team is added as a viewer, and
        // all other members start as editors.
        DrivePerson added{member.id, member.email,
                          member.role == TeamWorkspace::Role::viewer ? DriveRole::viewer : DriveRole::editor};
        // The menu doubles "&", so an address makes no keyboard accelerator.
        addMenu_->addItem(q(member.email), [shared, added] {
            if (shared->onAdd) shared->onAdd(added);
        });
    }
    // With no candidates the menu would be empty, so the button is disabled and the note below
    // says why.
    addButton_->setEnabled(!candidates.empty());
    QObject::connect(addButton_, &QAbstractButton::clicked, addButton_, [button = addButton_, menu = addMenu_] {
        // The point (0, height) is the button's lower left corner, so the menu opens directly
        // beneath it.
        menu->popup(button->mapToGlobal(QPoint(0, button->height())));
    });
    row->addWidget(addButton_);
    if (candidates.empty()) {
        auto* note = makeText(QStringLiteral("Everyone in the team is on it"), 12, QFont::Normal, Palette::inkTertiary);
        note->setObjectName(QStringLiteral("everyoneOnIt"));
        row->addWidget(note);
    }
    row->addStretch(1);
    column->addWidget(addLine);
}

}  // namespace tarnu
