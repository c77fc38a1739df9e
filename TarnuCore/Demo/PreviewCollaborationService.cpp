/*
 * Serves activity, comments, read marks and notifications from memory, in place of a real service.
 * Activity and members are kept by team, threads and read marks by a joined key of team, drive and
 * item, and one inbox and one digest choice serve the whole object. Public operations work under
 * `mutex_` and hand out copies, and the helpers ending in `Locked` expect it to be held already.
 * Posting changes only the thread, its read mark and the posting limit: it adds no activity entry
 * and no notification. `sample` fills a service through the same seeding methods that other
 * callers can use.
 */
#include "TarnuCore/Demo/PreviewCollaborationService.h"

#include <algorithm>

#include "TarnuCore/Collaboration/CommentKeys.h"
#include "TarnuCore/Collaboration/Mentions.h"
#include "TarnuCore/Demo/PreviewSample.h"
#include "TarnuCore/Demo/PreviewTeamService.h"
#include "TarnuCore/Workspace/DriveList.h"
#include "TarnuCore/Workspace/Workspace.h"

namespace tarnu {

namespace {

// Newest first; equal times by entry id, greater first.
void sortActivity(std::vector<ActivityEntry>& entries) {
    // Ids compare as text, not by their number: at equal times an entry ending in "#9" comes
    // before one ending in "#10".
    std::stable_sort(entries.begin(), entries.end(), [](const ActivityEntry& a, const ActivityEntry& b) {
        if (a.event.at != b.event.at) return a.event.at > b.event.at;
        return a.id > b.id;
    });
}

// Newest first; equal times by id, greater first.
void sortInbox(std::vector<TeamNotification>& inbox) {
    std::stable_sort(inbox.begin(), inbox.end(), [](const TeamNotification& a, const TeamNotification& b) {
        if (a.created != b.created) return a.created > b.created;
        return a.id > b.id;
    });
}

}  // namespace

// One fixed target, built on first use, so that the sample's edit event, its comment thread and
// its mention notification all meet on the same item. The literals must remain valid UUIDs,
// because the parse results are dereferenced unchecked.
const CommentTarget& PreviewCollaborationService::budget() {
    static const CommentTarget target{
        .driveId = DriveInfo::mainId,
        .itemId = *UUID::parse("6B1E7A52-0D0C-4C3B-9A51-1F2E3D4C5B6A"),
        .version = *UUID::parse("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"),
        .createdBy = std::string(PreviewSample::admin.id),
    };
    return target;
}

// Gives the sample's rename event a fixed item. The sample puts no comments on it, so its thread
// starts empty.
const CommentTarget& PreviewCollaborationService::cut() {
    static const CommentTarget target{
        .driveId = DriveInfo::mainId,
        .itemId = *UUID::parse("A0B1C2D3-E4F5-4A6B-8C7D-8E9FA0B1C2D3"),
        .version = *UUID::parse("11111111-2222-4333-8444-555566667777"),
        .createdBy = std::string("u-me"),
    };
    return target;
}

// A null clock means the system clock; passing another one lets a caller steer the posting limit
// and all timestamps.
PreviewCollaborationService::PreviewCollaborationService(std::string me, std::shared_ptr<Clock> clock)
    : me_(std::move(me)), clock_(clock ? std::move(clock) : Clock::system()) {}

// `counts` takes this key apart again at its first two bars, so a team id must not contain "|".
// Upper-casing both ids gives each UUID one spelling and so each item one thread.
std::string PreviewCollaborationService::threadKey(const std::string& team, const UUID& drive, const UUID& item) {
    return team + "|" + drive.uppercased() + "|" + item.uppercased();
}

// Seeding.

void PreviewCollaborationService::seed(const TeamWorkspace& team, std::vector<TeamMember> members) {
    // Replaces the team's earlier list. Mentions are resolved against it, and for a team never
    // seeded against an empty list.
    std::lock_guard lock(mutex_);
    members_[team.id] = std::move(members);
}

void PreviewCollaborationService::addActivity(const std::vector<std::pair<ActivityEvent, Trust>>& events,
                                              const TeamWorkspace& team) {
    std::lock_guard lock(mutex_);
    auto& entries = entries_[team.id];
    for (const auto& [event, trust] : events) {
        // The number is the list's size before the push: the first entry of a team ends in "#0",
        // the next in "#1". Entries are never removed, so no id comes up twice, also across
        // several calls.
        entries.push_back(ActivityEntry{
            .id = team.id + "#" + std::to_string(entries.size()),
            .event = event,
            .deviceName = trust == Trust::service ? std::string() : std::string(deviceName),
            .trust = trust,
        });
    }
}

// Each comment is filed by its own drive and item, so one call may fill several threads. Order
// does not matter, since `comments` sorts on reading, and no read mark is set, so comments by
// others can count as unread.
void PreviewCollaborationService::addComments(const std::vector<Comment>& comments, const TeamWorkspace& team) {
    std::lock_guard lock(mutex_);
    for (const auto& comment : comments)
        threads_[threadKey(team.id, comment.driveId, comment.itemId)].push_back(comment);
}

void PreviewCollaborationService::notify(const TeamNotification& notification) {
    std::lock_guard lock(mutex_);
    inbox_.push_back(notification);
    // Sorting at each insertion keeps the inbox newest first, which `notifications` relies on when
    // it takes its first page from the front.
    sortInbox(inbox_);
}

// Activity.

std::vector<ActivityEntry> PreviewCollaborationService::activity(const TeamWorkspace& team, Date since,
                                                                 const std::optional<UUID>& drive, std::stop_token) {
    std::lock_guard lock(mutex_);
    std::vector<ActivityEntry> result;
    if (auto found = entries_.find(team.id); found != entries_.end()) {
        for (const auto& entry : found->second) {
            // The bound is inclusive: an event exactly at `since` stays.
            if (entry.event.at < since) continue;
            // An event without a drive, such as a join, never equals a given drive, so it shows
            // only when no drive is asked for.
            if (drive && entry.event.driveId != drive) continue;
            result.push_back(entry);
        }
    }
    sortActivity(result);
    return result;
}

std::vector<ActivityEntry> PreviewCollaborationService::history(const UUID& item, const UUID& drive,
                                                                const TeamWorkspace& team, Date since,
                                                                std::stop_token stop) {
    // `activity` takes the lock and returns a sorted copy, so this method must not lock around it,
    // and the filter below needs no lock. Events without an item, such as a fork, drop out there.
    auto result = activity(team, since, drive, stop);
    std::erase_if(result, [&](const ActivityEntry& entry) { return entry.event.itemId != item; });
    return result;
}

// Comments.

std::vector<Comment> PreviewCollaborationService::comments(const CommentTarget& target, const TeamWorkspace& team,
                                                           std::stop_token) {
    std::lock_guard lock(mutex_);
    auto found = threads_.find(threadKey(team.id, target.driveId, target.itemId));
    if (found == threads_.end()) return {};
    // Sorted as a copy, so the stored thread keeps its insertion order. The order is oldest first,
    // the reverse of the activity list, and deleted comments stay in, so that a reply can still be
    // matched to the comment it answers.
    auto result = found->second;
    std::stable_sort(result.begin(), result.end(), [](const Comment& a, const Comment& b) {
        if (a.created != b.created) return a.created < b.created;
        return a.id < b.id;
    });
    return result;
}

// Reads `members_`, so the caller must hold `mutex_`. The mentions are resolved from the checked
// text, the same text that is then stored, not from the raw input.
std::pair<std::string, MentionResolution> PreviewCollaborationService::checkedTextLocked(
    const std::string& text, const TeamWorkspace& team) const {
    std::string trimmed = Mentions::check(text);
    auto found = members_.find(team.id);
    auto resolved = Mentions::resolve(trimmed, found == members_.end() ? std::vector<TeamMember>{} : found->second);
    return {std::move(trimmed), std::move(resolved)};
}

Comment PreviewCollaborationService::post(const std::string& text, const CommentTarget& target,
                                          const std::optional<Comment>& replyingTo, const TeamWorkspace& team,
                                          std::stop_token) {
    std::lock_guard lock(mutex_);
    // Runs ahead of the posting limit, so text that the check throws on is reported as such even
    // when the limit is already reached.
    std::string trimmed = Mentions::check(text);

    const Instant instant = clock_->now();
    // A sliding window: a post leaves the list once it is exactly `postingWindow` old. With
    // `perMinute` posts still listed the next one is refused, and room returns as soon as the
    // oldest expires. The list belongs to the service, so posts to different teams share the
    // limit.
    std::erase_if(posted_, [&](Instant at) { return instant - at >= postingWindow; });
    if (posted_.size() >= std::size_t(perMinute)) throw CommentError(CommentError::Case::slowDown);

    auto [checked, mentions] = checkedTextLocked(trimmed, team);
    if (mentions.team && !canManage(team.role)) throw CommentError(CommentError::Case::teamMention);

    // Recorded only after the last check, so a refused post uses up none of the limit.
    posted_.push_back(instant);
    // One reading serves both the comment's creation and the read mark below. Since `counts` takes
    // a comment created at the mark as read, the thread is read up to and including this comment.
    const Date now = clock_->date();
    Comment comment{
        .id = CommentKeys::newId(),
        .driveId = target.driveId,
        .itemId = target.itemId,
        .author = me_,
        .created = now,
        .edited = std::nullopt,
        .replyTo = replyingTo ? std::optional(replyingTo->id) : std::nullopt,
        .version = target.version,
        .text = std::move(checked),
        .mentions = std::move(mentions.userIds),
        .mentionsTeam = mentions.team,
        .reactions = {},
        .deleted = false,
        .trust = Trust::verified,
    };
    const std::string key = threadKey(team.id, target.driveId, target.itemId);
    threads_[key].push_back(comment);
    // Posting marks the whole thread as read, so earlier comments by others stop counting as
    // unread.
    readAt_[key] = now;
    return comment;
}

// Finds the stored comment by the drive, item and id of the one passed in, changes it in place and
// returns a copy of the result. The caller's other fields are not written back, so a stale copy
// cannot undo newer changes. Deleted comments are skipped, so editing, reacting to or removing one
// again throws `notFound`, as an unknown id does. The caller must hold `mutex_`.
template <typename Change>
Comment PreviewCollaborationService::updateLocked(const Comment& comment, const TeamWorkspace& team, Change&& change) {
    auto thread = threads_.find(threadKey(team.id, comment.driveId, comment.itemId));
    if (thread != threads_.end()) {
        for (auto& stored : thread->second) {
            if (stored.id != comment.id || stored.deleted) continue;
            change(stored);
            return stored;
        }
    }
    throw CommentError(CommentError::Case::notFound);
}

Comment PreviewCollaborationService::edit(const Comment& comment, const std::string& text, const TeamWorkspace& team,
                                          std::stop_token) {
    std::lock_guard lock(mutex_);
    if (comment.author != me_) throw CommentError(CommentError::Case::notYours);
    // The mentions are worked out anew from the new text and replace the old ones, so a name taken
    // out of the text is no longer mentioned. Edits do not count towards the posting limit.
    auto [checked, mentions] = checkedTextLocked(text, team);
    if (mentions.team && !canManage(team.role)) throw CommentError(CommentError::Case::teamMention);
    const Date now = clock_->date();
    return updateLocked(comment, team, [&](Comment& stored) {
        stored.text = checked;
        stored.mentions = mentions.userIds;
        stored.mentionsTeam = mentions.team;
        // `created` is left alone, so an edit neither moves the comment in its thread nor makes a
        // read one unread.
        stored.edited = now;
    });
}

void PreviewCollaborationService::remove(const Comment& comment, const TeamWorkspace& team, std::stop_token) {
    std::lock_guard lock(mutex_);
    // Unlike editing, removal is also open to those who can manage the team.
    if (comment.author != me_ && !canManage(team.role)) throw CommentError(CommentError::Case::notYours);
    updateLocked(comment, team, [](Comment& stored) {
        // The comment stays in the thread as an emptied entry with its id, author and time, so
        // replies to it keep their reference, and `counts` leaves it out.
        stored.deleted = true;
        stored.text.clear();
        stored.reactions.clear();
        stored.mentions.clear();
    });
}

Comment PreviewCollaborationService::react(Reaction reaction, bool on, const Comment& comment,
                                           const TeamWorkspace& team, std::stop_token) {
    std::lock_guard lock(mutex_);
    return updateLocked(comment, team, [&](Comment& stored) {
        std::vector<std::string> people;
        if (auto found = stored.reactions.find(reaction); found != stored.reactions.end()) people = found->second;
        // Taking the user out first makes the call repeatable: switching on twice still lists them
        // once, and switching off what was never on changes nothing.
        std::erase(people, me_);
        if (on) people.push_back(me_);
        // A reaction nobody holds any more loses its entry, so the map has no empty lists: from
        // {admin, me}, switching off leaves {admin}; from {me} alone, the reaction disappears.
        if (people.empty())
            stored.reactions.erase(reaction);
        else
            stored.reactions[reaction] = std::move(people);
    });
}

void PreviewCollaborationService::markRead(const CommentTarget& target, const TeamWorkspace& team, std::stop_token) {
    std::lock_guard lock(mutex_);
    // The mark may be set before the thread exists. It gives no row by itself, as `counts` walks
    // the threads.
    readAt_[threadKey(team.id, target.driveId, target.itemId)] = clock_->date();
}

std::vector<CommentCount> PreviewCollaborationService::counts(const TeamWorkspace& team, std::stop_token) {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, CommentCount>> found;  // by item id text
    for (const auto& [key, thread] : threads_) {
        // For "t1|D|I" the bars are at 2 and 4, giving team "t1", drive "D" and item "I". When the
        // first bar is missing, `second` takes over `npos`, so one test below covers both.
        const auto first = key.find('|');
        const auto second = first == std::string::npos ? first : key.find('|', first + 1);
        if (second == std::string::npos || key.substr(0, first) != team.id) continue;
        const auto drive = UUID::parse(key.substr(first + 1, second - first - 1));
        const auto item = UUID::parse(key.substr(second + 1));
        if (!drive || !item) continue;

        const auto read = readAt_.find(key);
        CommentCount count{.driveId = *drive, .itemId = *item};
        for (const auto& comment : thread) {
            if (comment.deleted) continue;
            ++count.total;
            // One's own comments are never unread, and without a read mark every other one is. In
            // the sample's budget thread, read by someone other than its authors, the deleted
            // comment is skipped, which leaves a total of 3, unread 3 and mentions 1.
            if (comment.author == me_ || (read != readAt_.end() && comment.created <= read->second)) continue;
            ++count.unread;
            // Reached only for unread comments, so `mentions` is never greater than `unread`. A
            // comment that names both the team and the user counts once.
            if (comment.mentionsTeam ||
                std::find(comment.mentions.begin(), comment.mentions.end(), me_) != comment.mentions.end())
                ++count.mentions;
        }
        // A thread whose comments are all deleted gives no row.
        if (count.total > 0) found.emplace_back(key.substr(second + 1), count);
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<CommentCount> result;
    for (auto& [item, count] : found) result.push_back(count);
    return result;
}

// Notifications.

NotificationPage PreviewCollaborationService::notifications(const std::optional<Date>& since, std::stop_token) {
    std::lock_guard lock(mutex_);
    NotificationPage page;
    for (const auto& notification : inbox_) {
        // With `since`, everything strictly newer is returned, however much it is, so the time of
        // the newest known notification does not bring that one back. Without it, the newest
        // `pageSize` are returned.
        if (since ? notification.created > *since : page.notifications.size() < pageSize)
            page.notifications.push_back(notification);
        // Counts over the whole inbox, not over the page: with two unread and nothing newer than
        // `since`, the page is empty and `unread` is 2.
        if (!notification.read) ++page.unread;
    }
    return page;
}

void PreviewCollaborationService::markRead(const std::optional<std::vector<std::string>>& ids, std::stop_token) {
    std::lock_guard lock(mutex_);
    // No list marks everything as read, while an empty list marks nothing. Ids that are not in the
    // inbox are ignored.
    for (auto& notification : inbox_)
        if (!ids || std::find(ids->begin(), ids->end(), notification.id) != ids->end()) notification.read = true;
}

EmailDigest PreviewCollaborationService::emailDigest(std::stop_token) {
    std::lock_guard lock(mutex_);
    return digest_;
}

void PreviewCollaborationService::setEmailDigest(EmailDigest digest, std::stop_token) {
    std::lock_guard lock(mutex_);
    digest_ = digest;
}

// The sample.

std::shared_ptr<PreviewCollaborationService> PreviewCollaborationService::sample(PreviewTeamService& teams,
                                                                                 std::shared_ptr<Clock> clock) {
    auto service = std::make_shared<PreviewCollaborationService>(teams.me().id, std::move(clock));

    std::optional<TeamWorkspace> team;
    for (const auto& each : teams.workspaces())
        if (each.name == PreviewSample::firstTeam) {
            team = each;
            break;
        }
    // Without the first sample team, or when its members cannot be read, the caller still gets a
    // working service, only an empty one.
    if (!team) return service;
    std::vector<TeamMember> members;
    try {
        members = teams.members(*team);
    } catch (const std::exception&) {
        return service;
    }
    service->seed(*team, members);

    using Kind = ActivityEvent::Kind;
    using std::chrono::seconds;
    // Taken once, so the distances between sample times are exact, whatever time the setup takes.
    const Date now = service->clock_->date();
    const std::string admin(PreviewSample::admin.id);
    const std::string member(PreviewSample::member.id);
    const std::string viewer(PreviewSample::viewer.id);
    const std::string& me = service->me_;
    const UUID main = DriveInfo::mainId;
    const auto inMain = [] { return ActivityEvent::Details{.drive = std::string(Workspace::mainDriveName)}; };

    // The list need not be in time order, as `activity` sorts: the edit is 2 minutes old, the
    // restore 50 minutes, the fork 3 hours, the rename 4 hours and the join 2 days. All three
    // trust values occur, and the join, told by the service, gets no device name from
    // `addActivity`.
    std::vector<std::pair<ActivityEvent, Trust>> events{
        {{.kind = Kind::edit,
          .itemId = budget().itemId,
          .driveId = main,
          .name = "Budget.xlsx",
          .path = "Finance/Budget.xlsx",
          .by = admin,
          .at = now - seconds(120),
          .details = inMain()},
         Trust::verified},
        {{.kind = Kind::versionRestore,
          .itemId = UUID::random(),
          .driveId = main,
          .name = "Q3.key",
          .path = "Decks/Q3.key",
          .by = me,
          .at = now - seconds(3000),
          .details = ActivityEvent::Details{.versionSaved = now - seconds(172'800),
                                            .drive = std::string(Workspace::mainDriveName)}},
         Trust::verified},
        {{.kind = Kind::fork,
          .itemId = std::nullopt,
          .driveId = UUID::random(),
          .name = "Draft",
          .path = "",
          .by = member,
          .at = now - seconds(10'800),
          .details = ActivityEvent::Details{.source = std::string(Workspace::mainDriveName)}},
         Trust::verified},
        {{.kind = Kind::rename,
          .itemId = cut().itemId,
          .driveId = main,
          .name = "Cut 3.mov",
          .path = "Footage/March/Cut 3.mov",
          .by = admin,
          .at = now - seconds(14'400),
          .details = ActivityEvent::Details{.from = "Footage/March/Cut 2 final.mov",
                                            .drive = std::string(Workspace::mainDriveName)}},
         Trust::unconfirmed},
        {{.kind = Kind::join,
          .itemId = std::nullopt,
          .driveId = std::nullopt,
          .name = std::string(PreviewSample::viewer.email),
          .path = "",
          .by = viewer,
          .at = now - seconds(172'800),
          .details = std::nullopt},
         Trust::service},
    };
    // Fourteen additions by one member, a second apart: the first lies 5399 seconds back and the
    // last 5386, so IMG_4114 is listed first. They fall between the restore and the fork.
    for (int n = 4101; n <= 4114; ++n) {
        const std::string name = "IMG_" + std::to_string(n) + ".jpg";
        events.push_back({{.kind = Kind::add,
                           .itemId = UUID::random(),
                           .driveId = main,
                           .name = name,
                           .path = "Photos/March/" + name,
                           .by = member,
                           .at = now - seconds(5400) + seconds(n - 4100),
                           .details = inMain()},
                          Trust::verified});
    }
    service->addActivity(events, *team);

    // The reference hides the method of the same name from its own declaration on, which is why
    // the call is qualified.
    const CommentTarget& budget = PreviewCollaborationService::budget();
    const auto comment = [&](std::string author, Date created, std::optional<UUID> version, std::string text) {
        return Comment{.id = CommentKeys::newId(),
                       .driveId = budget.driveId,
                       .itemId = budget.itemId,
                       .author = std::move(author),
                       .created = created,
                       .version = version,
                       .text = std::move(text),
                       .mentionsTeam = false,
                       .trust = Trust::verified};
    };
    Comment firstPass = comment(admin, now - seconds(259'200), UUID::random(), "First pass is in. Numbers are rough.");
    // Five minutes after its creation, as 259,200 less 258,900 is 300 seconds. Its random version
    // differs from the current one, so it stands for a comment on an earlier state of the file.
    firstPass.edited = now - seconds(258'900);
    Comment ask = comment(admin, now - seconds(2400), budget.version,
                          "@" + teams.me().email + " can you check the March numbers?");
    // Set by hand, because `addComments` stores comments as given and does not resolve the names
    // in their text.
    ask.mentions = {me};
    Comment reply = comment(member, now - seconds(1800), budget.version, "Travel looks high to me too.");
    reply.replyTo = ask.id;
    reply.reactions = {{Reaction::thumbsUp, {admin}}};
    Comment gone = comment(viewer, now - seconds(1200), std::nullopt, "");
    // Built the way `remove` leaves a comment: no text, no reactions, but still in the thread.
    gone.deleted = true;
    service->addComments({firstPass, ask, reply, gone}, *team);

    // Takes its id and time from `ask`, so it leads to a comment that is really in the thread.
    service->notify(TeamNotification{
        .id = CommentKeys::newId(),
        .kind = TeamNotification::Kind::mention,
        .workspaceId = team->id,
        .actor = admin,
        .actorEmail = std::string(PreviewSample::admin.email),
        .driveId = main,
        .itemId = budget.itemId,
        .commentId = ask.id,
        .created = ask.created,
        .read = false,
    });
    // At 5 hours old it sorts behind the mention, which is 40 minutes old, whichever is added
    // first. It concerns the team as a whole, so drive, item and comment stay unset.
    service->notify(TeamNotification{
        .id = CommentKeys::newId(),
        .kind = TeamNotification::Kind::inviteAccepted,
        .workspaceId = team->id,
        .actor = std::string(PreviewSample::invitee.id),
        .actorEmail = std::string(PreviewSample::invitee.email),
        .created = now - seconds(18'000),
        .read = false,
    });
    return service;
}

}  // namespace tarnu
