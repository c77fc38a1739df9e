/*
 * Checks the editor for the people on a drive and the picker that chooses between everyone and
 * only some people. The editor reports adds, role changes and removals through callbacks, while
 * the picker applies such edits to its own audience and passes on the new one. Controls are found
 * by object names made from a person's id, such as "role-bob" or "remove-bob", so renaming them
 * breaks these tests. Between edits the tests drain the event queue and ask the picker for its
 * editor again instead of keeping a pointer. The remaining tests measure the laid out options and
 * compare drawn pixels in light and dark.
 */
#include <QAction>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/DesignMenu.h"
#include "Tarnu/Design/ElidedLine.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/DriveAccess/Views/AudiencePicker.h"
#include "Tarnu/DriveAccess/Views/DrivePeopleSheet.h"
#include "Tarnu/DriveAccess/Views/PeopleEditor.h"
#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "TarnuDriveAccess/AccessScreensTest.h"

namespace tarnu::test {
namespace {

// The order counts, because tests change `me` through index 0. The four cover each team role, and
// ann's name carries markup on purpose.
const std::vector<TeamMember> team{member("me", Role::owner), member("ann", Role::admin, "Ann <b>Lee</b>"),
                                   member("bob", Role::member), member("vic", Role::viewer)};

// Writes each callback as a line of text into one list, so a test sees what was reported and also
// in which order.
struct Recorded {
    std::vector<std::string> calls;
    // The lambdas hold `this`, so the object must stay where it is and outlive the editor. The
    // tests declare it before the editor for that reason.
    PeopleEditor::Callbacks callbacks() {
        return {[this](const DrivePerson& p) { calls.push_back("add " + p.id + " " + std::string(rawValue(p.role))); },
                [this](const DrivePerson& p, DriveRole r) {
                    calls.push_back("role " + p.id + " " + std::string(rawValue(r)));
                },
                [this](const DrivePerson& p) { calls.push_back("remove " + p.id); }};
    }
};

class AudienceViews : public DesignTest {};

TEST_F(AudienceViews, EditorLinesOrderRolesAndControls) {
    // Given out of order so that the editor has to sort, and with a ghost who is on the drive but
    // not in the team.
    const std::vector<DrivePerson> people{onDrive("vic", DriveRole::viewer), onDrive("ghost", DriveRole::editor),
                                          onDrive("ann", DriveRole::viewer), onDrive("bob", DriveRole::editor),
                                          onDrive("me", DriveRole::editor)};
    struct Case {
        const char* name;
        std::optional<std::string> me;
        bool editable, canAdd;
        std::vector<std::string> order;
        // The ids whose line has a role menu and the ids whose line has a remove button. The two
        // differ for vic, who can be removed but not given another role.
        std::vector<std::string> pickers, removable;
        bool addLine;
    };
    // Without a known me, that person is sorted and edited like the others, between ghost and ann.
    const std::vector<Case> cases{
        // Me first, then editors, then by e-mail; my line and a team viewer's
        // only read, but the viewer can still be taken off.
        {"editable",
         "me",
         true,
         true,
         {"me", "bob", "ghost", "ann", "vic"},
         {"bob", "ghost", "ann"},
         {"bob", "ghost", "ann", "vic"},
         true},
        {"no me",
         std::nullopt,
         true,
         true,
         {"bob", "ghost", "me", "ann", "vic"},
         {"bob", "ghost", "me", "ann"},
         {"bob", "ghost", "me", "ann", "vic"},
         true},
        {"cannot add",
         "me",
         true,
         false,
         {"me", "bob", "ghost", "ann", "vic"},
         {"bob", "ghost", "ann"},
         {"bob", "ghost", "ann", "vic"},
         false},
        {"read only", "me", false, true, {"me", "bob", "ghost", "ann", "vic"}, {}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorded recorded;
        PeopleEditor editor(team, people, c.me, c.editable, c.canAdd, recorded.callbacks());
        EXPECT_EQ(shownIds(editor), c.order);
        for (const auto& person : people) {
            const QString id = QString::fromStdString(person.id);
            const bool picker = std::count(c.pickers.begin(), c.pickers.end(), person.id) > 0;
            EXPECT_EQ(editor.findChild<MenuPicker*>("role-" + id) != nullptr, picker) << person.id;
            // Each line has either the menu or a plain label for the role, never both and never
            // neither.
            EXPECT_EQ(editor.findChild<QWidget*>("roleLabel-" + id) != nullptr, !picker) << person.id;
            const bool removable = std::count(c.removable.begin(), c.removable.end(), person.id) > 0;
            EXPECT_EQ(editor.findChild<QAbstractButton*>("remove-" + id) != nullptr, removable) << person.id;
        }
        EXPECT_EQ(editor.addButton() != nullptr, c.addLine);
        EXPECT_EQ(editor.lines()[0]->youChip() != nullptr, c.me.has_value());
    }

    // Only read from, so it gets no callbacks.
    PeopleEditor editor(team, people, "me", true, true, {});
    auto line = [&](const char* id) { return editor.findChild<PersonLine*>(QString("person-") + id); };
    // A name from the service shows as written, never as markup.
    EXPECT_EQ(line("ann")->title()->text(), "Ann <b>Lee</b>");
    // The detail names the role in the team and not the one on the drive: ann only views this
    // drive but is an admin in the team.
    EXPECT_EQ(PeopleEditor::detail(team, onDrive("ann", DriveRole::viewer)), "Admin in the team");
    EXPECT_EQ(PeopleEditor::detail(team, onDrive("vic", DriveRole::viewer)), "Viewer in the team");
    EXPECT_EQ(PeopleEditor::detail(team, onDrive("me", DriveRole::editor)), "Owner in the team");
    // Nobody of that id in the team: a member without name or photo.
    EXPECT_EQ(PeopleEditor::detail(team, onDrive("ghost", DriveRole::editor)), "Member in the team");
    // With no name to show, the title falls back to the address.
    EXPECT_EQ(line("ghost")->title()->text(), "ghost@example.com");
    // Entry 0 of the role menu is editor and entry 1 is viewer, so `chosen(1)` in the tests below
    // means viewer.
    EXPECT_EQ(editor.findChild<MenuPicker*>("role-bob")->current(), 0);
    EXPECT_EQ(editor.findChild<MenuPicker*>("role-ann")->current(), 1);
    EXPECT_EQ(editor.findChild<QWidget*>("roleLabel-vic")->toolTip(),
              plainToolTip("Opens the drive but can't change files."));
    EXPECT_EQ(editor.findChild<QWidget*>("role-bob")->toolTip(),
              plainToolTip("Opens the drive and changes its files."));
}

TEST_F(AudienceViews, EditorReportsAddsRolesAndRemovals) {
    // Seven people, of whom me and bob are already on the drive, which leaves five for the menu.
    // The mixed capitals would sort differently if case counted.
    auto members = team;
    members.push_back(member("Zed&co", Role::member));
    members.push_back(member("carl", Role::viewer));
    members.push_back(member("Dana", Role::member));
    Recorded recorded;
    PeopleEditor editor(members, {onDrive("me", DriveRole::editor), onDrive("bob", DriveRole::editor)}, "me", true,
                        true, recorded.callbacks());
    // Sorted by address with case ignored; "&" makes no accelerator.
    EXPECT_EQ(editor.addMenu()->shownItems(), (QStringList{"ann@example.com", "carl@example.com", "Dana@example.com",
                                                           "vic@example.com", "Zed&co@example.com"}));
    EXPECT_EQ(editor.addMenu()->actions()[4]->text(), "Zed&&co@example.com");
    EXPECT_TRUE(editor.addButton()->isEnabled());
    EXPECT_FALSE(editor.findChild<QWidget*>("everyoneOnIt"));

    // Index 1 in the sorted menu is carl.
    editor.addMenu()->actions()[1]->trigger();  // a team viewer joins as a viewer
    // The add button opens its menu; the keys pick from it as a person would.
    showOffscreen(&editor);
    editor.addButton()->click();
    // Lets pending events run, so the menu is up before the keys are sent to it.
    drain();
    ASSERT_TRUE(editor.addMenu()->isVisible());
    // Down moves to the first entry, ann, and Return picks it. As an admin she joins as an editor.
    keyPress(editor.addMenu(), Qt::Key_Down);
    keyPress(editor.addMenu(), Qt::Key_Return);
    drain();
    EXPECT_FALSE(editor.addMenu()->isVisible());
    // Emitting the signal stands in for a choice in the menu and sets bob to viewer.
    emit editor.findChild<MenuPicker*>("role-bob")->chosen(1);
    editor.findChild<QAbstractButton*>("remove-bob")->click();
    EXPECT_EQ(recorded.calls,
              (std::vector<std::string>{"add carl viewer", "add ann editor", "role bob viewer", "remove bob"}));

    // Everyone is on it: the menu is disabled with the note beside it.
    std::vector<DrivePerson> all;
    // Takes the whole team, so nobody is left to add.
    for (const auto& m : team) all.push_back(onDrive(m.id, DriveRole::editor));
    PeopleEditor full(team, all, "me", true, true, {});
    EXPECT_FALSE(full.addButton()->isEnabled());
    ASSERT_TRUE(full.findChild<QWidget*>("everyoneOnIt"));
    EXPECT_EQ(static_cast<Text*>(full.findChild<QWidget*>("everyoneOnIt"))->text(), "Everyone in the team is on it");
}

TEST_F(AudienceViews, PickerStartsWithMeAndEditsTheListInPlace) {
    std::vector<DriveAudience> reported;
    auto changed = [&](const DriveAudience& a) { reported.push_back(a); };

    // As a team viewer I start as a viewer; pressing "only" again keeps the list.
    auto asViewer = team;
    // Changed in a copy, since `team` is shared by the other tests.
    asViewer[0].role = Role::viewer;
    AudiencePicker picker("Northwind", asViewer, "me", DriveAudience::everyone(), changed);
    EXPECT_TRUE(picker.everyoneOption()->selected());
    // There is no editor while everyone can open the drive, so it must be checked for before use.
    EXPECT_FALSE(picker.editor());
    picker.onlyOption()->click();
    EXPECT_EQ(picker.audience(), DriveAudience::only({{"me", "me@example.com", DriveRole::viewer}}));
    ASSERT_TRUE(picker.editor());
    // The menu now offers ann, bob and vic, so index 1 is bob. Once he is added it offers ann and
    // vic, and index 0 is ann.
    picker.editor()->addMenu()->actions()[1]->trigger();  // bob
    drain();
    picker.editor()->addMenu()->actions()[0]->trigger();  // ann
    drain();
    EXPECT_EQ(shownIds(*picker.editor()), (std::vector<std::string>{"me", "ann", "bob"}));
    // This click must neither reset the list to me alone nor report a change. The count of reports
    // further down relies on that.
    picker.onlyOption()->click();
    drain();
    const auto edited = DriveAudience::only({{"me", "me@example.com", DriveRole::viewer},
                                             onDrive("bob", DriveRole::editor),
                                             onDrive("ann", DriveRole::editor)});
    EXPECT_EQ(picker.audience(), edited);  // added last, shown in the editor's order

    emit picker.editor()->findChild<MenuPicker*>("role-bob")->chosen(1);
    drain();
    // Index 1 is bob in the stored order of me, bob, ann, although the editor shows him third.
    EXPECT_EQ(picker.audience().people[1].role, DriveRole::viewer);
    picker.editor()->findChild<QAbstractButton*>("remove-ann")->click();
    drain();
    EXPECT_EQ(picker.audience().people.size(), 2u);
    picker.everyoneOption()->click();
    drain();
    EXPECT_EQ(picker.audience(), DriveAudience::everyone());
    // Six changes: only, bob added, ann added, bob's role, ann removed and everyone. The second
    // press of "only" is not among them.
    EXPECT_EQ(reported.size(), 6u);
    EXPECT_EQ(reported.back(), DriveAudience::everyone());

    // Without me, or with me not in the team, the list starts empty.
    for (std::optional<std::string> me : {std::optional<std::string>(), std::optional<std::string>("stranger")}) {
        AudiencePicker empty("Northwind", team, me, DriveAudience::everyone(), {});
        empty.onlyOption()->click();
        EXPECT_EQ(empty.audience(), DriveAudience::only({}));
    }
    // A removal drops every entry with that id.
    const auto twice = DriveAudience::only(
        {onDrive("bob", DriveRole::editor), onDrive("me", DriveRole::editor), onDrive("bob", DriveRole::viewer)});
    // People are matched by id and not by role, so bob's viewer entry goes too although an editor
    // is passed in.
    EXPECT_EQ(AudienceEdits::without(twice, onDrive("bob", DriveRole::editor)),
              DriveAudience::only({onDrive("me", DriveRole::editor)}));
    EXPECT_EQ(AudienceEdits::withRole(twice, onDrive("bob", DriveRole::editor), DriveRole::viewer).people[0].role,
              DriveRole::viewer);
}

// In the people sheet's width "Only some people" always shows whole; the
// team's option shows its name whole when it fits and shortened with "…"
// when it does not, never cut to a sliver.
TEST_F(AudienceViews, PickerOptionsShowWholeOrShortenedTitles) {
    // The flag says whether the name fits whole at the width set below.
    const std::pair<const char*, bool> names[] = {
        {"Northwind", true}, {"Halden & Moss", false}, {"Halden & Moss Landscape Architecture and Planning", false}};
    for (const auto& [name, whole] : names) {
        AudiencePicker picker(name, team, "me", DriveAudience::everyone(), {});
        picker.setFixedWidth(DrivePeopleSheet::width - 48);
        // Done after the width is fixed, so the height asked for belongs to that width.
        picker.resize(picker.width(), picker.sizeHint().height());
        picker.show();
        // Lets the layout run. Before that, the widths and positions measured below would not be
        // the final ones.
        QCoreApplication::processEvents();
        auto* everyone = picker.findChild<AudienceOption*>("everyone");
        auto* only = picker.findChild<AudienceOption*>("onlySome");
        ASSERT_TRUE(everyone && only) << name;
        EXPECT_GE(only->width(), only->sizeHint().width()) << name;
        auto* title = everyone->findChild<ElidedLine*>("optionTitle");
        ASSERT_TRUE(title) << name;
        // A title at least as wide as its size hint shows whole, and a narrower one is shortened.
        EXPECT_EQ(title->width() >= title->sizeHint().width(), whole) << name << " " << title->width();
        // Even the longest name keeps a readable part, because the title may not shrink to 120 or
        // less.
        EXPECT_GT(title->width(), 120) << name;
        // The two options stand side by side with a gap of 8, so a long name neither overlaps nor
        // pushes into the second.
        EXPECT_EQ(everyone->x() + everyone->width() + 8, only->x()) << name;
    }
}

TEST_F(AudienceViews, PickerAndEditorDrawLightAndDark) {
    const auto people = std::vector<DrivePerson>{onDrive("me", DriveRole::editor), onDrive("vic", DriveRole::viewer)};
    for (Appearance appearance : {Appearance::light, Appearance::dark}) {
        SCOPED_TRACE(appearance == Appearance::dark ? "dark" : "light");
        AudiencePicker picker("Northwind", team, "me", DriveAudience::only(people), {});
        picker.resize(440, picker.sizeHint().height());
        const QImage image = drawn(&picker, appearance);
        // The chosen option on the selected fill with its filled ring; the
        // other on the faint fill with an open one.
        auto* only = picker.onlyOption();
        auto* everyone = picker.everyoneOption();
        EXPECT_EQ(only->height(), AudienceOption::optionHeight);
        // Halfway across and 5 below the top edge, so the sample reads the option's fill and not
        // its ring or title. The point is mapped because the image shows the whole picker.
        const QPoint inOnly = only->mapTo(&picker, QPoint(only->width() / 2, 5));
        const QPoint inEveryone = everyone->mapTo(&picker, QPoint(everyone->width() / 2, 5));
        EXPECT_TRUE(near(image.pixelColor(inOnly), Palette::selection.resolve(appearance)));
        EXPECT_TRUE(near(image.pixelColor(inEveryone), Palette::fill.resolve(appearance)));
        // Icons carry their symbol's name as object name, so finding one by name tells which icon
        // is shown.
        EXPECT_TRUE(only->findChild<QWidget*>("checkmark.circle.fill"));
        EXPECT_TRUE(everyone->findChild<QWidget*>("circle"));
        EXPECT_TRUE(everyone->findChild<QWidget*>("person.3"));

        saveRender(std::make_unique<AudiencePicker>("Northwind", team, "me", DriveAudience::everyone(),
                                                    AudiencePicker::Changed{}),
                   "audience-everyone", appearance);
        auto asViewer = team;
        asViewer[0].role = Role::viewer;
        auto viewerPicker = std::make_unique<AudiencePicker>("Northwind", asViewer, "me", DriveAudience::everyone(),
                                                             AudiencePicker::Changed{});
        // Clicked before the pointer is moved into saveRender, after which `viewerPicker` is
        // empty. The list then starts with me as a viewer.
        viewerPicker->onlyOption()->click();
        saveRender(std::move(viewerPicker), "audience-only-viewer", appearance);
        saveRender(std::make_unique<PeopleEditor>(team, people, "me", true, true, PeopleEditor::Callbacks{}),
                   "editor-owner", appearance);
        // Seen by vic with editing and adding both off, so the lines only read.
        saveRender(std::make_unique<PeopleEditor>(team, people, "vic", false, false, PeopleEditor::Callbacks{}),
                   "editor-viewer", appearance);
        std::vector<DrivePerson> all;
        for (const auto& m : team) all.push_back(onDrive(m.id, DriveRole::editor));
        saveRender(std::make_unique<PeopleEditor>(team, all, "me", true, true, PeopleEditor::Callbacks{}),
                   "editor-everyone-on-it", appearance);
    }
}

}  // namespace
}  // namespace tarnu::test
