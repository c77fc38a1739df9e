// The collaboration model's activity feeds, read marks and e-mail digest.
// Every service call runs on a worker and its answer comes back through the
// model's queue; every failure is silent and keeps what was there before.

#include <QPointer>
#include <algorithm>
#include <fstream>
#include <iterator>

#include "Tarnu/Collaboration/CollabModel.h"
#include "Tarnu/DriveAccess/ActivityFilter.h"
#include "Tarnu/Store/DriveScope.h"
#include "Tarnu/Teams/TeamRules.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCore/Catalog/SyncManifest.h"
#include "TarnuCore/Workspace/Workspace.h"

namespace tarnu {

namespace {

// Wraps a completion that may be empty, so that the paths below can call the result without
// testing it. It does not count calls: each path has to end in it a single time.
Completion once(Completion done) {
    return [done = std::move(done)] {
        if (done) done();
    };
}

}  // namespace

// ---- Loading a feed ----------------------------------------------------------------------

void CollabModel::loadActivity(const TeamWorkspace& team, double minInterval, Completion done) {
    // The steps run in a chain: the team's people if not loaded yet, the feed, the unreported
    // flag, then the former members. A failed step still leads on to the next, so `finished` also
    // follows a failure.
    Completion finished = once(std::move(done));
    const std::optional<CollabService> chosen = service();
    if (!chosen) return finished();
    // A `minInterval` of 0 or less always loads. With 60, a load asked for 45 seconds after the
    // last one started finishes at once and leaves the feed as it is.
    const Date started = options_.now();
    if (minInterval > 0)
        if (auto last = feedRead_.find(team.id); last != feedRead_.end())
            if (std::chrono::duration<double>(started - last->second).count() < minInterval) return finished();
    // Before anything is asked, so a failed load holds the next one back too.
    feedRead_[team.id] = started;
    // Each load takes the next number of its team, and an answer counts only while its number is
    // the latest. If load 5 starts while load 4 is reading, 4's answer changes nothing and only
    // calls its completion.
    const std::uint64_t load = ++feedLoads_[team.id];
    auto newest = [this, id = team.id, load] { return feedLoads_[id] == load; };

    // The people are loaded by the teams model, which may answer after this model is gone. `fetch`
    // tests this pointer before it touches any member, and the completion is then not called.
    QPointer<CollabModel> alive(this);
    auto fetch = [this, alive, team, service = *chosen, finished, newest] {
        if (!alive) return;
        const Date since = CollabRules::daysBefore(options_.now(), feedDays, options_.calendar);
        // After the feed, loaded or not: the unreported flag, then the former members.
        auto after = [this, team, since, finished, newest] {
            // This step is also the failure callback of the feed read, which makes no check of its
            // own, so an overtaken load has to be stopped here too.
            if (!newest()) return finished();
            auto former = [this, team, finished] { loadFormer(team, finished); };
            if (options_.launchedWithFlags) return former();
            // The catalogues can be large: they are read off the main thread.
            onWorker(
                [this, team, since, former, finished, newest, bases = syncBases(team)](std::stop_token stop) {
                    // The paths in `bases` were gathered in the capture, before the job started,
                    // because syncBases goes through the teams model. The worker itself only reads
                    // those files.
                    const bool found = unreportedIn(bases, since);
                    return Then([this, team, found, former, finished, newest] {
                        if (!newest()) return finished();
                        setUnreported(found, team);
                        former();
                    });
                },
                former);
        };
        onWorker(
            [this, team, since, service, after, finished, newest](std::stop_token stop) {
                auto entries = service.activity->activity(team, since, std::nullopt, stop);
                return Then([this, team, entries = std::move(entries), after, finished, newest]() mutable {
                    if (!newest()) return finished();
                    // The new entries replace the team's whole feed, and the signal goes out
                    // without comparing. A read that throws never gets here, so the earlier feed
                    // stays.
                    feeds_[team.id] = std::move(entries);
                    emit feedsChanged();
                    after();
                });
            },
            after);
    };
    // The member list has to be there first: loadFormer compares against it, and linesFrom passes
    // it on for the wording.
    if (!teams_.members().count(team.id))
        teams_.loadPeople(team, std::move(fetch));
    else
        fetch();
}

// ---- Lines ------------------------------------------------------------------------------

std::vector<DriveInfo> CollabModel::feedDrives(const TeamWorkspace& team) {
    // Until the team's drive list is loaded, the main drive stands alone in it, so names and sync
    // bases still have one drive to work with.
    WorkspaceDrives& drives = teams_.drives(team);
    if (drives.list()) return drives.list()->live();
    return {DriveInfo::main(std::string(Workspace::mainDriveName))};
}

CollabRules::DriveNames CollabModel::driveNames(const TeamWorkspace& team) {
    CollabRules::DriveNames names;
    for (const auto& drive : feedDrives(team)) names.emplace(drive.id, drive.name);
    return names;
}

// The main drive is never counted as closed, whatever canOpen answers for it. Without a loaded
// drive list the set is empty.
std::set<UUID> CollabModel::closedDriveIDs(const TeamWorkspace& team) {
    std::set<UUID> closed;
    WorkspaceDrives& drives = teams_.drives(team);
    if (drives.list())
        for (const auto& drive : drives.list()->drives)
            if (!drive.isMain() && !drives.canOpen(drive)) closed.insert(drive.id);
    return closed;
}

std::vector<CollabModel::ActivityLine> CollabModel::lines(const TeamWorkspace& team,
                                                          const std::optional<std::string>& person,
                                                          const std::optional<UUID>& drive) {
    auto found = feeds_.find(team.id);
    if (found == feeds_.end()) return {};
    // Closed drives are taken out before the person and drive filters, so choosing such a drive as
    // the filter does not bring its entries back.
    const std::vector<ActivityEntry> open = hideClosedDrives(found->second, closedDriveIDs(team));
    return linesFrom(CollabRules::filter(open, person, drive), team);
}

std::vector<CollabModel::ActivityLine> CollabModel::linesFrom(const std::vector<ActivityEntry>& entries,
                                                              const TeamWorkspace& team) {
    // Nothing is cached here: names, members and the current time are taken at each call, so the
    // same entries can give other lines later. A team whose former members were not read yet
    // passes an empty map.
    const auto& me = teams_.me();
    auto former = former_.find(team.id);
    return CollabRules::lines(entries, members(team.id), me ? std::optional(me->id) : std::nullopt, driveNames(team),
                              former == former_.end() ? CollabRules::Former{} : former->second, options_.now(),
                              options_.calendar);
}

void CollabModel::history(const CommentItem& file, const TeamWorkspace& team,
                          std::function<void(std::vector<ActivityEntry>)> done) {
    // The answer goes only to `done`; the stored feeds are not touched. No service, a failed read
    // and a file without history all give an empty list, so the caller cannot tell them apart.
    const std::optional<CollabService> chosen = service();
    if (!chosen) return done({});
    const Date since = CollabRules::daysBefore(options_.now(), historyDays, options_.calendar);
    onWorker(
        [service = *chosen, file, team, since, done](std::stop_token stop) {
            auto entries = service.activity->history(file.itemId, file.driveId, team, since, stop);
            return Then([entries = std::move(entries), done] { done(entries); });
        },
        [done] { done({}); });
}

// ---- Changes from computers that do not report activity -------------------------------------

std::vector<std::filesystem::path> CollabModel::syncBases(const TeamWorkspace& team) {
    std::vector<std::filesystem::path> bases;
    for (const auto& drive : feedDrives(team)) {
        const DriveScope scope{TeamRules::driveScopeID(team.id, drive.id)};
        // An unset `hasLiveSync` skips every drive, which leaves no bases and so no unreported
        // changes. Drives without a live sync are left out.
        if (!hasLiveSync || !hasLiveSync(scope)) continue;
        if (auto url = scope.syncBaseURL()) bases.push_back(*url);
    }
    return bases;
}

bool CollabModel::unreportedIn(const std::vector<std::filesystem::path>& bases, Date since) {
    // The limit is converted once into the catalogue's own time, so that it compares directly with
    // `item.modified`. The comparison is strict: an item changed exactly at `since` does not
    // count.
    const CatalogTime after = CatalogClock::fromSys(since);
    for (const auto& base : bases) {
        // The try block covers one base at a time, so a catalogue that does not decode leaves the
        // remaining ones to be searched. The first item without `by` that is new enough ends the
        // search.
        try {
            std::ifstream in(base, std::ios::binary);
            if (!in) continue;
            const Bytes document((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const SyncManifest manifest = SyncManifest::decode(document);
            for (const auto& [id, item] : manifest.items)
                if (!item.by && item.modified > after) return true;
        } catch (const std::exception&) {
            // An unreadable catalogue counts as absent.
        }
    }
    return false;
}

// Reads the catalogues on the calling thread; loadActivity does the same work on a worker.
bool CollabModel::hasUnreportedChanges(const TeamWorkspace& team, Date since) {
    return unreportedIn(syncBases(team), since);
}

void CollabModel::setUnreported(bool value, const TeamWorkspace& team) {
    // The first value stored for a team sends the signal even when it is false, since the team
    // then goes from unknown to known. After that only a change does.
    auto [it, made] = unreported_.try_emplace(team.id, value);
    if (!made && it->second == value) return;
    it->second = value;
    emit unreportedChanged();
}

// ---- The e-mail digest ----------------------------------------------------------------------

void CollabModel::loadDigest(Completion done) {
    Completion finished = once(std::move(done));
    const std::optional<CollabService> chosen = service();
    if (!chosen) return finished();
    // Reading only remembers this number, while setDigest raises it. If reading starts at 2 and
    // the person chooses meanwhile, the number is 3 when the answer arrives, and the answer is
    // dropped.
    const std::uint64_t choice = digestChoice_;
    onWorker(
        [this, service = *chosen, choice, finished](std::stop_token stop) {
            const EmailDigest read = service.notifications->emailDigest(stop);
            return Then([this, read, choice, finished] {
                // A choice made while reading stands.
                if (choice == digestChoice_ && digest_ != read) {
                    digest_ = read;
                    emit digestChanged();
                }
                finished();
            });
        },
        finished);
}

void CollabModel::setDigest(EmailDigest digest, Completion done) {
    Completion finished = once(std::move(done));
    // Raised even when the same value is chosen again, so that a read already on its way cannot
    // replace the choice. The new value is shown at once, before the service has been asked.
    const std::uint64_t choice = ++digestChoice_;
    if (digest_ != digest) {
        digest_ = digest;
        emit digestChanged();
    }
    const std::optional<CollabService> chosen = service();
    if (!chosen) return finished();
    // A refused save must not leave the picker saying what the service does
    // not hold: the service's choice is read again and shown, unless the
    // person chose again meanwhile.
    auto reread = [this, choice, finished] {
        if (choice != digestChoice_) return finished();
        loadDigest(finished);
    };
    onWorker(
        [service = *chosen, digest, finished](std::stop_token stop) {
            service.notifications->setEmailDigest(digest, stop);
            return Then(finished);
        },
        reread);
}

// ---- Read marks ---------------------------------------------------------------------------

void CollabModel::markAllRead(Completion done) {
    Completion finished = once(std::move(done));
    const std::optional<CollabService> chosen = service();
    // The notifications are read again whether or not the marking succeeded, so the list shows
    // what the service holds rather than an assumed result.
    auto refresh = [this, finished] { refreshNotifications(finished); };
    if (!chosen) return refresh();
    onWorker(
        [service = *chosen, refresh](std::stop_token stop) {
            service.notifications->markRead(std::nullopt, stop);
            return Then(refresh);
        },
        refresh);
}

std::map<CommentItem, CommentCount> CollabModel::countsByItem(const std::vector<CommentCount>& list) {
    std::map<CommentItem, CommentCount> byItem;
    // If the service lists an item twice, emplace keeps the first count.
    for (const auto& each : list) byItem.emplace(CommentItem{each.driveId, each.itemId}, each);
    return byItem;
}

void CollabModel::markRead(const CommentItem& file, const TeamWorkspace& team,
                           std::shared_ptr<const CollabMounts> mounts, Completion done) {
    // The steps are defined last to first because each captures the one that follows. They run as:
    // mark the comments, read the counts, write the badges, mark the notices, refresh. Counts read
    // before the marking would still include the comments just read.
    Completion finished = once(std::move(done));
    // Each step starts once the one before has finished, whatever its outcome.
    auto refresh = [this, finished] { refreshNotifications(finished); };
    auto notices = [this, file, refresh] {
        // The ids are gathered when this step runs, not when markRead was called, so they come
        // from the notifications held at that moment. With none unread for this file, the service
        // is not asked to mark any.
        std::vector<std::string> ids;
        for (const auto& n : notifications_)
            if (!n.read && n.driveId == file.driveId && n.itemId == file.itemId) ids.push_back(n.id);
        const std::optional<CollabService> chosen = service();
        if (ids.empty() || !chosen) return refresh();
        onWorker(
            [service = *chosen, ids, refresh](std::stop_token stop) {
                service.notifications->markRead(ids, stop);
                return Then(refresh);
            },
            refresh);
    };
    auto badges = [this, mounts, notices] {
        // writeBadges works from `counts_`, so it has to follow the counting. If the counting
        // failed, the badges are written from the counts kept earlier.
        if (mounts) writeBadges(*mounts);
        notices();
    };
    auto counts = [this, team, badges] {
        const std::optional<CollabService> chosen = service();
        if (!chosen) return badges();
        onWorker(
            [this, service = *chosen, team, badges](std::stop_token stop) {
                auto list = service.comments->counts(team, stop);
                // The map is built on the worker and replaces the team's whole map, so an item
                // missing from the new list loses its count.
                return Then([this, team, byItem = countsByItem(list), badges] {
                    auto& stored = counts_[team.id];
                    if (stored != byItem) {
                        stored = byItem;
                        emit countsChanged();
                    }
                    badges();
                });
            },
            badges);
    };
    const std::optional<CollabService> chosen = service();
    if (!chosen) return counts();
    onWorker(
        [service = *chosen, file, team, counts](std::stop_token stop) {
            service.comments->markRead(CommentTarget{file.driveId, file.itemId, {}, {}}, team, stop);
            return Then(counts);
        },
        counts);
}

}  // namespace tarnu
