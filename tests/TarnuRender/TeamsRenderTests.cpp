// The team family in process: its demo set-up, what each scene shows (texts
// and chosen pixels, taken from the scenes built in their order as the pass
// builds them) and what a run leaves behind.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QStringList>
#include <QWidget>
#include <filesystem>
#include <map>

#include "Tarnu/Account/PersonPhoto.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Renderer.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Render/TeamsRender.h"
#include "Tarnu/Render/TeamsRenderRoot.h"
#include "Tarnu/Teams/Screens/InviteRow.h"
#include "TarnuCore/Demo/PreviewSample.h"
#include "support/TemporaryFolder.h"

namespace tarnu::render {
namespace {

namespace fs = std::filesystem;

QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// What one scene showed: its texts in widget-tree order, its picture, and
// where each person's picture sat in it (by user id) and whether it was a
// photo; the top of the invite row, when there was one.
struct Shot {
    QStringList texts;
    QImage image;
    std::map<QString, QRect> avatars;
    std::map<QString, bool> photos;
    int inviteRowTop = -1;
};

// Each widget adds at most one text, from the first cast that matches. Visibility isn't checked,
// so a hidden label counts too: a text the tests expect to be absent must be missing from the
// widget tree, not merely hidden. The view itself is not among its own children and adds nothing.
QStringList textsOf(QWidget* view) {
    QStringList texts;
    for (auto* each : view->findChildren<QWidget*>()) {
        if (auto* text = dynamic_cast<Text*>(each))
            texts << text->text();
        else if (auto* styled = dynamic_cast<StyledText*>(each))
            texts << styled->text();
        else if (auto* label = qobject_cast<QLabel*>(each))
            texts << label->text();
        else if (auto* field = qobject_cast<QLineEdit*>(each))
            texts << field->text();
    }
    return texts;
}

int countContaining(const QStringList& texts, const QString& part) {
    return static_cast<int>(
        std::count_if(texts.begin(), texts.end(), [&](const QString& t) { return t.contains(part); }));
}

// Drawn as the renderer draws (natural size, a short settle), keeping the
// widgets alive long enough to read where things sit.
Shot shoot(std::unique_ptr<QWidget> view) {
    Shot shot;
    // Kept before the move: the surface takes the view over, and this plain pointer still reaches
    // it for as long as the surface lives.
    QWidget* inner = view.get();
    auto surface = makeRenderSurface(std::move(view));
    surface->resize(surface->sizeHint());
    surface->show();
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 50) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // The size hint can change while events run during the settle, so the surface is fitted once
    // more, and the events processed next let that resize reach the layout before the grab.
    if (surface->sizeHint() != surface->size()) surface->resize(surface->sizeHint());
    QCoreApplication::processEvents();
    shot.image = surface->grab().toImage();
    shot.texts = textsOf(inner);
    // Neither class declares its own meta-object: found by their C++ type.
    for (auto* each : inner->findChildren<QWidget*>()) {
        if (auto* row = dynamic_cast<InviteRow*>(each); row && shot.inviteRowTop < 0)
            shot.inviteRowTop = row->mapTo(surface.get(), QPoint(0, 0)).y();
        auto* photo = dynamic_cast<PersonPhoto*>(each);
        // isVisible() is true only while the ancestors are shown too, which is why the surface is
        // hidden after this loop. Pictures without a user id are left out, as they have no key for
        // the maps.
        if (!photo || !photo->isVisible() || !photo->look().userID) continue;
        const QString id = *photo->look().userID;
        // Measured from the surface's top left corner, like the grabbed image, so the rectangle
        // can be used to pick pixels from it. If a person appears twice, the later widget replaces
        // the earlier.
        shot.avatars[id] = QRect(photo->mapTo(surface.get(), QPoint(0, 0)), photo->size());
        shot.photos[id] = photo->picture().has_value();
    }
    surface->hide();
    return shot;
}

// A pixel of the demo photos' gradient of photo 2 (orange to rose): far
// more red than blue, unlike any grey disc of an initial.
bool warm(QRgb pixel) { return qRed(pixel) - qBlue(pixel) > 90; }

int warmPixels(const QImage& image, const QRect& area) {
    int count = 0;
    // QRect's bottom() and right() are the last row and column inside it (top 10 and height 20
    // give 29), hence the <=. Coordinates outside the image are skipped by valid().
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (image.valid(x, y) && warm(image.pixel(x, y))) ++count;
    return count;
}

// The state is static since googletest makes a new fixture object for each test, while the suite
// set-up runs once. The scenes work on one shared model, one after the other; the tests then read
// the stored shots and the state the model ended in.
class TeamsRender : public ::testing::Test {
  protected:
    // One set-up and one walk through the 35 scenes for every test here.
    static void SetUpTestSuite() {
        folder = new test::TemporaryFolder;
        root = new TeamsRenderRoot(folder->path());
        demo = new TeamsDemo;
        setUpFailure = setUpTeams(*root, *demo);
        if (setUpFailure) return;
        // Copied before the first scene is built, so the photo test can tell that the member list
        // is back to it after the last one.
        before = root->teamModel().members().at(demo->owned.id);
        for (const auto& scene : teamsScenes(*root, *demo)) {
            stems.push_back(scene.stem);
            // A scene is shot before the next one is built, so its picture shows the model as it
            // was at that point. A scene may give no view; its stem is then listed without a shot,
            // and the two sizes compared in EveryScenesConditionHoldsOverTheSample differ.
            if (auto view = scene.build()) shots[scene.stem] = shoot(std::move(view));
        }
    }
    static void TearDownTestSuite() {
        shots.clear();
        stems.clear();
        // The folder goes last, after the root that was given its path.
        delete root;
        delete demo;
        delete folder;
    }
    // A fatal failure in SetUp makes googletest skip the test body, so no test reads a demo that
    // was only partly set up.
    void SetUp() override { ASSERT_FALSE(setUpFailure) << *setUpFailure; }

    static const Shot& shot(const std::string& stem) {
        // Returned when the stem has no shot. ASSERT macros need a function that returns void, so
        // the lookup records its failure with EXPECT and must still hand back a reference that
        // lives on.
        static const Shot none;
        const auto found = shots.find(stem);
        EXPECT_NE(found, shots.end()) << stem << " was not built";
        return found == shots.end() ? none : found->second;
    }

    static inline test::TemporaryFolder* folder = nullptr;
    static inline TeamsRenderRoot* root = nullptr;
    static inline TeamsDemo* demo = nullptr;
    static inline std::optional<std::string> setUpFailure;
    static inline std::vector<TeamMember> before;
    static inline std::vector<std::string> stems;
    static inline std::map<std::string, Shot> shots;
};

TEST_F(TeamsRender, TheSetUpMakesEveryRoleTheScenesNeed) {
    TeamsModel& teams = root->teamModel();
    // The viewer team: its owner and the demo user, neither named.
    const auto& viewers = teams.members().at(demo->viewer.id);
    ASSERT_EQ(viewers.size(), 2u);
    EXPECT_EQ(viewers[0].email, viewerTeamOwner);
    EXPECT_EQ(viewers[0].role, TeamWorkspace::Role::owner);
    EXPECT_EQ(viewers[1].email, demoUserEmail);
    EXPECT_EQ(viewers[1].role, TeamWorkspace::Role::viewer);
    EXPECT_GT(viewers[1].joinedAt - viewers[0].joinedAt, std::chrono::hours(24 * 58));
    for (const auto& member : viewers) EXPECT_FALSE(member.name || member.photo) << member.email;
    EXPECT_EQ(demo->viewer.role, TeamWorkspace::Role::viewer);
    // Its "Reports" drive, next to the main drive.
    const auto live = teams.drives(demo->viewer).list()->live();
    EXPECT_TRUE(std::any_of(live.begin(), live.end(), [](const DriveInfo& d) { return d.name == "Reports"; }));

    ASSERT_TRUE(demo->newTeam);
    EXPECT_EQ(teams.members().at(demo->newTeam->id).size(), 1u);
    EXPECT_FALSE(teams.approvals().at(demo->owned.id).empty());
    ASSERT_TRUE(demo->linkInvite && demo->emailedInvite && demo->waiting);
    EXPECT_FALSE(demo->linkInvite->emailed);
    EXPECT_TRUE(demo->emailedInvite->emailed);
    EXPECT_EQ(demo->waiting->workspace, emailedTeamName);
    EXPECT_TRUE(root->fskitEnabled());

    // Only the throwaway's memory holds the photos; nothing went to a key store.
    EXPECT_TRUE(teams.openedVersion().empty());
    const fs::path keys = folder->path() / "keychain";
    // The order matters: the directory iterator throws on a missing path, so the existence check
    // comes first. Folders alone are allowed; one regular file at any depth fails.
    EXPECT_TRUE(!fs::exists(keys) || fs::is_empty(keys) ||
                std::none_of(fs::recursive_directory_iterator(keys), fs::recursive_directory_iterator(),
                             [](const fs::directory_entry& e) { return e.is_regular_file(); }));
}

TEST_F(TeamsRender, DemoProfileNamesTheOwnedTeamsPeopleOnly) {
    struct Case {
        std::string_view email;
        std::optional<std::string> name;
        std::optional<std::string> photo;
    };
    const Case cases[] = {
        {demoUserEmail, std::string(demoUserName), demoPhotoID(1)},
        {PreviewSample::admin.email, "Ada Lindqvist", demoPhotoID(2)},
        {PreviewSample::member.email, "Bo Harlan", std::nullopt},
        {PreviewSample::viewer.email, "Cyd Moreau", demoPhotoID(4)},
        {"someone@else.example", "Kept", "kept-photo"},
    };
    // Each member starts out with the name "Kept" and the photo "kept-photo". The case that
    // expects no photo therefore shows that demoProfile clears a value, and the last one, whose
    // address is none of the four before it, that such a member passes through unchanged.
    for (const auto& c : cases) {
        TeamMember member;
        member.email = std::string(c.email);
        member.name = "Kept";
        member.photo = "kept-photo";
        const auto named = demoProfile(member);
        EXPECT_EQ(named.name, c.name) << c.email;
        EXPECT_EQ(named.photo, c.photo) << c.email;
    }
    // Photo 2's gradient runs from orange (top left) to rose (bottom right),
    // the silhouette whiter at the head.
    const QImage photo = demoPhoto(1);
    // Fatal on a wrong size, since the reads below go up to x and y 251. demoPhoto counts from 0,
    // so index 1 is photo 2.
    ASSERT_EQ(photo.size(), QSize(256, 256));
    EXPECT_TRUE(warm(photo.pixel(4, 4)));
    EXPECT_GT(qGreen(photo.pixel(4, 4)), qGreen(photo.pixel(251, 251)));
    EXPECT_GT(qGreen(photo.pixel(128, 80)), qGreen(photo.pixel(20, 80)));
}

TEST_F(TeamsRender, EveryScenesConditionHoldsOverTheSample) {
    // stems is a list and shots a map keyed by stem, so equal sizes prove two things: no scene
    // came back without a view, and no two scenes share a stem.
    EXPECT_EQ(stems.size(), 35u);
    EXPECT_EQ(shots.size(), stems.size());
}

TEST_F(TeamsRender, WhatTheScenesSay) {
    struct Case {
        std::string stem;
        std::vector<QString> shows;
        std::vector<QString> hides;
    };
    const QString admin = q(PreviewSample::admin.email);
    const Case cases[] = {
        {"team-owner-typing", {q(newAddress)}, {}},
        {"team-owner-invalid", {q(cutAddress)}, {mailUnavailable}},
        {"team-owner-already", {admin}, {}},
        {"team-owner-mail-unavailable", {q(newAddress), mailUnavailable}, {}},
        {"team-viewer", {q(viewerTeamOwner), q(demoUserEmail)}, {q(demoUserName) + " "}},
        {"drives-grouped",
         {"/media/tarnu/Tarnu", "Not connected · Forked from Tarnu"},
         {"Waiting to join", "You're in"}},
        {"drives-waiting", {"Waiting to join", q(emailedTeamName)}, {"You're in"}},
        {"drives-joined", {"You're in " + q(emailedTeamName)}, {"Waiting to join"}},
        {"settings-drives-window", {}, {"You're in"}},
        {"sheet-join", {"Invited by " + q(linkInviter) + " · Expires in 6 days"}, {}},
        {"sheet-join-emailed", {"Invited by " + q(emailedInviter) + " · Expires in 6 days"}, {}},
        {"sheet-join-signed-out", {"Sign in to join"}, {}},
    };
    for (const auto& c : cases) {
        const auto& texts = shot(c.stem).texts;
        for (const auto& part : c.shows)
            EXPECT_GT(countContaining(texts, part), 0) << c.stem << ": " << part.toStdString() << "\n"
                                                       << texts.join(" | ").toStdString();
        for (const auto& part : c.hides)
            EXPECT_EQ(countContaining(texts, part), 0) << c.stem << ": " << part.toStdString();
    }
    // One waiting row: the e-mailed team's, with its inviter.
    EXPECT_EQ(countContaining(shot("drives-waiting").texts, q(emailedInviter)), 1);
    EXPECT_EQ(countContaining(shot("drives-joined").texts, q(emailedInviter)), 0);
    // The delete sheet's field holds the first three letters only.
    EXPECT_TRUE(shot("sheet-delete-workspace").texts.contains(q(PreviewSample::firstTeam).left(3)));
    // QStringList::contains compares whole entries, so the team's full name may still stand inside
    // a longer sentence of the sheet; only a text that is exactly the name fails.
    EXPECT_FALSE(shot("sheet-delete-workspace").texts.contains(q(PreviewSample::firstTeam)));
}

TEST_F(TeamsRender, TheDraftsChangeOnlyTheInviteRow) {
    const Shot& plain = shot("team-owner");
    ASSERT_GT(plain.inviteRowTop, 0);
    for (const char* stem :
         {"team-owner-typing", "team-owner-invalid", "team-owner-already", "team-owner-mail-unavailable"}) {
        const Shot& drafted = shot(stem);
        EXPECT_EQ(drafted.inviteRowTop, plain.inviteRowTop) << stem;
        EXPECT_EQ(drafted.image.width(), plain.image.width()) << stem;
        // Only the part above the invite row is compared, as a draft may change the height below
        // it. With the row at y = 300, rows 0 to 299 must match pixel for pixel; min() keeps the
        // copy within a shorter picture.
        const int rows = std::min(plain.inviteRowTop, drafted.image.height());
        EXPECT_EQ(plain.image.copy(0, 0, plain.image.width(), rows),
                  drafted.image.copy(0, 0, drafted.image.width(), rows))
            << stem;
        EXPECT_NE(plain.image, drafted.image) << stem;
    }
}

TEST_F(TeamsRender, PhotosShowOnlyWhileTheNamesAreOn) {
    const QString admin = q(PreviewSample::admin.id), member = q(PreviewSample::member.id);
    for (const char* stem : {"team-owner", "team-names", "team-personal"}) {
        SCOPED_TRACE(stem);
        const Shot& s = shot(stem);
        if (std::string(stem) == "team-personal") {
            EXPECT_FALSE(s.avatars.count(admin));
            continue;
        }
        ASSERT_TRUE(s.avatars.count(admin) && s.avatars.count(member));
        const bool named = std::string(stem) == "team-names";
        EXPECT_EQ(s.photos.at(admin), named);
        // Checks the pixels as well as the flag: with names on, more than 20 warm pixels must lie
        // in the admin's area, and with names off 20 at most. The member, who has no photo, must
        // have none in either scene.
        EXPECT_EQ(warmPixels(s.image, s.avatars.at(admin)) > 20, named);
        EXPECT_FALSE(s.photos.at(member));
        EXPECT_EQ(warmPixels(s.image, s.avatars.at(member)), 0);
    }
    // The profile card: the demo user's photo only with the named account.
    const QString me = q(demoUserID);
    // count() comes first because at() throws for a missing id. A card without the person's
    // picture passes, and so does one that shows it without a photo.
    EXPECT_FALSE(shot("account-profile-empty").photos.count(me) && shot("account-profile-empty").photos.at(me));
    ASSERT_TRUE(shot("account-profile").photos.count(me));
    EXPECT_TRUE(shot("account-profile").photos.at(me));
    // Back to the list the service gave once the personal scenes begin.
    EXPECT_EQ(root->teamModel().members().at(demo->owned.id), before);
}

// A full run over a sample whose approval was declined: every other file is
// written, the approval's two are named, and the run leaves the model as the
// design says.
TEST(TeamsRenderRun, ASampleWithoutAnApprovalEndsWithStatusOneNamingIt) {
    test::TemporaryFolder folder;
    TeamsRenderRoot root(folder.path());
    // Handed to renderTeams as the maker of its service, so the approvals are already declined
    // when the run begins to use it.
    const auto declined = [](const PreviewTeamService::Me& me) -> std::shared_ptr<PreviewTeamService> {
        std::shared_ptr<PreviewTeamService> service = PreviewTeamService::sample(me);
        for (const auto& team : service->workspaces())
            for (const auto& approval : service->approvals(team)) service->decline(approval, team);
        return service;
    };
    const auto out = folder.path() / "out";
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    const int status = renderTeams(root, out, declined);
    // Capturing of both streams ends before the first EXPECT, so that failure messages are printed
    // and not swallowed.
    const std::string errors = ::testing::internal::GetCapturedStderr();
    const std::string said = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 1);
    EXPECT_NE(errors.find((out / "approval-light.png").string()), std::string::npos) << errors;
    EXPECT_NE(errors.find((out / "approval-dark.png").string()), std::string::npos) << errors;
    // Only those two are named (the platform's own notices aside).
    int named = 0;
    for (auto at = errors.find("render-teams: "); at != std::string::npos; at = errors.find("render-teams: ", at + 1))
        ++named;
    EXPECT_EQ(named, 2) << errors;
    // 35 scenes in light and dark make 70 files; the approval scene's two are missing, which
    // leaves 68.
    EXPECT_NE(said.find("render-teams: 68 of 70 files"), std::string::npos) << said;
    std::cout << said;

    TeamsModel& teams = root.teamModel();
    // Expects an optional that holds an empty list, which is not equal to an empty optional: the
    // preview list is still set, with nobody waiting in it.
    EXPECT_EQ(teams.previewWaiting(),
              std::optional<std::vector<TeamsModel::WaitingJoin>>(std::vector<TeamsModel::WaitingJoin>{}));
    EXPECT_FALSE(teams.pendingJoin());
    EXPECT_FALSE(teams.justJoined());
    EXPECT_FALSE(teams.selectedWorkspace());
    EXPECT_FALSE(root.account());
    EXPECT_EQ(root.settingsPane(), SettingsPane::drives);
    EXPECT_EQ(teams.me(), demoMe());
    const auto* owned = [&]() -> const TeamWorkspace* {
        for (const auto& team : teams.workspaces())
            if (team.name == PreviewSample::firstTeam) return &team;
        return nullptr;
    }();
    ASSERT_TRUE(owned);
    // Compares the model's list with the service's own, so a demo name or photo left on a member
    // by the scenes would fail.
    EXPECT_EQ(teams.members().at(owned->id), teams.service()->members(*owned));
    EXPECT_FALSE(root.defaults().getValue("selectedWorkspace"));
}

TEST(TeamsRenderRun, AMissingSampleTeamEndsTheRunNamingItBeforeAnyFolder) {
    test::TemporaryFolder folder;
    TeamsRenderRoot root(folder.path());
    const auto withoutOther = [](const PreviewTeamService::Me& me) -> std::shared_ptr<PreviewTeamService> {
        std::shared_ptr<PreviewTeamService> service = PreviewTeamService::sample(me);
        for (const auto& team : service->workspaces())
            if (team.name == PreviewSample::secondTeam) service->leave(team);
        return service;
    };
    const auto out = folder.path() / "out";
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    const int status = renderTeams(root, out, withoutOther);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    // A run that only misses some files ends with 1 as well; the team's name in the errors and the
    // absent output folder tell this case apart.
    EXPECT_EQ(status, 1);
    EXPECT_NE(errors.find(std::string(PreviewSample::secondTeam)), std::string::npos) << errors;
    EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace tarnu::render
