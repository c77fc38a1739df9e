/*
 * Translates between the drive list's values and those of the restricted-drive service, and passes
 * each operation on to it. Inputs go in as maps of user id to role, and results come back through
 * state, progress and capped. Calls block on the service, and apart from one refusal in access its
 * exceptions pass through unchanged.
 */
#include "Tarnu/DriveAccess/EngineAccessBackend.h"

#include <algorithm>
#include <limits>

#include "TarnuCore/Service/TarnuAPI.h"

namespace tarnu {

namespace {

// Clamps before converting: a count above the signed maximum, such as 2^63, would otherwise come
// out negative and read as less than nothing.
std::int64_t capped(std::uint64_t count) {
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(count, largest));
}

}  // namespace

EngineAccessBackend::EngineAccessBackend(std::shared_ptr<DriveAccessService> service, Me me, NewKey newKey)
    : service_(std::move(service)), me_(std::move(me)), newKey_(std::move(newKey)) {}

DriveAccessState EngineAccessBackend::state(const DriveAccess& access) {
    DriveAccessState state;
    state.people = access.people;
    state.isRestricted = true;
    // The listing says that the work is unfinished but not how far it is, so an empty progress
    // stands in: total 0 means not known, and running stays false.
    if (access.restricting) state.restricting = RestrictProgress{};
    state.accessId = access.accessId;
    state.rotationNeeded = access.rotationNeeded;
    return state;
}

RestrictProgress EngineAccessBackend::progress(const ReencryptionProgress& progress) {
    RestrictProgress shown;
    shown.done = capped(progress.bytesDone);
    shown.total = capped(progress.bytes);
    // The error field stays empty here, since the service's progress is read for its counts and
    // phase alone.
    shown.running = progress.phase != ReencryptionProgress::Phase::done;
    return shown;
}

std::map<UUID, DriveAccessState> EngineAccessBackend::access(const TeamWorkspace& team, std::stop_token stop) {
    std::map<UUID, DriveAccess> listed;
    try {
        listed = service_->driveAccess(team, stop);
    } catch (const TarnuAPI::ServiceError& error) {
        // The service has no restricted drives for the team.
        if (error.errorCase() == TarnuAPI::ServiceError::Case::refused && error.status() == 404) return {};
        throw;
    }
    std::map<UUID, DriveAccessState> states;
    for (const auto& [id, access] : listed) states.emplace(id, state(access));
    return states;
}

DriveInfo EngineAccessBackend::createDrive(const std::string& name, const std::vector<DrivePerson>& people,
                                           const TeamWorkspace& team, std::stop_token stop) {
    // Without a me_ function the id counts as unknown, and grants then leaves nobody out.
    return service_->createRestrictedDrive(name, DrivePersonRules::grants(people, me_ ? me_() : std::nullopt), team,
                                           stop);
}

void EngineAccessBackend::restrict(const DriveInfo& drive, const std::vector<DrivePerson>& people,
                                   const TeamWorkspace& team, Progress progress, std::stop_token stop) {
    // The callback is captured by value, so `forward` doesn't depend on this call's parameter. The
    // class name is spelled out inside because the parameter `progress` hides the static method.
    const DriveAccessService::Progress forward = [progress](const ReencryptionProgress& reported) {
        if (progress) progress(EngineAccessBackend::progress(reported));
    };
    // A drive already marked private has its people fixed since the work
    // began, here or on another computer: only the rest of the work is done.
    if (drive.restricting == true || drive.isRestricted()) {
        service_->finishRestricting(drive, team, forward, stop);
        return;
    }
    service_->restrict(drive, DrivePersonRules::grants(people, me_ ? me_() : std::nullopt), team, forward, stop);
}

void EngineAccessBackend::addPeople(const std::vector<DrivePerson>& people, const DriveInfo& drive,
                                    const TeamWorkspace& team, std::stop_token stop) {
    DriveAccessService::People map;
    // Unlike createDrive and restrict, this doesn't filter out the signed-in person: the list goes
    // to the service as given.
    for (const auto& person : people) map.emplace(person.id, person.role);
    service_->addPeople(map, drive, team, stop);
}

void EngineAccessBackend::setRole(DriveRole role, const DrivePerson& person, const DriveInfo& drive,
                                  const TeamWorkspace& team, std::stop_token stop) {
    service_->setDriveRole(role, person.id, drive, team, stop);
}

void EngineAccessBackend::removePerson(const DrivePerson& person, const DriveInfo& drive, const TeamWorkspace& team,
                                       std::stop_token stop) {
    service_->removePerson(person.id, drive, team, stop);
}

bool EngineAccessBackend::makeNewKey(const DriveInfo& drive, const TeamWorkspace& team, std::stop_token stop) {
    return newKey_ ? newKey_(drive, team, stop) : false;
}

std::optional<std::int64_t> EngineAccessBackend::copySize(const DriveInfo& drive, const TeamWorkspace& team,
                                                          std::stop_token stop) {
    // Asks about the opposite kind of access, because a fork that keeps the source's keys copies
    // nothing and would have no size to tell. An open drive is therefore measured as if for an
    // empty list of chosen people.
    const ForkAccess access =
        drive.isRestricted() ? ForkAccess{ForkAccess::Everyone{}} : ForkAccess{ForkAccess::Only{}};
    auto size = service_->copySize(drive, access, team, stop);
    if (!size) return std::nullopt;
    return capped(*size);
}

DriveInfo EngineAccessBackend::fork(const DriveInfo& source, const std::string& name, const ForkAccess& access,
                                    const TeamWorkspace& team, std::stop_token stop) {
    return service_->fork(
        source, name, access, team, [](const ReencryptionProgress&) {}, stop);
}

}  // namespace tarnu
