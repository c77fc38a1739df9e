#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MountHelper/Service/Helper.h"
#include "TarnuCore/Platform/UniqueFd.h"

namespace tarnu {

// The answer a peer gets before it is dropped when it is not the application.
inline constexpr std::string_view untrustedPeerText = "the mount helper only serves Tarnu";

// True when `executable` (the resolved path of a peer's program) is one of
// `trustedPrograms` and is a regular file owned by root that neither its
// group nor others may write. `executableIdentity`, when given, is the
// device and inode the peer actually runs; the trusted file must be that
// very file, so a program replaced or deleted since it started is refused.
bool isTrustedProgram(const std::filesystem::path& executable,
                      const std::vector<std::filesystem::path>& trustedPrograms,
                      std::optional<std::pair<dev_t, ino_t>> executableIdentity = std::nullopt);

// The peer of a connected Unix socket: its process, effective uid and gid,
// as the kernel recorded them when it connected.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};
std::optional<PeerCredentials> peerCredentials(int socket);

// True when the process behind `socket` runs a trusted program.
bool isTrustedPeer(int socket, const PeerCredentials& peer, const std::vector<std::filesystem::path>& trustedPrograms);

// The helper's socket service: accepts connections on a listening Unix
// socket, checks each peer, and answers its request lines one at a time,
// each connection on a thread of its own. A peer that is not the
// application gets its answer and is closed at once; the application's
// connection ends at the settings' connection deadline at the latest.
class MountHelperServer {
  public:
    // Connections served at once; further ones wait in the listen backlog.
    static constexpr std::size_t maxConnections = 32;

    MountHelperServer(HelperSettings settings, UniqueFd listening);
    ~MountHelperServer();
    MountHelperServer(const MountHelperServer&) = delete;
    MountHelperServer& operator=(const MountHelperServer&) = delete;

    // A listening socket at `path` that every user may connect to (the peer
    // check decides who is served). A stale socket file is replaced.
    static UniqueFd listen(const std::filesystem::path& path, std::error_code& error);

    // Accepts until stop(); returns after every connection has been served.
    void serve();
    // Safe from any thread and from a signal handler.
    void stop();

    // Serves one accepted connection to its end.
    void serveConnection(UniqueFd connection) const;

  private:
    HelperSettings settings_;
    UniqueFd listening_;
    UniqueFd wake_;
};

}  // namespace tarnu
