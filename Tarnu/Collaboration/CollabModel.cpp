/*
 * Keeps comment counts, notifications and their wording up to date, and hands them on as file
 * badges and desktop notices. A tick starts a poll at most once per interval: it counts team by
 * team, writes the badges from the counts, then refreshes the notifications, words each one and
 * announces the new ones. Service calls run on workers through onWorker, and the function a worker
 * returns is posted to the model's queue, where the shared maps are changed. A step that fails
 * keeps the earlier values and still leads to the next one, because the polling flag is cleared
 * only by the last completion.
 */
#include "Tarnu/Collaboration/CollabModel.h"

#include <QPointer>
#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>

#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveScope.h"
#include "Tarnu/Teams/TeamRules.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCore/CollaborationService/TarnuCollaborationService.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Workspace/Workspace.h"

namespace tarnu {

namespace fs = std::filesystem;
using Kind = TeamNotification::Kind;

// The parse result is dereferenced untested when the program starts, so this text has to remain a
// valid UUID.
const UUID CollabModel::mainDrive = *UUID::parse("00000000-0000-4000-8000-000000000001");

void to_json(nlohmann::json& out, const CommentItem& item) {
    out = {{"driveId", item.driveId.uppercased()}, {"itemId", item.itemId.uppercased()}};
}

void from_json(const nlohmann::json& in, CommentItem& item) {
    auto drive = UUID::parse(in.at("driveId").get<std::string>());
    auto file = UUID::parse(in.at("itemId").get<std::string>());
    // Both identifiers are tested before `item` is assigned, so input that fails leaves it as it
    // was. A missing key throws earlier, from `at`.
    if (!drive || !file) throw nlohmann::json::other_error::create(501, "not a UUID", &in);
    item = {*drive, *file};
}

namespace {

std::optional<MountedDrive> driveRecord(const CollabMounts& mounts, const UUID& drive) {
    // The folder name is in lower case, while the JSON above writes identifiers in upper case. On
    // a file system that tells case apart, the wrong one finds no record.
    return MountedDrive::read(mounts.sourceDir() / "Drives" / drive.lowercased() / "drive.json");
}

double secondsOf(Date date) { return std::chrono::duration<double>(date.time_since_epoch()).count(); }

// The inverse of secondsOf. The cast cuts off what is finer than Date's own tick, so a time read
// back may differ by a tiny amount from the one stored.
Date dateOf(double seconds) {
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds)));
}

// The kinds that may become a desktop notice. Accepted invites and additions to a team are worded
// for the list but not announced.
bool announced(Kind kind) {
    return kind == Kind::mention || kind == Kind::reply || kind == Kind::comment || kind == Kind::team;
}

}  // namespace

// The teams model is held by reference and has to outlive this one; its defaults store is used
// here too.
CollabModel::CollabModel(TeamsModel& teams, Options options, QObject* parent)
    : QObject(parent), teams_(teams), options_(std::move(options)), defaults_(teams.defaults()), queue_(this) {}

CollabModel::~CollabModel() {
    // Closed before the jobs are stopped, so that an answer finishing during the wait is not run
    // on a model being destroyed.
    queue_.close();
    // The jobs touch what they captured of this model: they end before any of it goes.
    jobs_.stop();
}

void CollabModel::onWorker(std::function<Then(std::stop_token)> work, std::function<void()> failed) {
    // `work` runs off the model's thread and should leave the model's changing state alone; the
    // function it returns runs through the queue and may change it. The poster is taken here, so
    // the job does not reach for `queue_` itself. An empty result posts nothing, which also means
    // that no completion follows.
    auto post = queue_.poster();
    jobs_.start([work = std::move(work), failed = std::move(failed), post](std::stop_token stop) {
        Then then;
        bool ok = true;
        try {
            then = work(stop);
        } catch (...) {
            // Whatever was thrown is dropped: callers learn only that the work failed, through
            // `failed`, which is posted to the queue like a normal answer.
            ok = false;
        }
        // A stopped job's model is going: nothing of it is posted.
        if (stop.stop_requested()) return;
        if (!ok) {
            if (failed) post(failed);
        } else if (then) {
            post(std::move(then));
        }
    });
}

// ---- The service ---------------------------------------------------------------------

void CollabModel::setOverride(std::optional<CollabService> service) {
    override_ = std::move(service);
    emit overrideChanged();
}

std::optional<CollabService> CollabModel::service() {
    // An override wins over everything and is returned without touching the cached service, which
    // is there again once the override is removed.
    if (override_) return override_;
    const std::shared_ptr<TeamService>& teamService = teams_.service();
    // The collaboration service is built on this one kind of team service. With another kind, or
    // with none, there is no service, and callers finish without asking anything.
    auto production = std::dynamic_pointer_cast<TarnuTeamService>(teamService);
    if (!production) return std::nullopt;
    // The address alone is not enough: a new team service could be allocated where a freed one
    // was. An expired `madeFor` shows that the cached service belongs to the old one.
    if (made_ && made_->identity == teamService.get() && !made_->madeFor.expired()) return made_->service;
    made_ = Made{CollabService::of(std::make_shared<TarnuCollaborationService>(production)), teamService,
                 teamService.get()};
    return made_->service;
}

// ---- Polling and comment counts ----------------------------------------------------------

void CollabModel::setPolling(bool value) {
    if (polling_ == value) return;
    polling_ = value;
    emit pollingChanged();
}

void CollabModel::tick(std::shared_ptr<const CollabMounts> mounts) {
    if (!service() || polling_) return;
    const Date now = options_.now();
    // The interval has to be exceeded, not just reached: if it were 60 seconds, a tick at exactly
    // 60 would not poll and the next later one would. The time is stored before the poll starts,
    // so a failed poll waits as long as a good one.
    if (now <= lastPoll_ + pollInterval) return;
    lastPoll_ = now;
    emit lastPollChanged();
    setPolling(true);
    // Only this completion clears the flag, and tick does nothing while it is set. Each path
    // through poll therefore has to end in its completion, or polling would stop for good.
    poll(std::move(mounts), [this] { setPolling(false); });
}

void CollabModel::poll(std::shared_ptr<const CollabMounts> mounts, Completion done) {
    auto finished = [done = std::move(done)] {
        if (done) done();
    };
    auto chosen = service();
    if (!chosen) return finished();
    // The order matters: the badges are made from the counts just read, and the notifications come
    // last, when countFrom has had the members loaded that their wording uses.
    countFrom(teams_.workspaces(), 0, *chosen, [this, mounts, finished] {
        if (mounts) writeBadges(*mounts);
        refreshNotifications(finished);
    });
}

void CollabModel::countFrom(std::vector<TeamWorkspace> teams, std::size_t index, CollabService service,
                            Completion done) {
    // The teams are handled one after another: each answer calls this again with the next index.
    // With two teams the indexes are 0, 1 and then 2, which ends the chain and calls `done`.
    if (index >= teams.size()) return done();
    // Copied before the list is moved into the lambda below; a reference would point into a vector
    // that has been moved away.
    const TeamWorkspace team = teams[index];
    QPointer<CollabModel> alive(this);
    auto count = [this, alive, teams = std::move(teams), index, service, done, team]() mutable {
        if (!alive) return;
        // Serves success and failure alike, so one team that cannot be counted keeps its old
        // counts and does not hold up the others.
        auto next = [this, teams, index, service, done] { countFrom(teams, index + 1, service, done); };
        onWorker(
            [this, service, team, next](std::stop_token stop) {
                auto list = service.comments->counts(team, stop);
                return Then([this, team, list = std::move(list), next] {
                    std::map<CommentItem, CommentCount> byItem;
                    for (const auto& each : list) byItem.emplace(CommentItem{each.driveId, each.itemId}, each);
                    auto& stored = counts_[team.id];
                    // The signal goes out only when something differs, so a poll that brings the
                    // same counts does not make the views redraw.
                    if (stored != byItem) {
                        stored = std::move(byItem);
                        emit countsChanged();
                    }
                    next();
                });
            },
            next);
    };
    // Members first, so the notifications' names and excerpts can use them.
    if (!teams_.members().count(team.id))
        teams_.loadPeople(team, std::move(count));
    else
        count();
}

void CollabModel::writeBadges(const CollabMounts& mounts) {
    // A run launched with flags leaves the shared badge file untouched.
    if (options_.launchedWithFlags) return;
    const BadgePlan plan = badgePlan(counts_, mounts);
    CommentBadges::save(plan.marks, plan.commentable, options_.commentsURL);
}

CollabModel::BadgePlan CollabModel::badgePlan(const Counts& counts, const CollabMounts& mounts) {
    BadgePlan plan;
    using Marks = std::map<UUID, std::map<UUID, CommentBadges::Mark>>;
    std::map<std::string, Marks> byDrive;
    // Builds the marks of a team when its first drive asks and reuses them for its other drives,
    // so the counts of a team are walked once. An item with 3 comments and 1 mention gets the
    // mention mark, one with 3 and 0 the comments mark, and one with a total of 0 none.
    auto indexOf = [&](const std::string& team) -> const Marks& {
        auto [it, made] = byDrive.try_emplace(team);
        if (made)
            if (auto found = counts.find(team); found != counts.end())
                for (const auto& [item, count] : found->second)
                    if (count.total > 0)
                        it->second[item.driveId][item.itemId] =
                            count.mentions > 0 ? CommentBadges::Mark::mention : CommentBadges::Mark::comments;
        return it->second;
    };
    for (const UUID& drive : mounts.connectedDrives()) {
        auto record = driveRecord(mounts, drive);
        // A drive whose record lacks the team or the drive identifier is neither commentable nor
        // marked.
        if (!record || !record->workspaceId || !record->driveId) continue;
        // Entered before the marks are looked up, so a team drive without any comments still
        // counts as commentable. Both parts of the plan are keyed by the connected drive's
        // identifier, while the marks are looked up under the team's own drive identifier.
        plan.commentable.insert(drive);
        const Marks& index = indexOf(*record->workspaceId);
        if (auto found = index.find(*record->driveId); found != index.end() && !found->second.empty())
            plan.marks[drive] = found->second;
    }
    return plan;
}

std::optional<std::pair<TeamWorkspace, CommentItem>> CollabModel::commentItem(const DriveFile& file,
                                                                              const CollabMounts& mounts) {
    if (file.drive.id == mainDrive) return std::nullopt;
    // The drive's record on disk names the team directly. If there is none, or the team is not in
    // the list, the search below computes the scope identifier of each team's drives until one
    // equals the file's.
    if (auto record = driveRecord(mounts, file.drive.id); record && record->workspaceId && record->driveId)
        if (const TeamWorkspace* team = findTeam(*record->workspaceId))
            return std::pair{*team, CommentItem{*record->driveId, file.fileId}};
    const std::vector<TeamWorkspace> teams = teams_.workspaces();
    for (const auto& team : teams) {
        WorkspaceDrives& drives = teams_.drives(team);
        const std::vector<DriveInfo> list =
            drives.list() ? drives.list()->live()
                          : std::vector<DriveInfo>{DriveInfo::main(std::string(Workspace::mainDriveName))};
        for (const auto& drive : list)
            if (TeamRules::driveScopeID(team.id, drive.id) == file.drive.id)
                return std::pair{team, CommentItem{drive.id, file.fileId}};
    }
    return std::nullopt;
}

std::optional<CommentCount> CollabModel::count(const TeamWorkspace& team, const CommentItem& item) const {
    // Nothing means that no count is known for the item, which is not the same as a count of zero.
    auto found = counts_.find(team.id);
    if (found == counts_.end()) return std::nullopt;
    auto entry = found->second.find(item);
    if (entry == found->second.end()) return std::nullopt;
    return entry->second;
}

std::vector<TeamMember> CollabModel::members(const std::string& team) const {
    auto found = teams_.members().find(team);
    return found == teams_.members().end() ? std::vector<TeamMember>{} : found->second;
}

void CollabModel::loadFormer(const TeamWorkspace& team, Completion done) {
    auto finished = [done = std::move(done)] {
        if (done) done();
    };
    std::shared_ptr<TeamService> teamService = teams_.service();
    std::set<std::string> current;
    for (const auto& member : members(team.id)) current.insert(member.id);
    auto read = formerReadWith_.find(team.id);
    // The former members are read again only when the set of current members differs from the one
    // at the last read, since someone leaving or joining shows there. Without a team service
    // nothing is read.
    if ((former_.count(team.id) && read != formerReadWith_.end() && read->second == current) || !teamService)
        return finished();
    onWorker(
        [this, teamService, team, current, finished](std::stop_token stop) {
            std::optional<MemberList> list = teamService->open(team).memberList();
            return Then([this, list = std::move(list), team, current, finished] {
                // A missing list is not recorded as read, so the next call tries again. A list
                // without former members is recorded, as an empty map.
                if (list) {
                    std::map<std::string, std::string> byUser;
                    for (const auto& entry : list->former.value_or(std::vector<MemberList::Entry>{}))
                        byUser.emplace(entry.userId, entry.email);
                    // The set stored is the one from the start of the read. If the members changed
                    // while the answer was on its way, the next call sees a difference and reads
                    // again.
                    formerReadWith_[team.id] = current;
                    if (former_.find(team.id) == former_.end() || former_.at(team.id) != byUser) {
                        former_[team.id] = std::move(byUser);
                        emit formerChanged();
                    }
                }
                finished();
            });
        },
        finished);
}

void CollabModel::setFormer(std::map<std::string, std::string> former, const std::string& team) {
    std::set<std::string> current;
    for (const auto& member : members(team)) current.insert(member.id);
    // Recorded together with the map, so that loadFormer takes the given names as current and does
    // not read over them until the members change.
    formerReadWith_[team] = std::move(current);
    former_[team] = std::move(former);
    emit formerChanged();
}

// ---- Notifications --------------------------------------------------------------------

const TeamWorkspace* CollabModel::findTeam(const std::string& id) const {
    for (const auto& team : teams_.workspaces())
        if (team.id == id) return &team;
    return nullptr;
}

std::optional<Date> CollabModel::notifiedUpTo() const {
    // With flags the time lives in memory only, so such a run does not move the stored one.
    // Nothing means that no refresh has set a time yet, and refreshNotifications then announces
    // nothing.
    if (options_.launchedWithFlags) return debugNotifiedUpTo_;
    if (auto seconds = defaults_.getDouble("notifiedUpTo")) return dateOf(*seconds);
    return std::nullopt;
}

void CollabModel::setNotifiedUpTo(std::optional<Date> value) {
    if (options_.launchedWithFlags) {
        if (debugNotifiedUpTo_ == value) return;
        debugNotifiedUpTo_ = value;
        emit debugNotifiedUpToChanged();
        return;
    }
    try {
        if (value)
            defaults_.setDouble("notifiedUpTo", secondsOf(*value));
        else
            defaults_.remove("notifiedUpTo");
    } catch (const std::exception&) {
        // The time stays as it was; the next refresh writes it again.
    }
}

bool CollabModel::mentions(const TeamWorkspace& team) const {
    if (options_.launchedWithFlags) {
        auto found = debugMentions_.find(team.id);
        return found == debugMentions_.end() || found->second;
    }
    // A team without a stored choice counts as on; the debug branch above has the same default.
    return defaults_.getBool("mentions." + team.id).value_or(true);
}

void CollabModel::setMentions(bool on, const TeamWorkspace& team) {
    if (options_.launchedWithFlags) {
        debugMentions_[team.id] = on;
        emit mentionsChanged();
        return;
    }
    try {
        defaults_.setBool("mentions." + team.id, on);
    } catch (const std::exception&) {
    }
    // Sent after a failed write too, so that a view reads the setting again and shows the value
    // that was kept.
    emit mentionsChanged();
}

bool CollabModel::hasUnread() const {
    return std::any_of(notifications_.begin(), notifications_.end(), [](const auto& n) { return !n.read; });
}

std::optional<DriveFile> CollabModel::fileOf(const TeamNotification& notification) const {
    // Both identifiers are needed; a notification about the team itself has no file, and `open`
    // then leads to the team.
    if (!notification.driveId || !notification.itemId) return std::nullopt;
    return DriveFile{DriveScope{TeamRules::driveScopeID(notification.workspaceId, *notification.driveId)},
                     *notification.itemId};
}

void CollabModel::refreshNotifications(Completion done) {
    auto finished = std::make_shared<Completion>(std::move(done));
    auto finish = [finished] {
        if (*finished) (*finished)();
    };
    auto chosen = service();
    if (!chosen) return finish();
    onWorker(
        [this, service = *chosen, finish](std::stop_token stop) {
            auto page = service.notifications->notifications(std::nullopt, stop);
            return Then([this, list = std::move(page.notifications), finish] {
                auto kept = std::make_shared<std::vector<TeamNotification>>();
                // The closed drives are worked out once per team and reused for its other
                // notifications. Notifications without a drive, or of a team not in the list, are
                // kept.
                std::map<std::string, std::set<UUID>> closed;
                for (const auto& n : list) {
                    if (n.driveId)
                        if (const TeamWorkspace* team = findTeam(n.workspaceId)) {
                            auto [it, made] = closed.try_emplace(team->id);
                            if (made) {
                                WorkspaceDrives& drives = teams_.drives(*team);
                                if (drives.list())
                                    for (const auto& drive : drives.list()->drives)
                                        if (!drives.canOpen(drive)) it->second.insert(drive.id);
                            }
                            if (it->second.count(*n.driveId)) continue;
                        }
                    kept->push_back(n);
                }
                // Newest first, with equal times left in the service's order. The cut below
                // depends on this, as it drops the oldest, and so does taking the front entry as
                // the newest.
                std::stable_sort(kept->begin(), kept->end(),
                                 [](const auto& a, const auto& b) { return a.created > b.created; });
                if (kept->size() > notificationLimit) kept->resize(notificationLimit);
                // The wording comes before the list is published, so views find a line for each
                // notification shown, and announce finds the text it posts.
                wordFrom(kept, 0, [this, kept, finish] {
                    const std::optional<Date> before = notifiedUpTo();
                    if (notifications_ != *kept) {
                        notifications_ = *kept;
                        emit notificationsChanged();
                    }
                    trimLines();
                    // On the very first refresh there is no earlier time, so the notifications
                    // already waiting are listed but not announced. The time stored below is then
                    // the starting point.
                    if (before) announce(*kept, before);
                    // The service's clock may run ahead: a time past now would
                    // silence every announcement until then.
                    const Date now = options_.now();
                    const Date newest = kept->empty() ? now : std::min(kept->front().created, now);
                    // Never moves back. With 11:50 stored, a clock at 12:00 and a newest entry of
                    // 12:05, `newest` is 12:00 and so is the stored time; with a newest entry of
                    // 11:40 it stays 11:50.
                    setNotifiedUpTo(before ? std::max(*before, newest) : newest);
                    finish();
                });
            });
        },
        finish);
}

void CollabModel::wordFrom(std::shared_ptr<std::vector<TeamNotification>> kept, std::size_t index, Completion done) {
    while (index < kept->size() && lines_.count((*kept)[index].id)) ++index;
    // Lines that exist are skipped and the rest are worded one at a time, each answer starting the
    // next. A line once made is kept until trimLines drops it.
    if (index >= kept->size()) return done();
    const TeamNotification notification = (*kept)[index];
    line(notification, [this, kept, index, done, id = notification.id](Line worded) {
        // Another refresh may have worded the same notification while this one waited; the line
        // that came first stays.
        if (!lines_.count(id)) {
            lines_[id] = std::move(worded);
            emit linesChanged();
        }
        wordFrom(kept, index + 1, done);
    });
}

void CollabModel::trimLines() {
    std::set<std::string> listed;
    for (const auto& n : notifications_) listed.insert(n.id);
    // `unlisted_` holds the identifiers that left the list, in the order they left, and this copy
    // keeps them from being added twice. One that is listed again is taken out and, on leaving
    // once more, joins at the end.
    std::set<std::string> known(unlisted_.begin(), unlisted_.end());
    std::erase_if(unlisted_, [&](const std::string& id) { return listed.count(id) > 0; });
    for (const auto& [id, line] : lines_)
        if (!listed.count(id) && !known.count(id)) unlisted_.push_back(id);
    bool changed = false;
    // Drops the longest unlisted first. If the limit were 2, a and b waiting and c leaving would
    // cost a its line. Lines of listed notifications are never dropped here.
    while (unlisted_.size() > formerLineLimit) {
        lines_.erase(unlisted_.front());
        unlisted_.erase(unlisted_.begin());
        changed = true;
    }
    if (changed) emit linesChanged();
}

void CollabModel::announce(const std::vector<TeamNotification>& kept, std::optional<Date> upTo) {
    const Date now = options_.now();
    for (const auto& n : kept) {
        // `upTo` must hold a value; the caller tests it. Anything created at or before that time
        // has had its turn, so an equal time is skipped as well.
        if (n.created <= *upTo || n.read || !announced(n.kind)) continue;
        const TeamWorkspace* team = findTeam(n.workspaceId);
        if (!team || !mentions(*team)) continue;
        auto line = lines_.find(n.id);
        if (line == lines_.end() || announcedAhead_.count(n.id)) continue;
        teams_.notices().postComment(n.id, line->second.first, line->second.second, fileOf(n));
        // The stored time is capped at now, so an entry dated ahead still looks new at the next
        // refresh. Posted at 12:00 but dated 12:05, it would be posted again at 12:01 without this
        // note.
        if (n.created > now) announcedAhead_.insert(n.id);
    }
}

void CollabModel::line(const TeamNotification& notification, std::function<void(Line)> done) {
    const TeamWorkspace* found = findTeam(notification.workspaceId);
    // Copied, since the worker below uses it after this call has returned and the list may have
    // changed by then.
    const std::optional<TeamWorkspace> team = found ? std::optional(*found) : std::nullopt;
    const std::string teamName = team ? team->name : "a team";
    const std::vector<TeamMember> people = members(notification.workspaceId);
    std::string actor = "Someone";
    const auto& me = teams_.me();
    auto member = std::find_if(people.begin(), people.end(), [&](const auto& m) { return m.id == notification.actor; });
    // The first name that fits is taken: the person themselves, a current member, the e-mail
    // address sent with the notification, and otherwise "Someone".
    if (me && me->id == notification.actor)
        actor = "You";
    else if (member != people.end())
        actor = CollabRules::displayName(*member);
    else if (notification.actorEmail)
        actor = CollabRules::name(*notification.actorEmail);
    std::optional<CommentItem> item;
    if (notification.driveId && notification.itemId) item = CommentItem{*notification.driveId, *notification.itemId};
    std::optional<CollabService> chosen = service();

    // Worded from copies only, so it can run on the worker or in the failure callback. A mention
    // with the excerpt "Looks good" in plan.txt gives "Looks good — plan.txt"; without an excerpt
    // the phrase takes its place.
    auto word = [notification, teamName, actor](const std::string& suffix, const std::optional<std::string>& excerpt) {
        const std::string title = actor + " in " + teamName;
        auto body = [&](const char* phrase) { return excerpt.value_or(phrase) + suffix; };
        switch (notification.kind) {
            case Kind::mention:
                return Line{title, body("mentioned you")};
            case Kind::reply:
                return Line{title, body("replied to you")};
            case Kind::comment:
                return Line{title, body("commented on your file")};
            case Kind::team:
                return Line{title, body("mentioned everyone")};
            case Kind::inviteAccepted:
                return Line{actor + " accepted your invite to " + teamName, "Open Settings to add them."};
            case Kind::added:
                return Line{"You're in " + teamName, "Its drives are ready. Open one from Tarnu's menu."};
        }
        // Reached only by a kind that no case above names; it gets a title and an empty body.
        return Line{title, {}};
    };

    onWorker(
        [notification, team, item, chosen, people, word, done](std::stop_token stop) {
            std::string suffix;
            std::optional<std::string> excerpt;
            if (item)
                if (auto name = catalogName(*item, notification.workspaceId)) suffix = " \u2014 " + *name;
            // The excerpt needs the team, the file, the comment's identifier and a service. The
            // inner try keeps a failed read from losing the file name already found, which the
            // outer failure callback would leave out.
            if (team && item && notification.commentId && chosen) {
                try {
                    const auto comments =
                        chosen->comments->comments(CommentTarget{item->driveId, item->itemId, {}, {}}, *team, stop);
                    auto it = std::find_if(comments.begin(), comments.end(),
                                           [&](const Comment& c) { return c.id == *notification.commentId; });
                    // A deleted or unreadable comment gives no excerpt, so the kind's phrase is
                    // used instead.
                    if (it != comments.end() && !it->deleted && it->trust != Trust::unreadable) {
                        std::string text = CollabRules::displayText(it->text, people);
                        // Line breaks become spaces, which keeps the body on one line.
                        std::replace(text.begin(), text.end(), '\n', ' ');
                        excerpt = std::move(text);
                    }
                } catch (...) {
                    // Only the excerpt is lost; the kind's phrase stands.
                }
            }
            return Then([line = word(suffix, excerpt), done] { done(line); });
        },
        [word, done] { done(word({}, std::nullopt)); });
}

void CollabModel::open(const TeamNotification& notification) {
    // Marking as read runs beside the opening, which does not wait for it. The list is refreshed
    // whether or not the marking succeeded.
    if (auto chosen = service())
        onWorker(
            [service = *chosen, id = notification.id, this](std::stop_token stop) {
                service.notifications->markRead(std::vector<std::string>{id}, stop);
                return Then([this] { refreshNotifications(); });
            },
            [this] { refreshNotifications(); });
    if (auto file = fileOf(notification)) {
        if (onOpenComments) onOpenComments(*file);
        return;
    }
    if (const TeamWorkspace* team = findTeam(notification.workspaceId))
        if (onOpenTeam) onOpenTeam(*team);
}

// Runs on the worker in `line`, so it should work from its arguments and the loaded catalogue
// alone. Without a catalogue or a matching entry it gives nothing, and the line leaves the file
// name out.
std::optional<std::string> CollabModel::catalogName(const CommentItem& item, const std::string& team) {
    // With the changes the drive's journal keeps: a file just renamed shows
    // its new name.
    const auto catalog = DriveCatalog::load(DriveScope{TeamRules::driveScopeID(team, item.driveId)});
    if (!catalog) return std::nullopt;
    for (const auto& entry : catalog->entries)
        if (entry.fileId == item.itemId) return entry.name;
    return std::nullopt;
}

}  // namespace tarnu
