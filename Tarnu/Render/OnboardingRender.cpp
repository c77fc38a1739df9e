/*
 * Builds demo accounts, teams and invitations on a TeamsRenderRoot, then draws windows over them.
 * Each half has a set-up, which returns either the state it made or a reason as a string, and a
 * scene list whose closures build one window each when called. The onboarding set-up runs first
 * because the team set-up creates and invites through the service it installed. Scenes share the
 * root's account and team model, so their order matters: several rely on what an earlier scene
 * left there. An optional left empty by a failed step costs only the scenes that need it, while a
 * wait past its limit fails the family.
 */
#include "Tarnu/Render/OnboardingRender.h"

#include <QWidget>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "Tarnu/Account/SignInView.h"
#include "Tarnu/Onboarding/Window/OnboardingWindow.h"
#include "Tarnu/Teams/Screens/TeamSetup.h"
#include "Tarnu/Trust/Screens/RecordsViews.h"
#include "TarnuCore/Platform/AppGroupContainer.h"
#include "TarnuCore/Workspace/Workspace.h"

namespace tarnu::render {
namespace {

namespace fs = std::filesystem;
namespace Names = OnboardingNames;
using Account = TarnuAPI::Session::User;
using Step = OnboardingStep;

// The glyph fields' generator: the same backdrop in every run.
constexpr std::uint64_t glyphSeed = 0x5EED'0B0A'2D16'C4F1;

std::string text(std::string_view view) { return std::string(view); }

// The onboarding window's view of the root: a computer that has not been
// set up, whose account and team model are the root's. Nothing it is asked
// to do reaches a service, the shared defaults or the key store.
class OnboardingRenderHost final : public OnboardingHost, public SignInHost {
  public:
    // Keeps a reference, so the root must outlive the host. Answers that scenes vary are read from
    // it at each call.
    explicit OnboardingRenderHost(TeamsRenderRoot& root) : root_(root) {}

    bool onboarded() const override { return false; }
    const std::optional<Account>& account() const override { return root_.account(); }
    std::optional<std::string> setupEmail() const override { return std::nullopt; }
    bool isOtherAccount() const override { return false; }
    bool fskitEnabled() const override { return root_.fskitEnabled(); }
    // The pictures show a set-up computer's drive once the module is there.
    bool driveMounted() const override { return root_.fskitEnabled(); }
    bool vaultUnlocked() const override { return false; }
    bool hasCredentials() const override { return false; }
    // Follows the team model, so a scene changes this answer with setPendingJoin before it builds
    // its window.
    bool pendingJoin() const override { return root_.teamModel().pendingJoin().has_value(); }
    OnboardingMover* mover() override { return nullptr; }
    TeamsModel* teams() override { return &root_.teamModel(); }
    QWidget* makeTeamsSetupNote() override { return new TeamsSetupNote(root_); }

    void setOnboarded() override {}
    void rememberSetupAccount() override {}
    void endJoin() override {}
    void openDrive() override {}
    void openTeam(const TeamWorkspace&) override {}
    // Runs the callback before returning and leaves the root's account in place; an empty callback
    // is allowed.
    void signOut(std::function<void()> done) override {
        if (done) done();
    }
    void activate() override {}
    void closeWindow() override {}

    std::string moduleProblem() const override { return {}; }
    bool loginItemEnabled() const override { return false; }
    void setLoginItem(bool) override {}
    // True although loginItemEnabled is false: the question counts as already put and left off.
    bool askedLoginItem() const override { return true; }
    void setAskedLoginItem() override {}
    HelperStatus helperStatus() const override { return HelperStatus::notRegistered; }
    void registerHelper() override {}
    OnboardingVault vaultState() const override { return OnboardingVault::none; }
    bool driveHoldsEncryptedFiles() const override { return false; }
    std::optional<std::string> localVaultKeyID() const override { return std::nullopt; }
    // No scene presses these; were one to, it hears that nothing was made.
    void fetchAccountVault(VaultDone done) override { done(VaultAnswer{}); }
    // The arguments are dropped unread. Like the two calls below, it answers through refused
    // before it returns.
    void createVault(std::string, std::optional<AccountVaultRecord>, VaultDone done) override { refused(done); }
    void unlockVault(std::string, VaultDone done) override { refused(done); }
    void restoreVault(std::string, std::string, VaultDone done) override { refused(done); }
    LauncherKeys launcherKeys() const override { return LauncherKeys::altSpace; }
    void showLauncher() override {}

    // SignInHost: no service client, so a sign-in pressed in a scene goes nowhere.
    std::shared_ptr<TarnuAPI> api() override { return nullptr; }
    void refresh() override {}
    std::optional<std::string> pendingJoinURL() const override { return std::nullopt; }

  private:
    // Calls done at once with an error text and no vault. There is no check for an empty callback
    // here, unlike in signOut.
    static void refused(const VaultDone& done) {
        VaultAnswer answer;
        answer.error = "Nothing is stored in a render.";
        done(std::move(answer));
    }
    TeamsRenderRoot& root_;
};

// Turns an exception from the JSON conversion into an empty account. Scenes handed that result set
// no account on the root instead of ending the run.
std::optional<Account> decoded(const nlohmann::json& json) {
    try {
        return json.get<Account>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The account just made: the demo user with nothing stored yet and no name.
std::optional<Account> newAccount() {
    // The name key is left out, not set to an empty string; both byte counts are zero.
    return decoded({{"id", demoUserID}, {"email", demoUserEmail}, {"quotaBytes", 0}, {"usedBytes", 0}});
}

// The same person coming back to a new computer, with a name and files.
std::optional<Account> returningAccount() {
    // The LL suffixes keep byte counts beyond 32 bits exact. 412 of 2,000 billion bytes puts the
    // account at 20.6 percent of its quota.
    return decoded({{"id", demoUserID},
                    {"email", demoUserEmail},
                    {"name", Names::returningName},
                    {"quotaBytes", 2'000'000'000'000LL},
                    {"usedBytes", 412'000'000'000LL}});
}

// Refreshes the team model and waits for it; false past the wait limit.
bool refreshed(TeamsModel& teams) {
    // The flag is shared with the callback, not a local captured by reference: after a timeout
    // this function has returned, and a late callback must still have somewhere valid to write.
    auto done = std::make_shared<bool>(false);
    teams.refresh([done] { *done = true; });
    return waitUntil([done] { return *done; });
}

// Returns a copy of the model's own entry for the id, so it reflects the last refresh. A team
// created since then is not found until refreshed has run.
std::optional<TeamWorkspace> listed(const TeamsModel& teams, const std::string& id) {
    for (const auto& team : teams.workspaces())
        if (team.id == id) return team;
    return std::nullopt;
}

// The team's drive list as its service holds it, in preview with nothing
// connected: what its refresh would show, without the opening that hands the
// team's keys to the key store.
void showDrives(TeamsModel& teams, TeamService& service, const TeamWorkspace& team) {
    WorkspaceDrives& drives = teams.drives(team);
    // Preview is switched on before the list is set, with an empty folder map. A team already in
    // preview keeps the map it has.
    if (!drives.preview()) drives.setPreview(std::map<UUID, fs::path>{});
    try {
        // Goes through the service passed in, so a decorator that throws on open or list ends up
        // in the catch below.
        drives.setList(service.open(team).list());
    } catch (const std::exception&) {
        // The list stays as it was: the main drive alone.
    }
}

// Adds an invitation to the demo service and reads its link back with the hosts the team model
// accepts. The result is empty when the link does not parse, and callers treat that as a missing
// invitation.
std::optional<TeamRules::InviteLink> incoming(PreviewTeamService& demo, const TeamsModel& teams, std::string_view team,
                                              std::string_view inviter, bool emailed) {
    const auto link = demo.addIncoming(text(team), text(inviter), TeamWorkspace::Role::member, emailed,
                                       std::chrono::system_clock::now() + inviteExpiry);
    return TeamRules::inviteLinkFrom(link, teams.hosts());
}

}  // namespace

// Only the two waits on the team model return a string. Any other step that fails leaves its
// optional empty and the set-up goes on.
std::variant<OnboardingDemo, std::string> setUpOnboarding(TeamsRenderRoot& root,
                                                          const OnboardingRenderOptions& options) {
    OnboardingDemo made;
    TeamsModel& teams = root.teamModel();
    // Held under its concrete type because incoming needs addIncoming, which is called on the demo
    // service directly and so bypasses any decorator.
    made.demo =
        std::shared_ptr<PreviewTeamService>(PreviewTeamService::sample({text(demoUserID), text(demoUserEmail)}));
    made.linkInvite = incoming(*made.demo, teams, Names::firstTeam, Names::firstInviter, false);
    made.emailedInvite = incoming(*made.demo, teams, Names::secondTeam, Names::secondInviter, true);

    // Without serviceOver both pointers name one object. With it, accepting, opening and creating
    // go through the decorator, while invitations are still added to the demo service beneath.
    made.service = options.serviceOver ? options.serviceOver(made.demo) : made.demo;
    // Has to precede the accept and refresh below: the refresh can list the joined team only if
    // the model already uses this service.
    if (!installDemoTeamService(made.service, teams))
        return std::string("the team model did not take the demo team service within 30 s");
    teams.setMe(demoMe());
    made.newAccount = newAccount();
    root.setFskitEnabled(true);

    if (made.linkInvite) {
        std::optional<TeamJoin> join;
        try {
            // A throw leaves join empty, so the block below is skipped and joinedTeam stays unset.
            join = made.service->accept(made.linkInvite->url);
        } catch (const std::exception&) {
            // No joined team: its scene is missing.
        }
        // An outcome other than Joined carries no team to open, so it is passed over like a failed
        // accept.
        if (join && std::holds_alternative<TeamJoin::Joined>(join->outcome)) {
            const TeamWorkspace team = std::get<TeamJoin::Joined>(join->outcome).team;
            try {
                const Workspace workspace = made.service->open(team);
                // The inner try covers one drive and the outer one the opening, so a failure on
                // "Shared" still lets "Interviews" be created.
                for (const char* name : {"Shared", "Interviews"}) {
                    try {
                        workspace.create(name, std::chrono::system_clock::now());
                    } catch (const std::exception&) {
                        // The other drive is still made.
                    }
                }
            } catch (const std::exception&) {
                // The team shows without drives of its own.
            }
            // Runs after the accept and the drive creation, so the model's entry and the list read
            // by showDrives include both.
            if (!refreshed(teams)) return std::string("the team model's refresh did not end within 30 s");
            // Taken from the model, not from the accept's answer. It is empty when the model does
            // not list the team, and no drives are shown then.
            made.joinedTeam = listed(teams, team.id);
            if (made.joinedTeam) showDrives(teams, *made.service, *made.joinedTeam);
        }
    }

    // A second invitation under the same team name, made because linkInvite has been used by the
    // accept above. This one is never accepted, so the first scenes can show it as pending.
    made.pendingInvite = incoming(*made.demo, teams, Names::firstTeam, Names::firstInviter, false);
    if (made.emailedInvite)
        made.waiting =
            TeamsModel::WaitingJoin{*made.emailedInvite, text(Names::secondTeam), text(Names::secondInviter)};
    // Replaces the model's preview list with one entry, or with none when the e-mailed invitation
    // is missing. The waiting join is composed here; the e-mailed link itself is not accepted.
    teams.setPreviewWaiting(made.waiting ? std::vector{*made.waiting} : std::vector<TeamsModel::WaitingJoin>{});
    return made;
}

// Nothing is shown yet: the closures run later, each setting the models and then building its
// window. They copy demo but refer to the root's team model, so the root must outlive the returned
// list.
std::vector<Scene> onboardingScenes(TeamsRenderRoot& root, const OnboardingDemo& demo) {
    // Shared by the closures through window, so the host lasts as long as any of them does.
    auto host = std::make_shared<OnboardingRenderHost>(root);
    TeamsModel& teams = root.teamModel();
    // The expiry scenes 3 and 4 show, read once per pass just before scene 3.
    auto expiry = std::make_shared<Date>();

    // The one host fills both roles, onboarding and sign-in. The fixed seed gives each window the
    // same glyph backdrop.
    const auto window = [host](OnboardingFlow::Preview preview) -> std::unique_ptr<QWidget> {
        return std::make_unique<OnboardingWindow>(*host, *host, std::vector<std::string>{}, std::move(preview),
                                                  glyphSeed);
    };
    // Scenes 1 to 7 each set the signed-in member again and the account they show.
    const auto signedIn = [&root, &teams](std::optional<Account> account) {
        // An empty account shows the window signed out while the team model still has its member.
        teams.setMe(demoMe());
        root.setAccount(std::move(account));
    };
    // Reads the expiry when called, not when the lambda is made. Scene 3 must therefore have
    // stored it before scene 3 or 4 builds its invitation.
    const auto invite = [expiry](std::string_view team, std::string_view by) {
        return TeamService::InviteInfo{text(team), text(by), *expiry};
    };

    // Keep this order. Scene 1 sets the link invitation as the pending join, scenes 2 and 3 still
    // use it, scene 4 swaps in the e-mailed one, which lasts through scenes 5 and 6, and scene 7
    // clears it. A second pass starts right because scene 1 sets it again.
    return {
        {"onboarding-join-welcome",
         [=, &teams] {
             teams.setPendingJoin(demo.pendingInvite);
             signedIn(std::nullopt);
             return window({Step::welcome});
         },
         true},
        {"onboarding-join-account",
         [=] {
             signedIn(std::nullopt);
             return window({Step::account});
         },
         true},
        {"onboarding-join-link",
         [=] {
             *expiry = std::chrono::system_clock::now() + inviteExpiry;
             signedIn(demo.newAccount);
             // Preview is filled by position: step, team, waiting join, invitation. The two empty
             // values keep the invitation in fourth place.
             return window({Step::join, std::nullopt, std::nullopt, invite(Names::firstTeam, Names::firstInviter)});
         },
         true},
        {"onboarding-join-emailed",
         [=, &teams] {
             teams.setPendingJoin(demo.emailedInvite);
             signedIn(demo.newAccount);
             return window({Step::join, std::nullopt, std::nullopt, invite(Names::secondTeam, Names::secondInviter)});
         },
         true},
        {"onboarding-join-waiting",
         [=, &teams]() -> std::unique_ptr<QWidget> {
             // Checked before the models are touched, as the link id is needed below. The code is
             // then cleared explicitly because scene 6 of an earlier pass leaves one under the
             // same id.
             if (!demo.waiting) return nullptr;
             // Before an admin starts: no code to read out yet.
             teams.setEmailCode(demo.waiting->link.id, std::nullopt);
             signedIn(demo.newAccount);
             return window({Step::wait, std::nullopt, demo.waiting});
         },
         true},
        {"onboarding-join-code",
         [=, &teams]() -> std::unique_ptr<QWidget> {
             if (!demo.waiting) return nullptr;
             // Same waiting join as scene 5, now with a code, so the two pictures differ by what
             // the model holds and not by the step.
             teams.setEmailCode(demo.waiting->link.id, text(PreviewTeamService::defaultSampleCode));
             teams.setMyKeyFingerprint(text(PreviewTeamService::myFingerprint));
             signedIn(demo.newAccount);
             return window({Step::wait, std::nullopt, demo.waiting});
         },
         true},
        {"onboarding-join-ready",
         [=, &teams]() -> std::unique_ptr<QWidget> {
             // Cleared before the team is checked, so scenes 8 and 9 have no pending join even
             // when this one gives no window.
             teams.setPendingJoin(std::nullopt);
             if (!demo.joinedTeam) return nullptr;
             signedIn(demo.newAccount);
             return window({Step::ready, demo.joinedTeam});
         },
         true},
        {"onboarding-welcome-back",
         [=, &root] {
             // Sets the account directly, without signedIn, and leaves the team model's member as
             // it was. Scene 9 depends on this call.
             root.setAccount(returningAccount());
             return window({Step::back});
         },
         true},
        // The returning account is still the one scene 8 set.
        {"onboarding-other-account", [=] { return window({Step::otherAccount}); }, true},
    };
}

// An empty team is a normal result, returned when there is no service, the creation throws or the
// model does not list the team. Only the two waits yield a string.
std::variant<TeamSetupDemo, std::string> setUpTeamSetup(TeamsRenderRoot& root, const OnboardingDemo& demo) {
    TeamSetupDemo made;
    TeamsModel& teams = root.teamModel();
    teams.setMe(demoMe());
    if (!demo.service) return made;
    TeamWorkspace created;
    try {
        created = demo.service->create(text(Names::setUpTeam));
    } catch (const std::exception&) {
        return made;
    }
    if (!refreshed(teams)) return std::string("the team model's refresh did not end within 30 s");
    // Looked up by the created id, so another team of the same name cannot be taken for it.
    made.team = listed(teams, created.id);
    if (!made.team) return made;
    showDrives(teams, *demo.service, *made.team);
    // Made once, before the light pass; the dark one shows the same people.
    for (const auto& [email, role] : {std::pair{Names::memberInvitee, TeamWorkspace::Role::member},
                                      std::pair{Names::adminInvitee, TeamWorkspace::Role::admin}}) {
        // One try per invitation: if the member's fails, the admin's is still sent.
        try {
            demo.service->invite(text(email), role, *made.team, InviteKind::email);
        } catch (const std::exception&) {
            // The other invitation and the people still follow.
        }
    }
    // Shared for the same reason as in refreshed: the callback may come after the wait has given
    // up. Loading follows the invitations so that they can be among the people.
    auto loaded = std::make_shared<bool>(false);
    teams.loadPeople(*made.team, [loaded] { *loaded = true; });
    if (!waitUntil([loaded] { return *loaded; }))
        return std::string("the team model's people did not load within 30 s");
    return made;
}

std::vector<Scene> teamSetupScenes(TeamsRenderRoot& root, const TeamSetupDemo& demo) {
    // Copies the team, so the TeamSetupDemo may go before the scenes run; the root may not.
    // Without a team both scenes return no window.
    const auto window = [&root, team = demo.team](TeamSetupStep step) -> std::unique_ptr<QWidget> {
        if (!team) return nullptr;
        root.teamModel().setMe(demoMe());
        return std::make_unique<TeamSetupWindow>(root, TeamSetupWindow::Preview{*team, step, glyphSeed});
    };
    return {
        {"team-setup-invite", [window] { return window(TeamSetupStep::invite); }, true},
        {"team-setup-ready", [window] { return window(TeamSetupStep::ready); }, true},
    };
}

// A failure in the first set-up ends the family before anything is drawn. One in the second comes
// after the onboarding pass, so those pictures have already been handled.
int renderOnboarding(TeamsRenderRoot& root, const fs::path& folder, const OnboardingRenderOptions& options) {
    RenderReport report(onboardingFamilyName, folder);
    auto onboarding = setUpOnboarding(root, options);
    if (auto* why = std::get_if<std::string>(&onboarding)) {
        report.fail(*why);
        return report.finish(stdout, stderr);
    }
    // Refers into the variant above, which must stay alive and unchanged until the team set-up has
    // used the service.
    const auto& demo = std::get<OnboardingDemo>(onboarding);
    drawPass(onboardingScenes(root, demo), folder, report);

    // Runs only after the onboarding pass, so the team it creates is not in the model while those
    // windows are drawn.
    auto setUp = setUpTeamSetup(root, demo);
    if (auto* why = std::get_if<std::string>(&setUp)) {
        report.fail(*why);
        return report.finish(stdout, stderr);
    }
    drawPass(teamSetupScenes(root, std::get<TeamSetupDemo>(setUp)), folder, report);
    return report.finish(stdout, stderr);
}

// Without a container no root is built, and the failure still goes through a RenderReport, so the
// caller gets its exit status the same way.
int renderOnboarding(const fs::path& folder) {
    const auto container = sharedContainerURL();
    if (!container) {
        RenderReport report(onboardingFamilyName, folder);
        report.fail("no folder to keep the demo state in");
        return report.finish(stdout, stderr);
    }
    TeamsRenderRoot root(*container);
    return renderOnboarding(root, folder);
}

}  // namespace tarnu::render
