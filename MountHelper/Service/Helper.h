#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "MountHelper/Common/MountHelperProtocol.h"
#include "MountHelper/Common/MountInfo.h"

namespace tarnu {

// What the helper works on; fixed at start.
struct HelperSettings {
    // The folder that holds the mount points: root/Tarnu for the main drive,
    // root/<name> for the others. Made (0755, root's) when missing.
    std::filesystem::path root{defaultHelperRoot};
    // The programs whose processes may talk to the helper (the application).
    std::vector<std::filesystem::path> trustedPrograms;
    // Where the mount table is read; tests may point elsewhere.
    std::function<std::vector<MountInfoEntry>()> mountTable = [] { return readMountInfo(); };
    // How long one connection may last from its acceptance: its whole
    // request must arrive and its answer leave within it, however the peer
    // paces its bytes, so no peer holds one of the few connection slots for
    // longer. Tests give a short one.
    std::chrono::milliseconds connectionDeadline{std::chrono::seconds(10)};
};

// Serves the requests of one accepted peer, as root, for that peer's user.
// Every answer is absent (done) or one text a person reads; nothing throws.
//
// Paths are never followed: the root is opened without following a link and
// every entry is examined, made, opened and removed relative to it, and the
// hand-over changes owner and mode through the opened folder's descriptor.
class Helper {
  public:
    Helper(uid_t uid, gid_t gid, const HelperSettings& settings) : uid_(uid), gid_(gid), settings_(settings) {}

    std::optional<std::string> prepareMountPoint();
    std::optional<std::string> removeMountPoint();
    std::optional<std::string> prepareMountPoint(const std::string& name);
    std::optional<std::string> removeMountPoint(const std::string& name);

    // One request, as the socket delivers it.
    std::optional<std::string> handle(const MountHelperRequest& request);

    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

  private:
    // `name` is one entry of the root, already checked.
    std::optional<std::string> prepare(const std::string& name);
    std::optional<std::string> remove(const std::string& name);

    uid_t uid_;
    gid_t gid_;
    const HelperSettings& settings_;
};

}  // namespace tarnu
