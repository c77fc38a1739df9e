#pragma once

#include <filesystem>
#include <string>

#include "Tarnu/Mounter/Mounter.h"

namespace tarnu {

// Holds mount state and connects nothing, for renders and previews: drives
// count as connected only through a drive list's preview map, and nothing on
// the computer is mounted or ejected.
class PreviewMounter final : public Mounter {
  public:
    explicit PreviewMounter(std::filesystem::path source) : state_(std::move(source)) {}
    MounterState& state() override { return state_; }
    void reconcileMounts() override {}
    void connect(Completion done) override { done(); }
    void connectDrive(const MountedDrive&, DriveCompletion done) override {
        done(std::string("Drives are not connected in a render."));
    }
    void eject(const UUID&, Completion done) override { done(); }
    void ejectMain(Completion done) override { done(); }
    void detach(const UUID&, Completion done) override { done(); }
    void log(std::string_view) override {}

  private:
    MounterState state_;
};

}  // namespace tarnu
