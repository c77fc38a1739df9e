#pragma once

// The drive-access backend of the application: every operation goes to the
// team service's restricted-drive operations, converting between the drive
// list's values and the service's. It keeps nothing of its own.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tarnu/Teams/DriveAccess.h"
#include "TarnuCore/RestrictedDrives/DriveAccessService.h"

namespace tarnu {

class EngineAccessBackend final : public DriveAccessBackend {
  public:
    // The signed-in person's user id, when known. Called on the worker that
    // runs an operation, so it must be safe there.
    using Me = std::function<std::optional<std::string>()>;

    EngineAccessBackend(std::shared_ptr<DriveAccessService> service, Me me);

    const std::shared_ptr<DriveAccessService>& service() const { return service_; }

    // The service lists restricted drives only; a team the service has no
    // restricted drives for (a refusal with status 404) gives an empty map.
    std::map<UUID, DriveAccessState> access(const TeamWorkspace& team, std::stop_token stop) override;
    DriveInfo createDrive(const std::string& name, const std::vector<DrivePerson>& people, const TeamWorkspace& team,
                          std::stop_token stop) override;
    // Resumes the work on a drive already marked private (its people were
    // fixed when it began), else starts it for the people.
    void restrict(const DriveInfo& drive, const std::vector<DrivePerson>& people, const TeamWorkspace& team,
                  Progress progress, std::stop_token stop) override;
    void addPeople(const std::vector<DrivePerson>& people, const DriveInfo& drive, const TeamWorkspace& team,
                   std::stop_token stop) override;
    void setRole(DriveRole role, const DrivePerson& person, const DriveInfo& drive, const TeamWorkspace& team,
                 std::stop_token stop) override;
    void removePerson(const DrivePerson& person, const DriveInfo& drive, const TeamWorkspace& team,
                      std::stop_token stop) override;
    // The team service offers no completion of a due drive key change yet:
    // this does nothing, as for any service without one.
    void makeNewKey(const DriveInfo& drive, const TeamWorkspace& team, std::stop_token stop) override;
    // Of a copy under keys of its own: open to everyone for a private source,
    // private to nobody else for an open one. Capped at the largest signed
    // count; none when the service cannot tell or fails.
    std::optional<std::int64_t> copySize(const DriveInfo& drive, const TeamWorkspace& team,
                                         std::stop_token stop) noexcept override;
    // A copy shows no progress.
    DriveInfo fork(const DriveInfo& source, const std::string& name, const ForkAccess& access,
                   const TeamWorkspace& team, std::stop_token stop) override;

    // The people as the service takes them: id to role, without `me` (nobody
    // is left out while it is unknown); an id listed twice keeps its first
    // role.
    static DriveAccessService::People grants(const std::vector<DrivePerson>& people,
                                             const std::optional<std::string>& me);
    // One listed drive as the drive list holds it: restricted, its people as
    // listed (unknown when the service hides them), a drive not yet fully
    // private with its progress not started here or elsewhere.
    static DriveAccessState state(const DriveAccess& access);
    static RestrictProgress progress(const ReencryptionProgress& progress);

  private:
    std::shared_ptr<DriveAccessService> service_;
    Me me_;
};

}  // namespace tarnu
