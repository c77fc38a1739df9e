#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tarnu {

// What a tool run left: its exit status (the signal number when a signal
// ended it; -1 when it could not be started or was stopped at its time
// limit) and everything it wrote to standard output and standard error,
// interleaved as written, with ill-formed UTF-8 replaced.
struct ToolResult {
    std::int32_t status = -1;
    std::string output;

    bool operator==(const ToolResult&) const = default;
};

// The programs that mount and unmount a drive, and how long a run may take.
struct MountToolSettings {
    // `tarnu-fs SOURCE MOUNTPOINT`, which returns once the volume is up.
    std::filesystem::path mountProgram = defaultMountProgram();
    // `fusermount3 -u MOUNTPOINT`.
    std::filesystem::path unmountProgram = "/usr/bin/fusermount3";
    // A tool still running after this is stopped and the run fails with a
    // text saying so. Mounting waits for the volume's first answer, which
    // can take a while on a busy computer.
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
    // An unmount refused as busy is tried again this many times, this far
    // apart (see runUnmount).
    int busyRetries = 8;
    std::chrono::milliseconds busyRetryPause = std::chrono::milliseconds(250);
    // How long a volume program left serving the same source is given to
    // save and end before the drive is mounted again.
    std::chrono::milliseconds staleVolumeWait = std::chrono::seconds(20);

    static std::filesystem::path defaultMountProgram();
};

namespace MountTool {

// Runs `program` with `arguments` (each one argument, never through a
// shell), in a process group of its own, inheriting this process's
// environment and folder. Blocks until the tool exits or `timeout` passes;
// at the time limit the whole group is killed and the result is -1 with the
// output so far followed by "<program> didn't finish within N seconds".
// Never throws for the tool's sake.
ToolResult run(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               std::chrono::milliseconds timeout);

// `run` with `variables` ("NAME=value") added to the environment.
ToolResult runWith(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                   std::chrono::milliseconds timeout, const std::vector<std::string>& variables);

// Ends this user's tarnu-fs processes serving `source` (left by a Tarnu that
// was killed, or detached while busy at a stop): each gets SIGTERM, on which
// it saves what was written and unmounts, and all of them together up to
// `wait` to end. Answers the processes signalled.
std::vector<pid_t> endStaleVolumes(const std::filesystem::path& source, std::chrono::milliseconds wait);

// Mounts the drive whose source folder is `source` at `mountPoint`, once
// stale volume programs of that source are ended. The volume program is
// told this process is its owner (TARNU_FS_OWNER): killed while the drive
// is mounted, it takes the drive with it.
ToolResult runMount(const std::filesystem::path& source, const std::filesystem::path& mountPoint,
                    const MountToolSettings& settings = {});

// Unmounts the drive at `mountPoint`; `lazy` detaches a volume whose
// program has died (a stale endpoint) even while it is in use. The kernel
// sends a closed file's release to the volume program after close() has
// returned and counts the volume busy until it is answered, so an unmount
// right after a copy or a read can be refused with nothing open: a refusal
// as busy is retried a few times, and the last try is answered. A file
// really held open still fails, only later.
ToolResult runUnmount(const std::filesystem::path& mountPoint, bool lazy = false,
                      const MountToolSettings& settings = {});

}  // namespace MountTool

}  // namespace tarnu
