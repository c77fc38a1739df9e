#include "TarnuCore/CollaborationService/TarnuCollaborationService.h"

#include <algorithm>
#include <set>

#include "TarnuCore/Collaboration/ActivityBatch.h"
#include "TarnuCore/Platform/Cancellation.h"

namespace tarnu {

namespace {

// "YYYY-MM-DD" in ASCII digits; the service's word for a day is used in a
// query and compared as text, so nothing else is taken.
bool isDay(const std::string& day) {
    if (day.size() != 10 || day[4] != '-' || day[7] != '-') return false;
    for (std::size_t i = 0; i < day.size(); ++i)
        if (i != 4 && i != 7 && (day[i] < '0' || day[i] > '9')) return false;
    return true;
}

// A key the service listed is fetched only when it is a batch key of this
// team (and of this restricted drive, or of none).
std::optional<ActivityKeyParts> acceptedKey(const std::string& key, const std::string& team,
                                            const std::optional<UUID>& access) {
    const std::optional<std::string> accessText =
        access ? std::optional<std::string>(access->lowercased()) : std::nullopt;
    const std::string prefix = "workspaces/" + team + "/" + (accessText ? "d/" + *accessText + "/" : "") + "activity/";
    if (key.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    auto parts = ActivityKeys::parse(key);
    if (!parts || parts->access != accessText) return std::nullopt;
    return parts;
}

std::string batchKeyOf(const std::string& id) { return id.substr(0, id.find('#')); }

// Failures that only leave out what the step would give; cancellation still ends the call.
template <class Step>
void dropping(Step&& step) {
    try {
        step();
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
    }
}

}  // namespace

TarnuCollaborationService::TarnuCollaborationService(std::shared_ptr<TarnuTeamService> teams, std::size_t cacheBudget)
    : teams_(std::move(teams)), batches_(cacheBudget) {}

std::size_t TarnuCollaborationService::cachedBatches() const {
    std::lock_guard lock(mutex_);
    return batches_.size();
}

std::size_t TarnuCollaborationService::cachedBytes() const {
    std::lock_guard lock(mutex_);
    return batches_.bytes();
}

std::vector<std::string> TarnuCollaborationService::batchKeys(const std::string& team,
                                                              const std::optional<UUID>& access,
                                                              const std::vector<std::string>& days,
                                                              const std::string& sinceDay, bool dropFailedDay,
                                                              std::stop_token stop) {
    std::vector<std::string> keys;
    for (const auto& day : days) {
        if (!isDay(day) || day < sinceDay) continue;
        throwIfCancelled(stop);
        std::vector<api::BatchRow> rows;
        auto list = [&] {
            rows = access ? api()->activityBatches(team, *access, day, stop) : api()->activityBatches(team, day, stop);
        };
        if (dropFailedDay)
            dropping(list);
        else
            list();
        for (auto& row : rows)
            if (acceptedKey(row.key, team, access)) keys.push_back(std::move(row.key));
    }
    return keys;
}

void TarnuCollaborationService::readKeys(const std::vector<std::string>& keys, const Workspace& workspace,
                                         bool teamMembers, const std::string& team, Local& local,
                                         std::stop_token stop) {
    std::vector<std::string> fresh;
    {
        std::lock_guard lock(mutex_);
        std::set<std::string> seen;
        for (const auto& key : keys)
            if (!batches_.contains(key) && seen.insert(key).second) fresh.push_back(key);
    }
    if (fresh.empty()) return;

    dropping([&] { api()->prefetchLinks(fresh, stop); });
    std::optional<MemberList> members;
    if (teamMembers) members = workspace.logSigners ? workspace.logSigners : workspace.memberList();
    throwIfCancelled(stop);
    // The reader fetches a bounded window of batches at once and gives the
    // results in key order.
    auto read = workspace.readActivityAndHeads(fresh, members);
    if (!read.heads.empty()) teams_->heard(team, read.heads, stop);

    Local grouped;
    for (auto& entry : read.entries) grouped[batchKeyOf(entry.id)].push_back(std::move(entry));
    std::lock_guard lock(mutex_);
    for (auto& [key, entries] : grouped) {
        const bool verified = std::all_of(entries.begin(), entries.end(),
                                          [](const ActivityEntry& e) { return e.trust == Trust::verified; });
        if (verified) {
            auto parts = ActivityKeys::parse(key);
            batches_.put(key, parts ? parts->day : std::string(), entries);
        }
        // This call's result keeps every batch it read, also one the budget
        // drops again before the entries are gathered.
        local[key] = std::move(entries);
    }
}

std::vector<ActivityEntry> TarnuCollaborationService::entriesOf(const std::vector<std::string>& keys,
                                                                const Local& local) {
    std::vector<ActivityEntry> out;
    std::lock_guard lock(mutex_);
    for (const auto& key : keys) {
        if (const auto* cached = batches_.find(key))
            out.insert(out.end(), cached->begin(), cached->end());
        else if (auto at = local.find(key); at != local.end())
            out.insert(out.end(), at->second.begin(), at->second.end());
    }
    return out;
}

std::optional<ActivityEntry> TarnuCollaborationService::membershipEntry(const api::EventRow& row) {
    const auto kind = parseActivityKind(row.kind);
    if (!kind || (*kind != ActivityEvent::Kind::join && *kind != ActivityEvent::Kind::leave &&
                  *kind != ActivityEvent::Kind::role))
        return std::nullopt;
    ActivityEntry entry;
    entry.id = "event-" + std::to_string(row.id);
    entry.event.kind = *kind;
    // The service's texts only ever reach a sentence.
    entry.event.name = row.email.value_or("");
    entry.event.by = row.userId;
    entry.event.at = Date(std::chrono::seconds(row.at));
    ActivityEvent::Details details;
    details.role = row.role;
    if (*kind == ActivityEvent::Kind::leave && row.actorId && *row.actorId != row.userId) details.actor = row.actorId;
    entry.event.details = details;
    entry.trust = Trust::service;
    return entry;
}

std::vector<ActivityEntry> TarnuCollaborationService::activity(const TeamWorkspace& team, Date since,
                                                               const std::optional<UUID>& drive, std::stop_token stop) {
    // The team's keyed workspace is the one of its verified context.
    const Workspace workspace = teams_->context(team, stop).workspace;
    const std::string sinceDay = ActivityKeys::day(since);
    {
        std::lock_guard lock(mutex_);
        batches_.asked(sinceDay);
    }
    Local local;

    const auto teamKeys = batchKeys(team.id, std::nullopt, api()->activityDays(team.id, stop), sinceDay, false, stop);
    readKeys(teamKeys, workspace, true, team.id, local, stop);

    std::set<UUID> restricted;
    dropping([&] {
        for (const auto& listed : workspace.list().drives)
            if (listed.access) restricted.insert(listed.id);
    });
    std::vector<ActivityEntry> gathered;
    for (auto& entry : entriesOf(teamKeys, local))
        if (!entry.event.driveId || !restricted.count(*entry.event.driveId)) gathered.push_back(std::move(entry));

    std::vector<UUID> accesses;
    for (const auto& [access, vaults] : workspace.driveVaults) accesses.push_back(access);
    std::sort(accesses.begin(), accesses.end(),
              [](const UUID& a, const UUID& b) { return a.uppercased() < b.uppercased(); });
    for (const auto& access : accesses) {
        const auto sealed = workspace.sealingForAccess(access);
        if (!sealed) continue;
        std::vector<std::string> days;
        dropping([&] { days = api()->activityDays(team.id, access, stop); });
        const auto keys = batchKeys(team.id, access, days, sinceDay, true, stop);
        readKeys(keys, *sealed, false, team.id, local, stop);
        for (auto& entry : entriesOf(keys, local)) gathered.push_back(std::move(entry));
    }

    if (!drive)
        for (const auto& row : api()->membershipEvents(team.id, since, stop))
            if (auto entry = membershipEntry(row)) gathered.push_back(std::move(*entry));

    // Newest first, equal times by the greater id, else in gathered order.
    // The order is found over small (time, index) pairs and the entries moved
    // once: a feed holds a busy team's fortnight, and sorting the entries
    // themselves moves each one many times.
    std::vector<std::pair<Date, std::size_t>> order;
    order.reserve(gathered.size());
    for (std::size_t i = 0; i < gathered.size(); ++i) {
        const ActivityEvent& event = gathered[i].event;
        if (event.at >= since && (!drive || event.driveId == drive)) order.emplace_back(event.at, i);
    }
    std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        if (const int byId = gathered[a.second].id.compare(gathered[b.second].id); byId != 0) return byId > 0;
        return a.second < b.second;
    });
    std::vector<ActivityEntry> result;
    result.reserve(order.size());
    for (const auto& [at, i] : order) result.push_back(std::move(gathered[i]));
    return result;
}

std::vector<ActivityEntry> TarnuCollaborationService::history(const UUID& item, const UUID& drive,
                                                              const TeamWorkspace& team, Date since,
                                                              std::stop_token stop) {
    auto entries = activity(team, since, drive, stop);
    std::erase_if(entries, [&](const ActivityEntry& entry) { return entry.event.itemId != item; });
    return entries;
}

void TarnuCollaborationService::markRead(const CommentTarget& target, const TeamWorkspace& team, std::stop_token stop) {
    api()->markCommentsRead(team.id, target.driveId, target.itemId, stop);
}

std::vector<CommentCount> TarnuCollaborationService::countsOf(const std::vector<api::CountRow>& rows) {
    std::vector<CommentCount> counts;
    counts.reserve(rows.size());
    for (const auto& row : rows) {
        auto drive = UUID::parse(row.drive);
        if (!drive) continue;
        auto item = UUID::parse(row.item);
        if (!item) continue;
        counts.push_back({*drive, *item, row.total, row.unread, row.mentions});
    }
    return counts;
}

std::vector<CommentCount> TarnuCollaborationService::counts(const TeamWorkspace& team, std::stop_token stop) {
    return countsOf(api()->commentCounts(team.id, stop));
}

NotificationPage TarnuCollaborationService::notifications(const std::optional<Date>& since, std::stop_token stop) {
    auto [rows, unread] = api()->notifications(since, stop);
    NotificationPage page;
    page.unread = unread;
    for (const auto& row : rows)
        if (auto notification = row.notification()) page.notifications.push_back(std::move(*notification));
    return page;
}

void TarnuCollaborationService::markRead(const std::optional<std::vector<std::string>>& ids, std::stop_token stop) {
    api()->markNotificationsRead(ids, stop);
}

EmailDigest TarnuCollaborationService::emailDigest(std::stop_token stop) { return api()->notificationSettings(stop); }

void TarnuCollaborationService::setEmailDigest(EmailDigest digest, std::stop_token stop) {
    api()->setNotificationSettings(digest, stop);
}

}  // namespace tarnu
