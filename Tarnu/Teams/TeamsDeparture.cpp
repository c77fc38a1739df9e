// When this computer learns that its person is no longer in a team (the
// service stopped listing it: they were removed, or left from another
// computer): the person is told, the team's drives are ejected so they take
// no more writes, and every file written there that never reached the store
// is copied into a folder of the person's own drive, which the message
// names, before the team is forgotten here. Nothing stays only in a drive's
// Staging folder, which no screen shows.
//
// The teams this computer knew are remembered per signed-in person in the
// shared defaults, so that a departure learnt at a later start is handled
// the same way.
//
// The same look at the service's rows follows what other people changed
// while this computer only watched (a join, a role, an ownership offer and
// its acceptance, a drive): the list is read again when a row moved, and the
// people and drive lists the screens show are read again.

#include <fmt/format.h>

#include <QPointer>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "Tarnu/Store/CopyToMyDrive.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveMounts.h"
#include "Tarnu/Store/DriveScope.h"
#include "Tarnu/Teams/TeamRules.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCore/Platform/PathSafety.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"

namespace tarnu {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view knownKey = "knownTeams";

std::string filesText(std::size_t count) { return count == 1 ? "1 file" : fmt::format("{} files", count); }

}  // namespace

// ---- What this computer knew ------------------------------------------------------

std::vector<TeamWorkspace> TeamsModel::knownTeams() const {
    std::vector<TeamWorkspace> teams;
    if (!me_) return teams;
    try {
        auto stored = defaults_.getValue(knownKey);
        if (!stored || !stored->is_object()) return teams;
        for (const auto& [id, entry] : stored->items()) {
            if (!entry.is_object() || entry.value("user", "") != me_->id) continue;
            TeamWorkspace team;
            team.id = id;
            team.name = entry.value("name", "");
            team.role = TeamWorkspace::Role::member;
            teams.push_back(std::move(team));
        }
    } catch (const std::exception&) {
        // An unreadable record knows nothing.
    }
    return teams;
}

void TeamsModel::rememberTeams(const std::vector<TeamWorkspace>& teams) {
    if (!me_) return;
    // Written only when a team or a name is new: every refresh comes here.
    const auto known = knownTeams();
    const bool same = std::all_of(teams.begin(), teams.end(), [&](const TeamWorkspace& team) {
        return std::any_of(known.begin(), known.end(),
                           [&](const TeamWorkspace& each) { return each.id == team.id && each.name == team.name; });
    });
    if (same) return;
    try {
        defaults_.update(knownKey, [&](const std::optional<nlohmann::json>& stored) {
            nlohmann::json record = stored && stored->is_object() ? *stored : nlohmann::json::object();
            for (const auto& team : teams) record[team.id] = {{"name", team.name}, {"user", me_->id}};
            return std::optional<nlohmann::json>(std::move(record));
        });
    } catch (const std::exception&) {
        // Only a departure learnt after a restart goes unnoticed.
    }
}

void TeamsModel::forgetKnown(const std::string& id) {
    try {
        defaults_.update(knownKey, [&](const std::optional<nlohmann::json>& stored) -> std::optional<nlohmann::json> {
            if (!stored || !stored->is_object()) return stored;
            nlohmann::json record = *stored;
            record.erase(id);
            return record;
        });
    } catch (const std::exception&) {
    }
}

// ---- Learning of it -----------------------------------------------------------------

namespace {

// What a listing of the person's teams carries that other people change:
// compared with the team as listed, a difference means the list is behind.
// The key version is left out: the listing takes it from the signed
// history, which may name a key the service's row does not count yet.
bool sameListedFacts(const TeamWorkspace& row, const TeamWorkspace& listed) {
    return row.name == listed.name && row.role == listed.role && row.memberCount == listed.memberCount &&
           row.ownerEmail == listed.ownerEmail && row.handover == listed.handover;
}

}  // namespace

void TeamsModel::checkMembership(Completion done) {
    if (!done) done = [] {};
    auto service = service_;
    if (!service || !me_) return done();
    onWorker(
        [service, this, done]() -> Then {
            // The service's own list of the person's teams: one request,
            // without the upkeep a full listing runs for every team.
            std::vector<TeamWorkspace> rows;
            if (auto production = std::dynamic_pointer_cast<TarnuTeamService>(service))
                for (const auto& row : production->api()->teams()) rows.push_back(row.workspace());
            else
                rows = service->workspaces();
            return [this, rows = std::move(rows), done] {
                std::set<std::string> listed;
                for (const auto& row : rows) listed.insert(row.id);
                auto known = knownTeams();
                known.insert(known.end(), workspaces_.begin(), workspaces_.end());
                const bool gone = std::any_of(known.begin(), known.end(),
                                              [&](const TeamWorkspace& team) { return !listed.count(team.id); });
                // Another person's change shows in the rows first (a join, a
                // new role, an offer, its acceptance, a new owner): a row that
                // moved since the last poll, or one that disagrees with the
                // list at the first look, has the whole list read again, so
                // that the hand-over finishes and the panes follow within a
                // poll rather than at the next full listing.
                std::set<std::string> moved;
                for (const auto& row : rows) {
                    const auto before = polledRows_.find(row.id);
                    const TeamWorkspace* listedTeam = findTeam(row.id);
                    if (before != polledRows_.end() ? before->second != row
                                                    : !listedTeam || !sameListedFacts(row, *listedTeam))
                        moved.insert(row.id);
                }
                polledRows_.clear();
                for (const auto& row : rows) polledRows_.emplace(row.id, row);
                if (!gone && moved.empty()) return followChanges({}, done);
                refresh([this, moved, done] { followChanges(moved, done); });
            };
        },
        // Not shown: the next poll asks again.
        [done](std::exception_ptr) { done(); });
}

void TeamsModel::followChanges(std::set<std::string> moved, Completion done) {
    // The drive lists follow new drives and drives opened to the person;
    // nothing waits for them.
    for (const auto& team : workspaces_) followDrives(team);
    // The people of a moved team that a screen has shown are read again, in
    // list order, one team after the other.
    std::vector<TeamWorkspace> teams;
    for (const auto& team : workspaces_)
        if (moved.count(team.id) && members_.count(team.id)) teams.push_back(team);
    followPeopleFrom(std::move(teams), 0, std::move(done));
}

void TeamsModel::followPeopleFrom(std::vector<TeamWorkspace> teams, std::size_t index, Completion done) {
    if (index >= teams.size()) return done();
    const TeamWorkspace team = teams[index];
    std::set<std::string> before;
    for (const auto& member : members_[team.id]) before.insert(member.id);
    loadPeople(team, [this, team, before = std::move(before), teams = std::move(teams), index, done] {
        // Someone the person did not add from here joined a team they
        // manage (by a link, or approved on another computer): said once,
        // as the list that shows them arrives.
        // A team forgotten meanwhile has no list to tell of.
        const auto now = members_.find(team.id);
        if (canManage(team.role) && now != members_.end())
            for (const auto& member : now->second)
                if (!before.count(member.id) && !(me_ && member.id == me_->id))
                    notices_->postMemberJoined(team, member);
        followPeopleFrom(teams, index + 1, done);
    });
}

void TeamsModel::followDrives(const TeamWorkspace& team) {
    // Only a team a screen has shown (its drive list read, its people read
    // for its rows) is followed: nothing on this computer shows the others.
    auto found = teamDrives_.find(team.id);
    if (found == teamDrives_.end() || !found->second->list() || !members_.count(team.id)) return;
    WorkspaceDrives* list = found->second.get();
    // The drives known to be closed to the person, and every drive listed,
    // before the list is read again.
    std::set<UUID> closed, seen;
    for (const auto& drive : list->drives()) {
        seen.insert(drive.id);
        if (!list->canOpen(drive) && !list->accessUnread(drive)) closed.insert(drive.id);
    }
    QPointer<TeamsModel> self(this);
    QPointer<WorkspaceDrives> guard(list);
    list->refresh([self, guard, team, closed = std::move(closed), seen = std::move(seen)] {
        if (!self || !guard) return;
        for (const auto& drive : guard->drives()) {
            const bool restricted = guard->isRestricted(drive) || guard->accessState(drive).isRestricted;
            if (!restricted || !guard->canOpen(drive)) continue;
            // Opened to the person, or made private with them on it elsewhere.
            if (closed.count(drive.id) || !seen.count(drive.id))
                self->notices_->postDriveOpened(team, drive.name, drive.id);
        }
    });
}

void TeamsModel::noticeDepartures(const std::vector<TeamWorkspace>& before, const std::vector<TeamWorkspace>& now) {
    // The teams held in memory were listed for whoever was signed in then:
    // they count only for the same person. The remembered ones are kept per
    // person, so they count at a first listing after a start too.
    const bool samePerson = me_ && listedFor_ == me_->id;
    listedFor_ = me_ ? std::optional<std::string>(me_->id) : std::nullopt;
    if (!me_) return;
    std::vector<TeamWorkspace> had = knownTeams();
    if (samePerson)
        for (const auto& team : before)
            if (std::none_of(had.begin(), had.end(), [&](const TeamWorkspace& each) { return each.id == team.id; }))
                had.push_back(team);
    rememberTeams(now);
    for (const auto& team : had) {
        const bool listed =
            std::any_of(now.begin(), now.end(), [&](const TeamWorkspace& each) { return each.id == team.id; });
        if (!listed) depart(team);
    }
}

// ---- Handling it --------------------------------------------------------------------

TeamsModel::KeptFiles TeamsModel::keepUnstored(const std::vector<UUID>& scopes, const fs::path& personal,
                                               const std::string& teamName) {
    KeptFiles kept;
    std::optional<fs::path> folder;
    for (const UUID& scope : scopes) {
        const DriveScope drive{scope};
        auto catalog = DriveCatalog::load(drive);
        if (!catalog) continue;
        const auto lookup = DriveCatalog::lookup(catalog->entries);
        for (const auto& entry : catalog->entries) {
            if (entry.state != DriveEntry::State::writing && entry.state != DriveEntry::State::pending) continue;
            auto staged = drive.stagingFile(entry.fileId);
            std::error_code error;
            if (!staged || !fs::is_regular_file(*staged, error)) continue;
            auto path = DriveCatalog::path(entry, lookup);
            if (!path) continue;
            if (!folder) {
                // One folder a departure, named after the team and never over
                // one the person has.
                std::vector<std::string> taken;
                for (auto it = fs::directory_iterator(personal, error); !error && it != fs::directory_iterator();
                     it.increment(error))
                    taken.push_back(it->path().filename().string());
                if (error) {
                    kept.error = error.message();
                    return kept;
                }
                std::string name = TeamRules::cleanName("From " + teamName);
                kept.folder = CopyToMyDrive::uniqueName(name, true, taken);
                folder = containedJoin(personal, *kept.folder);
                if (!folder || !fs::create_directory(*folder, error) || error) {
                    kept.error = error ? error.message() : "The folder's name isn't one a drive can hold.";
                    return kept;
                }
            }
            // A drive of the team may hold the same path as another one.
            auto target = containedJoinPath(*folder, *path);
            if (!target) continue;
            if (fs::exists(*target, error)) {
                auto name =
                    CopyToMyDrive::uniqueName(target->filename().string(), false, {target->filename().string()});
                target = target->parent_path() / name;
            }
            fs::create_directories(target->parent_path(), error);
            if (!error) fs::copy_file(*staged, *target, fs::copy_options::none, error);
            if (error) {
                kept.error = error.message();
                return kept;
            }
            ++kept.files;
        }
    }
    return kept;
}

std::string TeamsModel::departedText(const std::string& teamName, const KeptFiles& kept) {
    std::string text = "You're no longer a member of " + teamName + ", so Tarnu ejected its drives.";
    if (kept.files > 0 && kept.folder)
        text += fmt::format(" {} written there and not stored {} kept in your own drive, in the folder \u201c{}\u201d.",
                            filesText(kept.files), kept.files == 1 ? "is" : "are", *kept.folder);
    return text;
}

std::pair<std::vector<UUID>, std::vector<UUID>> TeamsModel::teamScopes(const TeamWorkspace& team) {
    // The drives this computer had of the team: those it remembers for the
    // next login, those its list names, and those connected now.
    WorkspaceDrives& list = drives(team);
    std::set<UUID> scopes;
    for (const auto& record : list.mountedDrives()) scopes.insert(record.id);
    if (list.list())
        for (const auto& drive : list.list()->drives) scopes.insert(list.scopeID(drive));
    // Any drive whose record here names the team, mounted or not.
    std::error_code error;
    const fs::path sources = mounter_.state().sourceDir() / "Drives";
    for (auto it = fs::directory_iterator(sources, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        auto scope = UUID::parse(it->path().filename().string());
        if (!scope || scopes.count(*scope)) continue;
        auto record = MountedDrive::read(it->path() / "drive.json");
        if (record && record->workspaceId == team.id) scopes.insert(*scope);
    }
    std::vector<UUID> mounted;
    for (const auto& [scope, point] : mounter_.state().driveMounts()) {
        auto record = mounter_.state().driveRecord(scope);
        if (scopes.count(scope) || (record && record->workspaceId == team.id)) {
            scopes.insert(scope);
            mounted.push_back(scope);
        }
    }
    return {std::vector<UUID>(scopes.begin(), scopes.end()), std::move(mounted)};
}

void TeamsModel::depart(const TeamWorkspace& team) {
    if (!departing_.insert(team.id).second) return;
    auto [scopes, mounted] = teamScopes(team);
    mounter_.log("team " + team.id + ": no longer listed for this person; ejecting its drives");
    ejectDeparted(team, std::move(scopes), std::move(mounted), 0);
}

void TeamsModel::keepOnLeaving(const TeamWorkspace& team, const std::string& done, Completion then) {
    auto scopes = teamScopes(team).first;
    const auto personal = mounter_.state().mountedAt();
    if (!personal) {
        forget(team);
        return then();
    }
    QPointer<TeamsModel> self(this);
    onWorker(
        [self, team, done, then, scopes = std::move(scopes), personal = *personal]() -> Then {
            auto kept = keepUnstored(scopes, personal, team.name);
            return [self, team, done, then, kept] {
                if (!self) return;
                if (kept.error) {
                    // Kept as a team this computer knew: the refresh that
                    // follows finds it gone and tries the copy again.
                    self->announceDeparture(team.name, "You " + done + " " + team.name +
                                                           ". Tarnu couldn't copy the files written there and not "
                                                           "stored into your own drive (" +
                                                           *kept.error + "); it tries again.");
                    return then();
                }
                self->forget(team);
                if (kept.files > 0)
                    self->announceDeparture(
                        team.name, fmt::format("You {} {}. {} written there and not stored {} kept in your own drive, "
                                               "in the folder \u201c{}\u201d.",
                                               done, team.name, filesText(kept.files), kept.files == 1 ? "is" : "are",
                                               *kept.folder));
                then();
            };
        },
        [self, team, then](std::exception_ptr) {
            if (self) self->forget(team);
            then();
        });
}

void TeamsModel::ejectDeparted(const TeamWorkspace& team, std::vector<UUID> scopes, std::vector<UUID> mounted,
                               std::size_t index) {
    QPointer<TeamsModel> self(this);
    if (index < mounted.size()) {
        const UUID scope = mounted[index];
        mounter_.ejectForLostAccess(scope, "You're no longer in " + team.name + ", so you can no longer open it",
                                    [self, team, scopes = std::move(scopes), mounted, index]() mutable {
                                        if (self)
                                            self->ejectDeparted(team, std::move(scopes), std::move(mounted), index + 1);
                                    });
        return;
    }
    for (const UUID& scope : mounted) {
        if (!mounter_.isMounted(scope)) continue;
        // A file held open keeps the drive, and it still takes writes: what
        // is kept is copied only once it has let go. The next poll tries again.
        const std::string text = "You're no longer a member of " + team.name +
                                 ". Close the files open on its drives so that Tarnu can eject them and keep what "
                                 "wasn't stored in your own drive.";
        if (saidHeld_.insert(team.id).second) announceDeparture(team.name, text);
        departing_.erase(team.id);
        return;
    }
    keepThenForget(team, std::move(scopes));
}

void TeamsModel::keepThenForget(const TeamWorkspace& team, std::vector<UUID> scopes) {
    const auto personal = mounter_.state().mountedAt();
    if (!personal) {
        // Nowhere to keep the files yet: they stay where they are, and the
        // team stays remembered until the own drive is connected.
        if (saidWaiting_.insert(team.id).second)
            announceDeparture(team.name,
                              "You're no longer a member of " + team.name +
                                  ". Files written to its drives and not stored stay on this computer until your own "
                                  "drive is connected; Tarnu then keeps them in it.");
        departing_.erase(team.id);
        return;
    }
    QPointer<TeamsModel> self(this);
    onWorker(
        [self, team, scopes = std::move(scopes), personal = *personal]() -> Then {
            auto kept = keepUnstored(scopes, personal, team.name);
            return [self, team, kept] {
                if (self) self->keptFiles(team, kept);
            };
        },
        [self, team](std::exception_ptr) {
            if (self) self->departing_.erase(team.id);
        });
}

void TeamsModel::keptFiles(const TeamWorkspace& team, const KeptFiles& kept) {
    departing_.erase(team.id);
    if (kept.error) {
        mounter_.log("team " + team.id + ": couldn't keep the files not stored: " + *kept.error);
        if (saidWaiting_.insert(team.id).second)
            announceDeparture(team.name,
                              "You're no longer a member of " + team.name +
                                  ". Tarnu couldn't copy the files written there and not stored into your own drive (" +
                                  *kept.error + "); they stay on this computer and it tries again.");
        return;
    }
    // Nothing connects the team's drives at the next login.
    try {
        defaults_.remove("mountedDrives." + team.id);
    } catch (const std::exception&) {
    }
    forget(team);
    saidHeld_.erase(team.id);
    saidWaiting_.erase(team.id);
    announceDeparture(team.name, departedText(team.name, kept));
}

void TeamsModel::announceDeparture(const std::string& teamName, const std::string& text) {
    setLastError(text);
    notices_->postDeparture(teamName, text);
    if (onDeparted) onDeparted(text);
}

}  // namespace tarnu
