#pragma once

// The drive-access backend of the application: every operation goes to the
// team service's restricted-drive operations, converting between the drive
// list's values and the service's. It keeps nothing of its own.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tarnu/DriveAccess/DriveAccess.h"
#include "TarnuCore/RestrictedDrives/DriveAccessService.h"

namespace tarnu {

class EngineAccessBackend final : public DriveAccessBackend {
  public:
    // The signed-in person's user id, when known. Called on the worker that
    // runs an operation, so it must be safe there.
    using Me = std::function<std::optional<std::string>()>;
    // The production team service's completion of a drive's due key change:
    // true when a new key was made. Only that service has one; without it no
    // key is made.
    using NewKey = std::function<bool(const DriveInfo&, const TeamWorkspace&, std::stop_token)>;

    EngineAccessBackend(std::shared_ptr<DriveAccessService> service, Me me, NewKey newKey = {});

    const std::shared_ptr<DriveAccessService>& service() const { return service_; }

    // The service lists restricted drives only; a team the service has no
    // restricted drives for (a refusal with status 404) gives an empty map.
    // Every other failure is thrown as it comes.
    std::map<UUID, DriveAccessState> access(const TeamWorkspace& team, std::stop_token stop) override;
    // Of a copy under keys of its own: open to everyone for a private source,
    // private to nobody else for an open one. Capped at the largest signed
    // count; failures are thrown as they come.
    std::optional<std::int64_t> copySize(const DriveInfo& drive, const TeamWorkspace& team,
                                         std::stop_token stop) override;
    DriveInfo createDrive(const std::string& name, const std::vector<DrivePerson>& people, const TeamWorkspace& team,
                          std::stop_token stop) override;
    // A copy shows no progress.
    DriveInfo fork(const DriveInfo& source, const std::string& name, const ForkAccess& access,
                   const TeamWorkspace& team, std::stop_token stop) override;
    void addPeople(const std::vector<DrivePerson>& people, const DriveInfo& drive, const TeamWorkspace& team,
                   std::stop_token stop) override;
    void setRole(DriveRole role, const DrivePerson& person, const DriveInfo& drive, const TeamWorkspace& team,
                 std::stop_token stop) override;
    void removePerson(const DrivePerson& person, const DriveInfo& drive, const TeamWorkspace& team,
                      std::stop_token stop) override;
    // False, asking nothing, over a service without key changes.
    bool makeNewKey(const DriveInfo& drive, const TeamWorkspace& team, std::stop_token stop) override;
    // Resumes the work on a drive already marked private (its people were
    // fixed when it began), else starts it for the people, without me.
    void restrict(const DriveInfo& drive, const std::vector<DrivePerson>& people, const TeamWorkspace& team,
                  Progress progress, std::stop_token stop) override;

    // One listed drive as the drive list holds it: restricted, its people as
    // listed (unknown when the service hides them), a drive not yet fully
    // private with its progress not started here or elsewhere.
    static DriveAccessState state(const DriveAccess& access);
    static RestrictProgress progress(const ReencryptionProgress& progress);

  private:
    std::shared_ptr<DriveAccessService> service_;
    Me me_;
    NewKey newKey_;
};

}  // namespace tarnu
