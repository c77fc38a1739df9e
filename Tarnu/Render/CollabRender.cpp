/*
 * Draws the comments panel, the activity list and the notification screens over a demo team held
 * by in-memory services. Setup runs in a fixed order: install the team service, load teams, people
 * and drives, build the demo from the ids found there, seed a collaboration service with it, and
 * load that back through the collaboration model the screens use. The outcome is either the
 * finished setup or a sentence naming what was missing, which is reported instead of drawing. The
 * scenes hold references into the setup and share one teams model, so the setup must outlive them
 * and some scenes depend on state set by others.
 */
#include "Tarnu/Render/CollabRender.h"

#include <QIcon>
#include <QMimeDatabase>
#include <QPainter>
#include <QVBoxLayout>
#include <QWidget>

#include "Tarnu/Collaboration/CommentsModel.h"
#include "Tarnu/Collaboration/Screens/ActivityPane.h"
#include "Tarnu/Collaboration/Screens/CommentsView.h"
#include "Tarnu/Collaboration/Screens/NotificationsPane.h"
#include "Tarnu/Collaboration/Screens/TeamOrActivityPane.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Design/ViewClock.h"
#include "Tarnu/Render/NotificationsMenuPreview.h"
#include "Tarnu/Render/TeamsRenderRoot.h"
#include "Tarnu/Settings/Window/SettingsWindow.h"
#include "Tarnu/Teams/Screens/TeamPane.h"
#include "Tarnu/Teams/TeamRules.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "Tarnu/Trust/Screens/TeamTrustSection.h"
#include "TarnuCore/Demo/PreviewCollaborationService.h"
#include "TarnuCore/Demo/PreviewSample.h"
#include "TarnuCore/Demo/PreviewTeamService.h"

namespace tarnu::render {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Kind = ActivityEvent::Kind;

constexpr const char* budgetName = "Budget.xlsx";
// Longer than any arrival of the panel's rows.
constexpr double arrivalSeconds = 2;
constexpr const char* xlsxType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

std::string lower(std::string text) {
    // The cast to unsigned char is needed because `std::tolower` is undefined for negative values,
    // which a plain char can hold for bytes outside ASCII. The text is changed byte by byte, so
    // this suits simple names and is not a full Unicode lowering.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Someone who left the owned team: known only by id and address.
constexpr PreviewSample::Person formerMember{"u-hal", "hal@haldenmoss.example", ""};

// Returns a pointer into `members`, good only while that vector is neither changed nor destroyed;
// null when nobody has the id. With duplicate ids the first one wins.
const TeamMember* withId(const std::vector<TeamMember>& members, std::string_view id) {
    for (const auto& member : members)
        if (member.id == id) return &member;
    return nullptr;
}

// A member the sample lists; its id and address alone when the list lacks it.
TeamMember samplePerson(const std::vector<TeamMember>& members, const PreviewSample::Person& person) {
    if (const auto* found = withId(members, person.id)) return *found;
    TeamMember made;
    made.id = std::string(person.id);
    made.email = std::string(person.email);
    return made;
}

// Keeps `model` alive while `owner` is.
void keepWith(QObject* owner, std::shared_ptr<CommentsModel> model) {
    // A QObject child is deleted with its parent, and deleting this one drops its share of the
    // model. Children go in the base class destructor, after the owner's own destructor has run,
    // so the view can still reach the model while it is being torn down.
    struct Holder : QObject {
        std::shared_ptr<CommentsModel> model;
    };
    auto* holder = new Holder;
    holder->model = std::move(model);
    holder->setParent(owner);
}

}  // namespace

// An absent or empty name falls back to the one `CollabRules` derives from the address. The result
// ends at the first space: "First Last" gives "First". With no space `find` returns npos and the
// whole text is kept.
std::string firstName(const std::string& email, const std::optional<std::string>& name) {
    const std::string shown = name && !name->empty() ? *name : CollabRules::name(email);
    return shown.substr(0, shown.find(' '));
}

// The ids made here tie the pieces together: comments, the budget's edit event and the
// notifications use the same `budgetId`, and `brand` and `footage` must be drive ids of the owned
// team. Times are given as seconds before `now`, so the whole story moves with it.
CollabDemo CollabDemo::make(const TeamWorkspace& owned, std::vector<TeamMember> members, CollabPeople people,
                            UUID brand, UUID footage, Date now) {
    CollabDemo demo;
    demo.owned = owned;
    demo.members = std::move(members);
    demo.people = std::move(people);
    demo.brand = brand;
    demo.footage = footage;
    demo.now = now;
    demo.budgetId = UUID::random();
    demo.currentVersion = UUID::random();
    demo.earlierVersion = UUID::random();
    demo.budgetItem = CommentItem{brand, demo.budgetId};
    demo.budgetFile = DriveFile{DriveScope{TeamRules::driveScopeID(owned.id, brand)}, demo.budgetId};

    const auto& p = demo.people;
    // Takes a double so that an event can fall between whole seconds, as the notes file at 18001.2
    // does; the cast then cuts the value to the clock's own resolution.
    const auto ago = [now](double s) {
        return now - std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(s));
    };
    const auto comment = [&](std::string id, const std::string& author, double before,
                             std::optional<std::string> replyTo, bool current, std::string text, Trust trust) {
        Comment made;
        made.id = std::move(id);
        made.driveId = brand;
        made.itemId = demo.budgetId;
        made.author = author;
        made.created = ago(before);
        made.replyTo = std::move(replyTo);
        made.version = current ? demo.currentVersion : demo.earlierVersion;
        made.text = std::move(text);
        made.trust = trust;
        return made;
    };
    // The mentions inside the comment texts are built from the people passed in, so the "@" words
    // follow the demo team instead of a fixed name. For the signed-in person just the address is
    // given, so that name comes from the address.
    const std::string meFirst = lower(firstName(p.meEmail));
    const std::string adminFirst = lower(firstName(p.admin.email, p.admin.name));

    // The one comment attached to the earlier version of the file; the other seven are on the
    // current one.
    auto c1 = comment("1", p.member.id, 93600, std::nullopt, false,
                      "First pass of the March budget is in. Travel is still an estimate.", Trust::verified);
    c1.reactions[Reaction::looking] = {p.admin.id};
    auto c2 = comment("2", p.admin.id, 5700, std::nullopt, true,
                      "@" + meFirst + " can you check the March numbers? Row 14 looks high.", Trust::verified);
    c2.reactions[Reaction::thumbsUp] = {p.member.id, p.me};
    // Replies name their target by comment id. This one answers "2", and the next answers "3",
    // itself a reply, so the thread holds a chain two replies deep.
    auto c3 = comment("3", p.me, 2400, std::string("2"), true, "Yes, that's the venue deposit. It moves to April.",
                      Trust::verified);
    // Edited 180 seconds after it was written: 2400 - 2220.
    c3.edited = ago(2220);
    auto c4 = comment("4", p.member.id, 360, std::string("3"), true,
                      "Thanks. I'll update the summary tab @" + adminFirst, Trust::verified);
    c4.reactions[Reaction::done] = {p.admin.id};
    // The author has left the team and is not among the members, so the panel has to find the
    // address through the separate `former` list.
    const auto c5 = comment("5", p.former, 1800, std::nullopt, true,
                            "Old figures from the Q4 deck are in the second tab.", Trust::verified);
    const auto c6 =
        comment("6", p.admin.id, 720, std::nullopt, true, "Approved, send it to finance.", Trust::unconfirmed);
    // A deleted comment with no text left. The next comment replies to "7", so the deleted one has
    // an answer hanging from it in the thread.
    auto c7 = comment("7", p.viewer.id, 3000, std::nullopt, true, "", Trust::verified);
    c7.deleted = true;
    const auto c8 = comment("8", p.admin.id, 1200, std::string("7"), true, "Agreed, let's keep it out of this file.",
                            Trust::verified);
    // Each thread runs from oldest to newest, here 93600, 5700, 2400 and 360 seconds back. The
    // main thread is also seeded into the demo service; the other two reach the panel directly, so
    // the service never holds them.
    demo.mainThread = {c1, c2, c3, c4};
    demo.unconfirmedThread = {c1, c2, c5, c6};
    demo.tombstoneThread = {c1, c2, c7, c8};

    // The activity: an edit of the budget, five changes in Brand, two team
    // events from the service, an unconfirmed delete, and fourteen photos in
    // Footage five hours back with the admin's notes file among them.
    const auto event = [&](Kind kind, const std::string& path, const std::string& by, double before,
                           ActivityEvent::Details details, std::optional<UUID> item, std::optional<UUID> drive,
                           std::string name) {
        ActivityEvent made;
        made.kind = kind;
        made.itemId = item;
        made.driveId = drive;
        made.path = path;
        made.name = std::move(name);
        made.by = by;
        made.at = ago(before);
        made.details = std::move(details);
        return made;
    };
    // Without a slash `rfind` gives npos, and npos + 1 wraps to 0, so the whole path is the name:
    // "Logo final.ai" stays as it is, while "Finance/Budget.xlsx" becomes "Budget.xlsx".
    const auto lastComponent = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
    const auto inBrand = [&](Kind kind, const std::string& path, const std::string& by, double before,
                             ActivityEvent::Details details = {}, std::optional<UUID> item = std::nullopt) {
        // An event without an item gets a fresh random id, so it belongs to no other demo item.
        // The budget edit passes its real id, which links it to the file whose history is asked
        // for during setup.
        return event(kind, path, by, before, std::move(details), item ? item : UUID::random(), brand,
                     lastComponent(path));
    };
    ActivityEvent::Details restored;
    // The restored version was saved two days back (172800 / 86400), while the restore itself
    // happened 2040 seconds ago.
    restored.versionSaved = ago(172800);
    ActivityEvent::Details renamed;
    renamed.from = "Logo v3.ai";
    ActivityEvent::Details forked;
    forked.source = "Brand";
    ActivityEvent::Details role;
    role.role = "viewer";
    auto& a = demo.activity;
    // Entries are not in time order as a whole: the photos, about five hours old, are appended
    // after a delete from three days ago.
    a.emplace_back(inBrand(Kind::edit, "Finance/Budget.xlsx", p.admin.id, 120, {}, demo.budgetId), Trust::verified);
    a.emplace_back(inBrand(Kind::versionRestore, "Decks/Q3.key", p.me, 2040, restored), Trust::verified);
    a.emplace_back(inBrand(Kind::rename, "Logo final.ai", p.member.id, 4200, renamed), Trust::verified);
    a.emplace_back(inBrand(Kind::fork, "Brand draft", p.admin.id, 93600, forked), Trust::verified);
    a.emplace_back(inBrand(Kind::move, "Clients/Pitch.pdf", p.member.id, 97200), Trust::verified);
    // Team events have no path, item or drive; the name field carries the address of the person
    // concerned.
    a.emplace_back(event(Kind::role, "", p.viewer.id, 100800, role, std::nullopt, std::nullopt, p.viewer.email),
                   Trust::service);
    a.emplace_back(event(Kind::join, "", p.viewer.id, 172800, {}, std::nullopt, std::nullopt, p.viewer.email),
                   Trust::service);
    a.emplace_back(inBrand(Kind::remove, "Old/notes.txt", p.admin.id, 259200), Trust::unconfirmed);
    // The photos lie three seconds apart, and higher numbers are older: IMG_4100 is 18000 seconds
    // back and IMG_4113 is 18000 + 3 * 13 = 18039. All are by one person in one folder.
    for (int i = 0; i < 14; ++i) {
        const std::string path = "March/IMG_" + std::to_string(4100 + i) + ".jpg";
        a.emplace_back(
            event(Kind::add, path, p.member.id, 18000 + 3 * i, {}, UUID::random(), footage, lastComponent(path)),
            Trust::verified);
    }
    // At 18001.2 seconds back this falls between IMG_4100 (18000) and IMG_4101 (18003), so another
    // person's file interrupts the run of photos in time.
    a.emplace_back(event(Kind::add, "March/Notes.txt", p.admin.id, 18001.2, {}, UUID::random(), footage, "Notes.txt"),
                   Trust::verified);

    const auto notification = [&](std::string id, TeamNotification::Kind kind, const std::string& actor,
                                  const std::string& email, std::optional<UUID> drive, std::optional<UUID> item,
                                  std::optional<std::string> commentId, double before, bool read) {
        TeamNotification made;
        made.id = std::move(id);
        made.kind = kind;
        made.workspaceId = owned.id;
        made.actor = actor;
        made.actorEmail = email;
        made.driveId = drive;
        made.itemId = item;
        made.commentId = std::move(commentId);
        made.created = ago(before);
        made.read = read;
        return made;
    };
    using NK = TeamNotification::Kind;
    // The first two match the main thread: "2" and "4" are its comment ids, and 5700 and 360 are
    // the ages of those comments. The third names a random item and a comment id that no demo
    // comment has. The last is about the team, so it has no drive, item or comment.
    demo.notifications = {
        notification("n1", NK::mention, p.admin.id, p.admin.email, brand, demo.budgetId, "2", 5700, false),
        notification("n2", NK::reply, p.member.id, p.member.email, brand, demo.budgetId, "4", 360, false),
        notification("n3", NK::comment, p.member.id, p.member.email, brand, UUID::random(), "x", 10800, true),
        notification("n4", NK::inviteAccepted, p.invitee, p.inviteeEmail, std::nullopt, std::nullopt, std::nullopt,
                     93600, true),
    };
    return demo;
}

CollabRules::ActivityLine CollabDemo::addedLine() const {
    CollabRules::ActivityLine line;
    line.id = "a";
    line.text = firstName(people.member.email, people.member.name) + " added " + budgetName;
    // 300 seconds before the first comment (93900 - 93600), so the file is added before anyone
    // writes about it.
    line.at = now - seconds(93900);
    line.by = people.member.id;
    line.kind = Kind::add;
    line.count = 1;
    line.trust = Trust::verified;
    return line;
}

QImage spreadsheetIcon() {
    const int side = CommentsModel::pictureSide;
    const QMimeType type = QMimeDatabase().mimeTypeForName(xlsxType);
    // The exact icon name is tried before the generic one. Whether either exists depends on the
    // icon theme of the machine, so the picture can differ between machines; a null icon or an
    // empty image moves on to the next name and finally to the drawn glyph.
    for (const QString& name : {type.iconName(), type.genericIconName()}) {
        if (name.isEmpty()) continue;
        const QIcon icon = QIcon::fromTheme(name);
        if (icon.isNull()) continue;
        const QImage image = icon.pixmap(side, side).toImage();
        if (!image.isNull()) return image;
    }
    // The design system's document glyph, in the accent so it reads on
    // either canvas.
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has uninitialised pixels, so it must be cleared before the glyph is painted
    // over part of it.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    Symbol::paint(painter, "doc", side * 0.6, false, Palette::accent.resolve(Appearance::light),
                  QRectF(0, 0, side, side));
    return image;
}

std::shared_ptr<PreviewTeamService> sampleTeams(const std::string& id, const std::string& email) {
    return PreviewTeamService::sample(PreviewTeamService::Me{id, email});
}

// The closures keep references to the root, the collaboration model and the demo, and all three
// must live until the last scene is drawn. The icon is copied. The call also registers two panes
// with the root, and their factories hold the same collaboration model.
std::vector<Scene> collabScenes(const CollabScenesInput& input) {
    TeamsRenderRoot& root = *input.root;
    CollabModel& collab = *input.collab;
    const CollabDemo& demo = *input.demo;
    const QImage icon = input.icon;
    TeamsModel& teams = root.teamModel();
    const TeamsModel::Me me{demo.people.me, demo.people.meEmail};
    // Every scene names the signed-in person and the account again, after
    // its view is built, so that the dark pass repeats the light one.
    const std::function<QWidget*()> members = [&root]() -> QWidget* {
        return new TeamPane(root, teamPaneTrustViews(root));
    };
    const auto person = [&root, &teams, me] {
        teams.setMe(me);
        root.setAccount(demoPlainAccount());
    };

    const auto comments = [=, &demo](std::vector<Comment> thread, std::string draft,
                                     std::optional<Comment> replyingTo) -> std::unique_ptr<QWidget> {
        CommentsModel::Options options;
        options.thumbnailer = nullptr;
        // A new model is made for each picture and given an empty host pointer. Everything the
        // panel shows comes from the `Shown` value below, including the picture, since the
        // thumbnailer is null.
        auto model = CommentsModel::make(demo.budgetFile, std::weak_ptr<CommentsHost>(), options);
        CommentsModel::Shown shown;
        shown.ws = demo.owned;
        shown.item = demo.budgetItem;
        shown.name = budgetName;
        shown.place = demo.owned.name + " \u00B7 Brand/Finance";
        shown.preview = icon;
        shown.currentVersion = demo.currentVersion;
        shown.comments = std::move(thread);
        shown.members = demo.members;
        shown.activity = demo.historyLines;
        shown.me = demo.people.me;
        shown.former = {{demo.people.former, demo.people.formerEmail}};
        model->show(std::move(shown));
        model->setDraft(std::move(draft));
        if (replyingTo) model->setReplyingTo(std::move(replyingTo));
        CommentsView::Options viewOptions;
        viewOptions.surface = CommentsView::Surface::flat;
        // The view gets a bare pointer while the shared one is still held here; ownership moves to
        // the keeper once the view exists, so the model is alive throughout.
        auto view = std::make_unique<CommentsView>(
            model.get(), [] {}, viewOptions);
        // The panel reads its model for as long as it is drawn, and no longer.
        keepWith(view.get(), std::move(model));
        // Its rows fade in as they arrive; the picture shows them arrived.
        if (auto* manual = dynamic_cast<ManualViewClock*>(ViewClock::shared())) manual->advance(arrivalSeconds);
        person();
        return view;
    };

    // The settings window's team pane with its Members/Activity switch, and
    // the notifications pane, over the family's collaboration model.
    root.panes().add(SettingsPane::team,
                     [&collab, members]() -> QWidget* { return new TeamOrActivityPane(collab, members); });
    root.panes().add(SettingsPane::notifications, [&collab]() -> QWidget* { return new NotificationsPane(collab); });
    // The window is built for the pane the root has selected, so callers set the pane before
    // calling this.
    const auto settings = [&root, person]() -> std::unique_ptr<QWidget> {
        auto view = root.settingsView();
        person();
        return view;
    };
    // The typed-mention scene puts the first two letters of this after the "@", so the draft ends
    // in the start of a real member's name.
    const std::string memberFirst = lower(firstName(demo.people.member.email, demo.people.member.name));
    // The closures below capture this by value, so each holds its own copy of the thread. The
    // `comments` helper takes another copy as its argument and moves from that, which leaves the
    // captured one whole for the second pass.
    const auto& thread = demo.mainThread;

    return {
        {"comments-thread", [=] { return comments(thread, "", std::nullopt); }},
        {"comments-mention", [=] { return comments(thread, "Moving it now. @", std::nullopt); }},
        {"comments-mention-typed",
         [=] { return comments(thread, "Moving it now. @" + memberFirst.substr(0, 2), std::nullopt); }},
        {"comments-reply", [=] { return comments(thread, "Sounds good", thread.at(1)); }},
        {"comments-unverified", [=, &demo] { return comments(demo.unconfirmedThread, "", std::nullopt); }},
        {"comments-tombstone", [=, &demo] { return comments(demo.tombstoneThread, "", std::nullopt); }},
        {"comments-empty", [=] { return comments({}, "", std::nullopt); }},
        {"notifications-menu",
         [&collab, person]() -> std::unique_ptr<QWidget> {
             auto frame = std::make_unique<QWidget>();
             // A layout installed on the frame makes the added widget a child of the frame, so the
             // preview is deleted with it.
             auto* layout = new QVBoxLayout(frame.get());
             layout->setContentsMargins(20, 20, 20, 20);
             layout->addWidget(new NotificationsMenuPreview(collab));
             person();
             return frame;
         }},
        {"team-activity",
         [&teams, &collab, &demo, members, person]() -> std::unique_ptr<QWidget> {
             // The team and the activity switch live in the shared teams model and keep their
             // values after this scene.
             teams.setSelectedTeam(demo.owned);
             teams.setShowingActivity(true);
             auto view = paneFrame(std::make_unique<TeamOrActivityPane>(collab, members));
             person();
             return view;
         }},
        {"team-activity-filtered",
         [&collab, &demo, person]() -> std::unique_ptr<QWidget> {
             auto pane = std::make_unique<ActivityPane>(collab, demo.owned);
             // Built directly for the owned team, without the Members/Activity switch, and
             // narrowed to one person's events.
             pane->setPerson(demo.people.member.id);
             auto view = paneFrame(std::move(pane));
             person();
             return view;
         }},
        {"settings-activity-window",
         [&root, settings]() {
             // This sets the pane alone. The selected team and the activity switch are those left
             // by "team-activity", so this scene has to come after it and before
             // "settings-notifications", which turns the switch off.
             root.setSettingsPane(SettingsPane::team);
             return settings();
         }},
        {"settings-notifications",
         [&teams, &collab, person]() -> std::unique_ptr<QWidget> {
             teams.setShowingActivity(false);
             auto view = paneFrame(std::make_unique<NotificationsPane>(collab));
             person();
             return view;
         }},
        {"settings-notifications-window",
         [&root, settings]() {
             root.setSettingsPane(SettingsPane::notifications);
             return settings();
         }},
    };
}

namespace {

// Turns a call that reports back through a callback into a plain wait. `start` receives the
// function to call when finished; if it calls it at once, the flag is already set when waiting
// begins. The result is that of `waitUntil`.
template <typename Start>
bool await(Start start) {
    bool done = false;
    start([&done] { done = true; });
    return waitUntil([&done] { return done; });
}

}  // namespace

// The steps depend on each other: the refresh fills the team list that `named` searches, and the
// loaded people and drives supply the members and ids the demo is built from.
std::variant<CollabSetUp, std::string> setUpCollab(TeamsRenderRoot& root, const DemoTeamsMaker& makeTeams) {
    const TeamsModel::Me me = demoMe();
    std::shared_ptr<PreviewTeamService> service = makeTeams(me.id, me.email);
    TeamsModel& teams = root.teamModel();
    if (!installDemoTeamService(service, teams)) return std::string("the demo team service was not taken in time");
    teams.setMe(me);
    await([&](auto done) { teams.refresh(done); });

    // Returns a copy of the team, so `owned` stays valid when the model's list changes later.
    const auto named = [&teams](std::string_view name) -> std::optional<TeamWorkspace> {
        for (const auto& team : teams.workspaces())
            if (team.name == name) return team;
        return std::nullopt;
    };
    const auto owned = named(PreviewSample::firstTeam);
    if (!owned) return "the owned team \"" + std::string(PreviewSample::firstTeam) + "\" is not among the demo teams";
    await([&](auto done) { teams.loadPeople(*owned, done); });
    // Every team's drive list in preview, read from the demo service: the
    // drive model's own refresh would open the team and store its keys.
    if (!previewDemoDrives(root)) return std::string("the demo drive lists did not load in time");
    WorkspaceDrives& drives = teams.drives(*owned);
    // A name that is not in the list gives the main drive's id instead of an error, so the demo
    // content would then land in the main drive.
    const auto idOf = [&drives](const char* name) {
        for (const auto& drive : drives.drives())
            if (drive.name == name) return drive.id;
        return DriveInfo::mainId;
    };
    std::vector<TeamMember> members;
    // With no entry for the team the list stays empty, and each sample person is then made from
    // the id and address alone.
    if (auto found = teams.members().find(owned->id); found != teams.members().end()) members = found->second;

    CollabPeople people;
    people.me = me.id;
    people.meEmail = me.email;
    people.admin = samplePerson(members, PreviewSample::admin);
    people.member = samplePerson(members, PreviewSample::member);
    people.viewer = samplePerson(members, PreviewSample::viewer);
    people.former = std::string(formerMember.id);
    people.formerEmail = std::string(formerMember.email);
    people.invitee = std::string(PreviewSample::invitee.id);
    people.inviteeEmail = std::string(PreviewSample::invitee.email);
    CollabSetUp made;
    made.demo =
        CollabDemo::make(*owned, members, people, idOf("Brand"), idOf("Footage"), std::chrono::system_clock::now());
    CollabDemo& demo = made.demo;

    auto collabService = std::make_shared<PreviewCollaborationService>(me.id);
    // The team and its members go in ahead of the comments and activity that refer to them.
    collabService->seed(*owned, members);
    collabService->addComments(demo.mainThread, *owned);
    collabService->addActivity(demo.activity, *owned);
    for (const auto& notification : demo.notifications) collabService->notify(notification);
    collabService->setEmailDigest(EmailDigest::mentions);

    // The family's own collaboration model: a developer launch's, so its
    // switches stay in memory and no comments.json is written.
    CollabModel::Options options;
    options.launchedWithFlags = true;
    options.commentsURL = std::nullopt;
    // Held by pointer, so the model's address does not change when the setup is moved out to the
    // caller; the scenes keep references to it.
    made.collab = std::make_unique<CollabModel>(teams, options);
    CollabModel& collab = *made.collab;
    // The demo service must be in place before the loads below, which read from it.
    collab.setOverride(CollabService::of(collabService));
    collab.setFormer({{people.former, people.formerEmail}}, owned->id);
    await([&](auto done) { collab.loadActivity(*owned, 0, done); });
    collab.setUnreported(true, *owned);
    await([&](auto done) { collab.loadDigest(done); });
    await([&](auto done) { collab.refreshNotifications(done); });
    // The second team is optional: without it the mention setting is skipped and setup still
    // succeeds.
    if (auto other = named(PreviewSample::secondTeam)) {
        demo.other = other;
        collab.setMentions(false, *other);
    }

    std::vector<ActivityEntry> history;
    await([&](auto done) {
        collab.history(demo.budgetItem, *owned, [&history, done](std::vector<ActivityEntry> entries) {
            // The entries are stored before `done` is called, because `done` ends the wait and the
            // next statement reads them.
            history = std::move(entries);
            done();
        });
    });
    demo.historyLines = collab.linesFrom(history, *owned);
    // At most three lines from the history are kept and the "added" line goes last: five lines
    // become 3 + 1 = 4, and a single line becomes two.
    if (demo.historyLines.size() > 3) demo.historyLines.resize(3);
    demo.historyLines.push_back(demo.addedLine());

    made.icon = spreadsheetIcon();
    made.service = collabService;
    return made;
}

int renderCollab(TeamsRenderRoot& root, const std::filesystem::path& folder, const DemoTeamsMaker& makeTeams) {
    RenderReport report(collabFamilyName, folder);
    auto made = setUpCollab(root, makeTeams);
    if (auto* missing = std::get_if<std::string>(&made)) {
        report.fail(*missing);
        return report.finish(stdout, stderr);
    }
    // A reference into `made`, which stays in scope while the scenes draw through pointers to its
    // fields.
    auto& setUp = std::get<CollabSetUp>(made);
    drawPass(collabScenes({&root, setUp.collab.get(), &setUp.demo, setUp.icon}), folder, report);
    return report.finish(stdout, stderr);
}

}  // namespace tarnu::render
