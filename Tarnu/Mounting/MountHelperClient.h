#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "MountHelper/Common/MountHelperProtocol.h"
#include "Tarnu/Mounting/MountTool.h"

namespace tarnu {

class MounterState;

// The application's side of the privileged mount helper: one connection per
// request, one request line out, one reply line back. Every answer is
// absent (done) or a text a person reads: the helper's own refusal, or one
// saying the helper could not be reached or did not answer in time.
class MountHelperClient {
  public:
    struct Settings {
        std::filesystem::path socket{defaultHelperSocket};
        // The helper only makes or removes a folder; a call that takes
        // longer than this has met a helper that hangs.
        std::chrono::milliseconds timeout = std::chrono::seconds(15);
    };

    MountHelperClient() = default;
    explicit MountHelperClient(Settings settings) : settings_(std::move(settings)) {}

    // Blocks until the reply, a failure or the time limit, whichever comes
    // first; the connection is closed before it returns.
    std::optional<std::string> call(const MountHelperRequest& request) const;

    // The main drive's mount point in the helper's root, and a named one.
    std::optional<std::string> prepareMountPoint() const { return call({MountHelperRequest::Operation::prepare}); }
    std::optional<std::string> removeMountPoint() const { return call({MountHelperRequest::Operation::remove}); }
    std::optional<std::string> prepareMountPoint(const std::string& name) const {
        return call({MountHelperRequest::Operation::prepare, name});
    }
    std::optional<std::string> removeMountPoint(const std::string& name) const {
        return call({MountHelperRequest::Operation::remove, name});
    }

  private:
    Settings settings_;
};

// "Tarnu-src" beside the main drive's source folder: a symbolic link to it,
// mounted from instead when the volume program says the source is busy.
std::filesystem::path sourceAliasFolder(const MounterState& mounter);

// Mounts the main drive's source folder at `mountPoint`. When the output
// says "Resource busy" it tries exactly once more from the alias folder,
// answering the second run's status and both outputs joined by
// "source busy; retried via Tarnu-src: ". Only a symbolic link or an empty
// folder standing at the alias path is ever replaced.
ToolResult mountMain(const MounterState& mounter, const std::filesystem::path& mountPoint,
                     const MountToolSettings& settings = {});

}  // namespace tarnu
