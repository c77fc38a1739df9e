#pragma once

// The restricted-drive operations the drive-access screens reach, served by
// the team service and by the demo team service. Every operation blocks the
// calling worker thread and throws DriveAccessError for the refusals, the
// team errors of the team's verified state and the service's and store's
// errors as they come; a set stop token ends a long one with the
// cancellation error. People maps go from user id to role.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>

#include "TarnuCore/RestrictedDrives/DriveAccess.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

struct DriveInfo;
struct TeamWorkspace;

class DriveAccessService {
  public:
    using People = std::map<std::string, DriveRole>;
    // Called from any thread, any number of times; must not block.
    using Progress = std::function<void(const ReencryptionProgress&)>;

    virtual ~DriveAccessService() = default;

    // The access state of every restricted drive of the team this person may
    // know of, by drive id.
    virtual std::map<UUID, DriveAccess> driveAccess(const TeamWorkspace& team, std::stop_token stop = {}) = 0;
    virtual DriveInfo createRestrictedDrive(const std::string& name, const People& people, const TeamWorkspace& team,
                                            std::stop_token stop = {}) = 0;
    virtual DriveAccess restrict(const DriveInfo& drive, const People& people, const TeamWorkspace& team,
                                 const Progress& progress, std::stop_token stop = {}) = 0;
    virtual DriveAccess finishRestricting(const DriveInfo& drive, const TeamWorkspace& team, const Progress& progress,
                                          std::stop_token stop = {}) = 0;
    virtual DriveAccess addPeople(const People& people, const DriveInfo& drive, const TeamWorkspace& team,
                                  std::stop_token stop = {}) = 0;
    virtual DriveAccess setDriveRole(DriveRole role, const std::string& userId, const DriveInfo& drive,
                                     const TeamWorkspace& team, std::stop_token stop = {}) = 0;
    // None when the person using this computer took themselves off.
    virtual std::optional<DriveAccess> removePerson(const std::string& userId, const DriveInfo& drive,
                                                    const TeamWorkspace& team, std::stop_token stop = {}) = 0;
    // The bytes a fork with that access would move under other keys; none
    // when it needs no copy.
    virtual std::optional<std::uint64_t> copySize(const DriveInfo& drive, const ForkAccess& access,
                                                  const TeamWorkspace& team, std::stop_token stop = {}) = 0;
    virtual DriveInfo fork(const DriveInfo& drive, const std::string& name, const ForkAccess& access,
                           const TeamWorkspace& team, const Progress& progress, std::stop_token stop = {}) = 0;
};

}  // namespace tarnu
