#include "TarnuCore/CollaborationService/TarnuCollaborationService.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iterator>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "TarnuCore/Collaboration/ActivityBatch.h"
#include "TarnuCore/CollaborationService/SortByRuns.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Platform/InOrderWorkers.h"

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
class KeyCheck {
  public:
    KeyCheck(const std::string& team, const std::optional<UUID>& access)
        : access_(access ? std::optional<std::string>(access->lowercased()) : std::nullopt),
          prefix_("workspaces/" + team + "/" + (access_ ? "d/" + *access_ + "/" : "") + "activity/") {}
    bool accepts(const std::string& key) const {
        if (key.compare(0, prefix_.size(), prefix_) != 0) return false;
        auto parts = ActivityKeys::parse(key);
        return parts && parts->access == access_;
    }

  private:
    std::optional<std::string> access_;
    std::string prefix_;
};

// The share of each thread that makes a feed's entries, and the threads: one
// per core, as making a fortnight's entries is CPU work alone.
constexpr std::size_t entriesPerChunk = 4096, batchesPerChunk = 256;
std::size_t fillWorkers() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 4, 16); }
// Days whose batches are listed at once.
constexpr std::size_t listWorkers = 8;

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

// Maps in the pages of a feed's new, still unused storage by a few threads
// at once. A busy fortnight's feed is some 60 MiB of fresh memory, and its
// page faults, met one after another while the entries were constructed,
// were the largest share of a feed whose batches are all cached. The bytes
// are left as they are; where the system cannot, the faults come as before.
void populate(void* storage, std::size_t bytes) {
    constexpr std::size_t worthIt = std::size_t{4} << 20;
    if (bytes < worthIt) return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(storage) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(storage) + bytes) / page * page;
    if (end <= begin) return;
    const std::size_t parts = fillWorkers();
    const std::uintptr_t share = ((end - begin) / parts + page - 1) / page * page;
    forEachInOrder(parts, parts, [&](std::size_t part) {
        const std::uintptr_t from = begin + part * share;
        if (from >= end) return;
        ::madvise(reinterpret_cast<void*>(from), std::min(share, end - from), MADV_POPULATE_WRITE);
    });
}

}  // namespace

void TarnuCollaborationService::Beside::start(std::function<void()> work) {
    calls_.emplace_back([this, work = std::move(work)] {
        try {
            work();
        } catch (...) {
            std::lock_guard lock(mutex_);
            if (!error_) error_ = std::current_exception();
        }
    });
}

void TarnuCollaborationService::Beside::finish() {
    for (auto& call : calls_) call.join();
    calls_.clear();
    if (error_) std::rethrow_exception(error_);
}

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
    std::vector<const std::string*> asked;
    for (const auto& day : days)
        if (isDay(day) && day >= sinceDay) asked.push_back(&day);

    // A few days are listed at once, their rows kept in day order: a
    // fortnight's listings one after another were most of a feed whose
    // batches are all cached. A team day's failure is the first in day order,
    // as listing them one after another would meet it.
    std::vector<std::vector<api::BatchRow>> rows(asked.size());
    const auto errors = forEachInOrder(asked.size(), listWorkers, [&](std::size_t i) {
        throwIfCancelled(stop);
        const std::string& day = *asked[i];
        auto list = [&] {
            rows[i] =
                access ? api()->activityBatches(team, *access, day, stop) : api()->activityBatches(team, day, stop);
        };
        if (dropFailedDay)
            dropping(list);
        else
            list();
    });
    std::vector<std::string> keys;
    const KeyCheck check(team, access);
    for (std::size_t i = 0; i < asked.size(); ++i) {
        if (errors[i]) std::rethrow_exception(errors[i]);
        for (auto& row : rows[i])
            if (check.accepts(row.key)) keys.push_back(std::move(row.key));
    }
    return keys;
}

void TarnuCollaborationService::readKeys(const std::vector<std::string>& keys, const Workspace& workspace,
                                         bool teamMembers, const std::string& team, Local& local, Beside& hearing,
                                         std::stop_token stop) {
    std::vector<std::string> fresh;
    {
        std::lock_guard lock(mutex_);
        std::unordered_set<std::string_view> seen;
        seen.reserve(keys.size());
        for (const auto& key : keys)
            if (!batches_.contains(key) && seen.insert(key).second) fresh.push_back(key);
    }
    if (fresh.empty()) return;

    dropping([&] { api()->prefetchLinks(fresh, stop); });
    std::optional<MemberList> members;
    if (teamMembers) members = workspace.logSigners ? workspace.logSigners : workspace.memberList();
    throwIfCancelled(stop);
    // The reader fetches a bounded window of batches at once and gives each
    // batch's entries apart, in key order: the feed keeps them by batch, so
    // sorting them into one list and sorting them back by batch is not done.
    auto reads = workspace.readActivityBatches(fresh, members);
    std::vector<HeardHead> heads;
    for (auto& read : reads) std::move(read.heads.begin(), read.heads.end(), std::back_inserter(heads));
    if (!heads.empty())
        hearing.start([this, team, heads = std::move(heads), stop] { teams_->heard(team, heads, stop); });

    // Moved into their batches by a few threads, each batch by one.
    std::vector<std::unique_ptr<CachedBatch>> made(fresh.size());
    std::vector<char> verified(fresh.size(), 1);
    const std::size_t chunks = (fresh.size() + batchesPerChunk - 1) / batchesPerChunk;
    const auto failed = forEachInOrder(chunks, fillWorkers(), [&](std::size_t chunk) {
        for (std::size_t i = chunk * batchesPerChunk; i < std::min(fresh.size(), (chunk + 1) * batchesPerChunk); ++i) {
            auto& entries = reads[i].entries;
            if (entries.empty()) continue;
            made[i] = std::make_unique<CachedBatch>(fresh[i]);
            made[i]->reserve(entries.size());
            for (auto& entry : entries) {
                if (entry.trust != Trust::verified) verified[i] = 0;
                made[i]->add(std::move(entry));
            }
            entries = {};
        }
    });
    for (const auto& error : failed)
        if (error) std::rethrow_exception(error);

    std::vector<std::pair<std::string, std::shared_ptr<const CachedBatch>>> verifiedBatches;
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        if (!made[i]) continue;
        std::shared_ptr<const CachedBatch> batch = std::move(made[i]);
        if (verified[i]) {
            auto parts = ActivityKeys::parse(fresh[i]);
            verifiedBatches.emplace_back(parts ? parts->day : std::string(), batch);
        }
        // This call's result keeps every batch it read, also one the budget
        // drops again before the entries are gathered.
        local[fresh[i]] = std::move(batch);
    }
    {
        std::lock_guard lock(mutex_);
        for (auto& [day, batch] : verifiedBatches) batches_.put(day, std::move(batch));
    }
}

TarnuCollaborationService::Batches TarnuCollaborationService::batchesOf(const std::vector<std::string>& keys,
                                                                        const Local& local) {
    Batches out;
    out.reserve(keys.size());
    std::lock_guard lock(mutex_);
    for (const auto& key : keys) {
        if (auto cached = batches_.find(key))
            out.push_back(std::move(cached));
        else if (auto at = local.find(key); at != local.end())
            out.push_back(at->second);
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
    // The heads read reach the trust gate, which saves them to disk, while
    // the feed goes on; each such call is over before this one returns.
    Beside hearing;
    // The membership events are asked for while the batches are listed and
    // read; their failure still reaches the caller only where asking for them
    // last would have.
    std::vector<api::EventRow> membershipRows;
    std::exception_ptr membershipError;
    std::jthread membership;
    if (!drive)
        membership = std::jthread([&] {
            try {
                membershipRows = api()->membershipEvents(team.id, since, stop);
            } catch (...) {
                membershipError = std::current_exception();
            }
        });

    const auto teamKeys = batchKeys(team.id, std::nullopt, api()->activityDays(team.id, stop), sinceDay, false, stop);
    readKeys(teamKeys, workspace, true, team.id, local, hearing, stop);

    std::set<UUID> restricted;
    dropping([&] {
        for (const auto& listed : workspace.list().drives)
            if (listed.access) restricted.insert(listed.id);
    });

    // The feed is gathered as references to the batches' entries, in
    // gathered order, and each entry is made once, in the feed's order: a
    // busy team's fortnight is over a hundred thousand entries, and copying
    // them on the way costs more than listing them.
    struct Ref {
        Date at;
        const CachedBatch* batch;
        std::size_t index;
    };
    std::vector<Ref> order;
    auto take = [&](const CachedBatch& batch, bool teamBatch) {
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const auto& driveId = batch.driveId(i);
            if (teamBatch && driveId && !restricted.empty() && restricted.count(*driveId)) continue;
            if (batch.at(i) >= since && (!drive || driveId == drive)) order.push_back({batch.at(i), &batch, i});
        }
    };
    Batches gathered = batchesOf(teamKeys, local);
    std::size_t held = 0;
    for (const auto& batch : gathered) held += batch->size();
    order.reserve(held);
    for (const auto& batch : gathered) take(*batch, true);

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
        readKeys(keys, *sealed, false, team.id, local, hearing, stop);
        for (auto& batch : batchesOf(keys, local)) {
            take(*batch, false);
            gathered.push_back(std::move(batch));
        }
    }

    if (!drive) {
        std::vector<ActivityEntry> events;
        membership.join();
        if (membershipError) std::rethrow_exception(membershipError);
        for (const auto& row : membershipRows)
            if (auto entry = membershipEntry(row)) events.push_back(std::move(*entry));
        gathered.push_back(std::make_shared<const CachedBatch>(std::string(), std::move(events)));
        take(*gathered.back(), false);
    }

    // Made in place by a few threads: a fortnight's entries are tens of
    // megabytes of new memory and copied texts, the larger part of a feed
    // whose batches are all cached. The storage is made ready beside the
    // sort, which does not need it.
    std::vector<ActivityEntry> result;
    std::exception_ptr storageError;
    auto prepare = [&] {
        try {
            result.reserve(order.size());
            populate(result.data(), order.size() * sizeof(ActivityEntry));
            result.resize(order.size());
        } catch (...) {
            storageError = std::current_exception();
        }
    };
    {
        std::jthread preparing;
        try {
            preparing = std::jthread(prepare);
        } catch (const std::system_error&) {
            prepare();  // no thread to be had: this one does it first
        }
        // Newest first, equal times by the greater id, else in gathered order.
        sortByRuns(order, [](const Ref& a, const Ref& b) {
            if (a.at != b.at) return a.at > b.at;
            return a.batch->compareIds(a.index, *b.batch, b.index) > 0;
        });
    }
    if (storageError) std::rethrow_exception(storageError);
    const std::size_t chunks = (order.size() + entriesPerChunk - 1) / entriesPerChunk;
    const auto failed = forEachInOrder(chunks, fillWorkers(), [&](std::size_t chunk) {
        const std::size_t end = std::min(order.size(), (chunk + 1) * entriesPerChunk);
        for (std::size_t k = chunk * entriesPerChunk; k < end; ++k) order[k].batch->fill(order[k].index, result[k]);
    });
    for (const auto& error : failed)
        if (error) std::rethrow_exception(error);
    hearing.finish();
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
