/*
 * Checks the onboarding picture scenes by building them as live widgets and reading the texts they
 * show, then checks one whole run that writes PNG files. The fixture sets up a root and its demo
 * once per test, and the tests build scenes from them by stem or index. Those scenes share the
 * root's account, pending join and fingerprint, so building one changes what the next starts from.
 * The last test does without the fixture, because it has to wrap the demo service before the run
 * sets itself up.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QStringList>
#include <QWidget>
#include <filesystem>
#include <iostream>
#include <set>

#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Onboarding/Window/JoinSteps.h"
#include "Tarnu/Onboarding/Window/OnboardingWindow.h"
#include "Tarnu/Render/OnboardingRender.h"
#include "Tarnu/Teams/Screens/TeamSetup.h"
#include "Tarnu/Trust/TeamTrust.h"
#include "support/TemporaryFolder.h"

namespace tarnu::render {
namespace {

namespace fs = std::filesystem;
namespace Names = OnboardingNames;
using test::TemporaryFolder;

// Every text a view shows, in the order of its widget tree.
QStringList textsOf(QWidget* view) {
    QStringList texts;
    // findChildren searches the whole subtree but leaves out the view itself, so a name on the top
    // widget is not collected.
    for (auto* each : view->findChildren<QWidget*>()) {
        // An accessible name counts only for a widget that is none of the three text kinds, so a
        // label that has both adds its text alone.
        if (auto* shown = dynamic_cast<Text*>(each))
            texts << shown->text();
        else if (auto* styled = dynamic_cast<StyledText*>(each))
            texts << styled->text();
        else if (auto* label = qobject_cast<QLabel*>(each))
            texts << label->text();
        else if (!each->accessibleName().isEmpty())
            texts << each->accessibleName();
    }
    return texts;
}

// The part has to lie within one widget's text. The texts are searched one at a time, so a phrase
// split over two labels is not found.
bool shows(QWidget* view, const std::string& part) {
    for (const auto& text : textsOf(view))
        if (text.contains(QString::fromStdString(part))) return true;
    return false;
}

// Puts the whole view on one line for failure messages, such as "Title | Body | Continue".
std::string joined(QWidget* view) { return textsOf(view).join(" | ").toStdString(); }

// The demo team service with every call passed on, but accepting an
// invitation fails as a service that refuses the link would.
class FailingAccept final : public TeamService {
  public:
    explicit FailingAccept(std::shared_ptr<PreviewTeamService> inner) : inner_(std::move(inner)) {}
    // Ignores the link, so accepting fails whichever invitation it is for. It throws the demo
    // service's own Failure type, so callers meet the same kind of exception as from the demo
    // itself.
    TeamJoin accept(const std::string&) override {
        throw PreviewTeamService::Failure("This invite doesn't exist or was revoked.");
    }

    // From here on the wrapper keeps no state of its own: what is created or changed through it
    // lands in the inner service, and whoever shares that pointer sees it.
    std::vector<TeamWorkspace> workspaces() override { return inner_->workspaces(); }
    TeamWorkspace create(const std::string& name) override { return inner_->create(name); }
    void rename(const TeamWorkspace& team, const std::string& name) override { inner_->rename(team, name); }
    void deleteTeam(const TeamWorkspace& team) override { inner_->deleteTeam(team); }
    std::vector<TeamMember> members(const TeamWorkspace& team) override { return inner_->members(team); }
    std::vector<TeamInvite> invites(const TeamWorkspace& team) override { return inner_->invites(team); }
    SentInvite invite(const std::string& email, TeamWorkspace::Role role, const TeamWorkspace& team,
                      InviteKind kind) override {
        return inner_->invite(email, role, team, kind);
    }
    TeamInvite resend(const TeamInvite& invite, const TeamWorkspace& team) override {
        return inner_->resend(invite, team);
    }
    void revoke(const TeamInvite& invite, const TeamWorkspace& team) override { inner_->revoke(invite, team); }
    InviteInfo inviteInfo(const std::string& link) override { return inner_->inviteInfo(link); }
    std::vector<TeamApproval> approvals(const TeamWorkspace& team) override { return inner_->approvals(team); }
    TeamMember approve(const TeamApproval& approval, const TeamWorkspace& team) override {
        return inner_->approve(approval, team);
    }
    EmailCodeStep emailCode(const std::string& link) override { return inner_->emailCode(link); }
    TeamMember approveWithCode(const TeamApproval& approval, const std::string& code,
                               const TeamWorkspace& team) override {
        return inner_->approveWithCode(approval, code, team);
    }
    void decline(const TeamApproval& approval, const TeamWorkspace& team) override { inner_->decline(approval, team); }
    void setRole(TeamWorkspace::Role role, const TeamMember& member, const TeamWorkspace& team) override {
        inner_->setRole(role, member, team);
    }
    void remove(const TeamMember& member, const TeamWorkspace& team) override { inner_->remove(member, team); }
    void leave(const TeamWorkspace& team) override { inner_->leave(team); }
    void offerOwnership(const TeamMember& member, const TeamWorkspace& team) override {
        inner_->offerOwnership(member, team);
    }
    void acceptOwnership(const TeamWorkspace& team) override { inner_->acceptOwnership(team); }
    void cancelOwnership(const TeamWorkspace& team) override { inner_->cancelOwnership(team); }
    Workspace open(const TeamWorkspace& team) override { return inner_->open(team); }

  private:
    // Shared ownership keeps the demo service alive for as long as the wrapper exists.
    std::shared_ptr<PreviewTeamService> inner_;
};

// The family's set-up over a root in a folder of its own, and its scenes.
class OnboardingRender : public ::testing::Test {
  protected:
    OnboardingRender() : root(folder.path()) {
        auto made = setUpOnboarding(root);
        // The set-up answers with either a demo or the reason it failed. Throwing here makes
        // googletest report that reason as the failure of the test, and no scene is asked for
        // without a demo.
        if (auto* why = std::get_if<std::string>(&made)) throw std::runtime_error(*why);
        demo = std::get<OnboardingDemo>(std::move(made));
        scenes = onboardingScenes(root, demo);
    }

    // An unknown stem throws, so a renamed scene stops the test with its name. A null from the
    // scene's own build is handed on as it is.
    std::unique_ptr<QWidget> build(const std::string& stem) {
        for (const auto& each : scenes)
            if (each.stem == stem) return each.build();
        throw std::runtime_error("no scene " + stem);
    }
    template <typename Page>
    static Page* page(QWidget* view) {
        // The static_cast requires a view that is an OnboardingWindow. The dynamic_cast then gives
        // null when the window stands at another step, which the callers assert on before using
        // the page.
        return dynamic_cast<Page*>(static_cast<OnboardingWindow*>(view)->stepScreen());
    }

    // The order of these members matters: the folder comes first, so it exists when root is
    // constructed in it, and it is destroyed last, after the scenes, the demo and the root.
    TemporaryFolder folder;
    TeamsRenderRoot root;
    OnboardingDemo demo;
    std::vector<Scene> scenes;
};

// Walks the scene list by index beside the table, so the order of the scenes is checked as well as
// their content.
TEST_F(OnboardingRender, EachSceneShowsItsStepWithTheAccountAndLinkItSets) {
    struct Case {
        const char* stem;
        const char* account;  // "none", "new" or "returning"
        // Points at a member of the demo, as the invitations themselves exist only once the set-up
        // has made them. A null pointer means that no join may be pending.
        std::optional<TeamRules::InviteLink> OnboardingDemo::*pending;
        std::string shown;
    };
    using D = OnboardingDemo;
    const std::vector<Case> cases{
        {"onboarding-join-welcome", "none", &D::pendingInvite, "You're invited to a team"},
        {"onboarding-join-account", "none", &D::pendingInvite, "Use the email address your invite was sent to."},
        {"onboarding-join-link", "new", &D::pendingInvite, "Invited by " + std::string(Names::firstInviter)},
        {"onboarding-join-emailed", "new", &D::emailedInvite, "Invited by " + std::string(Names::secondInviter)},
        {"onboarding-join-waiting", "new", &D::emailedInvite, "Waiting for " + std::string(Names::secondTeam)},
        {"onboarding-join-code", "new", &D::emailedInvite, "Your code for " + std::string(Names::secondTeam)},
        {"onboarding-join-ready", "new", nullptr, "You're in " + std::string(Names::firstTeam)},
        {"onboarding-welcome-back", "returning", nullptr, "Welcome back, Sam"},
        {"onboarding-other-account", "returning", nullptr, "another account"},
    };
    // Has to hold before the loops, which use an index into cases for scenes too.
    ASSERT_EQ(scenes.size(), cases.size());
    // Twice, as the light and dark passes draw them: the second pass starts
    // from what the first left (the returning account) and sets it all again.
    for (int pass = 0; pass < 2; ++pass)
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const auto& c = cases[i];
            // A mismatch ends the test at once, as the later checks would compare this scene with
            // another scene's row.
            ASSERT_EQ(scenes[i].stem, c.stem);
            EXPECT_TRUE(scenes[i].window) << c.stem;
            auto view = scenes[i].build();
            ASSERT_TRUE(view) << c.stem;
            EXPECT_EQ(view->size(), QSize(880, 544)) << c.stem;
            EXPECT_TRUE(shows(view.get(), c.shown)) << c.stem << ": " << joined(view.get());
            const auto& account = root.account();
            // Two facts give the three states: no account is "none", an account without a name is
            // "new", and one with a name is "returning".
            const std::string held = !account ? "none" : account->name ? "returning" : "new";
            EXPECT_EQ(held, c.account) << c.stem << " pass " << pass;
            // A row without a pointer expects an empty optional, so a join left by an earlier
            // scene fails here. For example, "onboarding-join-ready" comes right after three
            // scenes with the emailed invitation pending and must hold none.
            const auto expected = c.pending ? demo.*c.pending : std::nullopt;
            EXPECT_EQ(root.teamModel().pendingJoin(), expected) << c.stem << " pass " << pass;
            EXPECT_EQ(root.teamModel().me(), demoMe()) << c.stem;
        }
}

TEST_F(OnboardingRender, TheCodeSceneShowsTheCodeAndTheWaitingSceneDoesNot) {
    // The window is searched for the spaced form of the code, so a view showing the bare digits
    // run together would not match.
    const std::string code = TeamTrust::spacedCode(PreviewTeamService::defaultSampleCode);
    const std::string fingerprint =
        "If they ask for your key instead: " + std::string(PreviewTeamService::myFingerprint);
    struct Case {
        const char* stem;
        // Kept as two flags because they change differently: over the four builds the code goes
        // false, true, false, true, while the fingerprint goes false, true, true, true.
        bool code;
        bool fingerprint;
    };
    // The light pass, then the dark one: the fingerprint stays once set.
    for (const auto& c : {Case{"onboarding-join-waiting", false, false}, Case{"onboarding-join-code", true, true},
                          Case{"onboarding-join-waiting", false, true}, Case{"onboarding-join-code", true, true}}) {
        auto view = build(c.stem);
        // Both scenes stand at the same type of step, so the type alone can't tell them apart and
        // codeShown() has to.
        auto* wait = page<WaitStep>(view.get());
        ASSERT_TRUE(wait) << c.stem;
        EXPECT_EQ(wait->codeShown(), c.code) << c.stem;
        // Checks the widgets as well as the step's own answer, so the two can't disagree about
        // whether the code is visible.
        EXPECT_EQ(shows(view.get(), code), c.code) << c.stem << ": " << joined(view.get());
        EXPECT_EQ(shows(view.get(), fingerprint), c.fingerprint) << c.stem << ": " << joined(view.get());
    }
}

TEST_F(OnboardingRender, TheReadySceneShowsTheJoinedTeamWithItsThreeDrives) {
    // The set-up has to have filled this in already, before any scene is built. The assertion also
    // guards the dereference below.
    ASSERT_TRUE(demo.joinedTeam);
    EXPECT_EQ(demo.joinedTeam->name, Names::firstTeam);
    auto view = build("onboarding-join-ready");
    auto* ready = page<JoinedStep>(view.get());
    ASSERT_TRUE(ready);
    // The main drive, "Shared" and "Interviews".
    EXPECT_EQ(ready->openable(), 3u);
    // The sentence must agree with the 3 that openable() gave above.
    EXPECT_TRUE(shows(view.get(), "Its 3 drives are ready in the file manager.")) << joined(view.get());
    // The pending invitation comes from a second team of the same name.
    ASSERT_TRUE(demo.pendingInvite && demo.linkInvite);
    // With equal team names only the ids can tell the two invitations apart.
    EXPECT_NE(demo.pendingInvite->id, demo.linkInvite->id);
    // The flag separates the two ways of being invited: the pending invitation is a plain link,
    // while the one below came by email.
    EXPECT_FALSE(demo.pendingInvite->emailed);
    ASSERT_TRUE(demo.emailedInvite);
    EXPECT_TRUE(demo.emailedInvite->emailed);
}

TEST_F(OnboardingRender, TheSetUpTeamShowsBothInviteesOnItsInvitePage) {
    auto made = setUpTeamSetup(root, demo);
    // The streamed reason is evaluated only when the assertion fails. That matters because
    // std::get<std::string> would throw on a result that holds a demo.
    ASSERT_TRUE(std::holds_alternative<TeamSetupDemo>(made)) << std::get<std::string>(made);
    const auto& setUp = std::get<TeamSetupDemo>(made);
    ASSERT_TRUE(setUp.team);
    EXPECT_EQ(setUp.team->name, Names::setUpTeam);
    const auto setUpScenes = teamSetupScenes(root, setUp);
    // The fixed indexes 0 and 1 below rely on this count.
    ASSERT_EQ(setUpScenes.size(), 2u);
    EXPECT_EQ(setUpScenes[0].stem, "team-setup-invite");
    EXPECT_EQ(setUpScenes[1].stem, "team-setup-ready");

    auto invite = setUpScenes[0].build();
    ASSERT_TRUE(invite);
    auto* invitePage = dynamic_cast<TeamInviteStep*>(static_cast<TeamSetupWindow*>(invite.get())->page());
    ASSERT_TRUE(invitePage);
    auto details = invitePage->rowDetails();
    // Sorted so that the order of the rows doesn't matter; "Admin" then comes before "Member".
    details.sort();
    EXPECT_EQ(details, (QStringList{"Invited · Admin", "Invited · Member"}));
    for (auto email : {Names::memberInvitee, Names::adminInvitee})
        EXPECT_TRUE(shows(invite.get(), std::string(email))) << email << ": " << joined(invite.get());

    auto ready = setUpScenes[1].build();
    auto* readyPage = dynamic_cast<TeamReadyStep*>(static_cast<TeamSetupWindow*>(ready.get())->page());
    ASSERT_TRUE(readyPage);
    // The 2 stands for the two invitees that the invite page listed above.
    EXPECT_EQ(readyPage->subtitle(), TeamSetup::readySubtitle(2));
}

TEST_F(OnboardingRender, NoTeamKeyReachesTheKeyStore) {
    // Every scene built and settled, the team set-up's too: the team drive
    // lists come from the demo service without opening a team here.
    auto made = setUpTeamSetup(root, demo);
    ASSERT_TRUE(std::holds_alternative<TeamSetupDemo>(made));
    // A copy, so that adding the team set-up's scenes leaves the fixture's own list alone.
    auto all = scenes;
    for (auto& each : teamSetupScenes(root, std::get<TeamSetupDemo>(made))) all.push_back(each);
    for (const auto& each : all) {
        auto view = each.build();
        ASSERT_TRUE(view) << each.stem;
        view->show();
        // The condition never holds, so each view gets the full 100 ms, in which work that starts
        // only after showing has time to run. Returning early would let a late key write go
        // unnoticed.
        waitUntil([] { return false; }, std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(root.teamModel().openedVersion().empty());
    // Goes by the path of each file, not its content, and descends into subfolders, so a key file
    // is found at whatever depth it was written.
    for (const auto& entry : fs::recursive_directory_iterator(folder.path()))
        if (entry.is_regular_file())
            EXPECT_EQ(entry.path().string().find("keychain"), std::string::npos) << entry.path();
}

// A whole run into a folder, with accepting the link invitation failing.
TEST(OnboardingRenderRun, AFailingAcceptLeavesOnlyTheJoinedSceneOutAndSaysSo) {
    TemporaryFolder folder;
    // State and pictures go into sibling folders, so the walk over the output below meets nothing
    // but what the run wrote as output.
    TeamsRenderRoot root(folder.path() / "state");
    const auto out = folder.path() / "out";
    OnboardingRenderOptions options;
    // The run hands over its demo service and uses what comes back in its place, so the failure
    // appears in the middle of an otherwise ordinary run.
    options.serviceOver = [](std::shared_ptr<PreviewTeamService> demo) {
        return std::make_shared<FailingAccept>(std::move(demo));
    };
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = renderOnboarding(root, out, options);
    // Both captures end before the first check, as googletest prints failures to standard output
    // and they would otherwise be swallowed.
    const std::string errors = ::testing::internal::GetCapturedStderr();
    const std::string said = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(status, 1);
    std::set<std::string> missing;
    for (const char* scheme : {"light", "dark"}) {
        const auto file = out / (std::string("onboarding-join-ready-") + scheme + ".png");
        EXPECT_NE(errors.find("could not write " + file.string()), std::string::npos) << errors;
        EXPECT_FALSE(fs::exists(file));
        missing.insert(file.filename().string());
    }
    std::size_t written = 0;
    for (const auto& entry : fs::directory_iterator(out)) {
        const auto name = entry.path().filename().string();
        EXPECT_FALSE(missing.count(name)) << name;
        const QImage picture(QString::fromStdString(entry.path().string()));
        // A file that can't be decoded gives a null image of size 0 x 0, so this catches broken
        // pictures as well as wrong sizes.
        EXPECT_EQ(picture.size(), QSize(880, 544)) << name;
        ++written;
    }
    // Eleven scenes in two schemes make 22 files; the joined scene is absent in both, which leaves
    // 20.
    EXPECT_EQ(written, 20u);
    std::size_t named = 0;
    // Searching again from at + 1 moves past the match just counted, so the loop ends. The total
    // of two shows that no file besides the pair checked above is named.
    for (auto at = errors.find("could not write"); at != std::string::npos; at = errors.find("could not write", at + 1))
        ++named;
    EXPECT_EQ(named, 2u) << errors;
    // rfind with position 0 can match only at the start, so this is a starts-with test that leaves
    // the folder and the varying seconds open.
    EXPECT_EQ(said.rfind("render-onboarding: 20 of 22 files in ", 0), 0u) << said;
    // Captured output doesn't reach the terminal, so the run's line is printed again for the log.
    std::cout << said;
}

}  // namespace
}  // namespace tarnu::render
