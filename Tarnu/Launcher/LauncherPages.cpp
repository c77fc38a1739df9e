/*
 * Builds the launcher's rows and commands for teams and drives from what host_ reports, and runs a
 * team command once it is chosen. Page rows start as a full list in a fixed order and are then
 * narrowed by the query, while commands and page entries are kept only when the query matches
 * them. Rows carry ids and copies as payload, so workspace() looks the team up again before it is
 * used, and a team that has gone usually yields an empty result. Opening a team page also starts
 * loading its people and then its activity; until the people arrive, the page has no member rows.
 */
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <QPointer>
#include <algorithm>

#include "Tarnu/Launcher/LauncherModel.h"
#include "Tarnu/Teams/TeamRules.h"

// The team and drive pages, their rows, and the team commands.
namespace tarnu {

namespace {

// Uses the root locale so the result does not depend on the user's language: "I" becomes "i" even
// under Turkish settings. Both sides of a comparison have to pass through here, as in matches()
// and the email test in memberRows().
std::string lowered(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

// Splits at every scalar for which `separates` holds, dropping empty pieces.
template <typename Separates>
std::vector<std::string> split(const std::string& text, Separates separates) {
    std::vector<std::string> pieces;
    auto bytes = reinterpret_cast<const uint8_t*>(text.data());
    auto length = static_cast<int32_t>(text.size());
    int32_t i = 0, start = 0;
    while (i < length) {
        // U8_NEXT_OR_FFFD moves i past the scalar, so its first byte is remembered here. For "a b"
        // the space has at = 1 and i = 2: the piece is bytes 0 to 1 and the next one starts at 2.
        int32_t at = i;
        UChar32 c;
        // Malformed bytes come out as U+FFFD and i still advances, so the loop ends on broken
        // input too.
        U8_NEXT_OR_FFFD(bytes, i, length, c);
        if (separates(c)) {
            // Two separators in a row, or one at the very start, give at == start and add nothing.
            if (at > start)
                pieces.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
            start = i;
        }
    }
    // The last piece has no separator after it to trigger the push in the loop.
    if (length > start) pieces.push_back(text.substr(static_cast<std::size_t>(start)));
    return pieces;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", two bytes long,
// counts as one.
std::size_t scalarCount(const std::string& text) {
    std::size_t count = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

// True for an empty string as well, which pageRows() relies on to show the whole page before
// anything is typed.
bool spacesAndTabsOnly(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// Used both to sort and to title member rows, so the order agrees with the names on screen. The
// email stands in only when the name is absent, not when it is present but empty.
std::string displayName(const TeamMember& member) {
    return member.name ? *member.name : CollabRules::name(member.email);
}

}  // namespace

// Each query word must begin some word of the text, in any order and ignoring case: "tea des"
// matches "Design Team".
bool LauncherModel::matches(std::string_view text, std::string_view query) {
    auto words = split(lowered(query), [](UChar32 c) { return u_isUWhiteSpace(c); });
    // A blank query matches nothing. Without this line all_of would be true for zero words and
    // everything would match, so callers that want the full list on a blank query must test for it
    // first.
    if (words.empty()) return false;
    auto textWords =
        split(lowered(text), [](UChar32 c) { return !(u_isalpha(c) || (U_GET_GC_MASK(c) & U_GC_N_MASK)); });
    return std::all_of(words.begin(), words.end(), [&](const std::string& word) {
        return std::any_of(textWords.begin(), textWords.end(), [&](const std::string& candidate) {
            // compare() stops at the end of a shorter candidate and reports it as unequal, so no
            // length check is needed.
            if (candidate.compare(0, word.size(), word) == 0) return true;
            // Lets a plural find its singular: "drives" has 6 scalars, loses its "s" and equals
            // "drive". The rest must equal the whole candidate, not just its start, and words of
            // three scalars or fewer, such as "bus", are left alone.
            return scalarCount(word) > 3 && word.back() == 's' && word.substr(0, word.size() - 1) == candidate;
        });
    });
}

// Returns a copy, so the result stays valid if the host's list changes afterwards. An unknown id
// gives nullopt.
std::optional<TeamWorkspace> LauncherModel::workspace(const std::string& id) const {
    for (auto& team : host_.workspaces())
        if (team.id == id) return team;
    return std::nullopt;
}

// No id means the personal drives. The result can be null for a team, either because the id is
// unknown or because the host has no drives model for it, so callers must check.
LauncherDrives* LauncherModel::drivesModel(const std::optional<std::string>& workspaceId) const {
    if (!workspaceId) return &host_.personalDrives();
    if (!workspace(*workspaceId)) return nullptr;
    return host_.teamDrives(*workspaceId);
}

// Without a team this describes the personal drives page. With one it still returns a usable row
// if the id is unknown, falling back to the title "Team" and a count of 0.
LauncherModel::Row LauncherModel::pageRow(const std::optional<std::string>& team) const {
    Row row;
    row.kind = Row::Kind::page;
    if (team) {
        auto known = workspace(*team);
        row.id = "page:team:" + *team;
        row.payload = LauncherPage::teamPage(*team);
        row.title = known ? known->name : "Team";
        auto count = known ? known->memberCount : 0;
        // A count of 0 or 1 reads "Just you"; 3 reads "3 people".
        row.trailing = count > 1 ? std::to_string(count) + " people" : "Just you";
        return row;
    }
    auto& drives = host_.personalDrives();
    auto list = drives.drives();
    auto connected = std::count_if(list.begin(), list.end(), [&](const DriveInfo& d) { return drives.isMounted(d); });
    row.id = "page:drives";
    row.payload = LauncherPage::drives();
    row.title = "Drives";
    row.trailing = std::to_string(list.size()) + " drives · " + std::to_string(connected) + " connected";
    return row;
}

// The drives page is offered only from two personal drives upwards, while each team gets an entry
// whatever its size.
std::vector<LauncherModel::Row> LauncherModel::pageEntryRows() const {
    std::vector<Row> list;
    if (host_.personalDrives().drives().size() >= 2) list.push_back(pageRow(std::nullopt));
    for (const auto& team : host_.workspaces()) list.push_back(pageRow(team.id));
    return list;
}

// Only the title is searched, not the people or drive counts beside it. A blank query gives no
// entries, because matches() rejects it.
std::vector<LauncherModel::Row> LauncherModel::pageEntries(const std::string& query) const {
    std::vector<Row> list;
    for (auto& row : pageEntryRows())
        if (matches(row.title, query)) list.push_back(std::move(row));
    return list;
}

// Builds the full page first and filters afterwards, so the filter never changes the order of the
// rows. Title and trailing text are both searched, which lets "expired" find lapsed invites;
// headings are not searched.
std::vector<LauncherModel::Row> LauncherModel::pageRows(const LauncherPage& page, const std::string& query) const {
    std::vector<Row> all;
    if (page.which == LauncherPage::Case::team) {
        auto team = workspace(page.team);
        if (!team) return {};
        all = teamPageRows(*team);
    } else {
        all = driveItemRows(host_.personalDrives(), std::nullopt, true);
    }
    // Has to come before the filter, since matches() would reject every row for a blank query.
    if (spacesAndTabsOnly(query)) return all;
    std::vector<Row> kept;
    for (auto& row : all)
        if (matches(row.title + " " + row.trailing.value_or(""), query)) kept.push_back(std::move(row));
    return kept;
}

// Callers build the id from the kind of item, the team and the thing itself, so that the same
// member or drive shown under two teams still gets two different ids.
LauncherModel::Row LauncherModel::itemRow(std::string id, PageItem item, std::string title,
                                          std::optional<std::string> trailing,
                                          std::optional<std::string> heading) const {
    Row row;
    row.id = std::move(id);
    row.kind = Row::Kind::item;
    row.payload = std::move(item);
    row.title = std::move(title);
    row.trailing = std::move(trailing);
    row.heading = std::move(heading);
    return row;
}

// The order of the pushes is the order on the page: invite, drives, people, pending invites,
// recent activity. A section with no data adds no rows and so leaves no empty heading.
std::vector<LauncherModel::Row> LauncherModel::teamPageRows(const TeamWorkspace& team) const {
    std::vector<Row> list;
    if (canManage(team.role)) {
        PageItem item;
        item.which = PageItem::Case::invite;
        item.workspaceId = team.id;
        list.push_back(itemRow("item:invite:" + team.id, item, "Invite people", std::nullopt, std::nullopt));
    }
    // The drives model may be null, in which case the page goes on with its other sections.
    if (auto* drives = host_.teamDrives(team.id)) {
        auto rows = driveItemRows(*drives, team.id, false);
        list.insert(list.end(), rows.begin(), rows.end());
    }
    auto people = memberRows(team);
    list.insert(list.end(), people.begin(), people.end());
    for (const auto& invite : host_.invites(team.id)) {
        PageItem item;
        item.which = PageItem::Case::invited;
        item.invited = invite;
        item.workspaceId = team.id;
        std::string trailing;
        switch (invite.state) {
            case TeamInvite::State::sent:
                trailing = "Invited " + CollabRules::ago(invite.sentAt, host_.now(), host_.calendar()) + " · " +
                           TeamRules::capitalizedRoleName(invite.role);
                break;
            case TeamInvite::State::waiting:
                trailing = "Accepted, waiting for you";
                break;
            case TeamInvite::State::expired:
                trailing = "Expired";
                break;
        }
        list.push_back(itemRow("item:invited:" + team.id + ":" + invite.id, item, invite.email, trailing, "Invited"));
    }
    auto recent = recentRows(team);
    list.insert(list.end(), recent.begin(), recent.end());
    return list;
}

// An absent list means the members have not been loaded, which gives no rows rather than an error;
// openPage() starts that load.
std::vector<LauncherModel::Row> LauncherModel::memberRows(const TeamWorkspace& team) const {
    auto loaded = host_.members(team.id);
    if (!loaded) return {};
    auto members = *loaded;
    // Higher ranks come first, and names are compared only within one role. Being stable, the sort
    // leaves equal names in the host's order.
    std::stable_sort(members.begin(), members.end(), [](const TeamMember& a, const TeamMember& b) {
        if (a.role != b.role) return rank(a.role) > rank(b.role);
        return localizedLess(displayName(a), displayName(b));
    });
    auto me = host_.me();
    std::vector<Row> list;
    for (const auto& member : members) {
        PageItem item;
        item.which = PageItem::Case::member;
        item.member = member;
        item.workspaceId = team.id;
        // Either the id or the email is enough to recognise the user, and the email is compared
        // without regard to case.
        bool mine = me && (me->id == member.id || lowered(me->email) == lowered(member.email));
        list.push_back(itemRow("item:member:" + team.id + ":" + member.id, item,
                               displayName(member) + (mine ? " (you)" : ""),
                               member.email + " · " + TeamRules::capitalizedRoleName(member.role), "People"));
    }
    return list;
}

// Shows at most the first five lines, in the host's order. They are team commands rather than page
// items, so choosing one goes through runTeamCommand(), which needs the drive and item ids stored
// here.
std::vector<LauncherModel::Row> LauncherModel::recentRows(const TeamWorkspace& team) const {
    std::vector<Row> list;
    auto lines = host_.activityLines(team.id);
    for (std::size_t i = 0; i < lines.size() && i < 5; ++i) {
        const auto& line = lines[i];
        LauncherTeamCommand command;
        command.action = LauncherTeamCommand::Action::recent;
        command.workspaceId = team.id;
        command.driveId = line.driveId;
        command.title = line.text;
        command.itemId = line.itemId;
        command.teamName = team.name;
        command.when = CollabRules::ago(line.at, host_.now(), host_.calendar());
        auto row = teamRow(command);
        // teamRow() sets no heading, so it is added afterwards.
        row.heading = "Recent";
        list.push_back(std::move(row));
    }
    return list;
}

// Serves both the personal drives page and the drives section of a team page. On the drives page
// the heading says whether a drive is connected; on a team page the heading is just "Drives", so
// the trailing text says it.
std::vector<LauncherModel::Row> LauncherModel::driveItemRows(LauncherDrives& drives,
                                                             const std::optional<std::string>& workspaceId,
                                                             bool drivesPage) const {
    std::vector<Row> list;
    // Personal drives leave this part of the id empty, as in "item:drive::" followed by the
    // drive's id.
    std::string ws = workspaceId.value_or("");
    // A viewer gets no "New drive" row on a team page; the drives page has it regardless.
    if (drivesPage || !drives.isViewer()) {
        PageItem item;
        item.which = PageItem::Case::newDrive;
        item.workspaceId = workspaceId;
        list.push_back(itemRow("item:newDrive:" + ws, item, "New drive", std::nullopt,
                               drivesPage ? std::nullopt : std::optional<std::string>("Drives")));
    }
    auto shown = drives.openable();
    // Brings connected drives to the front so that each of the two headings covers one unbroken
    // run of rows. The partition is stable, so the order within each group is kept.
    if (drivesPage)
        std::stable_partition(shown.begin(), shown.end(), [&](const DriveInfo& d) { return drives.isMounted(d); });
    // The source of a fork is looked up in the full list, because it need not be among the
    // openable drives.
    auto all = drives.drives();
    for (const auto& drive : shown) {
        bool connected = drives.isMounted(drive);
        std::optional<std::string> trailing;
        // The first state that applies wins: a busy drive that is also read-only shows
        // "Connecting…", and "View only" hides the fork or main drive label.
        if (drives.isBusy(drive)) {
            trailing = "Connecting…";
        } else if (drives.isReadOnly(drive)) {
            trailing = "View only";
        } else if (drivesPage) {
            if (drive.isMain()) {
                trailing = "Main drive";
            } else if (drive.forkedFrom) {
                // If the source drive is no longer in the list, the row has no trailing text.
                for (const auto& other : all)
                    if (other.id == *drive.forkedFrom) trailing = "Fork of " + other.name;
            }
        } else if (connected) {
            trailing = "Connected";
        }
        PageItem item;
        item.which = PageItem::Case::drive;
        item.drive = drive;
        item.workspaceId = workspaceId;
        list.push_back(itemRow("item:drive:" + ws + ":" + drive.id.uppercased(), item, drive.name, trailing,
                               drivesPage ? (connected ? "Connected" : "Not connected") : "Drives"));
    }
    return list;
}

// Gives text only while a page is on screen, and none for a team that can no longer be found.
std::optional<std::string> LauncherModel::pageSubtitle() const {
    if (screen_.which != Screen::Case::page || !screen_.page) return std::nullopt;
    if (screen_.page->which == LauncherPage::Case::drives) {
        auto& drives = host_.personalDrives();
        auto list = drives.drives();
        auto connected =
            std::count_if(list.begin(), list.end(), [&](const DriveInfo& d) { return drives.isMounted(d); });
        return std::to_string(connected) + " of " + std::to_string(list.size()) + " connected";
    }
    auto team = workspace(screen_.page->team);
    if (!team) return std::nullopt;
    auto members = host_.members(team->id);
    // Prefers the loaded members to the workspace's own count: with 3 members loaded and
    // memberCount at 2 this says "3 people". An empty list is treated like one not yet loaded.
    auto count = members && !members->empty() ? static_cast<std::int64_t>(members->size()) : team->memberCount;
    return team->name + " · " + (count == 1 ? std::string("1 person") : std::to_string(count) + " people");
}

// Members, invites and the two creation rows have fixed actions. Only a drive's actions depend on
// live state, so that case leaves the switch and is worked out below.
std::vector<LauncherAction> LauncherModel::pageItemActions(const PageItem& item) const {
    switch (item.which) {
        case PageItem::Case::member:
        case PageItem::Case::invited:
            return {LauncherAction::showInSettings, LauncherAction::copyEmail};
        case PageItem::Case::newDrive:
        case PageItem::Case::invite:
            return {LauncherAction::showInSettings};
        case PageItem::Case::drive:
            break;
    }
    auto* drives = drivesModel(item.workspaceId);
    // Covers a team that has gone since the row was built, as well as an item without a drive.
    if (!drives || !item.drive) return {};
    bool drivesPage = !item.workspaceId;
    std::vector<LauncherAction> list;
    // Eject and reveal need a mounted drive; otherwise connect takes the first place.
    if (drives->isMounted(*item.drive))
        list = {LauncherAction::open, LauncherAction::reveal, LauncherAction::eject};
    else
        list = {LauncherAction::connect, LauncherAction::open};
    if (drivesPage) list.push_back(LauncherAction::fork);
    return list;
}

// The order matters, because teamCommandRows() keeps only the first few matches. Within a team,
// drives come before inviting and onboarding.
std::vector<LauncherTeamCommand> LauncherModel::teamCommands() const {
    std::vector<LauncherTeamCommand> list;
    for (const auto& team : host_.workspaces()) {
        if (auto* drives = host_.teamDrives(team.id)) {
            for (const auto& drive : drives->openable()) {
                auto volume = drives->volumeName(drive);
                // The braces fill LauncherTeamCommand by position, so reordering its fields would
                // change what these entries mean.
                list.push_back({LauncherTeamCommand::Action::open, team.id, drive.id, "Open team drive " + volume,
                                drives->isReadOnly(drive), std::nullopt, "", std::nullopt});
                if (drives->isMounted(drive))
                    list.push_back({LauncherTeamCommand::Action::eject, team.id, drive.id, "Eject team drive " + volume,
                                    false, std::nullopt, "", std::nullopt});
            }
        }
        if (canManage(team.role)) {
            list.push_back({LauncherTeamCommand::Action::invite, team.id, std::nullopt, "Invite to " + team.name, false,
                            std::nullopt, "", std::nullopt});
            list.push_back({LauncherTeamCommand::Action::onboarding, team.id, std::nullopt,
                            "Team onboarding for " + team.name, false, std::nullopt, "", std::nullopt});
        }
    }
    return list;
}

// Leaves out teams whose name alone matches the query, as pageEntries() already offers their page
// by the same test. For a team called Design, "design" gives the page entry but no commands, while
// "invite design" does not match the name and so brings up "Invite to Design".
std::vector<LauncherModel::Row> LauncherModel::teamCommandRows(const std::string& query) const {
    std::set<std::string> named;
    for (const auto& team : host_.workspaces())
        if (matches(team.name, query)) named.insert(team.id);
    std::vector<Row> list;
    for (const auto& command : teamCommands()) {
        // The limit of four counts rows kept, not commands looked at.
        if (list.size() == 4) break;
        if (named.count(command.workspaceId) || !matches(command.title, query)) continue;
        list.push_back(teamRow(command));
    }
    return list;
}

std::vector<LauncherModel::Row> LauncherModel::teamSetUpRows() const {
    std::vector<Row> list;
    for (const auto& [id, step] : host_.teamSetups()) {
        auto team = workspace(id);
        // A setup can refer to a team that is not in the host's list, and then it has no name to
        // show.
        if (!team) continue;
        LauncherTeamCommand command;
        command.action = LauncherTeamCommand::Action::setUp;
        command.workspaceId = id;
        command.title = "Finish setting up " + team->name;
        command.teamName = team->name;
        // The next step goes in `when` because teamRow() shows that field as the trailing text.
        command.when = std::string("Next: ") + (step == TeamSetupNext::invite ? "Invite your team" : "Done");
        list.push_back(teamRow(command));
    }
    return list;
}

// The id joins action, team and drive. Recent rows add their title, since several lines can share
// all three and would otherwise get the same id.
LauncherModel::Row LauncherModel::teamRow(const LauncherTeamCommand& command) const {
    Row row;
    row.id = "team:" + std::string(rawValue(command.action)) + ":" + command.workspaceId + ":" +
             (command.driveId ? command.driveId->uppercased() : "") + ":" +
             (command.action == LauncherTeamCommand::Action::recent ? command.title : "");
    row.kind = Row::Kind::team;
    row.payload = command;
    row.title = command.title;
    // "View only" takes precedence over `when`, so a command with both shows only the former.
    row.trailing = command.viewOnly ? std::optional<std::string>("View only") : command.when;
    return row;
}

// The command may come from a row built earlier, so team and drive are looked up again and the
// call does nothing if the one it needs is gone.
void LauncherModel::runTeamCommand(const LauncherTeamCommand& command) {
    auto team = workspace(command.workspaceId);
    if (!team) return;
    // Also sets `drives` for the caller, which is non-null whenever a drive is returned. It
    // searches all the team's drives, not just the openable ones.
    auto findDrive = [&](LauncherDrives*& drives) -> std::optional<DriveInfo> {
        drives = host_.teamDrives(team->id);
        if (!drives || !command.driveId) return std::nullopt;
        for (const auto& drive : drives->drives())
            if (drive.id == *command.driveId) return drive;
        return std::nullopt;
    };
    LauncherDrives* drives = nullptr;
    switch (command.action) {
        case LauncherTeamCommand::Action::open:
            if (auto drive = findDrive(drives)) drives->open(*drive);
            return;
        case LauncherTeamCommand::Action::eject:
            if (auto drive = findDrive(drives)) drives->eject(*drive);
            return;
        case LauncherTeamCommand::Action::invite:
            host_.showTeamSettings(team->id, LauncherHost::TeamPaneFocus::invite);
            return;
        case LauncherTeamCommand::Action::recent:
            // Opening the comments takes both a drive and an item; a line lacking either leads to
            // the team's activity settings instead.
            if (command.driveId && command.itemId)
                host_.openComments(DriveScope{host_.teamDriveScope(team->id, *command.driveId)}, *command.itemId);
            else
                host_.showTeamSettings(team->id, LauncherHost::TeamPaneFocus::activity);
            return;
        case LauncherTeamCommand::Action::setUp:
            host_.openTeamSetup(team->id, false);
            return;
        case LauncherTeamCommand::Action::onboarding:
            host_.openTeamSetup(team->id, true);
            return;
    }
}

// An unknown total, zero and a negative number all give no text, so callers need not handle "0
// comments".
std::optional<std::string> LauncherModel::commentCountText(const DriveScope& drive, const UUID& fileId) const {
    auto total = host_.commentTotal(drive, fileId);
    if (!total || *total <= 0) return std::nullopt;
    return *total == 1 ? std::string("1 comment") : std::to_string(*total) + " comments";
}

// Decided by the drive's own record on disk: it is a team drive if drive.json names a workspace.
// The main drive is ruled out before any file is read, and an absent source or record counts as
// no.
bool LauncherModel::isTeamDriveRow(const Row& row) const {
    if (row.drive.id == DriveScope::main.id) return false;
    auto source = host_.mounterSource();
    if (!source) return false;
    // The folder name uses the lower-case id, unlike row ids, which use upper case.
    auto record = MountedDrive::read(*source / "Drives" / row.drive.id.lowercased() / "drive.json");
    return record && record->workspaceId;
}

// Clears what belonged to the previous screen (picks, query, selection, scroll position, actions
// list) so the new page starts at its top, unfiltered.
void LauncherModel::openPage(const LauncherPage& page) {
    setScreen(Screen::pageScreen(page));
    clearPick();
    setQuery("");
    setSelection(0);
    setListTop(0);
    setShowingActions(false);
    setStaysOpen(true);
    if (page.which != LauncherPage::Case::team) return;
    auto team = workspace(page.team);
    if (!team) return;
    // Activity is requested only from the callback of the people load. The model may be destroyed
    // before that callback runs, hence the QPointer check, and the team is captured by value
    // because the local one is gone by then.
    host_.loadPeople(*team, [guard = QPointer<LauncherModel>(this), team = *team] {
        if (guard) guard->host_.loadActivity(team, 60, [] {});
    });
}

}  // namespace tarnu
