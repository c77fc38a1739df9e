/*
 * Plays the drive-access backend in memory, without a service. Access states, sizes and the drives
 * made sit behind one mutex; the setters prepare them, and the operations read and change them.
 * Making a drive private is acted out in timed steps on the injected clock, storing each step
 * before reporting it, so that a caller of states sees the same progress as the callback.
 */
#include "Tarnu/DriveAccess/PreviewAccessBackend.h"

#include <algorithm>

namespace tarnu {

namespace {

DriveAccessState restrictedTo(std::vector<DrivePerson> people) {
    DriveAccessState state;
    state.people = std::move(people);
    state.isRestricted = true;
    return state;
}

}  // namespace

PreviewAccessBackend::PreviewAccessBackend(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

// Hands out a copy made under the lock, so the caller can go through it while a worker changes the
// original.
std::map<UUID, DriveAccessState> PreviewAccessBackend::states() const {
    std::lock_guard guard(mutex_);
    return states_;
}

// An absent state removes the entry, and access then no longer lists the drive.
void PreviewAccessBackend::setState(const UUID& drive, std::optional<DriveAccessState> state) {
    std::lock_guard guard(mutex_);
    if (state)
        states_[drive] = std::move(*state);
    else
        states_.erase(drive);
}

std::map<UUID, std::int64_t> PreviewAccessBackend::sizes() const {
    std::lock_guard guard(mutex_);
    return sizes_;
}

void PreviewAccessBackend::setSize(const UUID& drive, std::optional<std::int64_t> bytes) {
    std::lock_guard guard(mutex_);
    if (bytes)
        sizes_[drive] = *bytes;
    else
        sizes_.erase(drive);
}

std::vector<DriveInfo> PreviewAccessBackend::made() const {
    std::lock_guard guard(mutex_);
    return made_;
}

void PreviewAccessBackend::setStep(std::int64_t bytes) {
    std::lock_guard guard(mutex_);
    step_ = bytes;
}

void PreviewAccessBackend::setFailAt(std::optional<std::int64_t> bytes) {
    std::lock_guard guard(mutex_);
    failAt_ = bytes;
}

std::map<UUID, DriveAccessState> PreviewAccessBackend::access(const TeamWorkspace&, std::stop_token) {
    // states takes the lock itself, so it must not be held here.
    return states();
}

std::optional<std::int64_t> PreviewAccessBackend::copySize(const DriveInfo& drive, const TeamWorkspace&,
                                                           std::stop_token) {
    std::lock_guard guard(mutex_);
    auto found = sizes_.find(drive.id);
    if (found == sizes_.end()) return std::nullopt;
    return found->second;
}

DriveInfo PreviewAccessBackend::createDrive(const std::string& name, const std::vector<DrivePerson>& people,
                                            const TeamWorkspace&, std::stop_token) {
    DriveInfo drive(UUID::random(), name, std::nullopt, clock_->date());
    std::lock_guard guard(mutex_);
    made_.push_back(drive);
    // The drive list passes no people for a drive the whole team opens.
    if (!people.empty()) states_[drive.id] = restrictedTo(people);
    return drive;
}

DriveInfo PreviewAccessBackend::fork(const DriveInfo& source, const std::string& name, const ForkAccess& access,
                                     const TeamWorkspace&, std::stop_token) {
    DriveInfo drive(UUID::random(), name, source.id, clock_->date());
    std::lock_guard guard(mutex_);
    made_.push_back(drive);
    // With the source's access the whole state is copied, including any progress and access id. A
    // source without an entry gives a new drive without one, as does access for everyone.
    if (std::holds_alternative<ForkAccess::SameAsSource>(access.value)) {
        auto found = states_.find(source.id);
        if (found != states_.end()) states_[drive.id] = found->second;
    } else if (const auto* only = std::get_if<ForkAccess::Only>(&access.value)) {
        std::vector<DrivePerson> people;
        // The access carries ids and roles, so the id also fills the second field of the person.
        for (const auto& [id, role] : only->people) people.push_back({id, id, role});
        states_[drive.id] = restrictedTo(std::move(people));
    }
    // The copy takes over the source's size, so that copySize and restrict work on it as on the
    // source.
    auto size = sizes_.find(source.id);
    if (size != sizes_.end()) sizes_[drive.id] = size->second;
    return drive;
}

void PreviewAccessBackend::addPeople(const std::vector<DrivePerson>& people, const DriveInfo& drive,
                                     const TeamWorkspace&, std::stop_token) {
    std::lock_guard guard(mutex_);
    // An existing state is kept; a drive without one gets the open default. The list grows only
    // where the people are known.
    auto& state = states_.try_emplace(drive.id, DriveAccessState::open).first->second;
    if (state.people) state.people->insert(state.people->end(), people.begin(), people.end());
}

void PreviewAccessBackend::setRole(DriveRole role, const DrivePerson& person, const DriveInfo& drive,
                                   const TeamWorkspace&, std::stop_token) {
    std::lock_guard guard(mutex_);
    auto found = states_.find(drive.id);
    if (found == states_.end() || !found->second.people) return;
    for (auto& listed : *found->second.people)
        if (listed.id == person.id) {
            listed.role = role;
            return;
        }
}

void PreviewAccessBackend::removePerson(const DrivePerson& person, const DriveInfo& drive, const TeamWorkspace&,
                                        std::stop_token) {
    std::lock_guard guard(mutex_);
    auto found = states_.find(drive.id);
    if (found == states_.end() || !found->second.people) return;
    std::erase_if(*found->second.people, [&](const DrivePerson& listed) { return listed.id == person.id; });
}

bool PreviewAccessBackend::makeNewKey(const DriveInfo& drive, const TeamWorkspace&, std::stop_token) {
    std::lock_guard guard(mutex_);
    auto found = states_.find(drive.id);
    if (found != states_.end()) found->second.rotationNeeded = false;
    return true;
}

void PreviewAccessBackend::restrict(const DriveInfo& drive, const std::vector<DrivePerson>& people,
                                    const TeamWorkspace&, Progress progress, std::stop_token stop) {
    auto report = [&](const RestrictProgress& value) {
        if (progress) progress(value);
    };
    // The settings are copied under the lock once, so setStep, setFailAt or setSize during a run
    // affects the next run, not this one.
    std::int64_t limit, step;
    std::optional<std::int64_t> failAt;
    RestrictProgress current;
    {
        std::lock_guard guard(mutex_);
        const auto size = sizes_.find(drive.id);
        // A drive of unknown size has nothing to move: the loop below is skipped, and with a
        // positive step the drive is private at once.
        limit = size == sizes_.end() ? 0 : size->second;
        step = step_;
        failAt = failAt_;
        auto found = states_.find(drive.id);
        // Unfinished work goes on from where it stood, keeping its total and where it started; an
        // earlier error is dropped.
        if (found != states_.end() && found->second.restricting) {
            current.done = found->second.restricting->done;
            current.total = found->second.restricting->total;
            current.startedElsewhere = found->second.restricting->startedElsewhere;
        } else {
            current.total = limit;
        }
        current.running = true;
        auto state = restrictedTo(people);
        state.restricting = current;
        states_[drive.id] = state;
    }
    // Reported after the lock is released, so the callback may call back into this object without
    // deadlock.
    report(current);
    // A step of zero or less could never reach the limit. Returning here leaves the drive halfway,
    // with its progress still marked as running.
    if (step <= 0) return;

    // Each step is due 50 ms after the one before, on the clock's own time,
    // so a late wake-up does not stretch the whole run.
    auto due = clock_->now();
    while (current.done < limit) {
        due += stepInterval;
        clock_->sleepUntil(due, stop);
        // Compares with limit - step instead of adding first, so the sum can't overflow. With a
        // limit of 100 and a step of 30, done goes 30, 60, 90, 100.
        current.done = current.done > limit - step ? limit : current.done + step;
        // With failAt 50 and a step of 30, the run passes 30 and fails at 60. The stored progress
        // keeps the 60 and the error, so a later restrict resumes from there.
        const bool fails = failAt && current.done >= *failAt;
        if (fails) {
            current.error = failureText;
            current.running = false;
        }
        {
            std::lock_guard guard(mutex_);
            // Looked up afresh at each step, since setState may have removed the drive during the
            // sleep; it isn't added back.
            auto found = states_.find(drive.id);
            if (found != states_.end()) found->second.restricting = current;
        }
        report(current);
        if (fails) throw Failure(failureText);
    }
    // Clearing the progress is what marks the drive as fully private; its people stay. The last
    // report still said running, so the caller learns of the end from the return.
    std::lock_guard guard(mutex_);
    auto found = states_.find(drive.id);
    if (found != states_.end()) found->second.restricting.reset();
}

}  // namespace tarnu
