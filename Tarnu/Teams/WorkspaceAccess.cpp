// Who can open the drives of a team as it changes: a changed team record,
// the access states read again, and making drives private with the record
// of the drives this computer is working on.

#include <QPointer>
#include <nlohmann/json.hpp>

#include "Tarnu/DriveAccess/LatestOnly.h"
#include "Tarnu/Teams/WorkspaceDrives.h"

namespace tarnu {

// ---- Drives being made private here ---------------------------------------------

std::set<UUID> WorkspaceDrives::restrictingHere() const {
    std::set<UUID> drives;
    auto value = defaults_.getValue("restrictingHere" + keySuffix());
    if (!value || !value->is_array()) return drives;
    for (const auto& item : *value)
        if (item.is_string())
            if (auto id = UUID::parse(item.get<std::string>())) drives.insert(*id);
    return drives;
}

void WorkspaceDrives::writeRestrictingHere(const std::set<UUID>& value) {
    const auto before = restrictingHere();
    nlohmann::json array = nlohmann::json::array();
    for (const auto& id : value) array.push_back(id.uppercased());
    try {
        defaults_.setValue("restrictingHere" + keySuffix(), array);
    } catch (const std::exception&) {
        // Only resuming after a restart misses the change.
    }
    if (restrictingHere() != before) emit restrictingHereChanged();
}

void WorkspaceDrives::setRestrictingHere(const std::set<UUID>& value) {
    if (value == restrictingHere()) return;
    writeRestrictingHere(value);
}

// ---- Access states ----------------------------------------------------------------

bool WorkspaceDrives::accessMarksRestricted(const UUID& drive) const {
    auto entry = access_.find(drive);
    return entry != access_.end() && entry->second.isRestricted;
}

bool WorkspaceDrives::openingUnconfirmed(const DriveInfo& drive) const {
    if (preview_) return previewUnconfirmed_.contains(drive.id);
    if (!team_ || !accessBackend_) return false;
    if (drive.isMain() || drive.access) return false;
    if (restrictedSeen().contains(drive.id)) return true;
    return accessMarksRestricted(drive.id);
}

bool WorkspaceDrives::needsNewKey(const DriveInfo& drive) const {
    if (!team_ || !accessBackend_) return false;
    return accessState(drive).needsNewKey(currentID(), team_->role);
}

void WorkspaceDrives::loadAccess(Completion done) {
    if (!done) done = [] {};
    if (preview_ || !team_ || !accessBackend_) {
        done();
        return;
    }
    auto post = queue_.poster();
    jobs_.start([backend = accessBackend_, team = *team_, post, stop = stop_.get_token(), this, done](std::stop_token) {
        try {
            auto states = backend->access(team, stop);
            post([this, states = std::move(states), done]() mutable {
                mergeAccess(std::move(states));
                done();
            });
        } catch (const std::exception&) {
            // The states last loaded stay; a drive without one counts as
            // restricted with nobody known until a later load succeeds.
            post(done);
        }
    });
}

void WorkspaceDrives::mergeAccess(std::map<UUID, DriveAccessState> fetched) {
    const auto here = restrictingHere();
    for (auto& [id, state] : fetched) {
        if (!state.restricting) continue;
        auto current = access_.find(id);
        if (current != access_.end() && current->second.restricting)
            state.restricting = current->second.restricting;  // this computer's own record wins
        else if (!here.contains(id))
            state.restricting->startedElsewhere = true;
    }
    // Drives whose work the service no longer reports leave the record.
    std::set<UUID> stillHere;
    for (const auto& id : here) {
        auto state = fetched.find(id);
        if (state != fetched.end() && state->second.restricting) stillHere.insert(id);
    }
    writeRestrictingHere(stillHere);
    for (const auto& [id, task] : restrictTasks_) {
        if (task->stop.stop_requested()) continue;
        auto state = fetched.find(id);
        if (state != fetched.end() && state->second.restricting) state->second.restricting->running = true;
    }
    setAccess(std::move(fetched));
    remountChangedDrives();

    // Work this computer was doing when the application ended starts again.
    if (!team_ || !accessBackend_ || !canManage(team_->role)) return;
    for (const auto& drive : drives()) {
        if (restrictTasks_.contains(drive.id) || !myRole(drive)) continue;
        auto state = access_.find(drive.id);
        if (state == access_.end() || !state->second.restricting) continue;
        const auto& progress = *state->second.restricting;
        if (progress.error || progress.startedElsewhere || !stillHere.contains(drive.id)) continue;
        restrict(drive, state->second.people.value_or(std::vector<DrivePerson>{}));
    }
}

// ---- A changed team -----------------------------------------------------------------

std::vector<bool> WorkspaceDrives::mountedReadOnly() const {
    std::vector<bool> flags;
    for (const auto& drive : drives())
        if (isMounted(drive)) flags.push_back(isReadOnly(drive));
    return flags;
}

void WorkspaceDrives::update(const TeamWorkspace& team) {
    if (!team_) return;
    // Only the read-only flags count: a new team name alone changes volume
    // names, which the next connection picks up.
    const auto before = mountedReadOnly();
    setTeam(team);
    if (mountedReadOnly() != before) remountChangedDrives();
}

// ---- Making a drive private -----------------------------------------------------------

std::string WorkspaceDrives::incompleteText(const ReencryptionIncomplete& error) {
    return error.left() + " couldn't be sealed with its key yet.";
}

void WorkspaceDrives::restrict(const DriveInfo& drive, const std::vector<DrivePerson>& people) {
    if (!accessBackend_ || !team_ || restrictTasks_.contains(drive.id)) return;
    auto access = access_;
    auto found = access.find(drive.id);
    DriveAccessState state;
    if (found != access.end())
        state = found->second;
    else
        state.people = people;
    if (!state.people) state.people = people;
    state.isRestricted = true;
    RestrictProgress progress;
    if (state.restricting) {
        progress.done = state.restricting->done;
        progress.total = state.restricting->total;
        progress.startedElsewhere = state.restricting->startedElsewhere;
    }
    progress.running = true;
    state.restricting = progress;
    access[drive.id] = state;
    setAccess(std::move(access));

    auto task = std::make_shared<RestrictTask>();
    restrictTasks_[drive.id] = task;
    auto post = queue_.poster();
    jobs_.start([backend = accessBackend_, team = *team_, drive, people, post, task, stop = task->stop.get_token(),
                 this](std::stop_token) {
        // One report waits on the main thread at a time, the newest.
        auto relay = LatestOnly<RestrictProgress>::make(
            post, [this, id = drive.id, people, task](const RestrictProgress& reported) {
                recordProgress(reported, id, people, task);
            });
        auto report = [relay](const RestrictProgress& reported) { relay->report(reported); };
        try {
            backend->restrict(drive, people, team, report, stop);
            post([this, drive, task] { restrictEnded(drive, task, std::nullopt, false); });
        } catch (const ReencryptionIncomplete& error) {
            post([this, drive, task, text = incompleteText(error)] { restrictEnded(drive, task, text, true); });
        } catch (const std::exception& error) {
            post([this, drive, task, text = message(error)] { restrictEnded(drive, task, text, false); });
        }
    });
}

void WorkspaceDrives::recordProgress(const RestrictProgress& progress, const UUID& drive,
                                     const std::vector<DrivePerson>& people,
                                     const std::shared_ptr<RestrictTask>& task) {
    // A report of a task that ended, or of one another task replaced, is late.
    auto current = restrictTasks_.find(drive);
    if (current == restrictTasks_.end() || current->second != task) return;
    auto access = access_;
    auto entry = access.find(drive);
    if (entry == access.end()) {
        DriveAccessState state;
        state.people = people;
        state.isRestricted = true;
        entry = access.emplace(drive, state).first;
    }
    entry->second.restricting = progress;
    setAccess(std::move(access));
}

void WorkspaceDrives::restrictEnded(const DriveInfo& drive, const std::shared_ptr<RestrictTask>& task,
                                    std::optional<std::string> failure, bool incomplete) {
    auto current = restrictTasks_.find(drive.id);
    if (current != restrictTasks_.end() && current->second == task) restrictTasks_.erase(current);
    auto access = access_;
    auto entry = access.find(drive.id);
    if (!failure) {
        if (entry != access.end()) entry->second.restricting.reset();
        setAccess(std::move(access));
        auto here = restrictingHere();
        here.erase(drive.id);
        writeRestrictingHere(here);
        mounter_.log("made " + drive.name + " private");
        loadAccess();
        return;
    }
    if (entry != access.end()) {
        const auto previous = entry->second.restricting;
        RestrictProgress progress;
        if (previous) {
            progress.done = previous->done;
            progress.total = previous->total;
            progress.startedElsewhere = previous->startedElsewhere;
        }
        // An error already shown stays unless the content is known to be
        // only partly sealed, which says more.
        progress.error = !incomplete && previous && previous->error ? previous->error : failure;
        progress.running = false;
        entry->second.restricting = progress;
        setAccess(std::move(access));
    }
    // The drive stays in the record, and its error keeps the reload from
    // starting it again: the person retries.
    loadAccess();
}

}  // namespace tarnu
