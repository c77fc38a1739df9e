#pragma once

// A drive-access backend in memory, for renders and flagged launches: it
// answers from maps the render harness fills, records the drives made
// through it, and plays making a drive private step by step on its clock,
// failing at a chosen byte count when asked. Every operation answers on the
// caller's thread; the maps are guarded, never across a wait or a report.

#include <memory>
#include <mutex>
#include <stdexcept>

#include "Tarnu/DriveAccess/DriveAccess.h"
#include "TarnuCore/Platform/ContinuousClock.h"

namespace tarnu {

class PreviewAccessBackend final : public DriveAccessBackend {
  public:
    // The simulated failure.
    struct Failure : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    static constexpr const char* failureText = "The connection to Tarnu's storage dropped.";
    static constexpr auto stepInterval = std::chrono::milliseconds(50);

    explicit PreviewAccessBackend(std::shared_ptr<Clock> clock = Clock::system());

    // What access() answers; drives without an entry are open to the team.
    std::map<UUID, DriveAccessState> states() const;
    void setState(const UUID& drive, std::optional<DriveAccessState> state);
    // What copySize() answers, and how many bytes making a drive private
    // moves.
    std::map<UUID, std::int64_t> sizes() const;
    void setSize(const UUID& drive, std::optional<std::int64_t> bytes);
    // Every drive created or forked here, in order.
    std::vector<DriveInfo> made() const;
    // Bytes per simulated step; 0 or less leaves making-private at its
    // first report.
    void setStep(std::int64_t bytes);
    // Where the simulated re-encryption fails; none: never.
    void setFailAt(std::optional<std::int64_t> bytes);

    std::map<UUID, DriveAccessState> access(const TeamWorkspace& team, std::stop_token stop) override;
    std::optional<std::int64_t> copySize(const DriveInfo& drive, const TeamWorkspace& team,
                                         std::stop_token stop) override;
    DriveInfo createDrive(const std::string& name, const std::vector<DrivePerson>& people, const TeamWorkspace& team,
                          std::stop_token stop) override;
    DriveInfo fork(const DriveInfo& source, const std::string& name, const ForkAccess& access,
                   const TeamWorkspace& team, std::stop_token stop) override;
    void addPeople(const std::vector<DrivePerson>& people, const DriveInfo& drive, const TeamWorkspace& team,
                   std::stop_token stop) override;
    void setRole(DriveRole role, const DrivePerson& person, const DriveInfo& drive, const TeamWorkspace& team,
                 std::stop_token stop) override;
    void removePerson(const DrivePerson& person, const DriveInfo& drive, const TeamWorkspace& team,
                      std::stop_token stop) override;
    bool makeNewKey(const DriveInfo& drive, const TeamWorkspace& team, std::stop_token stop) override;
    // One report at once; then, every 50 ms, `step` more bytes up to the
    // drive's size. Resumes from a stopped attempt's bytes. A set stop token
    // ends the wait with CancellationError, the last progress kept.
    void restrict(const DriveInfo& drive, const std::vector<DrivePerson>& people, const TeamWorkspace& team,
                  Progress progress, std::stop_token stop) override;

  private:
    std::shared_ptr<Clock> clock_;
    mutable std::mutex mutex_;
    std::map<UUID, DriveAccessState> states_;  // guarded by mutex_
    std::map<UUID, std::int64_t> sizes_;       // guarded by mutex_
    std::vector<DriveInfo> made_;              // guarded by mutex_
    std::int64_t step_ = 0;                    // guarded by mutex_
    std::optional<std::int64_t> failAt_;       // guarded by mutex_
};

}  // namespace tarnu
