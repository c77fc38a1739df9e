/*
 * Tests the sheet that shows and changes who can open a drive: its list, choose and confirm
 * screens, its removal panel, and the presenter that puts it in a dialog. A test opens a team,
 * sets the drive's access state, builds the sheet and presses its buttons by object name. Results
 * arrive later, so drain() or runUntil() has to come between an action and the check of its
 * effect. What happened is read from the sheet, from the drives model, from the backend's states
 * and from the request counters in `screens`, while `done` counts how often the sheet asked to be
 * closed.
 */
#include <QAction>
#include <QDialog>
#include <QLabel>

#include "Tarnu/Design/DesignMenu.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/DriveAccess/DriveAccessText.h"
#include "Tarnu/DriveAccess/Views/DrivePeopleSheet.h"
#include "Tarnu/DriveAccess/Views/PeopleEditor.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"
#include "TarnuDriveAccess/AccessScreensTest.h"

namespace tarnu::test {
namespace {

// The order matters: tests reach "me" as element 0, and pick people from the add menu by position,
// which follows this list.
const std::vector<TeamMember> team4{member("me", Role::owner), member("ann", Role::admin), member("bob", Role::member),
                                    member("vic", Role::viewer)};

QString shown(StyledText* text) { return text ? text->text() : QStringLiteral("<none>"); }

// The title and detail a settings row shows.
QStringList rowTexts(QWidget* row) {
    // All Text widgets come before all labels, whatever their place on screen, so callers ask
    // whether a text is contained and not where.
    QStringList texts;
    for (auto* text : row->findChildren<Text*>()) texts << text->text();
    for (auto* label : row->findChildren<QLabel*>()) texts << label->text();
    return texts;
}

// The fixture passes itself to the sheet as its first argument and hands over `drives` as a plain
// pointer. So open() must run before sheet(), and a sheet has to be gone before `drives` is reset.
class DrivePeopleSheetTest : public AccessScreensTest {
  protected:
    std::unique_ptr<DrivePeopleSheet> sheet(bool makePrivate = false, DrivePeopleSheet::Initial initial = {}) {
        return std::make_unique<DrivePeopleSheet>(
            *this, DrivePeopleTarget{drives.get(), plans, makePrivate}, [this] { ++done; }, std::move(initial));
    }
    // Counts calls of the close callback; the sheet object itself stays alive until the test drops
    // it.
    int done = 0;
};

// Seven situations, each in light and dark, cover who may remove people, add them, or start making
// the drive private.
TEST_F(DrivePeopleSheetTest, ListScreensSayWhoCanOpenTheDrive) {
    // No `state` means the drive is open to the whole team. Only then is `everyoneDetail` read, so
    // the restricted cases leave it null.
    struct Case {
        const char* name;
        Role role;
        std::vector<TeamMember> members;
        std::optional<DriveAccessState> state;
        const char* explanation;
        bool removable;  // the editor offers taking people off
        bool addLine;
        bool makePrivate;
        const char* everyoneDetail;
    };
    // While the restriction is still running, at 10 of 100, even an owner who is on the drive gets
    // neither remove buttons nor an add line.
    auto beingMade = restrictedTo({onDrive("me", DriveRole::editor), onDrive("bob", DriveRole::editor)});
    beingMade.restricting = RestrictProgress{.done = 10, .total = 100, .running = true};
    // Being off the drive splits the rights: an admin may still take people off but gets no add
    // line, and a plain member gets neither.
    const auto withoutMe = restrictedTo({onDrive("bob", DriveRole::editor), onDrive("vic", DriveRole::viewer)});
    const auto withMe = restrictedTo({onDrive("me", DriveRole::editor), onDrive("bob", DriveRole::editor)});
    const std::vector<Case> cases{
        {"admin not on it", Role::admin, team4, withoutMe,
         "You're not on Plans. You can change roles or take people off.", true, false, false, nullptr},
        {"member not on it", Role::member, team4, withoutMe,
         "You're not on Plans, so you can see who is but can't open it.", false, false, false, nullptr},
        {"being made private", Role::owner, team4, beingMade, "Only these people can open Plans once it's private.",
         false, false, false, nullptr},
        {"owner on it", Role::owner, team4, withMe, "Only these people can open Plans.", true, true, false, nullptr},
        {"member on it", Role::member, team4, withMe,
         "Only these people can open Plans. Owners and admins on it can change who's on it.", false, false, false,
         nullptr},
        {"open, one member",
         Role::owner,
         {member("me", Role::owner)},
         std::nullopt,
         "Everyone in Northwind can open Plans. Make it private to choose who can.",
         false,
         false,
         true,
         "1 person. Viewers in the team open it read-only."},
        {"open, no members",
         Role::member,
         {},
         std::nullopt,
         "Everyone in Northwind can open Plans.",
         false,
         false,
         false,
         "0 people. Viewers in the team open it read-only."},
    };
    for (Appearance appearance : {Appearance::light, Appearance::dark}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (appearance == Appearance::dark ? " dark" : " light"));
            // The sheet of the round before was handed to saveRender, so nothing here still uses
            // the old model when it goes.
            drives.reset();
            open(c.role, c.members);
            setState(c.state);
            auto made = sheet();
            EXPECT_EQ(made->mode(), DrivePeopleSheet::Mode::list);
            EXPECT_EQ(shown(made->title()), "People on Plans");
            EXPECT_EQ(shown(made->explanation()), c.explanation);
            // The two layouts exclude each other: a restricted drive has the people editor, an
            // open one has a single row for the whole team.
            if (c.state) {
                ASSERT_TRUE(made->editor());
                EXPECT_EQ(made->findChild<QAbstractButton*>("remove-bob") != nullptr, c.removable);
                EXPECT_EQ(made->editor()->addButton() != nullptr, c.addLine);
            } else {
                EXPECT_FALSE(made->editor());
                auto* row = made->findChild<QWidget*>("everyoneRow");
                ASSERT_TRUE(row);
                EXPECT_TRUE(row->findChild<QWidget*>("person.3"));
                EXPECT_TRUE(rowTexts(row).contains(c.everyoneDetail)) << rowTexts(row).join('|').toStdString();
                EXPECT_TRUE(rowTexts(row).contains("Everyone in Northwind"));
            }
            // The object name is the button's label and ends in the single ellipsis character, so
            // three dots would not find it.
            EXPECT_EQ(made->findChild<QAbstractButton*>(QStringLiteral("Make private\u2026")) != nullptr,
                      c.makePrivate);
            ASSERT_TRUE(made->defaultButton());
            // The list screen has nothing to call off, so Done is its only closing button.
            EXPECT_EQ(made->defaultButton()->objectName(), "Done");
            EXPECT_FALSE(made->cancelButton());

            const QImage image = drawn(made.get(), appearance);
            EXPECT_EQ(image.width(), DrivePeopleSheet::width);
            EXPECT_TRUE(near(image.pixelColor(3, 3), Palette::canvas.resolve(appearance)));
            saveRender(std::move(made), QString("sheet-list-") + QString(c.name).replace(' ', '-').remove(','),
                       appearance);
        }
    }
}

// Walks the whole way from list to choose to confirm, back once, and on to the start, checking the
// chosen audience on the way.
TEST_F(DrivePeopleSheetTest, MakingPrivateChoosesConfirmsAndStartsOnce) {
    open(Role::owner, team4);
    // The confirm text further down is built from this same size.
    backend->setSize(plans.id, 1'500'000'000);
    auto made = sheet();
    press(made.get(), QStringLiteral("Make private\u2026"));
    ASSERT_EQ(made->mode(), DrivePeopleSheet::Mode::choose);
    EXPECT_EQ(shown(made->title()), "Make Plans private");
    EXPECT_EQ(shown(made->explanation()),
              "Pick who can open it. Everyone else in Northwind loses access once it's done.");
    EXPECT_EQ(made->chosen(), DriveAudience::only({onDrive("me", DriveRole::editor)}));
    EXPECT_FALSE(made->findChild<QAbstractButton*>(QStringLiteral("Make private\u2026")));
    EXPECT_EQ(made->cancelButton()->objectName(), "Cancel");

    // My own line can't be taken off. An added person goes last, whatever
    // the editor's order; a role change keeps the order; a removal drops them.
    EXPECT_FALSE(made->findChild<QAbstractButton*>("remove-me"));
    EXPECT_TRUE(made->defaultButton()->isEnabled());
    // The menu holds the team members not chosen yet, in team order: ann, bob, vic. Once vic is
    // added, ann is at 0, and after her bob is at 0.
    made->editor()->addMenu()->actions()[2]->trigger();  // vic, a team viewer
    // The menu has to be rebuilt before the next pick, or its positions would still count the
    // person just added.
    drain();
    made->editor()->addMenu()->actions()[0]->trigger();  // ann
    drain();
    made->editor()->addMenu()->actions()[0]->trigger();  // bob
    drain();
    // The editor shows team order, while chosen() keeps the order of adding: me, vic, ann, bob.
    EXPECT_EQ(shownIds(*made->editor()), (std::vector<std::string>{"me", "ann", "bob", "vic"}));
    // Position 1 of a role menu is viewer and position 0 is editor.
    emit made->findChild<MenuPicker*>("role-ann")->chosen(1);
    drain();
    // On this screen nobody has access through the list yet, so the line goes at once, without the
    // removal panel.
    press(made.get(), "remove-bob");
    // vic comes in as a viewer without being set to it, because that is the team role; ann is one
    // through the menu.
    EXPECT_EQ(made->chosen(), DriveAudience::only({onDrive("me", DriveRole::editor), onDrive("vic", DriveRole::viewer),
                                                   onDrive("ann", DriveRole::viewer)}));
    // One editor is enough to go on, and that is still me.
    EXPECT_TRUE(made->defaultButton()->isEnabled());

    press(made.get(), "Continue");
    ASSERT_EQ(made->mode(), DrivePeopleSheet::Mode::confirm);
    EXPECT_EQ(shown(made->title()), "Make Plans private?");
    EXPECT_EQ(shown(made->explanation()),
              QString::fromStdString(DriveAccessText::makePrivate("Plans", "Northwind", std::int64_t(1'500'000'000))));
    auto* chosenRow = made->findChild<QWidget*>("chosenRow");
    ASSERT_TRUE(chosenRow);
    const QStringList labels = rowTexts(chosenRow);
    EXPECT_TRUE(labels.contains("Only 3 people")) << labels.join('|').toStdString();
    // The row sorts the addresses by name, unlike chosen(), which has me first.
    EXPECT_TRUE(labels.contains("ann@example.com, me@example.com, vic@example.com"));

    // Change goes back with the people kept.
    const auto chosen = made->chosen();
    // `chosen` is a copy taken before going back, so it can also be compared with the backend's
    // people at the end.
    press(made.get(), "Change");
    EXPECT_EQ(made->mode(), DrivePeopleSheet::Mode::choose);
    EXPECT_EQ(made->chosen(), chosen);
    press(made.get(), "Continue");

    // Return twice: the button disables itself, so one start and one close.
    made->setFocus();
    keyPress(made.get(), Qt::Key_Return);
    keyPress(made.get(), Qt::Key_Return);
    drain();
    EXPECT_EQ(done, 1);
    // Closing and starting are separate: the sheet has already asked to close when the request is
    // waited for here.
    ASSERT_TRUE(runUntil([&] { return screens->restricts == 1; }));
    // Made private for exactly the chosen people.
    ASSERT_TRUE(runUntil([&] { return backend->states().contains(plans.id); }));
    EXPECT_TRUE(backend->states().at(plans.id).isRestricted);
    EXPECT_EQ(backend->states().at(plans.id).people, chosen.people);
    drain();
    // Checked again after the queue has run dry, so a second start that came late would be caught
    // too.
    EXPECT_EQ(screens->restricts, 1);
}

// The sheet redraws while it is open (a person added, the access read
// again): it keeps its content and its height, in every screen.
TEST_F(DrivePeopleSheetTest, ARedrawWhileShownKeepsTheContentAndItsHeight) {
    open(Role::owner, team4);
    setState(restrictedTo({onDrive("me", DriveRole::editor), onDrive("bob", DriveRole::editor)}));
    for (bool makePrivate : {false, true}) {
        SCOPED_TRACE(makePrivate ? "choosing" : "list");
        auto made = sheet(makePrivate);
        // The sheet must really be shown, since the height and isVisible() checks below depend on
        // it.
        made->show();
        drain();
        const int height = made->height();
        // Without this lower bound, a sheet that was collapsed before and after the redraw would
        // pass as unchanged.
        ASSERT_GT(height, 100);
        // Only the signal is sent and no access data changes, so any difference in height would
        // come from the redraw itself.
        emit drives->accessChanged();
        drain();
        // Title and button are asked for again here and not kept from before, because a redraw may
        // replace them.
        ASSERT_TRUE(made->title());
        EXPECT_TRUE(made->title()->isVisible());
        EXPECT_EQ(made->height(), height);
        ASSERT_TRUE(made->defaultButton());
        EXPECT_TRUE(made->defaultButton()->isVisible());
    }
}

// Covers leaving without a start, then when the size is asked for, then who is chosen at first for
// different team roles.
TEST_F(DrivePeopleSheetTest, CancelSendsNothingAndTheStartIsFixedByWhoIAm) {
    open(Role::owner, team4);
    {
        // Initial opens the sheet directly on the confirm screen with bob chosen, which skips the
        // choose steps.
        auto made = sheet(true, {.mode = DrivePeopleSheet::Mode::confirm,
                                 .people = std::vector<DrivePerson>{onDrive("bob", DriveRole::editor)},
                                 .size = std::nullopt});
        EXPECT_TRUE(runUntil([&] { return screens->sizeAsks == 1; }));
        // No size known: the text speaks of everything on the drive.
        EXPECT_EQ(shown(made->explanation()),
                  QString::fromStdString(DriveAccessText::makePrivate("Plans", "Northwind", std::nullopt)));
        EXPECT_TRUE(rowTexts(made->findChild<QWidget*>("chosenRow")).contains("Only 1 person"));
        saveRender(sheet(true, {.mode = DrivePeopleSheet::Mode::confirm,
                                .people = std::vector<DrivePerson>{onDrive("bob", DriveRole::editor)}}),
                   "sheet-confirm-no-size", Appearance::light);
        keyPress(made.get(), Qt::Key_Escape);
        drain();
        EXPECT_EQ(done, 1);
    }
    // A start would show in one of three places: the backend's state, the model's own list of
    // running restrictions, or the request counter.
    EXPECT_FALSE(backend->states().contains(plans.id));
    EXPECT_TRUE(drives->restrictingHere().empty());
    EXPECT_EQ(screens->restricts, 0);

    // A size given is never asked for.
    const int asked = screens->sizeAsks;
    auto sized = sheet(true, {.mode = DrivePeopleSheet::Mode::confirm,
                              .people = std::vector<DrivePerson>{onDrive("me", DriveRole::editor)},
                              .size = 2'400'000});
    // Gives a wrongly sent size request the time to be counted before the comparison with `asked`.
    drain();
    EXPECT_EQ(screens->sizeAsks, asked);
    EXPECT_EQ(shown(sized->explanation()),
              QString::fromStdString(DriveAccessText::makePrivate("Plans", "Northwind", std::int64_t(2'400'000))));
    for (Appearance appearance : {Appearance::light, Appearance::dark})
        saveRender(sheet(true, {.mode = DrivePeopleSheet::Mode::confirm,
                                .people = std::vector<DrivePerson>{onDrive("me", DriveRole::editor),
                                                                   onDrive("bob", DriveRole::editor)},
                                .size = 2'400'000}),
                   "sheet-confirm-size", appearance);
    // The sheet points into `drives`, so it goes first.
    sized.reset();
    drain();

    // Opened straight into making it private, as a team viewer: me as a
    // viewer, and no going on; when I am not in the team, nobody.
    drives.reset();
    // Element 0 is me. The sheet takes my role from this member list, although open() is still
    // given owner.
    auto asViewer = team4;
    asViewer[0].role = Role::viewer;
    open(Role::owner, asViewer);
    auto viewer = sheet(true);
    EXPECT_EQ(viewer->mode(), DrivePeopleSheet::Mode::choose);
    EXPECT_EQ(viewer->chosen(), DriveAudience::only({onDrive("me", DriveRole::viewer)}));
    // Viewers only: no going on until one of them is an editor.
    EXPECT_FALSE(viewer->defaultButton()->isEnabled());
    // The menu offers ann, bob and vic, so 2 is vic; with her gone from it, bob is at 1.
    viewer->editor()->addMenu()->actions()[2]->trigger();  // vic
    drain();
    EXPECT_FALSE(viewer->defaultButton()->isEnabled());
    viewer->editor()->addMenu()->actions()[1]->trigger();  // bob, an editor
    drain();
    EXPECT_TRUE(viewer->defaultButton()->isEnabled());
    // Making the only editor a viewer has to close the way again, so the check runs on role
    // changes as well as on adding.
    emit viewer->findChild<MenuPicker*>("role-bob")->chosen(1);
    drain();
    EXPECT_FALSE(viewer->defaultButton()->isEnabled());
    emit viewer->findChild<MenuPicker*>("role-bob")->chosen(0);
    drain();
    EXPECT_TRUE(viewer->defaultButton()->isEnabled());
    for (Appearance appearance : {Appearance::light, Appearance::dark})
        saveRender(sheet(true), "sheet-choose", appearance);
    viewer.reset();
    drives.reset();
    // The team now holds only ann, so there is no line for me to start with and the choice is
    // empty.
    open(Role::owner, {member("ann", Role::admin)});
    auto stranger = sheet(true);
    EXPECT_EQ(stranger->chosen(), DriveAudience::only({}));
    EXPECT_FALSE(stranger->defaultButton()->isEnabled());
}

// Destroys a sheet while its size request and a removal are both unanswered; the removal must
// still land in the model, and the dead sheet must not be called.
TEST_F(DrivePeopleSheetTest, WorkThatOutlivesTheSheetReachesOnlyTheDrivesModel) {
    open(Role::owner, team4);
    setState(restrictedTo({onDrive("me", DriveRole::editor), onDrive("bob", DriveRole::editor)}));
    backend->setSize(plans.id, 5000);
    {
        std::lock_guard guard(screens->lock);
        // Both answers are held back from here until release(), which keeps the work pending while
        // the sheet is destroyed.
        screens->holdSize = screens->holdRemovals = true;
    }
    auto made = sheet();
    // The size is asked for on the list screen already, not only once the confirm screen needs it.
    ASSERT_TRUE(runUntil([&] { return screens->sizeAsks == 1; }));
    // On a restricted drive removing takes two steps: this opens the panel for bob, and "Remove"
    // sends the request.
    press(made.get(), "remove-bob");
    press(made.get(), "Remove");
    EXPECT_TRUE(made->working());
    // The sheet goes away with the size and the removal under way.
    made.reset();
    screens->release();
    // Two people were on the drive, so one left means the removal finished without its sheet.
    ASSERT_TRUE(runUntil([&] { return drives->accessState(plans).people->size() == 1; }));
    drain();
    EXPECT_FALSE(drives->lastError());
    // Destroying the sheet is not the same as closing it, so the callback stays uncalled.
    EXPECT_EQ(done, 0);

    // The next sheet asks again and shows its own answer.
    auto again = sheet(false, {.mode = DrivePeopleSheet::Mode::confirm});
    ASSERT_TRUE(runUntil([&] { return again->size() == 5000; }));
    // One request for each sheet: the answer meant for the first is not reused for the second.
    EXPECT_EQ(screens->sizeAsks, 2);
}

// Goes through keeping the person, a refused removal and a second try that works, then adds
// someone and changes a role on the live drive.
TEST_F(DrivePeopleSheetTest, RemovalPanelKeepsItsPersonUntilARemovalWorks) {
    open(Role::owner, team4);
    setState(restrictedTo(
        {onDrive("me", DriveRole::editor), onDrive("bob", DriveRole::editor), onDrive("vic", DriveRole::viewer)}));
    // Set before the sheet is built, so the check below shows that building it does the clearing.
    drives->setLastError("An old failure.");
    auto made = sheet();
    // Opening clears a failure shown before.
    EXPECT_FALSE(drives->lastError());
    press(made.get(), "remove-bob");
    ASSERT_TRUE(made->removing());
    auto* title = made->findChild<StyledText*>("removalTitle");
    ASSERT_TRUE(title);
    EXPECT_EQ(title->text(), "Remove bob@example.com from Plans?");
    // These extra sheets open with the panel already up through Initial, and leave the one under
    // test as it is.
    for (Appearance appearance : {Appearance::light, Appearance::dark})
        saveRender(std::make_unique<DrivePeopleSheet>(
                       *this, DrivePeopleTarget{drives.get(), plans, false}, std::function<void()>{},
                       DrivePeopleSheet::Initial{.removing = onDrive("bob", DriveRole::editor)}),
                   "sheet-removal", appearance);
    press(made.get(), "Keep");
    EXPECT_FALSE(made->removing());
    EXPECT_FALSE(made->findChild<QWidget*>("removal"));

    press(made.get(), "remove-bob");
    screens->failRemovals = true;
    press(made.get(), "Remove");
    // Waits for both the end of the work and the error, since either alone could be seen before
    // the sheet has settled.
    ASSERT_TRUE(runUntil([&] { return !made->working() && drives->lastError(); }));
    drain();
    // After a refusal the panel still holds bob with his role, so "Remove" can be pressed again
    // without picking him anew.
    EXPECT_EQ(made->removing(), onDrive("bob", DriveRole::editor));
    EXPECT_EQ(shown(made->errorText()), "The service refused the change.");
    // The refused change left all three people in place on the backend.
    EXPECT_EQ(backend->states().at(plans.id).people->size(), 3u);

    screens->failRemovals = false;
    press(made.get(), "Remove");
    ASSERT_TRUE(runUntil([&] { return !made->working() && !made->removing(); }));
    drain();
    // The working removal also takes away the error text left by the refused one.
    EXPECT_FALSE(made->errorText());
    EXPECT_FALSE(made->findChild<QWidget*>("removal"));
    EXPECT_EQ(shownIds(*made->editor()), (std::vector<std::string>{"me", "vic"}));

    // Adding and a role change go to the drive's model and show once reloaded.
    made->editor()->addMenu()->actions()[0]->trigger();  // ann
    // The editor is fetched on each pass, and tested for null, because the reload redraws the
    // sheet. Three lines means me, vic and now ann.
    ASSERT_TRUE(runUntil([&] { return made->editor() && made->editor()->lines().size() == 3; }));
    emit made->findChild<MenuPicker*>("role-ann")->chosen(1);
    // ann was added last, so she is at index 2 in the model, after me and vic.
    ASSERT_TRUE(runUntil([&] { return drives->accessState(plans).people->at(2).role == DriveRole::viewer; }));
    drain();
    EXPECT_EQ(made->findChild<MenuPicker*>("role-ann")->current(), 1);
}

// Follows one presenter through showing a sheet, switching its screen, closing it by key and
// opening it anew.
TEST_F(DrivePeopleSheetTest, ThePresenterShowsOneWindowModalSheetThatKeysClose) {
    open(Role::owner, team4);
    QWidget window;
    window.resize(640, 480);
    showOffscreen(&window);
    DrivePeopleSheetPresenter presenter(*this, &window);
    const DrivePeopleTarget target{drives.get(), plans, false};
    presenter.present(target);
    ASSERT_TRUE(presenter.dialog());
    EXPECT_EQ(presenter.dialog()->windowModality(), Qt::WindowModal);
    auto* first = presenter.dialog();
    // The same drive again: the same sheet, moved to the screen asked for.
    presenter.present({drives.get(), plans, true});
    EXPECT_EQ(presenter.dialog(), first);
    EXPECT_EQ(presenter.sheet()->mode(), DrivePeopleSheet::Mode::choose);
    EXPECT_EQ(presenter.sheet()->chosen().kind, DriveAudience::Kind::only);
    presenter.present(target);
    EXPECT_EQ(presenter.dialog(), first);
    EXPECT_EQ(presenter.sheet()->mode(), DrivePeopleSheet::Mode::list);
    drain();
    // The identity is the model's address in decimal, a dash and the drive's id in upper case.
    // makePrivate has no part in it, which fits both targets sharing one dialog.
    EXPECT_EQ(target.identity(),
              std::to_string(reinterpret_cast<std::uintptr_t>(drives.get())) + "-" + plans.id.uppercased());

    // Return is "Done" on the list screen.
    keyPress(presenter.dialog(), Qt::Key_Return);
    drain();
    // Closing ends with both the dialog and the target gone, so the next present() builds a new
    // sheet instead of moving the old one.
    EXPECT_FALSE(presenter.dialog());
    EXPECT_FALSE(presenter.target());

    // Escape on the choose screen is its Cancel.
    presenter.present({drives.get(), plans, true});
    ASSERT_TRUE(presenter.sheet());
    EXPECT_EQ(presenter.sheet()->mode(), DrivePeopleSheet::Mode::choose);
    keyPress(presenter.dialog(), Qt::Key_Escape);
    drain();
    EXPECT_FALSE(presenter.dialog());
    // Cancelling from the choose screen closes the dialog without a restrict request having been
    // sent.
    EXPECT_EQ(screens->restricts, 0);
}

}  // namespace
}  // namespace tarnu::test
