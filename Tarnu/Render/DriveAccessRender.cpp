/*
 * Builds the demo state for one team's drives, installs it in the live team models and turns it
 * into scenes that create the pane or a sheet when drawn. Control runs from renderDriveAccess to
 * setUpDriveAccess, which swaps in the demo service and backend, waits for teams and members, and
 * has DriveAccessDemo::make check and build the data. driveAccessScenes then returns closures over
 * the same root and demo, so both must outlive the drawing. The scenes share the owned team's one
 * WorkspaceDrives model: a pane scene sets its access before building its view, and the sheets use
 * what was set last, so their order matters.
 */
#include "Tarnu/Render/DriveAccessRender.h"

#include <QWidget>

#include "Tarnu/DriveAccess/PreviewAccessBackend.h"
#include "Tarnu/DriveAccess/Views/DrivePeopleSheet.h"
#include "Tarnu/DrivesPane/DriveSheets.h"
#include "Tarnu/DrivesPane/DrivesPane.h"
#include "Tarnu/Render/TeamsRenderRoot.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCore/Demo/PreviewSample.h"
#include "TarnuCore/Demo/PreviewTeamService.h"
#include "TarnuCore/Workspace/Workspace.h"

namespace tarnu::render {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Decimal gigabytes in 64 bits: 8 * gigabytes is 8,000,000,000, which would not fit a 32-bit int.
constexpr std::int64_t gigabytes = 1'000'000'000;

}  // namespace

// The label "Finance" with a team called "North" gives /media/tarnu/Finance (North).
fs::path teamVolumePath(const std::string& label, const std::string& team) {
    return fs::path("/media/tarnu") / (label + " (" + team + ")");
}

// The pointer leads into the caller's vector, so it holds until that vector changes or goes away.
// Null means no drive has the name; case counts.
const DriveInfo* driveNamed(const std::vector<DriveInfo>& drives, const std::string& name) {
    for (const auto& drive : drives)
        if (drive.name == name) return &drive;
    return nullptr;
}

// Id and address are copied from the member, but the role is the caller's: it is the role on one
// drive, and the member's role in the team is not looked at.
std::optional<DrivePerson> drivePerson(const std::vector<TeamMember>& members, const std::string& email,
                                       DriveRole role) {
    for (const auto& member : members)
        if (member.email == email) return DrivePerson{member.id, member.email, role};
    return std::nullopt;
}

// The name must be in the list, as the result of the search is dereferenced unchecked. make looks
// up the five team drives it adds before it calls this, and the scenes use those same names.
const DriveInfo& DriveAccessDemo::drive(const std::string& name) const { return *driveNamed(drives, name); }

std::variant<DriveAccessDemo, std::string> DriveAccessDemo::make(const TeamWorkspace& owned,
                                                                 const std::vector<TeamMember>& members,
                                                                 const std::string& meEmail,
                                                                 std::chrono::system_clock::time_point now) {
    DriveAccessDemo demo;
    demo.owned = owned;
    // The 86400LL keeps the seconds in 64 bits before they are taken from `now`.
    const auto daysAgo = [now](int days) { return now - seconds(86400LL * days); };
    demo.drives.push_back(DriveInfo::main(std::string(Workspace::mainDriveName)));
    // Counts down one day per drive, so no two share a date: Brand is 30 days old, Finance 29,
    // down to Reports at 26. Their ids are random on each run, so everything below finds a drive
    // by name first.
    int age = 30;
    for (const char* name : {"Brand", "Finance", "Footage cuts", "Legal", "Reports"})
        demo.drives.emplace_back(UUID::random(), name, std::nullopt, daysAgo(age--), std::nullopt, std::nullopt,
                                 owned.id);

    // Every drive and person the scenes name must be there: a run without
    // one would draw a different picture under the same name.
    for (const char* name : {"Finance", "Footage cuts", "Legal", "Reports", "Brand"})
        if (!driveNamed(demo.drives, name)) return std::string("the drive \"") + name + "\"";
    // Holds the first member not found; later misses leave it alone. Braced lists are evaluated
    // left to right, so with no members at all it names `meEmail`, the first person asked for.
    std::optional<std::string> missing;
    // A miss yields an empty DrivePerson so that the lists can still be built; the check on
    // `missing` below returns before such a list gets into the demo.
    const auto person = [&](const std::string& email, DriveRole role) {
        auto found = drivePerson(members, email, role);
        if (!found && !missing) missing = "the member " + email;
        return found.value_or(DrivePerson{});
    };
    const std::string admin(PreviewSample::admin.email), member(PreviewSample::member.email),
        viewer(PreviewSample::viewer.email);
    // The order matters to the scenes: the people-remove scene takes entry 2, the member with the
    // viewer role, as the person to remove.
    demo.financePeople = {person(meEmail, DriveRole::editor), person(admin, DriveRole::editor),
                          person(member, DriveRole::viewer)};
    const std::vector<DrivePerson> footagePeople{person(meEmail, DriveRole::editor), person(member, DriveRole::editor)};
    const std::vector<DrivePerson> legalPeople{person(admin, DriveRole::editor), person(member, DriveRole::editor)};
    const std::vector<DrivePerson> reportsPeople{person(admin, DriveRole::editor), person(meEmail, DriveRole::viewer),
                                                 person(viewer, DriveRole::viewer)};
    if (missing) return *missing;

    const UUID brand = demo.drive("Brand").id, finance = demo.drive("Finance").id,
               footage = demo.drive("Footage cuts").id, legal = demo.drive("Legal").id,
               reports = demo.drive("Reports").id;
    // Reports has no size here. The make-private-confirm scene repeats Brand's 3,400,000,000 and
    // the fork scenes Finance's 8 GB as plain numbers, so change them together.
    demo.sizes = {{finance, 8 * gigabytes}, {footage, 8 * gigabytes}, {brand, 3'400'000'000}, {legal, 2 * gigabytes}};

    // An access state for a drive limited to `people`; `progress` is set while its restricting is
    // still under way.
    const auto restricted = [](std::vector<DrivePerson> people, std::optional<RestrictProgress> progress) {
        DriveAccessState state;
        state.people = std::move(people);
        state.isRestricted = true;
        state.restricting = std::move(progress);
        return state;
    };
    // Brand is left out on purpose of the scenes that need an open drive: people-open and both
    // make-private ones. Footage cuts stands at 1.2 of 8 GB, 15 percent, and is the entry the
    // restricting scenes change.
    demo.access = {
        {finance, restricted(demo.financePeople, std::nullopt)},
        {footage, restricted(footagePeople, RestrictProgress{1'200'000'000, 8 * gigabytes, std::nullopt, true, false})},
        {legal, restricted(legalPeople, std::nullopt)},
        {reports, restricted(reportsPeople, std::nullopt)},
    };
    // Brand, Footage cuts and Legal have no path, so the pane has both connected and unconnected
    // drives to show.
    demo.connected = {
        {DriveInfo::mainId, teamVolumePath(std::string(Workspace::mainDriveName), owned.name)},
        {finance, teamVolumePath("Finance", owned.name)},
        {reports, teamVolumePath("Reports", owned.name)},
    };
    return demo;
}

// The closures run after this function has returned. What they capture by reference is the root,
// the demo and the models, none of them a local object; the ids, the person and the helper lambdas
// are copied into them.
std::vector<Scene> driveAccessScenes(const DriveAccessScenesInput& input) {
    TeamsRenderRoot& root = *input.root;
    const DriveAccessDemo& demo = *input.demo;
    TeamsModel& teams = root.teamModel();
    WorkspaceDrives& drives = teams.drives(demo.owned);
    const TeamsModel::Me me = demoMe();
    // Each helper calls this after its view is built, so the demo person is the last one set
    // before the drawing.
    const auto person = [&teams, me] { teams.setMe(me); };

    // A pane scene: a copy of the base access map with the scene's change,
    // and the drives whose access is not confirmed. The base map stays.
    using Change = std::function<void(std::map<UUID, DriveAccessState>&)>;
    const auto pane = [&, person](Change change, std::set<UUID> unconfirmed) -> std::unique_ptr<QWidget> {
        root.setSettingsPane(SettingsPane::drives);
        auto access = demo.access;
        // A scene that shows the base map passes an empty Change, and calling an empty
        // std::function would throw.
        if (change) change(access);
        drives.setAccess(std::move(access));
        drives.setPreviewUnconfirmed(std::move(unconfirmed));
        auto view = paneFrame(std::make_unique<DrivesPane>(root));
        person();
        return view;
    };
    const auto footage = demo.drive("Footage cuts").id, finance = demo.drive("Finance").id;
    // Makes a Change that replaces the progress of Footage cuts and nothing else. It uses find,
    // since operator[] would add an access entry for a drive that has none.
    const auto restricting = [footage](RestrictProgress progress) -> Change {
        return [footage, progress](std::map<UUID, DriveAccessState>& access) {
            if (auto found = access.find(footage); found != access.end()) found->second.restricting = progress;
        };
    };

    using Naming = DrivesPaneRules::Naming;
    const auto name = [&, person](Naming kind, std::optional<std::string> drive,
                                  DriveNameSheet::Initial initial) -> std::unique_ptr<QWidget> {
        DriveNaming naming{kind, &drives, std::nullopt};
        // A new drive has no source, so `drive` stays empty for create; a fork names the drive it
        // copies.
        if (drive) naming.drive = demo.drive(*drive);
        auto view = std::make_unique<DriveNameSheet>(
            root, naming, [] {}, std::move(initial));
        person();
        return view;
    };
    const auto people = [&, person](const std::string& drive, bool makePrivate,
                                    DrivePeopleSheet::Initial initial) -> std::unique_ptr<QWidget> {
        auto view = std::make_unique<DrivePeopleSheet>(
            root, DrivePeopleTarget{&drives, demo.drive(drive), makePrivate}, [] {}, std::move(initial));
        person();
        return view;
    };
    const auto everyone = DriveAudience::everyone();
    const auto financeOnly = DriveAudience::only(demo.financePeople);
    const std::int64_t eight = 8 * gigabytes;

    return {
        {"drives", [=] { return pane({}, {}); }},
        {"drives-failed",
         [=] {
             return pane(
                 restricting({3'100'000'000, eight, std::string(PreviewAccessBackend::failureText), false, false}), {});
         }},
        {"drives-started-elsewhere",
         [=] {
             return pane(restricting({0, 0, std::nullopt, false, true}), {});
         }},
        {"drives-unconfirmed", [=, &demo] { return pane({}, {demo.drive("Brand").id}); }},
        {"drives-new-key",
         [=] {
             return pane(
                 [finance](std::map<UUID, DriveAccessState>& access) {
                     if (auto found = access.find(finance); found != access.end()) found->second.rotationNeeded = true;
                 },
                 {});
         }},
        {"new-drive-everyone",
         [=, &drives, &demo] {
             // The sheets all see the base map and no unconfirmed drive.
             drives.setAccess(demo.access);
             // The pane scene before this one left Finance marked rotationNeeded in the shared
             // model. The sheets after this one set neither value themselves, so a sheet moved
             // ahead of this scene would be built on the last pane's access.
             drives.setPreviewUnconfirmed({});
             return name(Naming::create, std::nullopt, {everyone, "Payroll", std::nullopt});
         }},
        {"new-drive-some",
         [=] {
             return name(Naming::create, std::nullopt, {financeOnly, "Payroll", std::nullopt});
         }},
        {"fork-keeps-people",
         [=] {
             // No audience is given here, while fork-copy passes everyone; that is the sole
             // difference between the two scenes' input.
             return name(Naming::fork, "Finance", {std::nullopt, std::nullopt, eight});
         }},
        {"fork-copy",
         [=] {
             return name(Naming::fork, "Finance", {everyone, std::nullopt, eight});
         }},
        {"people", [=] { return people("Finance", false, {}); }},
        {"people-remove",
         [=, &demo] {
             return people("Finance", false, {std::nullopt, demo.financePeople.at(2), std::nullopt, std::nullopt});
         }},
        {"people-open", [=] { return people("Brand", false, {}); }},
        {"people-not-on", [=] { return people("Legal", false, {}); }},
        {"people-restricting", [=] { return people("Footage cuts", false, {}); }},
        {"make-private-choose", [=] { return people("Brand", true, {}); }},
        {"make-private-confirm",
         [=, &demo] {
             return people("Brand", true,
                           {DrivePeopleSheet::Mode::confirm, std::nullopt, demo.financePeople, 3'400'000'000});
         }},
    };
}

std::variant<DriveAccessSetUp, std::string> setUpDriveAccess(TeamsRenderRoot& root, const DemoTeamsMaker& makeTeams) {
    const TeamsModel::Me me = demoMe();
    std::shared_ptr<PreviewTeamService> service = makeTeams(me.id, me.email);
    auto backend = std::make_shared<PreviewAccessBackend>();
    TeamsModel& teams = root.teamModel();
    teams.setPreviewWaiting(std::vector<TeamsModel::WaitingJoin>{});
    // Everything below reads teams and members through this service, so the set-up stops here if
    // it was not taken.
    if (!installDemoTeamService(service, teams)) return std::string("the demo team service was not taken in time");
    // The override goes in before makeAccessBackend, and the same backend object is filled with
    // the demo's sizes and states further down.
    teams.setAccessOverride(backend);
    teams.makeAccessBackend();
    teams.setMe(me);
    bool refreshed = false;
    teams.refresh([&refreshed] { refreshed = true; });
    // The search for the owned team below reads workspaces(), so it has to come after the refresh.
    waitUntil([&refreshed] { return refreshed; });
    root.setFskitEnabled(true);
    // Every team's drive list in preview first, read from the demo service:
    // the Drives pane shows the other teams too, and their drive models'
    // own refresh would open them and store their keys.
    if (!previewDemoDrives(root)) return std::string("the demo drive lists did not load in time");

    WorkspaceDrives& personal = root.personalDrives();
    personal.setPreview(std::map<UUID, fs::path>{{DriveInfo::mainId, "/media/tarnu/Tarnu"}});
    personal.setList(DriveList({DriveInfo::main(std::string(Workspace::mainDriveName))}));

    std::optional<TeamWorkspace> owned;
    for (const auto& team : teams.workspaces())
        if (team.name == PreviewSample::firstTeam) {
            owned = team;
            break;
        }
    if (!owned) return "the owned team \"" + std::string(PreviewSample::firstTeam) + "\" is not among the demo teams";
    // The other teams' drives show as on a computer that connected none.
    for (const auto& team : teams.workspaces())
        if (team.id != owned->id) teams.drives(team).setPreview(std::map<UUID, fs::path>{});
    bool loaded = false;
    teams.loadPeople(*owned, [&loaded] { loaded = true; });
    // make looks its people up in the list this loads; read earlier, the members could still be
    // absent.
    waitUntil([&loaded] { return loaded; });

    // In preview before anything else: the drive list then never reads a
    // store or the service, and no drive reaches the mounter.
    WorkspaceDrives& drives = teams.drives(*owned);
    drives.setPreview(std::map<UUID, fs::path>{});
    std::vector<TeamMember> members;
    // A team without an entry leaves the list empty, and make then reports the first person it
    // needs as missing.
    if (auto found = teams.members().find(owned->id); found != teams.members().end()) members = found->second;
    auto made = DriveAccessDemo::make(*owned, members, me.email, std::chrono::system_clock::now());
    if (auto* missing = std::get_if<std::string>(&made)) return *missing + " is not in the demo";
    // The demo is moved out of `made`, so from here on it is read through `setUp.demo`.
    DriveAccessSetUp setUp{std::move(std::get<DriveAccessDemo>(made)), backend};
    const DriveAccessDemo& demo = setUp.demo;
    DriveList list(demo.drives);
    drives.setList(list);
    for (const auto& [drive, bytes] : demo.sizes) backend->setSize(drive, bytes);
    // The backend and the drive model each get the same base map, so an answer from the backend
    // agrees with what the model holds.
    for (const auto& [drive, state] : demo.access) backend->setState(drive, state);
    drives.setAccess(demo.access);
    drives.setPreviewUnconfirmed({});
    drives.setList(list);
    // Puts the demo's connected paths in place of the empty map that first switched the list to
    // preview.
    drives.setPreview(demo.connected);
    return setUp;
}

int renderDriveAccess(TeamsRenderRoot& root, const fs::path& folder, const DemoTeamsMaker& makeTeams) {
    RenderReport report(driveAccessFamilyName, folder);
    auto made = setUpDriveAccess(root, makeTeams);
    // A failed set-up goes through the report too, so the reason and the exit status come out the
    // same way as for a drawn run.
    if (auto* missing = std::get_if<std::string>(&made)) {
        report.fail(*missing);
        return report.finish(stdout, stderr);
    }
    const auto& setUp = std::get<DriveAccessSetUp>(made);
    // The scenes point into `made`, which lives until this function returns and so outlasts the
    // pass.
    drawPass(driveAccessScenes({&root, &setUp.demo}), folder, report);
    return report.finish(stdout, stderr);
}

}  // namespace tarnu::render
