/*
 * Draws the team family's panes, cards, sheets and windows over a demo team service. Control runs
 * from renderTeams to setUpTeams, which fills the service, loads the model from it and records
 * what the scenes need in a TeamsDemo; teamsScenes then lists the builders, and drawPass runs the
 * whole list once per scheme. The builders share one root and one model, so their order is part of
 * their set-up: a scene takes over the selected team, pane, pending invitation and member names
 * left by earlier ones unless it sets its own.
 */
#include "Tarnu/Render/TeamsRender.h"

#include <QLinearGradient>
#include <QPainter>
#include <QWidget>
#include <cmath>

#include "Tarnu/Account/PhotoStore.h"
#include "Tarnu/Account/ProfileCard.h"
#include "Tarnu/Design/UsageBar.h"
#include "Tarnu/DrivesPane/DrivesPane.h"
#include "Tarnu/Render/TeamsRenderRoot.h"
#include "Tarnu/Teams/Screens/ApprovalCard.h"
#include "Tarnu/Teams/Screens/JoinTeamSheet.h"
#include "Tarnu/Teams/Screens/SettingsHeader.h"
#include "Tarnu/Teams/Screens/TeamPane.h"
#include "Tarnu/Teams/Screens/TeamSheets.h"
#include "Tarnu/Teams/Screens/WorkspaceTeamPane.h"
#include "Tarnu/Trust/Screens/TeamTrustSection.h"
#include "TarnuCore/Demo/PreviewSample.h"
#include "TarnuCore/Workspace/Workspace.h"

namespace tarnu::render {
namespace {

using namespace std::chrono_literals;
using Role = TeamWorkspace::Role;
using Date = std::chrono::system_clock::time_point;

// The length is passed along because a string_view need not end in a null.
QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The display names the demo gives the owned team's people.
constexpr std::string_view adminName = "Ada Lindqvist";
constexpr std::string_view memberName = "Bo Harlan";
constexpr std::string_view viewerName = "Cyd Moreau";

// Six days, and six days less a minute (what the join sheets word).
constexpr auto inviteLifetime = 518'400s;
constexpr auto shownExpiry = 518'340s;

// Turns a call that reports through a completion into a blocking one by running the event loop
// until the completion comes, or returns false after waitLimit, 30 s. The flag is shared rather
// than a local because a completion that comes after the time limit would otherwise write to a
// frame that is gone.
bool waitFor(const std::function<void(Completion)>& start) {
    auto done = std::make_shared<bool>(false);
    start([done] { *done = true; });
    return waitUntil([done] { return *done; });
}

// Gives a pointer into the model's own list, or null when no team has the name. Callers copy the
// team or finish with the pointer before the next refresh, and do not hold it across one.
const TeamWorkspace* teamNamed(const TeamsModel& teams, std::string_view name) {
    for (const auto& team : teams.workspaces())
        if (team.name == name) return &team;
    return nullptr;
}

const TeamWorkspace* teamWithID(const TeamsModel& teams, const std::string& id) {
    for (const auto& team : teams.workspaces())
        if (team.id == id) return &team;
    return nullptr;
}

// The viewer team's two people, with join times counted back from `now` so that their age is the
// same in every run: the owner 60 days (5,184,000 s) and the demo user one day.
std::vector<TeamMember> viewerTeamMembers(Date now) {
    TeamMember owner;
    owner.id = std::string(viewerTeamOwnerID);
    owner.email = std::string(viewerTeamOwner);
    owner.role = Role::owner;
    owner.joinedAt = now - 5'184'000s;
    owner.keyFingerprint = "4C7A 19E2 B05D 83F6";
    TeamMember me;
    me.id = std::string(demoUserID);
    me.email = std::string(demoUserEmail);
    me.role = Role::viewer;
    me.joinedAt = now - 86'400s;
    me.keyFingerprint = std::string(PreviewTeamService::myFingerprint);
    return {owner, me};
}

// The photos go into the store's memory only: its disk cache stays as it was.
void storeDemoPhotos() {
    // The order is tied to the photo numbers: the person at index n - 1 gets photo id n and
    // picture n - 1, so the demo user has id 1 and the admin id 2. demoProfile hands out the same
    // ids, and a reordering here would leave its photos without a stored image.
    const std::string_view people[] = {demoUserID, PreviewSample::admin.id, PreviewSample::member.id,
                                       PreviewSample::viewer.id};
    // Works on a copy that already holds the store's present images, so setting it back adds the
    // four and keeps the rest.
    auto images = PhotoStore::shared().images();
    for (int n = 1; n <= 4; ++n)
        images[PhotoStore::key(q(people[n - 1]), QString::fromStdString(demoPhotoID(n)))] = demoPhoto(n - 1);
    PhotoStore::shared().setImages(std::move(images));
}

}  // namespace

// Returns a copy with the demo name and photo put on, chosen by email address; a member with any
// other address comes back unchanged. The plain member's photo is cleared on purpose in the
// result, so the list also has a named person without a photo, although storeDemoPhotos stores an
// image for that person.
TeamMember demoProfile(const TeamMember& member) {
    TeamMember named = member;
    if (member.email == demoUserEmail) {
        named.name = std::string(demoUserName);
        named.photo = demoPhotoID(1);
    } else if (member.email == PreviewSample::admin.email) {
        named.name = std::string(adminName);
        named.photo = demoPhotoID(2);
    } else if (member.email == PreviewSample::member.email) {
        named.name = std::string(memberName);
        named.photo.reset();
    } else if (member.email == PreviewSample::viewer.email) {
        named.name = std::string(viewerName);
        named.photo = demoPhotoID(4);
    }
    return named;
}

QImage demoPhoto(int n) {
    struct Pair {
        QColor start, end;
    };
    static const Pair pairs[] = {
        {QColor::fromRgbF(0.23f, 0.36f, 1.0f), QColor::fromRgbF(0.55f, 0.30f, 0.95f)},
        {QColor::fromRgbF(0.95f, 0.55f, 0.25f), QColor::fromRgbF(0.90f, 0.30f, 0.40f)},
        {QColor::fromRgbF(0.20f, 0.70f, 0.55f), QColor::fromRgbF(0.15f, 0.45f, 0.75f)},
        {QColor::fromRgbF(0.85f, 0.75f, 0.30f), QColor::fromRgbF(0.35f, 0.65f, 0.40f)},
    };
    // Wraps any number, negative ones included, onto the four pairs. The remainder keeps the sign
    // of n in C++, so 4 is added before the second one: -1 gives -1, then 3, and 5 gives 1, then
    // 5, then 1.
    const Pair& pair = pairs[((n % 4) + 4) % 4];
    constexpr double side = 256;
    QImage image(static_cast<int>(side), static_cast<int>(side), QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels, and the painter blends over what is already there.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // −60° measured upwards from the x axis runs right and down here, where y
    // grows downwards; the gradient spans the square's extent along it.
    const double angle = -60.0 * M_PI / 180.0;
    // The sine is negated because y grows downwards: the cosine of -60° is 0.5 and its sine
    // -0.866, so the direction is (0.5, 0.866).
    const QPointF direction(std::cos(angle), -std::sin(angle));
    // Half the square's extent along the direction, here 128 × (0.5 + 0.866), about 174.8. The
    // offset from the centre to the bottom right corner, projected on the direction, has the same
    // length, so the top left corner gets exactly the start colour and the bottom right one the
    // end colour.
    const double reach = side / 2 * (std::abs(direction.x()) + std::abs(direction.y()));
    const QPointF centre(side / 2, side / 2);
    QLinearGradient gradient(centre - direction * reach, centre + direction * reach);
    gradient.setColorAt(0, pair.start);
    gradient.setColorAt(1, pair.end);
    painter.fillRect(QRectF(0, 0, side, side), gradient);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgbF(1, 1, 1, 0.28f));
    // The head, and the shoulders running off the bottom edge.
    painter.drawEllipse(QRectF(78, 36, 100, 100));
    // Both ellipses are centred on x = 128 (78 + 50 and 38 + 90). This one runs from y = 156 to
    // 316, so its lowest 60 units fall outside the 256 of the image and are clipped.
    painter.drawEllipse(QRectF(38, 156, 180, 160));
    return image;
}

std::shared_ptr<PreviewTeamService> sampleTeamService(const PreviewTeamService::Me& me) {
    return PreviewTeamService::sample(me);
}

// Returns nothing on success, or the reason that renderTeams reports. Order matters: the viewer
// team is seeded before the first refresh so that it loads with the others, and the new team is
// made only afterwards, which is why a second refresh follows. A failed load or a missing sample
// team ends the set-up, while a new team or invitation that cannot be made only leaves its field
// empty.
std::optional<std::string> setUpTeams(TeamsRenderRoot& root, TeamsDemo& demo, const TeamsServiceMaker& make) {
    demo.me = demoMe();
    // An empty maker and a maker that returns null end alike, with the reason on the next line.
    demo.service = make ? make(PreviewTeamService::Me{demo.me.id, demo.me.email}) : nullptr;
    if (!demo.service) return "no demo team service";
    PreviewTeamService& service = *demo.service;

    // The viewer team, with a "Reports" drive when its workspace opens.
    const auto viewer = service.seed(std::string(viewerTeamName), Role::viewer, std::string(viewerTeamOwner),
                                     viewerTeamMembers(std::chrono::system_clock::now()));
    try {
        service.open(viewer).create("Reports", std::chrono::system_clock::now());
    } catch (const std::exception&) {
        // The viewer team then shows without it.
    }

    TeamsModel& teams = root.teamModel();
    // The joins stored in the defaults are neither shown nor changed.
    teams.setPreviewWaiting(std::vector<TeamsModel::WaitingJoin>{});
    if (!installDemoTeamService(demo.service, teams)) return "the team model did not take the demo team service";
    teams.setMe(demo.me);
    if (!waitFor([&](Completion done) { teams.refresh(std::move(done)); })) return "the demo teams did not load";

    demo.plain = demoPlainAccount();
    demo.named = demoNamedAccount();
    storeDemoPhotos();
    root.setFskitEnabled(true);
    if (!previewDemoDrives(root)) return "the demo teams' drives did not load";

    // Both names are checked first, since the two lines after the loop dereference the lookup
    // without a test.
    for (const auto name : {PreviewSample::firstTeam, PreviewSample::secondTeam})
        if (!teamNamed(teams, name)) return "the sample team \"" + std::string(name) + "\" is missing";
    // Copies, not pointers: the refresh below loads the list again, and the scenes read these
    // teams long after that.
    demo.owned = *teamNamed(teams, PreviewSample::firstTeam);
    demo.other = *teamNamed(teams, PreviewSample::secondTeam);

    // Stays empty when the service refuses the name. The run goes on, demo.newTeam is left unset,
    // and the "team-empty" scene then gives no view, so its two files are reported missing.
    std::optional<TeamWorkspace> made;
    try {
        made = service.create(std::string(newTeamName));
    } catch (const std::exception&) {
    }
    if (!waitFor([&](Completion done) { teams.refresh(std::move(done)); })) return "the demo teams did not load";
    // The team is looked up again by id so that the demo holds it as the model loaded it, not as
    // the service returned it.
    if (made)
        if (const auto* found = teamWithID(teams, made->id)) demo.newTeam = *found;
    // The new team's drives in preview too, and its people loaded.
    if (!previewDemoDrives(root)) return "the demo teams' drives did not load";
    // The demo opens a viewer's team read-only, so "Reports" could not be made
    // through it: the viewer team's preview list holds it instead.
    if (const auto* seeded = teamWithID(teams, viewer.id)) {
        WorkspaceDrives& drives = teams.drives(*seeded);
        // Without a loaded list the preview starts from the main drive alone, so "Reports" is
        // never the only drive shown.
        DriveList list = drives.list().value_or(DriveList({DriveInfo::main(std::string(Workspace::mainDriveName))}));
        const auto live = list.live();
        // Adds the drive only when no live one has that name, so a list that already has "Reports"
        // does not get it twice.
        if (std::none_of(live.begin(), live.end(), [](const DriveInfo& drive) { return drive.name == "Reports"; })) {
            list.drives.push_back(DriveInfo(UUID::random(), "Reports", std::nullopt, std::chrono::system_clock::now()));
            drives.setList(list);
        }
    }

    const Date expires = std::chrono::system_clock::now() + inviteLifetime;
    // One block for both invitations: if the first throws, the second is not tried either. The
    // waiting join below is built from the emailed one and so stays empty with it.
    try {
        demo.linkInvite = TeamRules::inviteLinkFrom(
            service.addIncoming(std::string(linkTeamName), std::string(linkInviter), Role::member, false, expires),
            teams.hosts());
        demo.emailedInvite = TeamRules::inviteLinkFrom(
            service.addIncoming(std::string(emailedTeamName), std::string(emailedInviter), Role::member, true, expires),
            teams.hosts());
    } catch (const std::exception&) {
    }
    if (demo.emailedInvite)
        demo.waiting = TeamsModel::WaitingJoin{*demo.emailedInvite, std::string(emailedTeamName),
                                               std::string(emailedInviter), std::nullopt};

    // The viewer team as the model holds it now.
    const auto* current = teamWithID(teams, viewer.id);
    if (!current) return "the team \"" + std::string(viewerTeamName) + "\" is missing";
    demo.viewer = *current;
    return std::nullopt;
}

// Lists the scenes in the order they must run. The builders hold `root` and `demo` by reference
// and run later, so both must outlive the returned list. drawPass goes through the list twice, so
// whatever a late scene leaves behind meets the first scenes again in the dark pass and has to be
// undone either there or further down the list.
std::vector<Scene> teamsScenes(TeamsRenderRoot& root, const TeamsDemo& demo) {
    TeamsModel& teams = root.teamModel();
    using Account = std::optional<TarnuAPI::Session::User>;
    // The two steps every scene takes last before it is built.
    auto signedIn = [&root, &teams, &demo](const Account& account) {
        // Set each time, not once, because the last scene signs everybody out and the next pass
        // begins straight after it.
        teams.setMe(demo.me);
        root.setAccount(account);
    };
    auto teamPane = [&root](InviteDraft draft = {}) -> std::unique_ptr<QWidget> {
        return paneFrame(std::make_unique<TeamPane>(root, teamPaneTrustViews(root), std::move(draft)));
    };
    auto workspacePane = [&root](const TeamWorkspace& team) -> std::unique_ptr<QWidget> {
        return paneFrame(
            std::make_unique<TeamWorkspacePane>(root, team, [](double share) { return new UsageBar(share); }));
    };
    auto switcher = [&root]() -> std::unique_ptr<QWidget> {
        return std::make_unique<WorkspaceSwitcher>(
            root, [] {}, [] {}, [] {});
    };
    auto window = [&root]() -> std::unique_ptr<QWidget> { return root.settingsView(); };
    // Returns a builder, not a view. The inner lambda copies what it uses, since the address, role
    // and failure passed here are gone by the time drawPass runs it.
    auto drafted = [&, teamPane, signedIn](QString email, Role role, bool incomplete, std::optional<QString> failure) {
        return [=] {
            signedIn(demo.plain);
            return teamPane(InviteDraft{email, role, incomplete, failure});
        };
    };
    auto joinSheet = [&root](JoinTeamSheet::Options options) -> std::unique_ptr<QWidget> {
        // The sheet's clock stands still at the moment of building, so the time left does not
        // shrink while the view settles. shownInfo sets the expiry 518,340 s ahead just before
        // this, so the sheet sees a hair under 5 days, 23 hours and 59 minutes.
        const Date built = std::chrono::system_clock::now();
        options.now = [built] { return built; };
        return std::make_unique<JoinTeamSheet>(
            root, [] {}, std::move(options));
    };
    auto shownInfo = [](std::string_view team, std::string_view by) {
        return TeamService::InviteInfo{std::string(team), std::string(by),
                                       std::chrono::system_clock::now() + shownExpiry};
    };
    // The owned team's people as they were before the names went on, and
    // the named list while it is on. A team pane loads its people as it
    // shows: while the names are on, a load that brings the service's list
    // back gets the named one put over it at once, before the pane reads it.
    auto saved = std::make_shared<std::vector<TeamMember>>();
    // Shared, because the scenes that switch the names on and off and the handler below each hold
    // their own copy of the pointer and must see the same value. Empty means the names are off.
    auto named = std::make_shared<std::optional<std::vector<TeamMember>>>();
    // The context object that bounds the connection's life. Past this function only the
    // "account-profile" builder holds it, although that builder never uses it: without that
    // capture the object would die on return and the handler would be disconnected before any
    // scene ran.
    auto keeper = std::make_shared<QObject>();
    QObject::connect(&teams, &TeamsModel::membersChanged, keeper.get(), [&teams, &demo, named] {
        if (!*named) return;
        const auto found = teams.members().find(demo.owned.id);
        // The comparison also ends the recursion: if setMembers signals a change in turn, the held
        // list equals the named one and nothing more is set.
        if (found == teams.members().end() || found->second != **named) teams.setMembers(demo.owned.id, **named);
    });

    return {
        {"settings-team-window",
         [&, signedIn, window] {
             // Each pass starts on the owned team with nothing pending.
             teams.setSelectedWorkspace(demo.owned.id);
             // Needed for the dark pass, which starts with the link invitation still pending from
             // the last sheets of the light one.
             teams.setPendingJoin(std::nullopt);
             root.setSettingsPane(SettingsPane::team);
             signedIn(demo.plain);
             return window();
         }},
        {"switcher",
         [&, signedIn, switcher] {
             signedIn(demo.plain);
             return switcher();
         }},
        {"team-owner",
         [&, signedIn, teamPane] {
             signedIn(demo.plain);
             return teamPane();
         }},
        {"team-owner-typing", drafted(q(newAddress), Role::admin, false, std::nullopt)},
        {"team-owner-invalid", drafted(q(cutAddress), Role::member, true, std::nullopt)},
        {"team-owner-already", drafted(q(PreviewSample::admin.email), Role::member, false, std::nullopt)},
        {"team-owner-mail-unavailable", drafted(q(newAddress), Role::member, false, QString(mailUnavailable))},
        {"workspace-owner",
         [&, signedIn, workspacePane] {
             signedIn(demo.plain);
             return workspacePane(demo.owned);
         }},
        {"team-member",
         [&, signedIn, teamPane] {
             // The selection stays on this team for the next scene too; that one is handed its
             // team directly.
             teams.setSelectedWorkspace(demo.other.id);
             signedIn(demo.plain);
             return teamPane();
         }},
        {"workspace-member",
         [&, signedIn, workspacePane] {
             signedIn(demo.plain);
             return workspacePane(demo.other);
         }},
        {"team-empty",
         [&, signedIn, teamPane]() -> std::unique_ptr<QWidget> {
             if (!demo.newTeam) return nullptr;
             teams.setSelectedWorkspace(demo.newTeam->id);
             signedIn(demo.plain);
             return teamPane();
         }},
        {"team-viewer",
         [&, signedIn, teamPane] {
             teams.setSelectedWorkspace(demo.viewer.id);
             signedIn(demo.plain);
             return teamPane();
         }},
        {"approval",
         [&, signedIn]() -> std::unique_ptr<QWidget> {
             const auto found = teams.approvals().find(demo.owned.id);
             // With no request waiting for the owned team there is no card to draw, and the null
             // view makes the scene's files count as missing.
             if (found == teams.approvals().end() || found->second.empty()) return nullptr;
             // Copied out before signedIn touches the model, so the card does not depend on the
             // entry staying in the list.
             const TeamApproval first = found->second.front();
             signedIn(demo.plain);
             return cardFrame(std::make_unique<ApprovalCard>(root, demo.owned, first));
         }},
        {"settings-account-window",
         [&, signedIn, window] {
             // Leaves the viewer team, selected two scenes earlier, for the owned one, which stays
             // selected until "team-personal".
             teams.setSelectedWorkspace(demo.owned.id);
             root.setSettingsPane(SettingsPane::account);
             signedIn(demo.plain);
             return window();
         }},
        {"account-profile-empty",
         [&, signedIn] {
             signedIn(demo.plain);
             return paneFrame(std::make_unique<ProfileCard>(root.accountHost()));
         }},
        {"account-profile",
         [&, signedIn, saved, named, keeper] {
             // The names and photos go on the owned team's people until the
             // personal scenes.
             const auto found = teams.members().find(demo.owned.id);
             *saved = found == teams.members().end() ? std::vector<TeamMember>{} : found->second;
             std::vector<TeamMember> list;
             for (const auto& member : *saved) list.push_back(demoProfile(member));
             *named = list;
             // The shared copy is set before this call, so from here on a reload that brings back
             // the service's list is covered by the handler.
             teams.setMembers(demo.owned.id, std::move(list));
             signedIn(demo.named);
             return paneFrame(std::make_unique<ProfileCard>(root.accountHost()));
         }},
        {"settings-account-named-window",
         [&, signedIn, window] {
             // The pane is still the account one from "settings-account-window"; no scene in
             // between changes it.
             signedIn(demo.named);
             return window();
         }},
        {"team-names",
         [&, signedIn, teamPane] {
             signedIn(demo.named);
             root.setSettingsPane(SettingsPane::team);
             return teamPane();
         }},
        {"switcher-named",
         [&, signedIn, switcher] {
             signedIn(demo.named);
             return switcher();
         }},
        {"team-personal",
         [&, signedIn, teamPane, saved, named] {
             // The names must be switched off before the saved list goes back; in the other order
             // the handler would see a list that differs and put the named one over it again. This
             // empties the shared optional, not the pointer to it.
             named->reset();
             teams.setMembers(demo.owned.id, *saved);
             teams.setSelectedWorkspace(std::nullopt);
             signedIn(demo.plain);
             return teamPane();
         }},
        {"settings-team-personal-window",
         [&, signedIn, window] {
             // Relies on two earlier scenes: "team-names" chose the team pane and "team-personal"
             // cleared the selected team.
             signedIn(demo.plain);
             return window();
         }},
        {"drives-grouped",
         [&, signedIn] {
             // Chosen here for all four drives scenes; the window that ends the group shows this
             // pane without setting it.
             root.setSettingsPane(SettingsPane::drives);
             signedIn(demo.plain);
             return paneFrame(std::make_unique<DrivesPane>(root));
         }},
        {"drives-waiting",
         [&, signedIn] {
             // Without the demo's waiting join the throwaway's stored joins
             // (none) show, never the person's own.
             teams.setPreviewWaiting(demo.waiting ? std::optional<std::vector<TeamsModel::WaitingJoin>>({*demo.waiting})
                                                  : std::nullopt);
             signedIn(demo.plain);
             return paneFrame(std::make_unique<DrivesPane>(root));
         }},
        {"drives-joined",
         [&, signedIn] {
             // An empty list means that no join is waiting, unlike std::nullopt, which falls back
             // to the stored joins.
             teams.setPreviewWaiting(std::vector<TeamsModel::WaitingJoin>{});
             teams.setJustJoined(std::string(emailedTeamName));
             signedIn(demo.plain);
             return paneFrame(std::make_unique<DrivesPane>(root));
         }},
        {"settings-drives-window",
         [&, signedIn, window] {
             // Clears the note of the joined team, which would otherwise show in this window and
             // in the drives scenes of the next pass.
             teams.setJustJoined(std::nullopt);
             signedIn(demo.plain);
             return window();
         }},
        {"sheet-remove",
         [&, signedIn]() -> std::unique_ptr<QWidget> {
             const auto found = teams.members().find(demo.owned.id);
             if (found == teams.members().end()) return nullptr;
             for (const auto& member : found->second)
                 if (member.email == PreviewSample::admin.email) {
                     signedIn(demo.plain);
                     return std::make_unique<RemoveMemberSheet>(root, demo.owned, member, [] {});
                 }
             // The people are loaded but the admin is not among them, so there is nobody to name
             // in the sheet.
             return nullptr;
         }},
        {"sheet-leave",
         [&, signedIn] {
             signedIn(demo.plain);
             return std::make_unique<LeaveTeamSheet>(root, demo.other, [] {});
         }},
        {"sheet-delete-workspace",
         [&, signedIn] {
             signedIn(demo.plain);
             // A beginning of the name, not the whole name.
             return std::make_unique<DeleteWorkspaceSheet>(
                 root, demo.owned, [] {}, QString::fromStdString(demo.owned.name).left(3));
         }},
        {"sheet-new-team",
         [&, signedIn] {
             signedIn(demo.plain);
             return std::make_unique<NewTeamSheet>(
                 root, [] {}, QStringLiteral("Cedar Works"));
         }},
        {"sheet-join-paste",
         [&, signedIn, joinSheet] {
             teams.setPendingJoin(std::nullopt);
             signedIn(demo.plain);
             JoinTeamSheet::Options options;
             // Keeps what stands before the first "/i/" and puts the separator back, which leaves
             // a link with its code not yet typed: a form such as "host/i/abc" would become
             // "host/i/".
             options.pasted = JoinRules::linkForm(teams.hosts()).section(QStringLiteral("/i/"), 0, 0) + "/i/";
             return joinSheet(std::move(options));
         }},
        {"sheet-join",
         [&, signedIn, joinSheet, shownInfo] {
             teams.setPendingJoin(demo.linkInvite);
             signedIn(demo.plain);
             JoinTeamSheet::Options options;
             options.info = shownInfo(linkTeamName, linkInviter);
             return joinSheet(std::move(options));
         }},
        {"sheet-join-emailed",
         [&, signedIn, joinSheet, shownInfo] {
             teams.setPendingJoin(demo.emailedInvite);
             signedIn(demo.plain);
             JoinTeamSheet::Options options;
             options.info = shownInfo(emailedTeamName, emailedInviter);
             return joinSheet(std::move(options));
         }},
        {"sheet-join-waiting",
         [&, signedIn, joinSheet]() -> std::unique_ptr<QWidget> {
             // Empty when the emailed invitation could not be made in setUpTeams.
             if (!demo.waiting) return nullptr;
             signedIn(demo.plain);
             JoinTeamSheet::Options options;
             options.waiting = demo.waiting;
             return joinSheet(std::move(options));
         }},
        {"sheet-join-used",
         [&, signedIn, joinSheet] {
             // Puts the link invitation back in place of the emailed one, and it stays pending for
             // the signed-out scene that follows.
             teams.setPendingJoin(demo.linkInvite);
             signedIn(demo.plain);
             JoinTeamSheet::Options options;
             options.problem = QString(usedInvite);
             return joinSheet(std::move(options));
         }},
        {"sheet-join-signed-out",
         [&, joinSheet] {
             // Nobody signed in, with the link invitation still pending.
             teams.setMe(std::nullopt);
             root.setAccount(std::nullopt);
             return joinSheet({});
         }},
    };
}

int renderTeams(TeamsRenderRoot& root, const std::filesystem::path& folder, const TeamsServiceMaker& make) {
    RenderReport report(teamsFamilyName, folder);
    TeamsDemo demo;
    // The report is created before the set-up, so its seconds include the loading. After a failure
    // here no file has been listed, so the last line says 0 of 0 files, and it is the recorded
    // reason that makes the status 1.
    if (auto why = setUpTeams(root, demo, make)) {
        report.fail(*why);
        return report.finish(stdout, stderr);
    }
    // The scene list is a temporary, so it goes at the end of this statement, and the
    // membersChanged connection goes with it, while `demo`, which the handler refers to, is still
    // alive.
    drawPass(teamsScenes(root, demo), folder, report);
    // The last scene leaves the model signed out with an invitation pending; these two lines undo
    // that before the report is closed.
    root.teamModel().setMe(demo.me);
    root.teamModel().setPendingJoin(std::nullopt);
    return report.finish(stdout, stderr);
}

}  // namespace tarnu::render
