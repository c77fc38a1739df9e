// The Drives pane, its rows and its two sheets on screen (off screen), over
// a real drive model whose workspace lives in an in-memory store, a mounter
// that records what it is asked, and a team model over the demo team
// service.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>

#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/DriveAccess/Views/AudiencePicker.h"
#include "Tarnu/DrivesPane/DriveRow.h"
#include "Tarnu/DrivesPane/DriveSheets.h"
#include "Tarnu/DrivesPane/DrivesPane.h"
#include "Tarnu/DrivesPane/DrivesPaneHost.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"
#include "Tarnu/Teams/Screens/ViewOnlyChip.h"
#include "TarnuCore/Demo/PreviewTeamService.h"
#include "TarnuCrypto/Vault.h"
#include "TarnuTeamScreens/TeamScreensTest.h"
#include "support/InMemoryObjectStore.h"

namespace tarnu::test {
namespace {

using Role = TeamWorkspace::Role;
using N = DrivesPaneRules::Naming;

// Return pressed in a field, as the keyboard sends it.
void pressReturn(QWidget* field) {
    // sendEvent delivers at once, so whatever the press starts has begun before this function
    // returns. The tests that press twice in a row rely on it: no event loop turn comes between
    // the two presses.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
    QCoreApplication::sendEvent(field, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
    QCoreApplication::sendEvent(field, &release);
}

// The object name finds the candidates at any depth and the cast drops a widget of another type
// that carries the same name. The rows still belong to the widget tree, so fetch them again after
// a rebuild.
std::vector<DriveRow*> rowsIn(QWidget* section) {
    std::vector<DriveRow*> rows;
    for (auto* widget : section->findChildren<QWidget*>("driveRow"))
        if (auto* row = dynamic_cast<DriveRow*>(widget)) rows.push_back(row);
    return rows;
}

// The fixture is itself the host that panes and sheets are given. A test steers them by changing
// module, ready or the personal list, and those answers are read at the time of the call.
class DrivesPaneTest : public TeamScreensTest, public DrivesPaneHost {
  protected:
    void SetUp() override {
        TeamScreensTest::SetUp();
        // The model is built from the base fixture's mounter and folder, so the base has to be set
        // up first. The nullopt stands where the team tests pass a sample team, which makes this
        // the personal model.
        personal = std::make_unique<WorkspaceDrives>(mounter, SharedDefaults(folder.path() / "shared"), std::nullopt,
                                                     [this](std::stop_token) -> std::optional<Workspace> {
                                                         // Counts how often the model opens the workspace.
                                                         // Tests compare the count before and after an action
                                                         // to tell one change from two. The returned copy
                                                         // shares the in-memory store, so changes made
                                                         // through the model are visible in workspace too.
                                                         ++opened;
                                                         return workspace;
                                                     });
    }
    void TearDown() override {
        // Queued answers run while the model they belong to still exists. The model then goes
        // before the base fixture takes down the mounter it uses.
        drain();
        personal.reset();
        TeamScreensTest::TearDown();
    }

    // DrivesPaneHost.
    TeamsModel& teamModel() override { return *model; }
    TeamScreensHost& screens() override { return *this; }
    WorkspaceDrives& personalDrives() override { return *personal; }
    bool fskitEnabled() const override { return module; }
    bool personalReady() const override { return ready; }
    std::uint64_t cacheUsage() const override { return 0; }
    void clearCache() override {}
    std::filesystem::path homeMountPoint() const override { return "/home/ana/Tarnu"; }
    std::set<UUID> proxyDrives() const override { return proxies; }
    void setProxies(const UUID& scope, bool on) override {
        if (on)
            proxies.insert(scope);
        else
            proxies.erase(scope);
    }
    void observe(QObject*, std::function<void()>) override {}

    // Loads the personal list from the store.
    void refresh() {
        // The completion call sets done, and the list can be read only after that. A timeout ends
        // this helper alone, since a gtest ASSERT returns from the function it stands in.
        bool done = false;
        personal->refresh([&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
    }
    // Gives the first match. An empty answer means either that no list has been loaded or that no
    // drive has this name, so tests that dereference it create the drive and refresh first.
    std::optional<DriveInfo> named(const std::string& name) const {
        if (personal->list())
            for (const auto& drive : personal->list()->drives)
                if (drive.name == name) return drive;
        return std::nullopt;
    }
    // Counts instead of stopping at the first match, so a drive made twice shows as 2.
    int liveNamed(const std::string& name) const {
        int count = 0;
        for (const auto& drive : personal->drives()) count += drive.name == name;
        return count;
    }

    // The store is declared before the workspace because members are initialised in the order of
    // declaration and the workspace is built from the store.
    std::shared_ptr<InMemoryObjectStore> store = std::make_shared<InMemoryObjectStore>();
    Workspace workspace{store, Vault::generate()};
    std::unique_ptr<WorkspaceDrives> personal;
    // Atomic because the opener takes a stop token and may run on a worker while the test reads
    // the count.
    std::atomic<int> opened = 0;
    bool module = true;
    bool ready = true;
    std::set<UUID> proxies;
};

TEST_F(DrivesPaneTest, ForkProposesAFreeNameAmongTheLiveDrives) {
    const auto now = DriveInfo::Date(std::chrono::seconds(100'000));
    const DriveInfo photos(UUID::random(), "Photos", std::nullopt, now);
    const DriveInfo copy(UUID::random(), "Photos copy", photos.id, now);
    DriveInfo deletedCopy = copy;
    deletedCopy.deleted = now;
    struct Case {
        std::vector<DriveInfo> others;
        const char* proposed;
    };
    // With a live "Photos copy" the name is taken and the proposal moves on to "Photos copy 2".
    // With the same drive marked deleted the name is free again and is proposed as it is.
    const Case cases[] = {{{photos, copy}, "Photos copy 2"}, {{photos, deletedCopy}, "Photos copy"}};
    for (const auto& c : cases) {
        std::vector<DriveInfo> drives{DriveInfo::main("Tarnu")};
        drives.insert(drives.end(), c.others.begin(), c.others.end());
        // The list is put in directly, without a refresh, so the store plays no part and a deleted
        // drive can be placed beside the live ones.
        personal->setList(DriveList(drives));
        DriveNameSheet sheet(*this, {N::fork, personal.get(), photos}, [] {});
        EXPECT_EQ(sheet.name(), c.proposed);
        EXPECT_EQ(sheet.titleText(), "Fork Photos");
        EXPECT_EQ(sheet.explanationText(),
                  "A new drive in Personal with everything on Photos. Made instantly; nothing is copied.");
        // A personal fork asks nobody and notes nothing.
        EXPECT_FALSE(sheet.picker());
        EXPECT_FALSE(sheet.noteText());
    }
}

TEST_F(DrivesPaneTest, TeamForkNotesFollowTheAudienceAndTheSize) {
    const auto accessId = *UUID::parse("00000000-0000-4000-8000-00000000aaaa");
    const DriveInfo source = drive(2, "Cuts", accessId);
    const DrivePerson me{"u-me", "me@example.com", DriveRole::editor};
    struct Case {
        Role role;
        std::optional<std::int64_t> size;
    };
    // An admin with a known size, an admin without one, and a member. The units are decimal:
    // 1'500'000'000 bytes reads as 1.5 GB. The member's 2'000 shows in no note, because that case
    // ends before the audience can change.
    for (const auto& c :
         {Case{Role::admin, 1'500'000'000}, Case{Role::admin, std::nullopt}, Case{Role::member, 2'000}}) {
        auto backend = std::make_shared<FakeAccess>();
        backend->size = c.size;
        // The source is restricted to one person, which is why the note below uses the singular,
        // "Cuts's person".
        backend->states = {{source.id, restrictedTo({me})}};
        WorkspaceDrives team(mounter, SharedDefaults(folder.path() / "shared"), sampleTeam(c.role, "Acme"), {});
        team.setMyID([] { return std::optional<std::string>("u-me"); });
        team.setAccessBackend(backend);
        team.setAccess(backend->states);
        team.setList(DriveList({DriveInfo::main("Tarnu"), source}));

        DriveNameSheet sheet(*this, {N::fork, &team, source}, [] {});
        EXPECT_EQ(sheet.explanationText(), "A new drive in Acme with everything on Cuts.");
        // The copy keeps the source's people: nothing is copied.
        EXPECT_EQ(sheet.noteText(), "Keeps Cuts's person. Made instantly.");
        // The lock is taken on each turn of the wait because the backend is asked from a worker
        // while this thread looks at its record.
        ASSERT_TRUE(runUntil([&] {
            std::lock_guard guard(backend->lock);
            return !backend->changes.empty();
        }));
        // The size is asked for on a worker and answered by a queued call
        // after the backend has been asked: wait for the answer itself.
        EXPECT_TRUE(runUntil([&] { return sheet.size() == c.size; }));
        drain();
        if (c.role != Role::admin) {
            // Only people who manage access choose; a member's fork keeps the people.
            EXPECT_FALSE(sheet.picker());
            continue;
        }
        ASSERT_TRUE(sheet.picker());
        sheet.picker()->everyoneOption()->click();
        drain();
        // Changing the audience changes the kind of fork. With the source's people it is made
        // instantly, but for everyone it becomes a copy under a key of its own, and the note has
        // to say so, with the size when it is known.
        EXPECT_EQ(sheet.audience(), DriveAudience::everyone());
        EXPECT_EQ(sheet.noteText(),
                  c.size ? "This makes a copy (1.5 GB), with its own key." : "This makes a copy, with its own key.");
    }
}

TEST_F(DrivesPaneTest, NameSheetReturnTwiceMakesOneDriveAndBlankMakesNone) {
    refresh();
    int closed = 0;
    DriveNameSheet sheet(*this, {N::create, personal.get(), std::nullopt}, [&] { ++closed; });
    showOffscreen(&sheet);
    // A blank name: the button is off and Return reaches nothing.
    sheet.field()->setText("   ");
    // The field holds three spaces, so this shows that a name of blanks counts as empty. Return is
    // tried as well, since it reaches the sheet by another way than the button.
    EXPECT_FALSE(sheet.actionButton()->isEnabled());
    pressReturn(sheet.field());
    drain();
    EXPECT_FALSE(sheet.working());
    // Read after the refresh and the blank attempt, so the difference further down counts only
    // what the two Returns cause.
    const int before = opened;

    sheet.field()->setText("Footage");
    EXPECT_TRUE(sheet.actionButton()->isEnabled());
    // The second Return arrives while the first is still being worked on. The sheet has to ignore
    // it, or two drives named Footage would be asked for.
    pressReturn(sheet.field());
    pressReturn(sheet.field());
    EXPECT_TRUE(sheet.working());
    EXPECT_FALSE(sheet.actionButton()->isEnabled());
    ASSERT_TRUE(runUntil([&] { return closed > 0; })) << personal->lastError().value_or("");
    // Anything a second creation had queued gets its turn here, before the counts are read.
    // Without this a late duplicate could go unseen.
    drain();
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(opened - before, 1);
    EXPECT_EQ(liveNamed("Footage"), 1);
    // Asked of the workspace and not of the model, to see what was really stored: the main drive
    // and Footage.
    EXPECT_EQ(workspace.list().live().size(), 2u);
}

TEST_F(DrivesPaneTest, RefusedNamesShowTheListsSentenceAndChangeNothing) {
    // Written straight to the store, so the model knows nothing of the drive until the refresh.
    workspace.create("Footage", DriveInfo::Date(std::chrono::seconds(5000)));
    refresh();
    const auto footage = *named("Footage");
    // Three different refusals: a slash in the name, a name of 65 characters, and the name the
    // main drive already has. Each gets a sheet of its own.
    for (const std::string name : {std::string("a/b"), std::string(65, 'x'), std::string("Tarnu")}) {
        int closed = 0;
        DriveNameSheet sheet(*this, {N::rename, personal.get(), footage}, [&] { ++closed; });
        showOffscreen(&sheet);
        sheet.field()->setText(QString::fromStdString(name));
        sheet.actionButton()->click();
        // Waits for the work to end and not for the sheet to close, because a refused sheet stays
        // open and closed stays 0.
        ASSERT_TRUE(runUntil([&] { return !sheet.working(); }));
        drain();
        EXPECT_EQ(closed, 0) << name;
        ASSERT_TRUE(personal->lastError()) << name;
        EXPECT_TRUE(sheet.errorLine()->isVisible()) << name;
        EXPECT_EQ(sheet.errorLine()->text().toStdString(), *personal->lastError()) << name;
        EXPECT_TRUE(sheet.actionButton()->isEnabled()) << name;
        // A refusal must leave both sides as they were: the store still has its two drives, and
        // the model still holds the same Footage, compared as a whole.
        EXPECT_EQ(workspace.list().live().size(), 2u) << name;
        EXPECT_EQ(named("Footage"), footage) << name;
    }
    // A new sheet opens without the old error.
    DriveNameSheet fresh(*this, {N::rename, personal.get(), footage}, [] {});
    // The error is kept in the model, which outlives the sheets, so a sheet has to clear it as it
    // opens. The last refused rename left one there.
    EXPECT_FALSE(personal->lastError());
    EXPECT_FALSE(fresh.errorLine()->isVisible());
}

TEST_F(DrivesPaneTest, DeleteSheetTypingAndOneDeletionForTwoReturns) {
    workspace.create("Caf\u00E9 work", DriveInfo::Date(std::chrono::seconds(5000)));
    refresh();
    const auto drive = *named("Caf\u00E9 work");
    // Plants an error as an earlier action would have left it, to show that the delete sheet
    // clears it too.
    personal->setLastError("left over");
    int closed = 0;
    DeleteDriveSheet sheet(*personal, drive, [&] { ++closed; });
    showOffscreen(&sheet);
    EXPECT_FALSE(personal->lastError());
    EXPECT_FALSE(sheet.errorLine()->isVisible());

    struct Case {
        const char* typed;
        bool enabled;
    };
    // Case matters, a trailing space matters and the beginning of the name is not enough. An e
    // followed by the combining accent U+0301 does match the stored single letter U+00E9, because
    // both spell the same text in Unicode and a keyboard may send either.
    for (const auto& c : {Case{"caf\u00E9 work", false}, Case{"Caf\u00E9 work ", false}, Case{"Caf\u00E9", false},
                          Case{"Cafe\u0301 work", true}, Case{"Caf\u00E9 work", true}}) {
        sheet.field()->setText(QString::fromUtf8(c.typed));
        EXPECT_EQ(sheet.deleteButton()->isEnabled(), c.enabled) << c.typed;
    }
    sheet.field()->setText("caf\u00E9 work");
    // Return has to obey the same rule as the button: with the wrong name typed, nothing starts.
    pressReturn(sheet.field());
    EXPECT_FALSE(sheet.working());

    sheet.field()->setText(QString::fromUtf8("Cafe\u0301 work"));
    const int before = opened;
    // As in the name sheet, the second Return comes while the first is at work. One closing and
    // one opening of the workspace show that it did nothing.
    pressReturn(sheet.field());
    pressReturn(sheet.field());
    EXPECT_TRUE(sheet.working());
    ASSERT_TRUE(runUntil([&] { return closed > 0; })) << personal->lastError().value_or("");
    drain();
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(opened - before, 1);
    ASSERT_EQ(personal->list()->recentlyDeleted().size(), 1u);
    // The accent was typed in another form than the stored one, and still the drive that went is
    // the one the sheet was opened for.
    EXPECT_EQ(personal->list()->recentlyDeleted()[0].id, drive.id);
}

TEST_F(DrivesPaneTest, DeletingADriveHeldOpenGivesTheEjectSentence) {
    workspace.create("Footage", DriveInfo::Date(std::chrono::seconds(5000)));
    refresh();
    const auto drive = *named("Footage");
    bool mounted = false;
    personal->mount(drive, [&] { mounted = true; });
    ASSERT_TRUE(runUntil([&] { return mounted; }));
    ASSERT_TRUE(personal->isMounted(drive));
    // Set after the mount has succeeded, so that only the ejection is refused. The mounter knows a
    // drive by its scope ID, which is why drive.id is not used here.
    mounter.held.insert(personal->scopeID(drive));

    int closed = 0;
    DeleteDriveSheet sheet(*personal, drive, [&] { ++closed; });
    showOffscreen(&sheet);
    sheet.field()->setText("Footage");
    sheet.deleteButton()->click();
    ASSERT_TRUE(runUntil([&] { return !sheet.working(); }));
    drain();
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(sheet.errorLine()->text(), "Footage couldn't be ejected. Close any files open on it and try again.");
    // The drive has to be ejected before it is deleted. When the ejection fails the deletion must
    // not happen, so the drive stays mounted and nothing is under recently deleted.
    EXPECT_TRUE(personal->isMounted(drive));
    EXPECT_TRUE(personal->list()->recentlyDeleted().empty());
}

TEST_F(DrivesPaneTest, PaneShowsRowsRecentlyDeletedAndRestores) {
    workspace.create("Footage", DriveInfo::Date(std::chrono::seconds(5000)));
    const auto gone = workspace.create("Old edit", DriveInfo::Date(std::chrono::seconds(6000)));
    workspace.deleteDrive(gone, DriveInfo::Date(std::chrono::seconds(7000)));
    refresh();

    DrivesPane view(*this);
    showOffscreen(&view);
    drain();
    auto rows = view.rows();
    // The main drive and Footage. The deleted drive gets no row, and the count line leaves it out
    // as well.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]->statusText(), "Not connected");
    auto* count = view.findChild<StyledText*>("countLine");
    ASSERT_TRUE(count);
    EXPECT_EQ(count->text(), "2 drives \u00B7 0 mounted");
    auto* restore = view.findChild<QAbstractButton*>("restore");
    ASSERT_TRUE(restore);
    // The accessible name carries the drive's name, so that several Restore buttons can be told
    // apart without seeing the rows beside them.
    EXPECT_EQ(restore->accessibleName(), "Restore Old edit");

    // Locked: New drive and Restore off, the rows may change nothing.
    ready = false;
    // The fixture's observe does nothing, so the pane does not hear of the changed flag and has to
    // be rebuilt by hand. The buttons are looked up again afterwards, since those found earlier
    // may be gone.
    view.rebuild();
    EXPECT_FALSE(view.findChild<QAbstractButton*>("newDrive")->isEnabled());
    EXPECT_FALSE(view.findChild<QAbstractButton*>("restore")->isEnabled());
    ready = true;
    view.rebuild();
    view.findChild<QAbstractButton*>("restore")->click();
    // The click only starts the restore. The model's list shows when it has finished.
    ASSERT_TRUE(runUntil([&] { return personal->list()->recentlyDeleted().empty(); }));
    EXPECT_EQ(liveNamed("Old edit"), 1);

    // The module off: the main drive asks for Permissions.
    module = false;
    view.rebuild();
    rows = view.rows();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0]->statusText(), "Off. Turn on the drive in Permissions.");
    ASSERT_TRUE(rows[0]->connectionButton());
    rows[0]->connectionButton()->click();
    // With the module off, the row's button leads to the settings pane where it can be turned on.
    // The base fixture notes which pane was asked for.
    EXPECT_EQ(pane, SettingsPane::permissions);
}

// A demotion made by someone else shows on the section's chip at the next
// poll, while the pane stays open.
TEST_F(DrivesPaneTest, ADemotionShowsOnTheChipAtThePoll) {
    auto demo = std::make_shared<PreviewTeamService>(PreviewTeamService::Me{"u-me", "me@example.com"});
    makeModel(demo);
    auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1000);
    // The clock captures now by reference, so time moves for the model only when the test adds to
    // it.
    model->setClock([&now] { return now; });
    model->setMe(TeamsModel::Me{"u-me", "me@example.com"});
    const TeamWorkspace northwind = demo->seed("Northwind", Role::admin, "owner@example.com",
                                               {person("u-owner", Role::owner), person("u-me", Role::admin)});
    bool done = false;
    model->refresh([&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }));

    DrivesPane view(*this);
    showOffscreen(&view);
    // Looks everything up from the view on each call and gives an empty string when a part is
    // missing. The waits can therefore go on across a rebuild without holding a widget that has
    // gone.
    auto chipText = [&] {
        auto* section = view.findChild<QWidget*>("teamSection");
        auto* chip = section ? section->findChild<QWidget*>("roleChip") : nullptr;
        auto* label = chip ? chip->findChild<Text*>() : nullptr;
        return label ? label->text().toStdString() : std::string();
    };
    ASSERT_TRUE(runUntil([&] { return chipText() == "Admin"; }));

    // The first pass runs every check once; the next only the poll.
    model->tick();
    // Both the poll and the loading have to be over before the role changes. Otherwise the first
    // pass could pick up the new role and the second would prove nothing.
    ASSERT_TRUE(runUntil([&] { return !model->polling() && !model->loading(); }));
    // Changed in the service behind the model's back, as another person's action would be. Only
    // asking the service again can bring it to the chip.
    demo->setRole(Role::member, person("u-me", Role::admin), northwind);
    now += std::chrono::seconds(31);
    model->tick();
    EXPECT_TRUE(runUntil([&] { return !model->polling() && chipText() == "Member"; })) << chipText();
    // Saves a picture for a person to look at when the variable names a folder. Pending events run
    // first so that the picture shows the new chip. No check depends on it.
    if (const char* out = std::getenv("TARNU_RENDER_OUT")) {
        QApplication::processEvents();
        view.grab().save(QString::fromUtf8(out) + "/drives-after-demotion.png");
    }
}

TEST_F(DrivesPaneTest, TeamSectionsOverTheDemoService) {
    auto demo = std::make_shared<PreviewTeamService>(PreviewTeamService::Me{"u-me", "me@example.com"});
    makeModel(demo);
    model->setMe(TeamsModel::Me{"u-me", "me@example.com"});
    // The asterisks are there on purpose: in Markdown they would turn Studio into emphasis. The
    // checks on the viewer's note expect the name to keep them as typed.
    demo->seed("Acme *Studio*", Role::viewer, "owner@example.com",
               {person("u-owner", Role::owner), person("u-me", Role::viewer)});
    demo->seed("Northwind", Role::admin, "me@example.com", {person("u-me", Role::admin)});
    bool done = false;
    model->refresh([&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }));
    ASSERT_EQ(model->workspaces().size(), 2u);

    DrivesPane view(*this);
    showOffscreen(&view);
    // Every workspace loads its drive list separately, and the sections have rows to check only
    // once all the lists are in.
    ASSERT_TRUE(runUntil([&] {
        for (const auto& ws : model->workspaces())
            if (!model->drives(ws).list()) return false;
        return true;
    }));
    drain();
    view.rebuild();

    const auto sections = view.findChildren<QWidget*>("teamSection");
    ASSERT_EQ(sections.size(), 2u);
    std::map<QString, QWidget*> byName;
    // Sections are found by their title, so the test does not depend on the order in which the
    // pane places them.
    for (auto* section : sections) byName[section->findChild<StyledText*>("workspaceTitle")->text()] = section;
    QWidget* viewer = byName.at("Acme *Studio*");
    QWidget* admin = byName.at("Northwind");

    EXPECT_TRUE(viewer->findChild<QWidget*>("roleChip"));
    EXPECT_TRUE(admin->findChild<QWidget*>("roleChip"));
    // A role exists only within a team, so the personal section must have no chip.
    EXPECT_FALSE(view.findChild<QWidget*>("personalSection")->findChild<QWidget*>("roleChip"));
    EXPECT_FALSE(viewer->findChild<QAbstractButton*>("newDrive"));
    ASSERT_TRUE(admin->findChild<QAbstractButton*>("newDrive"));
    EXPECT_TRUE(admin->findChild<QAbstractButton*>("newDrive")->isEnabled());
    auto* note = viewer->findChild<Footnote*>("viewerNote");
    ASSERT_TRUE(note);
    EXPECT_TRUE(note->label()->text().contains("Acme *Studio*")) << note->label()->text().toStdString();
    EXPECT_FALSE(note->label()->text().contains("<em>")) << note->label()->text().toStdString();
    EXPECT_FALSE(admin->findChild<Footnote*>("viewerNote"));
    // A viewer reads only: the chip beside the drive's name, a tile that
    // cannot be pressed, and People (with a backend) and the file manager only.
    auto viewerRows = rowsIn(viewer);
    ASSERT_FALSE(viewerRows.empty());
    EXPECT_TRUE(viewerRows[0]->findChild<QWidget*>("viewOnly"));
    EXPECT_FALSE(viewerRows[0]->tileButton()->isEnabled());
    for (const auto& entry : viewerRows[0]->menuEntries())
        EXPECT_TRUE(entry.item == DrivesPaneRules::MenuItem::people || entry.item == DrivesPaneRules::MenuItem::reveal);
    auto adminRows = rowsIn(admin);
    ASSERT_FALSE(adminRows.empty());
    EXPECT_FALSE(adminRows[0]->findChild<QWidget*>("viewOnly"));
    // The where note names a team's drive as the file manager shows it.
    EXPECT_TRUE(view.findChild<Footnote*>("whereNote")->label()->text().contains("home folder"));
}

}  // namespace
}  // namespace tarnu::test
