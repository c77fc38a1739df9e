/*
 * Draws the scenes about trust in a team (codes, split histories, upgrades, approvals, joins and
 * missing records) into PNG files, once per colour scheme. A stage puts the demo team service into
 * the root's model; the family then seeds two more teams, finds the four it needs and builds one
 * ordered list of scenes. The scenes share one team model and one preview trust backend: a state
 * is stored in the backend and the model is asked to check again, so the screens read it from the
 * model. Order matters, because a scene's closing step often sets the state that the next scene
 * draws.
 */
#include "Tarnu/Render/TrustRender.h"

#include <QLineEdit>
#include <QWidget>
#include <memory>

#include "Tarnu/DrivesPane/DrivesPane.h"
#include "Tarnu/Teams/Screens/ApprovalCard.h"
#include "Tarnu/Teams/Screens/JoinTeamSheet.h"
#include "Tarnu/Teams/Screens/TeamPane.h"
#include "Tarnu/Teams/Screens/TeamScreensHost.h"
#include "Tarnu/Teams/Screens/TeamSheets.h"
#include "Tarnu/Trust/PreviewTrustBackend.h"
#include "Tarnu/Trust/Screens/CheckCodesSheet.h"
#include "Tarnu/Trust/Screens/HistorySheet.h"
#include "Tarnu/Trust/Screens/RecordsViews.h"
#include "Tarnu/Trust/Screens/RedoUpgradeSheet.h"
#include "Tarnu/Trust/Screens/SplitSheets.h"
#include "Tarnu/Trust/Screens/TeamTrustSection.h"
#include "Tarnu/Trust/Screens/UpgradeSheets.h"
#include "TarnuCore/Demo/PreviewSample.h"
#include "TarnuCore/Demo/PreviewTeamService.h"
#include "TarnuCore/Workspace/Workspace.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/Digest.h"

namespace tarnu::render {
namespace {

using std::chrono::seconds;
using Role = TeamWorkspace::Role;
using Fork = TeamTrustState::Fork;

constexpr std::int64_t day = 86400;

// The demo people of the two teams this family seeds and of the owned
// team's past; made-up addresses on reserved domains.
constexpr const char* brightwaterName = "Brightwater Studio";
constexpr const char* northgateName = "Northgate Press";
// Id, address and key fingerprint, in that order. The fingerprint goes into both the member list
// and the upgrade plan, so the two agree on a person.
const PreviewSample::Person brightwaterOwner{"u-mara", "mara@brightwater.example", "4C7A 19E2 B05D 63F8"};
const PreviewSample::Person brightwaterAdmin{"u-niko", "niko@brightwater.example", "9E31 C6A0 2D7B 58F4"};
const PreviewSample::Person northgateOwner{"u-oren", "oren@northgate.example", "2B8D 74F1 A903 C6E5"};
const PreviewSample::Person northgateMember{"u-pia", "pia@northgate.example", "D05F 3A8C 61B7 E942"};
// Who was taken out of the owned team at change 7, and the person a redone
// change of the member team invited.
constexpr const char* removedEmail = "jo@haldenmoss.example";
// The history names this person by address, the reasons in the split scenes by this name; change
// both together.
constexpr const char* removedName = "Jo";
constexpr const char* redoInvitee = "quinn@brightwater.example";
// The team whose invitations reach the demo user in the join scenes.
constexpr const char* joinTeamName = "Lindqvist Atelier";
constexpr const char* joinInviter = "tove@lindqvist.example";
constexpr const char* newTeamName = "Fjord Collective";
// The invite the admin is typing in the first approval scene.
constexpr const char* draftEmail = "rosa@haldenmoss.example";
// 6 × 86,400 seconds: how long a demo invitation lasts.
constexpr std::int64_t sixDays = 518400;

// A string_view doesn't turn into a std::string by itself, and the structures filled below need
// strings of their own.
std::string text(std::string_view view) { return std::string(view); }

// older marks a person on an older Tarnu; of the seeded people, just Northgate's member is made
// with it. Inside makeScenes a lambda of the same name hides this function.
TeamMember member(const PreviewSample::Person& person, Role role, Date joined, bool older = false) {
    TeamMember made;
    made.id = text(person.id);
    made.email = text(person.email);
    made.role = role;
    made.joinedAt = joined;
    made.keyFingerprint = text(person.fingerprint);
    made.olderTarnu = older;
    return made;
}

TeamHistoryEntry entry(std::int64_t seq, Date at, const PreviewSample::Person& by, std::string summary,
                       std::string op) {
    return TeamHistoryEntry{seq, at, text(by.id), text(by.email), std::move(summary), std::move(op)};
}

// The hash is one byte repeated 32 times, and the code comes from the text alone. Equal arguments
// therefore give equal heads, which is how ownedSplit names the same head in its finding and again
// in its options.
Fork::Head head(std::int64_t seq, std::uint8_t byte, std::string_view code) {
    return Fork::Head{LogHead{seq, Bytes(32, byte)}, demoTrustCode(code)};
}

}  // namespace

// Hashes the text with SHA-256 and makes the code from the digest, so the same text gives the same
// code in both colour schemes and in later runs.
TrustCode demoTrustCode(std::string_view text) {
    const auto digest = sha256(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return TrustCode::fromDigest(ByteView(digest.data(), digest.size()));
}

// The untroubled state that most scene states start from: signed, checked and fresh. The team code
// depends on the team alone, the history code on the change number too, so for one team states 9
// and 6 share the first and differ in the second.
TeamTrustState demoTrustState(const TeamWorkspace& team, std::int64_t seq) {
    TeamTrustState state;
    state.signed_ = true;
    state.teamCode = demoTrustCode("team." + team.id);
    state.historyCode = demoTrustCode("head." + team.id + "." + std::to_string(seq));
    state.seq = seq;
    state.checked = true;
    state.trustsService = false;
    state.freshness = TrustRules::Freshness::fresh;
    return state;
}

TeamService::InviteInfo demoInviteInfo(Date start) {
    // One minute short of six days: 518,400 − 60 = 518,340 seconds, which is 5 days, 23 hours and
    // 59 minutes after start.
    return TeamService::InviteInfo{joinTeamName, joinInviter, start + seconds(sixDays - 60)};
}

// Fills in the demo's people, history and plan without touching a model or a service. Times are
// counted back from start, so with the same start the ages on the screens come out the same.
TrustDemo TrustDemo::make(Date start, TeamsModel::Me me) {
    TrustDemo demo;
    demo.start = start;
    demo.me = me;
    const auto ago = [start](std::int64_t s) { return start - seconds(s); };
    // The demo user with the fingerprint the team service gives them, so that the plan below shows
    // the same key for them as the member lists do.
    const PreviewSample::Person you{demo.me.id, demo.me.email, PreviewTeamService::myFingerprint};

    demo.memberTeamName = brightwaterName;
    demo.memberTeamOwner = text(brightwaterOwner.email);
    demo.memberTeamAdmin = text(brightwaterAdmin.email);
    demo.memberTeamMembers = {member(brightwaterOwner, Role::owner, ago(80 * day)),
                              member(brightwaterAdmin, Role::admin, ago(50 * day)),
                              member(you, Role::member, ago(1 * day))};
    demo.adminTeamName = northgateName;
    demo.adminTeamOwner = text(northgateOwner.email);
    demo.adminTeamMembers = {member(northgateOwner, Role::owner, ago(300 * day)),
                             member(you, Role::admin, ago(200 * day)),
                             member(northgateMember, Role::member, ago(100 * day), true)};

    const auto& admin = PreviewSample::admin;
    const auto& plain = PreviewSample::member;
    const auto& viewer = PreviewSample::viewer;
    const auto email = [](const PreviewSample::Person& p) { return text(p.email); };
    // Newest first, numbered without gaps from 9 down to 1. The owned team's plain state is made
    // for change 9, so a new entry on top means changing that number in pass and in makeScenes.
    // Changes 7 to 9 belong together: a person is taken out, then a new key version is started and
    // made, 100 seconds apart.
    demo.history = {
        entry(9, ago(3600), you, "made key version 3", "key"),
        entry(8, ago(3700), you, "started key version 3", "keyPending"),
        entry(7, ago(3800), you, std::string("took ") + removedEmail + " out", "remove"),
        entry(6, ago(2 * day), admin, "added " + email(viewer) + " as a viewer", "add"),
        entry(5, ago(6 * day), plain, email(plain) + " joined", "join"),
        entry(4, ago(6 * day), you, "invited " + email(plain) + " as a member (link)", "invite"),
        entry(3, ago(21 * day), you, "made " + email(admin) + " an admin", "role"),
        entry(2, ago(21 * day), you, "added " + email(admin) + " as a member", "add"),
        entry(1, ago(40 * day), you, "made the team", "genesis"),
    };

    // The same three people, roles and keys as in adminTeamMembers. The reason typed into the redo
    // sheet speaks of key version 2, so that version has to stay in the list below.
    demo.adminPlan.people = {{demo.adminTeamOwner, Role::owner, text(northgateOwner.fingerprint)},
                             {demo.me.email, Role::admin, text(PreviewTeamService::myFingerprint)},
                             {text(northgateMember.email), Role::member, text(northgateMember.fingerprint)}};
    demo.adminPlan.versions = {1, 2};
    return demo;
}

// The backend is made from demo_, since the parameter has been moved from by then. That makes the
// order of the fields in the class matter: demo_ has to be declared before backend_.
TrustFamily::TrustFamily(TrustStage stage, TrustDemo demo)
    : stage_(std::move(stage)), demo_(std::move(demo)), backend_(std::make_shared<PreviewTrustBackend>(demo_.me.id)) {}

TrustFamily::~TrustFamily() = default;

// Turns a call that answers later into one that returns when the answer is in. start gets the
// function to call at the end. When the wait runs out the work goes on, and the first such stall
// is kept in stalled_ and later ones are dropped, so the report names where the trouble began.
void TrustFamily::await(const std::string& what, const std::function<void(std::function<void()>)>& start) {
    // Shared with the completion, which may come after a wait ran out.
    auto done = std::make_shared<bool>(false);
    start([done] { *done = true; });
    if (!waitUntil([done] { return *done; }) && !stalled_) stalled_ = what + " gave no answer within the wait limit";
}

// Stores first and asks afterwards: the check reads the backend, and the screens read what the
// model took from it. The new state replaces the old one whole, so nothing of an earlier scene's
// state is left over.
void TrustFamily::show(const TeamWorkspace& team, TeamTrustState state) {
    backend_->setState(team.id, std::move(state));
    await("the trust check of " + team.name,
          [&](std::function<void()> done) { stage_.root.teamModel().checkTrust(team, std::move(done)); });
}

void TrustFamily::records(RecordsState state) {
    backend_->setRecordsState(state);
    await("the records check",
          [&](std::function<void()> done) { stage_.root.teamModel().loadRecords(std::move(done)); });
}

// Whether the model holds what the backend holds, for the four teams and the records. A team
// without a stored state is passed over, while one the model has no answer for yet counts as
// behind. It reads the four team fields unchecked, so it may run only after setUp has found them.
bool TrustFamily::caughtUp() const {
    const TeamsModel& teams = stage_.root.teamModel();
    for (const auto* team : {&*owned_, &*other_, &*memberTeam_, &*adminTeam_}) {
        const auto stored = backend_->storedState(team->id);
        const auto held = teams.trust().find(team->id);
        if (stored && (held == teams.trust().end() || held->second != *stored)) return false;
    }
    return teams.records() == backend_->recordsState();
}

void TrustFamily::catchUp() {
    // A check a closed screen started (its people's load ends with one) may
    // answer after a newer one, with the state it read before the scene
    // stored its own. Until the model holds what the backend holds, it asks
    // again, so the picture shows the scene's state, not an earlier one.
    TeamsModel& teams = stage_.root.teamModel();
    // At most five rounds, and each asks again just for what differs. A round that finds no
    // difference ends the loop; after the fifth the scene is drawn anyway, and pass compares once
    // more after drawing.
    for (int round = 0; round < 5; ++round) {
        bool behind = false;
        for (const auto* team : {&*owned_, &*other_, &*memberTeam_, &*adminTeam_}) {
            const auto stored = backend_->storedState(team->id);
            const auto held = teams.trust().find(team->id);
            if (!stored || (held != teams.trust().end() && held->second == *stored)) continue;
            behind = true;
            await("the trust check of " + team->name,
                  [&](std::function<void()> done) { teams.checkTrust(*team, std::move(done)); });
        }
        if (teams.records() != backend_->recordsState()) {
            behind = true;
            await("the records check", [&](std::function<void()> done) { teams.loadRecords(std::move(done)); });
        }
        if (!behind) return;
    }
}

// Prepares the model and returns why it could not, or nothing when all went well. The trust
// backend and the demo person go in before the teams are loaded, and the seeding comes before the
// refresh, since the refresh is what brings the new teams into the model's list.
std::optional<std::string> TrustFamily::setUp() {
    TeamsModel& teams = stage_.root.teamModel();
    teams.setPreviewWaiting(std::vector<TeamsModel::WaitingJoin>{});
    teams.setTrustOverride(backend_);
    teams.setMe(demo_.me);

    const auto memberTeam =
        stage_.service->seed(brightwaterName, Role::member, demo_.memberTeamOwner, demo_.memberTeamMembers);
    const auto adminTeam =
        stage_.service->seed(northgateName, Role::admin, demo_.adminTeamOwner, demo_.adminTeamMembers);
    await("the team list", [&](std::function<void()> done) { teams.refresh(std::move(done)); });
    stage_.root.setFskitEnabled(true);

    // The personal workspace shows its main drive alone, connected.
    WorkspaceDrives& personal = stage_.root.personalDrives();
    const DriveInfo main = DriveInfo::main(std::string(Workspace::mainDriveName));
    personal.setPreview(std::map<UUID, std::filesystem::path>{
        {main.id, std::filesystem::path(previewMountRoot) / std::string(Workspace::mainDriveName)}});
    // Set before the optional drive step below: previewDemoDrives leaves a personal list alone
    // once it has a preview, so the single main drive stays.
    personal.setList(DriveList({main}));
    if (stage_.previewDrives && !stage_.previewDrives(stage_.root) && !stalled_)
        stalled_ = "the drive lists gave no answer within the wait limit";

    // Returns a copy of the team as the model lists it. The sample teams are looked up by name,
    // the seeded ones by the id that seed gave back.
    const auto find = [&](auto matches) -> std::optional<TeamWorkspace> {
        for (const auto& team : teams.workspaces())
            if (matches(team)) return team;
        return std::nullopt;
    };
    owned_ = find([](const TeamWorkspace& t) { return t.name == PreviewSample::firstTeam; });
    other_ = find([](const TeamWorkspace& t) { return t.name == PreviewSample::secondTeam; });
    memberTeam_ = find([&](const TeamWorkspace& t) { return t.id == memberTeam.id; });
    adminTeam_ = find([&](const TeamWorkspace& t) { return t.id == adminTeam.id; });
    if (!owned_) return "no team named \"" + text(PreviewSample::firstTeam) + "\" among the demo teams";
    if (!other_) return "no team named \"" + text(PreviewSample::secondTeam) + "\" among the demo teams";
    if (!memberTeam_) return "the seeded team \"" + std::string(brightwaterName) + "\" is not listed";
    if (!adminTeam_) return "the seeded team \"" + std::string(northgateName) + "\" is not listed";

    // Takes the first drive of that name. If the owned team has none, finance_ stays empty and the
    // two scenes about a waiting drive are not drawn.
    for (const auto& drive : teams.drives(*owned_).drives())
        if (drive.name == "Finance" && !finance_) finance_ = drive;
    backend_->setHistory(owned_->id, demo_.history);
    backend_->setPlan(adminTeam_->id, demo_.adminPlan);
    makeScenes();
    // Holds a value if a wait ran out along the way; a stall counts as a failed set-up even though
    // the four teams were found.
    return stalled_;
}

std::unique_ptr<QWidget> TrustFamily::teamPane(InviteDraft draft) {
    return paneFrame(std::make_unique<TeamPane>(stage_.root, teamPaneTrustViews(stage_.root), std::move(draft)));
}

// Draws the whole list in order for one scheme. The passes share the model, so the list has to end
// with the states it began with.
void TrustFamily::pass(const Scheme& scheme, const Draw& draw, RenderReport& report) {
    // Each pass starts from the owned team's plain state, whatever the
    // previous one ended with.
    stage_.root.setSettingsPane(SettingsPane::team);
    show(*owned_, demoTrustState(*owned_, 9));
    for (const auto& scene : scenes_) {
        const auto file = sceneFileName(scene.stem, scheme);
        // Announced before the condition is asked, so a scene that is skipped counts as a missing
        // file and not as one nobody wanted.
        report.expect(file);
        // The condition runs once per pass, but build may run up to three times. Work that must
        // not be repeated, such as adding an invitation, therefore belongs in when, and build has
        // to give the same picture each time.
        if (!scene.when || scene.when()) {
            // Drawn again when an answer to earlier work changed the model
            // while the picture settled: the file shows the scene's state.
            for (int attempt = 0; attempt < 3; ++attempt) {
                catchUp();
                // Set before every file, sheets included: a screen may have
                // changed them.
                stage_.root.teamModel().setMe(demo_.me);
                stage_.root.setAccount(demoPlainAccount());
                auto view = scene.build();
                // A scene that builds nothing is given up at once. Its file stays missing, but its
                // closing step below still runs.
                if (!view) break;
                // Drawing takes the view over, so another attempt needs a newly built one.
                const bool written = draw(file, std::move(view), scheme);
                if (written) report.wrote(file);
                // Stops on a failed write, or once the model still agrees with the backend after
                // drawing. If it disagrees three times, the last picture stays.
                if (!written || caughtUp()) break;
            }
        }
        // Runs even when the scene was skipped or failed, because later scenes count on the state
        // it sets. A closing step must therefore cope with its own scene not having run.
        if (scene.after) scene.after();
    }
}

void TrustFamily::makeScenes() {
    // Pointers, copied into the scenes, which outlive this call.
    TeamsModel* teams = &stage_.root.teamModel();
    TeamScreensHost* screens = &stage_.root;
    // Copies for the lambdas below, which run long after this call has returned.
    const TeamWorkspace owned = *owned_, other = *other_, memberTeam = *memberTeam_, adminTeam = *adminTeam_;
    const auto nothing = [] {};
    // No team means the personal workspace. The selection stays until the next call, so scenes
    // that follow on the same team don't select it again.
    const auto select = [teams](const std::optional<TeamWorkspace>& team) {
        teams->setSelectedWorkspace(team ? std::optional<std::string>(team->id) : std::nullopt);
    };
    const auto pane = [this] { return teamPane(); };
    const auto drivesPane = [this] { return paneFrame(std::make_unique<DrivesPane>(stage_.root)); };
    // Builds the sheet for comparing codes in one of its modes, after making sure that the model
    // has the team's people.
    const auto check = [this, teams, screens, nothing](const TeamWorkspace& ws, TeamTrust::CheckMode mode,
                                                       bool mismatch) {
        // The sheet asks for the team's people when the model has none and
        // builds its content again when they come: loaded first, so a loaded
        // machine cannot catch the sheet between two builds, without codes.
        if (!teams->members().count(ws.id))
            await("the people of " + ws.name,
                  [&](std::function<void()> done) { teams->loadPeople(ws, std::move(done)); });
        auto sheet = std::make_unique<CheckCodesSheet>(*screens, ws, mode, nothing);
        // The mismatch path as a person opens it.
        if (mismatch && sheet->mismatchButton()) sheet->mismatchButton()->click();
        return std::unique_ptr<QWidget>(std::move(sheet));
    };

    // ---- Codes, history, waiting and service (owned team) ----
    const auto owned9 = [owned] { return demoTrustState(owned, 9); };
    const auto waiting = [owned, owned9] {
        auto s = owned9();
        s.waiting = TeamError::waitingForConfirmation(owned.name);
        s.queued = 3;
        return s;
    };
    // Reads finance_ unchecked, so it may be called only when the Finance drive was found; the one
    // step that uses it asks first.
    const auto driveWaiting = [this, owned9] {
        auto s = owned9();
        s.drives = {TeamTrustState::DriveWait{finance_->id, "Finance", TeamError::waitingForConfirmation("Finance"),
                                              demoTrustCode("drive.finance"), 4}};
        s.queued = 1;
        return s;
    };
    const auto notFresh = [owned9] {
        auto s = owned9();
        s.freshness = TrustRules::Freshness::quiet;
        return s;
    };
    const auto trustsService = [owned9] {
        auto s = owned9();
        s.trustsService = true;
        return s;
    };
    const auto serviceTrouble = [owned9] {
        auto s = owned9();
        s.fork.finding = Fork::ServiceTrouble{};
        s.queued = 2;
        return s;
    };

    // ---- The split, switch and rejoin ----
    const auto ownedSplit = [this, owned9] {
        auto s = owned9();
        s.fork.finding = Fork::HistoriesDiffer{7, head(9, 1, "mine"), head(8, 2, "theirs")};
        const std::vector<std::string> eligible{text(PreviewSample::admin.email)};
        s.fork.options = {
            Fork::Option{head(9, 1, "mine"), LogHead{7, Bytes(32, 3)}, true, demo_.me.email, eligible, {}, true},
            Fork::Option{head(8, 2, "theirs"), LogHead{7, Bytes(32, 4)}, false, demo_.me.email, eligible, {}, true},
        };
        s.fork.requests = {Fork::Request{"r1", text(PreviewSample::admin.email), 8,
                                         std::string(removedName) + " was taken out on my computer", eligible, 2, false,
                                         false, false}};
        return s;
    };
    const auto member = [memberTeam](std::int64_t seq) { return demoTrustState(memberTeam, seq); };
    // The histories part at change 10 here, with heads at 11 and 12, and the offer names the same
    // change 10. memberPending uses that number again, so change the three together.
    const auto memberOffer = [this, memberTeam, member] {
        auto s = member(12);
        s.fork.finding = Fork::HistoriesDiffer{10, head(11, 5, "h-mine"), head(12, 6, "h-theirs")};
        s.fork.offer =
            Fork::Offer{memberTeam.name + "'s admins kept the other history. Switch to it?",
                        "the other one added someone we don't know", demo_.memberTeamOwner, demo_.memberTeamOwner, 10};
        return s;
    };
    const auto memberRedo = [member] {
        auto s = member(12);
        s.fork.redo = {Fork::Redo{11, std::string("You invited ") + redoInvitee + " as a member (email)", true}};
        return s;
    };
    const auto memberPending = [this, member] {
        auto s = member(11);
        s.fork.pendingSwitch = Fork::Offer{"", "", demo_.memberTeamAdmin, std::nullopt, 10};
        return s;
    };
    // The mark and the message go together: checked is turned off and waiting says what is being
    // waited for. otherUpgradeCheck does the same with the message for an upgrade.
    const auto memberWaitingCheck = [memberTeam, member] {
        auto s = member(12);
        s.checked = false;
        s.waiting = TeamError::waitingForCheck(memberTeam.name);
        s.queued = 1;
        return s;
    };
    const auto memberRejoin = [member] {
        auto s = member(12);
        s.fork.rejoin = true;
        return s;
    };
    // Begins with an empty state and not with demoTrustState, because that one carries codes, and
    // a team that isn't signed has none to show.
    const auto adminUnsigned = [] {
        TeamTrustState s;
        s.signed_ = false;
        s.seq = 0;
        return s;
    };

    // ---- The upgrade ----
    const auto migrated = [](bool confirmed, std::string owner, bool checked) {
        TeamTrustState::Migration m;
        m.migrated = true;
        m.confirmed = confirmed;
        m.ownerEmail = std::move(owner);
        m.checked = checked;
        return m;
    };
    // The change number 4 stands in the state and in the upgrade alike; the other upgrade states
    // pair their numbers the same way, 3 with 3 and 6 with 6.
    const auto adminUpgraded = [this, adminTeam, migrated] {
        auto s = demoTrustState(adminTeam, 4);
        auto m = migrated(false, demo_.adminTeamOwner, true);
        m.code = demoTrustCode("upgrade.admin-team");
        m.seq = 4;
        m.provisional = {demo_.me.email};
        s.migration = m;
        return s;
    };
    const std::string otherOwner = text(PreviewSample::secondOwner.email);
    const auto otherUpgradeCheck = [other, otherOwner, migrated] {
        auto s = demoTrustState(other, 3);
        s.checked = false;
        s.waiting = TeamError::waitingForUpgradeCheck(other.name);
        auto m = migrated(true, otherOwner, false);
        m.code = demoTrustCode("upgrade.other-team");
        m.seq = 3;
        s.migration = m;
        return s;
    };
    const auto otherMissingKey = [other, otherOwner, migrated] {
        auto s = demoTrustState(other, 3);
        auto m = migrated(true, otherOwner, true);
        m.missingKey = TeamTrustState::MissingKey{2, base64Encode(Bytes(32, 0x5a))};
        s.migration = m;
        return s;
    };
    const auto otherRedone = [other, migrated] {
        auto s = demoTrustState(other, 3);
        auto m = migrated(true, "", true);
        m.redone = true;
        s.migration = m;
        return s;
    };
    const std::string difference =
        text(PreviewSample::member.email) + ": the key the upgrade wrote differs from the team's list";
    // An upgrade that its owner, here the demo user, has yet to confirm. The one difference and
    // the one provisional person are both the sample member, so the pane and the sheet speak of
    // the same person.
    const auto ownedConfirm = [this, owned, migrated, difference] {
        auto s = demoTrustState(owned, 6);
        auto m = migrated(false, demo_.me.email, true);
        m.code = demoTrustCode("upgrade.owned-team");
        m.seq = 6;
        m.differences = {difference};
        m.provisional = {text(PreviewSample::member.email)};
        m.ownerShouldConfirm = true;
        s.migration = m;
        return s;
    };

    // The approval card's six steps over the first person waiting in the
    // owned team.
    const auto card = [this, screens, owned](ApprovalCard::Start start) -> std::unique_ptr<QWidget> {
        if (!waitingPerson_) return nullptr;
        return cardFrame(std::make_unique<ApprovalCard>(*screens, owned, *waitingPerson_, std::move(start)));
    };
    // Looks the person up again for each approval scene and clears the old one first, so a person
    // who has left the model's list isn't drawn from memory. With several waiting, the first is
    // taken.
    const auto hasPerson = [this] {
        const auto& all = stage_.root.teamModel().approvals();
        auto found = all.find(owned_->id);
        waitingPerson_.reset();
        if (found != all.end() && !found->second.empty()) waitingPerson_ = found->second.front();
        return waitingPerson_.has_value();
    };
    const std::string code = std::string(PreviewTeamService::defaultSampleCode);
    const auto step = [](EmailCodeStep::Kind kind) { return EmailCodeStep{kind, {}}; };

    // Shows either an invitation (info) or a join that is already waiting; the scenes pass one and
    // leave the other empty.
    const auto join = [this, screens, nothing](std::optional<TeamService::InviteInfo> info,
                                               std::optional<TeamsModel::WaitingJoin> waitingJoin) {
        JoinTeamSheet::Options options;
        options.info = std::move(info);
        options.waiting = std::move(waitingJoin);
        options.setupNote = [screens]() -> QWidget* { return new TeamsSetupNote(*screens); };
        const Date start = demo_.start;
        // The sheet's clock stands still at the demo's start, so the time left on the invitation
        // is 5 days, 23 hours and 59 minutes however long the run takes to reach this scene.
        options.now = [start] { return start; };
        return std::make_unique<JoinTeamSheet>(*screens, nothing, std::move(options));
    };
    // Reads emailedLink_ unchecked; the scenes that use it ask hasEmailedLink in their condition.
    const auto waitingJoin = [this] {
        return TeamsModel::WaitingJoin{*emailedLink_, joinTeamName, joinInviter, std::nullopt};
    };
    // Adds an invitation to the demo service and reads the link back from its address with the
    // model's hosts. The result is empty when the address is not taken for an invite link, and the
    // join scenes are then skipped. Each call adds another invitation.
    const auto addInvite = [this](bool emailed) {
        const auto url = stage_.service->addIncoming(joinTeamName, joinInviter, Role::member, emailed,
                                                     std::chrono::system_clock::now() + seconds(sixDays));
        return TeamRules::inviteLinkFrom(url, stage_.root.teamModel().hosts());
    };

    // The fields are the file stem, the condition (nullptr for none), the build and the closing
    // step. To move or drop a scene, first see what its closing step prepares for the ones after
    // it.
    std::vector<TrustScene>& s = scenes_;
    s.clear();
    // 1–12: the owned team's ordinary states.
    s.push_back({"team-codes", nullptr,
                 [=, this] {
                     select(owned);
                     return pane();
                 },
                 [this, owned] {
                     // Loads the change list for the next scene, whose sheet shows the history.
                     await("the history of " + owned.name, [&](std::function<void()> done) {
                         stage_.root.teamModel().loadHistory(owned, std::move(done));
                     });
                 }});
    s.push_back({"sheet-history", nullptr,
                 [=, this] { return std::make_unique<HistorySheet>(*screens, owned, nothing); }, nullptr});
    s.push_back({"sheet-check-history", nullptr,
                 [=, this] { return check(owned, TeamTrust::CheckMode::history(), false); }, nullptr});
    // The closing step stores the waiting state, which the next two scenes share: first the team
    // pane, then the Drives pane.
    s.push_back({"sheet-check-mismatch", nullptr,
                 [=, this] { return check(owned, TeamTrust::CheckMode::history(), true); },
                 [=, this] { show(owned, waiting()); }});
    s.push_back({"team-waiting-confirmation", nullptr, pane, nullptr});
    s.push_back({"drives-waiting-confirmation", nullptr,
                 [=, this] {
                     screens->setSettingsPane(SettingsPane::drives);
                     return drivesPane();
                 },
                 [=, this] {
                     // The sheets and panes that follow belong to the team pane, so the pane
                     // changed in build is put back here.
                     screens->setSettingsPane(SettingsPane::team);
                     // Without the Finance drive the next two scenes are skipped, and with them
                     // the step that would store the quiet state for team-not-fresh. It is stored
                     // here instead, so that scene still draws the right thing.
                     if (finance_)
                         show(owned, driveWaiting());
                     else
                         show(owned, notFresh());
                 }});
    const auto hasFinance = [this] { return finance_.has_value(); };
    s.push_back({"team-drive-waiting", hasFinance, pane, nullptr});
    s.push_back({"sheet-check-drive", hasFinance,
                 [=, this] { return check(owned, TeamTrust::CheckMode::of(finance_->id), false); },
                 [=, this] { show(owned, notFresh()); }});
    s.push_back({"team-not-fresh", nullptr, pane, [=, this] { show(owned, trustsService()); }});
    s.push_back({"team-trusts-service", nullptr, pane, nullptr});
    s.push_back({"sheet-trust-service", nullptr,
                 [=, this] { return std::make_unique<TrustServiceSheet>(*screens, owned, nothing); },
                 [=, this] { show(owned, serviceTrouble()); }});
    s.push_back({"team-service-trouble", nullptr, pane, [=, this] { show(owned, ownedSplit()); }});

    // 13–21: the split, the switch and the rejoin.
    s.push_back({"team-histories-differ", nullptr, pane, nullptr});
    s.push_back(
        {"sheet-resolve", nullptr,
         [=, this]() -> std::unique_ptr<QWidget> {
             // Made from a fresh ownedSplit, whose front option equals the one the backend already
             // holds.
             auto sheet = std::make_unique<ResolveSheet>(*screens, owned, ownedSplit().fork.options.front(), nothing);
             if (auto* field = sheet->reasonField())
                 field->setText(QString::fromStdString(std::string(removedName) + " was taken out on this computer"));
             return sheet;
         },
         [=, this] { show(memberTeam, memberOffer()); }});
    // From here to the rejoin scene the member team is selected; its state was stored by the
    // closing step of the scene before.
    s.push_back({"team-switch-offer", nullptr,
                 [=, this] {
                     select(memberTeam);
                     return pane();
                 },
                 nullptr});
    s.push_back({"sheet-switch", nullptr,
                 [=, this] { return std::make_unique<SwitchHistorySheet>(*screens, memberTeam, nothing); },
                 [=, this] { show(memberTeam, memberRedo()); }});
    s.push_back({"team-redo", nullptr, pane, [=, this] { show(memberTeam, memberPending()); }});
    s.push_back({"team-switch-pending", nullptr, pane, [=, this] { show(memberTeam, memberWaitingCheck()); }});
    s.push_back({"team-waiting-check", nullptr, pane, nullptr});
    s.push_back({"sheet-check-team", nullptr,
                 [=, this] { return check(memberTeam, TeamTrust::CheckMode::team(), false); },
                 [=, this] { show(memberTeam, memberRejoin()); }});
    // Selects the admin team already in the closing step, because team-legacy builds the plain
    // pane and selects nothing itself.
    s.push_back({"team-rejoin", nullptr, pane, [=, this] {
                     select(adminTeam);
                     show(adminTeam, adminUnsigned());
                 }});

    // 22–32: the upgrade, for each kind of person.
    s.push_back({"team-legacy", nullptr, pane, nullptr});
    s.push_back({"sheet-upgrade", nullptr,
                 [=, this]() -> std::unique_ptr<QWidget> {
                     auto sheet = std::make_unique<UpgradeSheet>(*screens, adminTeam, nothing);
                     // The plan the sheet asks for is drawn, not its loading.
                     auto* view = sheet.get();
                     // The sheet asks for its plan by itself, so there is no callback to hand over
                     // and the plan is looked for until it is there. The plain pointer is good for
                     // that long, as sheet keeps the widget alive until it is returned.
                     await("the upgrade plan", [view](std::function<void()> done) {
                         waitUntil([view] { return view->plan().has_value(); });
                         done();
                     });
                     return sheet;
                 },
                 [=, this] { show(adminTeam, adminUpgraded()); }});
    s.push_back({"team-upgrade-waiting-owner", nullptr, pane, nullptr});
    s.push_back({"sheet-redo-upgrade", nullptr,
                 [=, this]() -> std::unique_ptr<QWidget> {
                     auto sheet = std::make_unique<RedoUpgradeSheet>(*screens, adminTeam, nothing);
                     if (auto* field = sheet->reasonField()) field->setText("it left out key version 2");
                     return sheet;
                 },
                 [=, this] { show(other, otherUpgradeCheck()); }});
    s.push_back({"team-upgrade-check", nullptr,
                 [=, this] {
                     select(other);
                     return pane();
                 },
                 nullptr});
    s.push_back({"sheet-check-upgrade", nullptr,
                 [=, this] { return check(other, TeamTrust::CheckMode::upgrade(), false); },
                 [=, this] { show(other, otherMissingKey()); }});
    s.push_back({"team-upgrade-missing-key", nullptr, pane, [=, this] { show(other, otherRedone()); }});
    // Stores the owned team's state while the other team is still selected; the next scene makes
    // the switch.
    s.push_back({"team-upgrade-redone", nullptr, pane, [=, this] { show(owned, ownedConfirm()); }});
    s.push_back({"team-upgrade-confirm", nullptr,
                 [=, this] {
                     select(owned);
                     return pane();
                 },
                 nullptr});
    s.push_back({"sheet-confirm-upgrade", nullptr,
                 [=, this]() -> std::unique_ptr<QWidget> {
                     // The sheet lists the people of the admin team's plan
                     // beside the owned team's one difference.
                     backend_->setPlan(owned.id, demo_.adminPlan);
                     auto sheet = std::make_unique<ConfirmUpgradeSheet>(*screens, owned, nothing);
                     auto* view = sheet.get();
                     // Waits for the list in the same way as the upgrade sheet above waits for its
                     // plan.
                     await("the upgrade list", [view](std::function<void()> done) {
                         waitUntil([view] { return view->list().has_value(); });
                         done();
                     });
                     return sheet;
                 },
                 [=, this] { show(adminTeam, demoTrustState(adminTeam, 4)); }});
    // Shows the admin team in its plain state, so that the member on an older Tarnu is what stands
    // out. Its closing step gives the owned team its plain state back, which the invite and
    // approval scenes need after the upgrade ones.
    s.push_back({"team-older-tarnu", nullptr,
                 [=, this] {
                     select(adminTeam);
                     return pane();
                 },
                 [=, this] { show(owned, owned9()); }});

    // 33–43: inviting, approving and joining.
    s.push_back({"invite-link-default", nullptr,
                 [=, this] {
                     select(owned);
                     // The draft stands in the pane's field as half-finished typing; nothing is
                     // sent to the service.
                     return teamPane(InviteDraft{draftEmail, Role::member, false, std::nullopt});
                 },
                 nullptr});
    // The card in its opening step. In the scenes after it the start values are, in order, the
    // step, the typed text, whether the key is compared, the key text and the problem shown.
    s.push_back({"approval-start", hasPerson, [=, this] { return card({}); }, nullptr});
    s.push_back({"approval-waiting-joiner", hasPerson,
                 [=, this] {
                     return card({step(EmailCodeStep::Kind::waitingForJoiner), {}, false, {}, std::nullopt});
                 },
                 nullptr});
    s.push_back({"approval-type-code", hasPerson,
                 [=, this] {
                     // Five characters of the sample code, with a space after the third, to show
                     // typing in progress: a code of 123456 would stand as 123 45.
                     const auto typed = QString::fromStdString(code.substr(0, 3) + " " + code.substr(3, 2));
                     return card({step(EmailCodeStep::Kind::typeCode), typed, false, {}, std::nullopt});
                 },
                 nullptr});
    s.push_back({"approval-wrong-code", hasPerson,
                 [=, this] {
                     // Takes the wording from the error itself, so the picture changes along with
                     // the message.
                     const auto problem = QString::fromUtf8(TeamError::wrongCode(waitingPerson_->email).what());
                     return card({step(EmailCodeStep::Kind::typeCode), {}, false, {}, problem});
                 },
                 nullptr});
    s.push_back({"approval-compare-key", hasPerson,
                 [=, this] {
                     // The first 12 characters, spaces included, so the key is half typed: from a
                     // fingerprint written like 4C7A 19E2 B05D 63F8 that leaves 4C7A 19E2 B0.
                     const auto key = QString::fromStdString(text(PreviewTeamService::myFingerprint).substr(0, 12));
                     return card({step(EmailCodeStep::Kind::typeCode), {}, true, key, std::nullopt});
                 },
                 nullptr});
    s.push_back({"approval-older-tarnu", hasPerson,
                 [=, this] {
                     return card({step(EmailCodeStep::Kind::noCommit), {}, false, {}, std::nullopt});
                 },
                 nullptr});
    const auto hasEmailedLink = [this] { return emailedLink_.has_value(); };
    s.push_back({"sheet-join-emailed",
                 [this, addInvite] {
                     // Adds the invitation in the condition, which runs once per pass, so drawing
                     // the scene again doesn't add another. The link is then used by this scene
                     // and the three after it.
                     emailedLink_ = addInvite(true);
                     if (emailedLink_) stage_.root.teamModel().setPendingJoin(*emailedLink_);
                     return emailedLink_.has_value();
                 },
                 [=, this] { return join(demoInviteInfo(demo_.start), std::nullopt); },
                 [this] {
                     // Takes the pending link out again, so that the sheets after this one start
                     // from the waiting join alone.
                     if (emailedLink_) stage_.root.teamModel().setPendingJoin(std::nullopt);
                 }});
    s.push_back({"sheet-join-waiting-admin",
                 [this, hasEmailedLink, waitingJoin] {
                     if (!hasEmailedLink()) return false;
                     // The waiting join stays in the model for the next two scenes, which add the
                     // code and then show both in the Drives pane.
                     stage_.root.teamModel().setPreviewWaiting(std::vector<TeamsModel::WaitingJoin>{waitingJoin()});
                     return true;
                 },
                 [=, this] { return join(std::nullopt, waitingJoin()); }, nullptr});
    s.push_back({"sheet-join-code",
                 [this, hasEmailedLink, code] {
                     if (!hasEmailedLink()) return false;
                     // The code is filed under the link's id, the same link the waiting join
                     // carries. The sheet is built just as in the scene before; the code is the
                     // one thing that changed.
                     stage_.root.teamModel().setEmailCodes({{emailedLink_->id, code}});
                     return true;
                 },
                 [=, this] { return join(std::nullopt, waitingJoin()); }, nullptr});
    s.push_back({"drives-join-code",
                 [this, hasEmailedLink, screens] {
                     if (!hasEmailedLink()) return false;
                     screens->setSettingsPane(SettingsPane::drives);
                     return true;
                 },
                 drivesPane,
                 [this, hasEmailedLink, screens] {
                     // Undoes what the four join scenes left behind, but only if they had a link
                     // to work with.
                     if (hasEmailedLink()) {
                         screens->setSettingsPane(SettingsPane::team);
                         stage_.root.teamModel().setEmailCodes({});
                         stage_.root.teamModel().setPreviewWaiting(std::vector<TeamsModel::WaitingJoin>{});
                     }
                     // Cleared in any case, so the next pass makes its own invitation. The records
                     // are then set for the group that follows.
                     emailedLink_.reset();
                     records(RecordsState::notSetUp);
                 }});

    // 44–50: the records, set-up and start-over cases.
    s.push_back({"personal-not-set-up", nullptr,
                 [=, this] {
                     select(std::nullopt);
                     return pane();
                 },
                 nullptr});
    // Adds the second invitation, this time not an emailed one, for the join sheet of a person
    // whose records aren't set up.
    s.push_back({"sheet-new-team-setup", nullptr,
                 [=, this] { return std::make_unique<NewTeamSheet>(*screens, nothing, newTeamName); },
                 [this, addInvite] { setupLink_ = addInvite(false); }});
    s.push_back({"sheet-join-setup",
                 [this] {
                     if (setupLink_) stage_.root.teamModel().setPendingJoin(*setupLink_);
                     return setupLink_.has_value();
                 },
                 [=, this] { return join(demoInviteInfo(demo_.start), std::nullopt); },
                 [this] {
                     if (setupLink_) stage_.root.teamModel().setPendingJoin(std::nullopt);
                     setupLink_.reset();
                     // The next three scenes all draw missing records: the team pane, the
                     // start-over sheet and the personal pane.
                     records(RecordsState::missing);
                 }});
    s.push_back({"team-records-missing", nullptr,
                 [=, this] {
                     select(owned);
                     return pane();
                 },
                 nullptr});
    s.push_back({"sheet-start-over", nullptr, [=, this] { return std::make_unique<StartOverSheet>(*screens, nothing); },
                 nullptr});
    s.push_back({"personal-records-missing", nullptr,
                 [=, this] {
                     select(std::nullopt);
                     // Set for this scene alone and turned off in its closing step, so the flag
                     // doesn't reach the scenes of the next pass.
                     teams->setTriedTeamsAction(true);
                     return pane();
                 },
                 [this] {
                     stage_.root.teamModel().setTriedTeamsAction(false);
                     records(RecordsState::elsewhere);
                 }});
    // The last scene puts the records back to ok. Nothing at the start of a pass does that, so
    // without it the second scheme would begin with the wrong records state.
    s.push_back({"team-records-elsewhere", nullptr,
                 [=, this] {
                     select(owned);
                     return pane();
                 },
                 [this] { records(RecordsState::ok); }});
}

// Makes the sample service for the same person the model and the accounts use, and gives it to the
// model. Returns nothing when the model did not take it in time.
std::optional<TrustStage> trustStage(TeamsRenderRoot& root) {
    std::shared_ptr<PreviewTeamService> service = PreviewTeamService::sample({demoMe().id, demoMe().email});
    // No stored join shows or changes in any scene.
    root.teamModel().setPreviewWaiting(std::vector<TeamsModel::WaitingJoin>{});
    if (!installDemoTeamService(service, root.teamModel())) return std::nullopt;
    // The service is kept beside the root because the family seeds teams and adds invitations on
    // it directly, not through the model.
    return TrustStage{root, std::move(service)};
}

// Sets the family up once, draws all schemes with it and returns the report's exit status. The
// demo's start is the time of this call, so the ages and the invitation's time left are counted
// from here.
int renderTrust(TrustStage stage, const std::filesystem::path& folder) {
    RenderReport report(trustFamilyName, folder);
    TrustFamily family(std::move(stage), TrustDemo::make(std::chrono::system_clock::now(), demoMe()));
    if (auto why = family.setUp()) {
        // No folder and no file: the demo itself is broken.
        report.fail(*why);
        return report.finish(stdout, stderr);
    }
    // An error is left aside here: if the folder can't be made, the pictures can't be written, and
    // the report shows them as missing.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    const TrustFamily::Draw draw = [&folder](const std::string& file, std::unique_ptr<QWidget> view,
                                             const Scheme& scheme) {
        return renderWidgetPNG(std::move(view), scheme.colors, folder / file);
    };
    // One pass after another over the same family, so a scheme starts from whatever the one before
    // it left in the model.
    for (const auto& scheme : schemes) family.pass(scheme, draw, report);
    // A wait that ran out during the drawing fails the run even if the files were written, since a
    // picture may then show a state that hadn't arrived.
    if (family.stalled()) report.fail(*family.stalled());
    return report.finish(stdout, stderr);
}

// For a caller that has just a root: makes the stage first. If that fails no family is built, and
// the report is there to print the reason and give the exit status.
int renderTrust(TeamsRenderRoot& root, const std::filesystem::path& folder) {
    auto stage = trustStage(root);
    if (!stage) {
        RenderReport report(trustFamilyName, folder);
        report.fail("the team model did not take the demo team service");
        return report.finish(stdout, stderr);
    }
    return renderTrust(std::move(*stage), folder);
}

}  // namespace tarnu::render
