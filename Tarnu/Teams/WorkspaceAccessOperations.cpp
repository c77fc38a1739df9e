// What the drive-access screens, the drive-name sheet and the launcher change
// about who can open a team drive, and copies of drives. Each operation hands
// its work to the access backend (or the workspace), then brings the list's
// state up to date; every failure ends in the list's one failure text.

#include <QPointer>
#include <set>
#include <tuple>

#include "Tarnu/Teams/WorkspaceDrives.h"
#include "TarnuCore/Service/TarnuAPI.h"

namespace tarnu {
namespace {

// The same people, ids, addresses and roles alike, whatever their order.
bool samePeople(const std::vector<DrivePerson>& a, const std::vector<DrivePerson>& b) {
    const auto less = [](const DrivePerson& x, const DrivePerson& y) {
        return std::tie(x.id, x.email, x.role) < std::tie(y.id, y.email, y.role);
    };
    using People = std::set<DrivePerson, decltype(less)>;
    return People(a.begin(), a.end(), less) == People(b.begin(), b.end(), less);
}

}  // namespace

void WorkspaceDrives::accessChange(std::function<void(DriveAccessBackend&, const TeamWorkspace&, std::stop_token)> call,
                                   Answer done) {
    if (!done) done = [](bool) {};
    if (!accessBackend_ || !team_) return done(false);
    auto post = queue_.poster();
    jobs_.start([backend = accessBackend_, team = *team_, call = std::move(call), post, stop = stop_.get_token(), this,
                 done](std::stop_token) {
        try {
            call(*backend, team, stop);
            post([this, done] {
                setLastError(std::nullopt);
                loadAccess([done] { done(true); });
            });
        } catch (const std::exception& error) {
            const bool cancelled = isCancellation(error);
            auto text = message(error);
            // Nothing changed, so the access states are not read again.
            post([this, cancelled, text, done] {
                if (!cancelled) setLastError(text);
                done(false);
            });
        }
    });
}

void WorkspaceDrives::copySize(const DriveInfo& drive, std::function<void(std::optional<std::int64_t>)> done) {
    if (!done) return;
    if (!accessBackend_ || !team_) return done(std::nullopt);
    auto post = queue_.poster();
    if (preview_) {
        // A preview's backend answers from memory at once: asked here, the
        // answer lands with the next turn of the main loop, never later.
        std::optional<std::int64_t> size;
        try {
            size = accessBackend_->copySize(drive, *team_, stop_.get_token());
        } catch (...) {
        }
        post([size, done] { done(size); });
        return;
    }
    jobs_.start(
        [backend = accessBackend_, team = *team_, drive, post, stop = stop_.get_token(), done](std::stop_token) {
            // A size that cannot be had is no size: the sheet shows its text
            // without one.
            std::optional<std::int64_t> size;
            try {
                size = backend->copySize(drive, team, stop);
            } catch (...) {
            }
            post([size, done] { done(size); });
        });
}

void WorkspaceDrives::addPeople(const std::vector<DrivePerson>& people, const DriveInfo& drive, Answer done) {
    accessChange([people, drive](DriveAccessBackend& backend, const TeamWorkspace& team,
                                 std::stop_token stop) { backend.addPeople(people, drive, team, stop); },
                 std::move(done));
}

void WorkspaceDrives::setRole(DriveRole role, const DrivePerson& person, const DriveInfo& drive, Completion done) {
    accessChange([role, person, drive](DriveAccessBackend& backend, const TeamWorkspace& team,
                                       std::stop_token stop) { backend.setRole(role, person, drive, team, stop); },
                 [done](bool) {
                     if (done) done();
                 });
}

void WorkspaceDrives::removePerson(const DrivePerson& person, const DriveInfo& drive, Answer done) {
    accessChange([person, drive](DriveAccessBackend& backend, const TeamWorkspace& team,
                                 std::stop_token stop) { backend.removePerson(person, drive, team, stop); },
                 std::move(done));
}

void WorkspaceDrives::makeNewKey(const DriveInfo& drive, Answer done) {
    accessChange([drive](DriveAccessBackend& backend, const TeamWorkspace& team,
                         std::stop_token stop) { backend.makeNewKey(drive, team, stop); },
                 std::move(done));
}

void WorkspaceDrives::makePrivate(const DriveInfo& drive, const std::vector<DrivePerson>& people) {
    if (!canManageAccess()) return;
    const auto state = accessState(drive);
    if (state.isRestricted && !state.restricting) return;
    auto here = restrictingHere();
    here.insert(drive.id);
    writeRestrictingHere(here);
    restrict(drive, people);
}

void WorkspaceDrives::finishRestrictingHere(const DriveInfo& drive) {
    auto here = restrictingHere();
    here.insert(drive.id);
    writeRestrictingHere(here);
    // Taken over here: the row stops offering to finish it elsewhere.
    if (auto entry = access_.find(drive.id); entry != access_.end() && entry->second.restricting) {
        auto access = access_;
        access[drive.id].restricting->startedElsewhere = false;
        setAccess(std::move(access));
    }
    restrict(drive, accessState(drive).people.value_or(std::vector<DrivePerson>{}));
}

void WorkspaceDrives::refreshNow() {
    if (preview_ || loading_) return;
    lastRefresh_ = clock_();
    QMetaObject::invokeMethod(
        this, [this] { refresh(); }, Qt::QueuedConnection);
}

std::optional<ForkAccess> WorkspaceDrives::forkAccess(const DriveInfo& drive,
                                                      const std::optional<DriveAudience>& audience) const {
    if (!accessBackend_ || !team_) return std::nullopt;
    const auto state = accessState(drive);
    const bool forChosen = audience && audience->kind == DriveAudience::Kind::only;
    if (!state.isRestricted && !forChosen) return std::nullopt;

    const auto sourcePeople = state.people.value_or(std::vector<DrivePerson>{});
    std::optional<std::vector<DrivePerson>> chosen;
    if (forChosen)
        chosen = audience->people;
    else if (!audience && state.isRestricted)
        chosen = sourcePeople;
    if (state.isRestricted) {
        if (!chosen) return ForkAccess{ForkAccess::Everyone{}};
        if (samePeople(*chosen, sourcePeople)) return ForkAccess{ForkAccess::SameAsSource{}};
    }
    // The one making the copy is on it anyway.
    const auto me = currentID();
    std::map<std::string, DriveRole> only;
    for (const auto& person : *chosen)
        if (person.id != me) only.emplace(person.id, person.role);
    return ForkAccess{ForkAccess::Only{std::move(only)}};
}

void WorkspaceDrives::fork(const DriveInfo& drive, const std::string& name, std::optional<DriveAudience> audience,
                           Answer done) {
    if (!done) done = [](bool) {};
    const auto access = forkAccess(drive, audience);
    std::function<std::optional<DriveInfo>(const Workspace&)> work;
    if (access)
        work = [backend = accessBackend_, team = *team_, drive, name, access = *access,
                stop = stop_.get_token()](const Workspace&) -> std::optional<DriveInfo> {
            return backend->fork(drive, name, access, team, stop);
        };
    else
        work = [drive, name](const Workspace& w) -> std::optional<DriveInfo> {
            return w.fork(drive, name, std::chrono::system_clock::now());
        };
    QPointer<WorkspaceDrives> self(this);
    change(work, [self, done, viaBackend = access.has_value()](std::optional<DriveInfo> made) {
        if (!self || !made) return done(false);
        self->setLastError(std::nullopt);
        // The copy is made: a failure to connect it stays shown.
        self->mount(*made, [self, done, viaBackend] {
            if (!self || !viaBackend) return done(true);
            self->loadAccess([done] { done(true); });
        });
    });
}

}  // namespace tarnu
