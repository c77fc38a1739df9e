#pragma once

// A mounter that holds mount state and does nothing else: every operation
// completes at once. For tests and benchmarks of what the models derive
// from the mount state.

#include <filesystem>
#include <string_view>

#include "Tarnu/Mounter/Mounter.h"
#include "Tarnu/Mounting/MounterState.h"

namespace tarnu::test {

class IdleMounter final : public Mounter {
  public:
    explicit IdleMounter(std::filesystem::path source) : state_(std::move(source)) {}
    MounterState& state() override { return state_; }
    void reconcileMounts() override {}
    void connect(Completion done) override { done(); }
    void connectDrive(const MountedDrive&, DriveCompletion done) override { done(std::nullopt); }
    void eject(const UUID&, Completion done) override { done(); }
    void ejectMain(Completion done) override { done(); }
    void detach(const UUID&, Completion done) override { done(); }
    void log(std::string_view) override {}

  private:
    MounterState state_;
};

}  // namespace tarnu::test
