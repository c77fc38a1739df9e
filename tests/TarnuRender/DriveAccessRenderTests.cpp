// The drive-access family in process over a throwaway team root: the demo
// drives, what each scene hands the screens, the copy-size answer within the
// renderer's turn, the whole run, and a demo that lacks a member.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QLineEdit>
#include <QStringList>
#include <algorithm>

#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/DriveAccess/PreviewAccessBackend.h"
#include "Tarnu/DriveAccess/Views/DrivePeopleSheet.h"
#include "Tarnu/DrivesPane/DriveRow.h"
#include "Tarnu/DrivesPane/DriveSheets.h"
#include "Tarnu/DrivesPane/DrivesPane.h"
#include "Tarnu/Render/DriveAccessRender.h"
#include "Tarnu/Render/TeamsRenderRoot.h"
#include "TarnuCore/Demo/PreviewSample.h"
#include "TarnuCore/Demo/PreviewTeamService.h"
#include "support/TemporaryFolder.h"

namespace tarnu::render {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Walks the whole widget tree below the view, at any depth, and leaves out the view itself. A
// widget adds at most one entry, so a caller can match a label either as a whole entry or as part
// of the joined text.
QStringList textsOf(QWidget* view) {
    QStringList texts;
    for (auto* each : view->findChildren<QWidget*>()) {
        if (auto* text = dynamic_cast<Text*>(each))
            texts << text->text();
        else if (auto* styled = dynamic_cast<StyledText*>(each))
            texts << styled->text();
    }
    return texts;
}

std::string joined(const QStringList& texts) { return texts.join(" | ").toStdString(); }

// Each test gets its own folder and team root. The set-up is made on first use, which lets the
// tests of the whole run leave it out and have the renderer do its own on an untouched root.
class DriveAccessRender : public ::testing::Test {
  protected:
    DriveAccessRender() : root(folder.path()) {}

    // Fills the backend, demo and scenes once per test and hands the same object back afterwards.
    // The helpers below go through it, so a test may start with whichever it needs.
    DriveAccessSetUp& setUp() {
        if (!made) {
            auto result = setUpDriveAccess(root);
            // The set-up reports failure as the string alternative of its result. Throwing ends
            // the test with that text, where a fatal gtest assertion would not compile in a
            // function that returns a reference.
            if (auto* why = std::get_if<std::string>(&result)) throw std::runtime_error(*why);
            made = std::make_unique<DriveAccessSetUp>(std::move(std::get<DriveAccessSetUp>(result)));
            // The scenes get pointers to the root and to the demo inside the heap object, so this
            // has to follow the move into made, and made must not be replaced while the scenes are
            // in use.
            scenes = driveAccessScenes({&root, &made->demo});
        }
        return *made;
    }
    // Builds a new view on every call and gives it to the caller. An unknown stem throws, so a
    // misspelt scene name fails the test instead of yielding a null view.
    std::unique_ptr<QWidget> build(const std::string& stem) {
        setUp();
        for (const auto& scene : scenes)
            if (scene.stem == stem) return scene.build();
        throw std::runtime_error("no scene " + stem);
    }
    WorkspaceDrives& ownedDrives() { return root.teamModel().drives(setUp().demo.owned); }
    const DriveInfo& drive(const char* name) { return setUp().demo.drive(name); }

    // The owned team's rows of a Drives pane scene, by drive name, with
    // their status lines and controls.
    struct Shown {
        QString status;  // every text of the row
        DrivesPaneRules::Connection connection;
    };
    // The view dies when this returns, so the result holds copies and no widget pointers. A scene
    // without a Drives pane gives an empty map, which the callers catch by checking the size
    // before they look up a name.
    std::map<std::string, Shown> ownedRows(const std::string& stem) {
        auto view = build(stem);
        auto* pane = view->findChild<DrivesPane*>();
        std::map<std::string, Shown> rows;
        if (!pane) return rows;
        pane->rebuild();
        const auto& demo = setUp().demo;
        for (auto* row : pane->rows()) {
            const auto texts = textsOf(row);
            for (const auto& each : demo.drives) {
                // The list lookup compares whole entries: a row counts for "Brand" only if one of
                // its texts is exactly that, not a sentence that mentions it. The main drive is
                // passed over, which leaves five of the six drives as keys.
                if (each.isMain() || !texts.contains(QString::fromStdString(each.name))) continue;
                rows[each.name] = Shown{texts.join(" | "), row->connectionKind()};
            }
        }
        return rows;
    }

    // The order of these members matters. The root is constructed from the folder's path, and
    // destruction runs backwards: the scenes go before the set-up and root they point into, and
    // the folder goes last.
    test::TemporaryFolder folder;
    TeamsRenderRoot root;
    std::unique_ptr<DriveAccessSetUp> made;
    std::vector<Scene> scenes;
};

TEST_F(DriveAccessRender, TheOwnedTeamHasSixDrivesThreeConnectedUnderTheHelperRoot) {
    const auto& demo = setUp().demo;
    const auto& list = ownedDrives().list();
    ASSERT_TRUE(list);
    std::vector<std::string> names;
    for (const auto& each : list->drives) names.push_back(each.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Tarnu", "Brand", "Finance", "Footage cuts", "Legal", "Reports"}));
    EXPECT_TRUE(list->drives[0].isMain());
    EXPECT_EQ(list->drives[0].created.time_since_epoch().count(), 0);
    // Starts at 1 because the main drive has the epoch as its creation time. The others are a day
    // apart in list order: Brand at offset 0, Finance at 86400 seconds, Reports at 345600.
    for (int i = 1; i < 6; ++i) {
        EXPECT_EQ(list->drives[i].workspaceId, demo.owned.id);
        EXPECT_EQ(list->drives[i].created - list->drives[1].created, seconds(86400LL * (i - 1)));
    }

    const std::string team = demo.owned.name;
    // An empty optional stands for a drive that is not mounted. The mounted ones carry the team
    // name in their folder, which keeps the team's "Tarnu" apart from the personal drive at
    // /media/tarnu/Tarnu checked below.
    const std::map<std::string, std::optional<fs::path>> connected{{"Tarnu", "/media/tarnu/Tarnu (" + team + ")"},
                                                                   {"Brand", std::nullopt},
                                                                   {"Finance", "/media/tarnu/Finance (" + team + ")"},
                                                                   {"Footage cuts", std::nullopt},
                                                                   {"Legal", std::nullopt},
                                                                   {"Reports", "/media/tarnu/Reports (" + team + ")"}};
    for (const auto& [name, path] : connected) EXPECT_EQ(ownedDrives().mountURL(drive(name.c_str())), path) << name;
    EXPECT_EQ(root.personalDrives().drives().size(), 1u);
    EXPECT_EQ(root.personalDrives().mountURL(root.personalDrives().drives().front()), fs::path("/media/tarnu/Tarnu"));

    // Who is on which drive, by role.
    const struct {
        const char* drive;
        // An empty role means the user is not on the drive. Legal is the one such case here, and
        // the pane test sees it as locked.
        std::optional<DriveRole> mine;
    } roles[] = {{"Finance", DriveRole::editor},
                 {"Footage cuts", DriveRole::editor},
                 {"Reports", DriveRole::viewer},
                 {"Legal", std::nullopt},
                 {"Brand", DriveRole::editor}};
    for (const auto& r : roles) EXPECT_EQ(ownedDrives().myRole(drive(r.drive)), r.mine) << r.drive;
    std::vector<DriveRole> financeRoles;
    for (const auto& person : demo.financePeople) financeRoles.push_back(person.role);
    EXPECT_EQ(financeRoles, (std::vector<DriveRole>{DriveRole::editor, DriveRole::editor, DriveRole::viewer}));
    EXPECT_EQ(made->backend->sizes().size(), 4u);
}

TEST_F(DriveAccessRender, EachPaneSceneChangesOnlyItsOwnDriveAndNothingCarriesOver) {
    const auto base = ownedRows("drives");
    // Six drives less the main one. Stopping here keeps the at() calls below from throwing on a
    // missing name.
    ASSERT_EQ(base.size(), 5u);
    using Connection = DrivesPaneRules::Connection;
    // The control follows from mount and role: Finance and Reports are mounted and offer eject,
    // Brand has a role but no mount and offers connect, Legal has no role and is locked.
    EXPECT_EQ(base.at("Finance").connection, Connection::eject);
    EXPECT_EQ(base.at("Reports").connection, Connection::eject);
    EXPECT_EQ(base.at("Brand").connection, Connection::connect);
    EXPECT_EQ(base.at("Legal").connection, Connection::locked);
    EXPECT_TRUE(base.at("Footage cuts").status.contains("1.2")) << base.at("Footage cuts").status.toStdString();
    EXPECT_TRUE(base.at("Footage cuts").status.contains("8 GB")) << base.at("Footage cuts").status.toStdString();

    const struct {
        const char* stem;
        const char* changed;
    } cases[] = {{"drives-failed", "Footage cuts"},
                 {"drives-started-elsewhere", "Footage cuts"},
                 {"drives-unconfirmed", "Brand"},
                 {"drives-new-key", "Finance"}};
    // The scenes run one after another on the same root, so state left behind by one shows up in a
    // later one. If "drives-started-elsewhere" left its mark on Footage cuts, that row would
    // differ from the base in "drives-unconfirmed", where only Brand may change.
    for (const auto& c : cases) {
        const auto rows = ownedRows(c.stem);
        ASSERT_EQ(rows.size(), base.size()) << c.stem;
        for (const auto& [name, shown] : rows)
            if (name == c.changed)
                EXPECT_NE(shown.status, base.at(name).status)
                    << c.stem << " " << name << ": " << shown.status.toStdString();
            else
                EXPECT_EQ(shown.status, base.at(name).status)
                    << c.stem << " " << name << ": " << shown.status.toStdString();
    }
    EXPECT_TRUE(ownedRows("drives-failed").at("Footage cuts").status.contains(PreviewAccessBackend::failureText));
    // The demo backend keeps the base map whatever the scenes showed.
    EXPECT_EQ(made->backend->states(), made->demo.access);
    EXPECT_TRUE(made->backend->made().empty());
}

TEST_F(DriveAccessRender, TheSheetsStartWhereTheirScenesSay) {
    const auto& demo = setUp().demo;
    const auto name = [&](const char* stem) {
        auto view = build(stem);
        auto* sheet = dynamic_cast<DriveNameSheet*>(view.get());
        EXPECT_NE(sheet, nullptr) << stem;
        // The sheet belongs to the view, so the view travels in the tuple and stays alive as long
        // as the caller's bindings. Moving it in the same call is fine, since the other values are
        // read before make_tuple takes it over.
        return std::make_tuple(sheet->audience(), sheet->name().toStdString(), sheet->size(), std::move(view));
    };
    auto [someAudience, someName, someSize, some] = name("new-drive-some");
    EXPECT_EQ(someAudience, DriveAudience::only(demo.financePeople));
    EXPECT_EQ(someName, "Payroll");
    // A new drive copies nothing, so its sheet has no size, unlike the fork sheets below with
    // their 8 GB.
    EXPECT_EQ(someSize, std::nullopt);
    auto [allAudience, allName, allSize, all] = name("new-drive-everyone");
    EXPECT_EQ(allAudience, DriveAudience::everyone());
    EXPECT_EQ(allName, "Payroll");
    // The two fork scenes differ only in the audience they are given.
    auto [keepAudience, keepName, keepSize, keep] = name("fork-keeps-people");
    auto [copyAudience, copyName, copySize, copy] = name("fork-copy");
    EXPECT_EQ(keepName, copyName);
    EXPECT_EQ(keepSize, std::optional<std::int64_t>(8'000'000'000));
    EXPECT_EQ(copySize, keepSize);
    EXPECT_EQ(copyAudience, DriveAudience::everyone());

    const auto people = [&](const char* stem) {
        auto view = build(stem);
        auto* sheet = dynamic_cast<DrivePeopleSheet*>(view.get());
        EXPECT_NE(sheet, nullptr) << stem;
        // A unique_ptr to the base does not convert to one of the derived type, so ownership is
        // released and wrapped again once the type has been checked.
        return std::unique_ptr<DrivePeopleSheet>(static_cast<DrivePeopleSheet*>(view.release()));
    };
    EXPECT_EQ(people("people")->removing(), std::nullopt);
    // Index 2 is the third person on Finance, the one with the viewer role, and the next line ties
    // that entry to the sample member by email.
    EXPECT_EQ(people("people-remove")->removing(), demo.financePeople.at(2));
    EXPECT_EQ(demo.financePeople.at(2).email, PreviewSample::member.email);
    // Kept in a variable because several statements read it. The one-line checks around it use a
    // temporary sheet that lives until its own statement ends.
    auto confirm = people("make-private-confirm");
    EXPECT_EQ(confirm->mode(), DrivePeopleSheet::Mode::confirm);
    EXPECT_EQ(confirm->chosen(), DriveAudience::only(demo.financePeople));
    const auto confirmTexts = textsOf(confirm.get());
    // No event pass comes before this, so the confirm scene must already show the size when it is
    // built. The choose scene in the next test gets its size a turn later.
    EXPECT_TRUE(std::any_of(confirmTexts.begin(), confirmTexts.end(), [](const QString& t) {
        return t.contains("3.4 GB");
    })) << joined(confirmTexts);
    EXPECT_EQ(people("make-private-choose")->mode(), DrivePeopleSheet::Mode::choose);
}

TEST_F(DriveAccessRender, ASheetsCopySizeLandsWithinOneTurnOfTheMainLoop) {
    // The preview backend answers on the asking thread: one pass of the
    // event loop, as short as the renderer's settle, brings it every time.
    for (const char* stem : {"make-private-choose", "people-open"}) {
        auto view = build(stem);
        auto* sheet = static_cast<DrivePeopleSheet*>(view.get());
        // Still empty straight after building, which shows that the answer comes through the event
        // loop and not during construction.
        EXPECT_EQ(sheet->size(), std::nullopt) << stem;
        // Handles what is pending and returns without waiting, so an answer that needed a timer or
        // a slower thread would fail the check below.
        QCoreApplication::processEvents();
        EXPECT_EQ(sheet->size(), std::optional<std::int64_t>(3'400'000'000)) << stem;
    }
}

TEST_F(DriveAccessRender, TheRunWritesThirtyTwoFilesAndReachesNoMounterOrKeyStore) {
    const auto out = folder.path() / "out";
    // The run makes its own set-up, so made stays null in this test and the backend is fetched
    // from the team model further down.
    EXPECT_EQ(renderDriveAccess(root, out), 0);
    std::vector<std::string> written;
    for (const auto& entry : fs::directory_iterator(out)) written.push_back(entry.path().filename().string());
    EXPECT_EQ(written.size(), 32u);
    // An image that is missing or cannot be read has width 0, so the width checks also prove that
    // the file loads.
    const auto width = [&](const char* file) { return QImage(QString::fromStdString((out / file).string())).width(); };
    for (const char* pane : {"drives-light.png", "drives-new-key-dark.png"}) EXPECT_EQ(width(pane), paneFrameWidth);
    EXPECT_EQ(width("people-dark.png"), DrivePeopleSheet::width);
    // Afterwards the base map and no unconfirmed drive; nothing mounted and
    // no key stored.
    auto backend = std::dynamic_pointer_cast<PreviewAccessBackend>(root.teamModel().accessOverride());
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(backend->states().size(), 4u);
    EXPECT_TRUE(backend->made().empty());
    WorkspaceDrives& drives = root.teamModel().drives(root.teamModel().workspaces().front());
    EXPECT_EQ(drives.access(), backend->states());
    EXPECT_TRUE(drives.previewUnconfirmed().empty());
    EXPECT_TRUE(drives.mountedDrives().empty());
    EXPECT_EQ(root.settingsPane(), SettingsPane::drives);
    const auto keys = folder.path() / "keychain";
    // Passes if the folder was never created or has nothing in it, not even an empty subfolder.
    // The existence test must come first, because the iterator throws on a missing directory.
    EXPECT_TRUE(!fs::exists(keys) || fs::recursive_directory_iterator(keys) == fs::recursive_directory_iterator());
}

TEST_F(DriveAccessRender, ADemoWithoutTheMemberStopsBeforeAnyFileNamingIt) {
    // Takes the usual sample teams and removes the member from the first team alone, so the run
    // fails on that one gap and the message can be matched exactly.
    const DemoTeamsMaker withoutMember = [](const std::string& id, const std::string& email) {
        auto service = sampleTeams(id, email);
        for (const auto& team : service->workspaces())
            if (team.name == PreviewSample::firstTeam)
                for (const auto& member : service->members(team))
                    if (member.email == PreviewSample::member.email) service->remove(member, team);
        return service;
    };
    const auto out = folder.path() / "out";
    testing::internal::CaptureStderr();
    EXPECT_EQ(renderDriveAccess(root, out, withoutMember), 1);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("the member " + std::string(PreviewSample::member.email)), std::string::npos) << said;
    // The output folder itself must be absent, so the member has to be looked up before the run
    // creates anything there.
    EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace tarnu::render
