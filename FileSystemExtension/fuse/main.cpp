// tarnu-fs SOURCE MOUNTPOINT [-f] [-o opts]
//
// Serves the drive of a volume source folder at MOUNTPOINT. Returns once the
// mount is up (it goes to the background unless -f), so a caller can use the
// mount as soon as it exits 0. It stops on SIGTERM, SIGINT or SIGHUP and when
// the mount goes away (`fusermount3 -u MOUNTPOINT`); in every case staged data
// is made durable and catalog.json and xattrs.plist are saved before it exits.
// TARNU_FS_OWNER=PID names the program that uploads what it stages: when
// that one ends while the drive is still mounted (killed, crashed), nothing
// would upload the files written into it any more, so the volume stops and
// unmounts as on SIGTERM. A drive its owner detached on purpose (busy at a stop) is served
// on until the last program holding it lets go.
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FileSystemExtension/BackgroundWork.h"
#include "FileSystemExtension/FileSystemModule.h"
#include "FileSystemExtension/MountReadAhead.h"
#include "FileSystemExtension/PinnedFiles.h"
#include "FileSystemExtension/fuse/FuseAdapter.h"
#include "FileSystemExtension/fuse/FuseChannel.h"

namespace {

struct Arguments {
    std::filesystem::path source;
    std::filesystem::path mountPoint;
    bool foreground = false;
    // The program whose end stops a mounted volume.
    std::optional<pid_t> owner;
    // Each -o option, one entry per comma-separated item.
    std::vector<std::string> options;
};

void usage() { std::fputs("usage: tarnu-fs SOURCE MOUNTPOINT [-f] [-o opts]\n", stderr); }

bool parse(int argc, char** argv, Arguments& arguments) {
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "-f") {
            arguments.foreground = true;
        } else if (argument == "-o" || (argument.starts_with("-o") && argument.size() > 2)) {
            std::string list = argument.size() > 2 ? argument.substr(2) : (i + 1 < argc ? argv[++i] : "");
            if (list.empty()) return false;
            std::size_t start = 0;
            while (start <= list.size()) {
                auto end = list.find(',', start);
                if (end == std::string::npos) end = list.size();
                if (end > start) arguments.options.push_back(list.substr(start, end - start));
                start = end + 1;
            }
        } else if (argument.starts_with("-") && argument != "-") {
            return false;
        } else {
            positional.push_back(argument);
        }
    }
    if (positional.size() != 2) return false;
    if (const char* owner = std::getenv("TARNU_FS_OWNER"); owner && *owner) {
        const std::string pid = owner;
        if (pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos) return false;
        arguments.owner = static_cast<pid_t>(std::stol(pid));
        if (*arguments.owner <= 0) return false;
    }
    std::error_code error;
    arguments.source = std::filesystem::absolute(positional[0], error);
    if (error) return false;
    arguments.mountPoint = std::filesystem::absolute(positional[1], error);
    return !error;
}

// Only the person who mounted a drive reaches its decrypted files, and the
// volume answers its own permissions.
bool isRefusedOption(const std::string& option) {
    return option == "allow_other" || option == "allow_root" || option == "default_permissions";
}

int fail(const std::string& message) {
    std::fputs(("tarnu-fs: " + message + "\n").c_str(), stderr);
    return 1;
}

// Whether this process's mount table still has a mount at `mountPoint`
// (the table escapes blanks, tabs, new lines and backslashes as octal).
bool stillMounted(const std::filesystem::path& mountPoint) {
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 5 && fields >> field; ++i) {
        }
        std::string point;
        for (std::size_t i = 0; i < field.size(); ++i) {
            if (field[i] == '\\' && i + 3 < field.size()) {
                point.push_back(static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8)));
                i += 3;
            } else {
                point.push_back(field[i]);
            }
        }
        if (point == mountPoint.string()) return true;
    }
    return false;
}

// Watches the owner from a thread of its own until `stop` is written.
class OwnerWatch {
  public:
    OwnerWatch(int ownerFd, std::filesystem::path mountPoint) : owner_(ownerFd), stop_(::eventfd(0, EFD_CLOEXEC)) {
        thread_ = std::thread([this, mountPoint = std::move(mountPoint)] {
            pollfd fds[2] = {{owner_, POLLIN, 0}, {stop_, POLLIN, 0}};
            for (;;) {
                const int ready = ::poll(fds, stop_ < 0 ? 1 : 2, -1);
                if (ready < 0 && errno == EINTR) continue;
                if (ready < 0 || (fds[1].revents & POLLIN)) return;
                if (fds[0].revents == 0) continue;
                if (stillMounted(mountPoint)) {
                    std::fputs("tarnu-fs: the program that uploads this drive has ended; stopping\n", stderr);
                    ::kill(::getpid(), SIGTERM);
                }
                return;
            }
        });
    }
    ~OwnerWatch() {
        const std::uint64_t one = 1;
        if (stop_ >= 0) {
            [[maybe_unused]] auto written = ::write(stop_, &one, sizeof one);
        }
        if (thread_.joinable()) thread_.join();
        if (stop_ >= 0) ::close(stop_);
        ::close(owner_);
    }
    OwnerWatch(const OwnerWatch&) = delete;
    OwnerWatch& operator=(const OwnerWatch&) = delete;

  private:
    int owner_;
    int stop_;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    Arguments arguments;
    if (!parse(argc, argv, arguments)) {
        usage();
        return 2;
    }
    for (const auto& option : arguments.options) {
        if (isRefusedOption(option)) return fail(fmt::format("option {} is not supported", option));
    }

    tarnu::TarnuFileSystem fileSystem;
    if (auto refused = tarnu::TarnuFileSystem::checkResource(arguments.source, arguments.options); !refused) {
        return fail(fmt::format("{}: {}", arguments.source.string(), std::strerror(refused.error())));
    }
    fileSystem.probeResource(arguments.source);
    auto adapter = std::make_unique<tarnu::FuseAdapter>();

    // The mount table's source field is the source folder, so the application
    // can tell which drive each mount serves; the type is "fuse.tarnu".
    std::string fsname;
    for (char c : std::filesystem::absolute(arguments.source).lexically_normal().string()) {
        if (c == ',' || c == '\\') fsname.push_back('\\');
        fsname.push_back(c);
    }
    std::string fixed = fmt::format("fsname={},subtype=tarnu,max_read={}", fsname, tarnu::FuseAdapter::maxTransfer);
    std::vector<std::string> fuseArguments{argv[0], "-o", fixed};
    for (const auto& option : arguments.options) {
        fuseArguments.push_back("-o");
        fuseArguments.push_back(option);
    }
    std::vector<char*> pointers;
    for (auto& argument : fuseArguments) pointers.push_back(argument.data());
    fuse_args fuseArgs = FUSE_ARGS_INIT(static_cast<int>(pointers.size()), pointers.data());

    // Taken before anything is mounted: an owner already gone uploads nothing.
    int ownerFd = -1;
    if (arguments.owner) {
        ownerFd = static_cast<int>(::syscall(SYS_pidfd_open, *arguments.owner, 0));
        if (ownerFd < 0)
            return fail(fmt::format("the owner {} can't be watched: {}", *arguments.owner, std::strerror(errno)));
    }

    auto* session = fuse_session_new(&fuseArgs, &tarnu::FuseAdapter::operations(),
                                     sizeof(tarnu::FuseAdapter::operations()), adapter.get());
    if (!session) return fail("the mount options were not accepted");
    if (fuse_set_signal_handlers(session) != 0) {
        fuse_session_destroy(session);
        return fail("cannot handle signals");
    }
    // Taken while the mount point is still a plain folder: once mounted, a
    // look at it would wait for the loop that is not running yet.
    std::error_code unresolved;
    auto mountPath = std::filesystem::weakly_canonical(std::filesystem::absolute(arguments.mountPoint), unresolved);
    if (unresolved) mountPath = std::filesystem::absolute(arguments.mountPoint).lexically_normal();
    if (fuse_session_mount(session, arguments.mountPoint.c_str()) != 0) {
        fuse_remove_signal_handlers(session);
        fuse_session_destroy(session);
        return fail(fmt::format("cannot mount at {}", arguments.mountPoint.string()));
    }
    // Before the kernel's INIT request is read, so that its answer says the
    // volume clears set-id bits itself; libfuse's own channel stays if not.
    if (!tarnu::fuse_channel::install(session))
        std::fputs("tarnu-fs: the kernel keeps asking for file capabilities before each write\n", stderr);
    // Before the kernel's first request is answered: its answer can only
    // narrow the read-ahead, never widen it. Refused unless root, and then
    // the kernel's 128 KiB stays.
    tarnu::widenReadAhead(mountPath, tarnu::FuseAdapter::maxTransfer / 1024 * tarnu::FuseAdapter::readAheadRequests);
    // The parent exits 0 here once the child runs; the mount is already up,
    // and requests wait in the kernel until the loop below answers them. The
    // volume is loaded after the fork, so the threads it starts are the
    // serving process's own.
    fuse_daemonize(arguments.foreground ? 1 : 0);
    auto loaded = fileSystem.loadResource(arguments.source, arguments.options);
    if (!loaded) {
        fuse_session_unmount(session);
        fuse_remove_signal_handlers(session);
        fuse_session_destroy(session);
        return fail(fmt::format("{}: {}", arguments.source.string(), std::strerror(loaded.error())));
    }
    adapter->attach(*loaded);
    adapter->startInvalidations(session);
    (*loaded)->start();
    // Keeps pinned files whole in the shared chunk cache while the drive is
    // served; without a cache nothing can be pinned.
    std::shared_ptr<tarnu::Pinner> pinner;
    try {
        pinner = tarnu::Pinner::startShared(fileSystem.pool(), (*loaded)->log, tarnu::ServedDrive::workspaceId(),
                                            tarnu::ServedDrive::keyDriveId());
    } catch (const std::exception& failure) {
        std::fputs(fmt::format("tarnu-fs: pinned files are not kept: {}\n", failure.what()).c_str(), stderr);
    }

    std::optional<OwnerWatch> ownerWatch;
    if (ownerFd >= 0) ownerWatch.emplace(ownerFd, mountPath);

    auto* config = fuse_loop_cfg_create();
    int loop = fuse_session_loop_mt(session, config);
    fuse_loop_cfg_destroy(config);
    ownerWatch.reset();

    // Reads and warm-ups still running answer into the session and log
    // through the program's statics: they end here, not during the exit.
    tarnu::BackgroundWork::shared().drain();
    // Stopped by a signal or by the unmount: keep what was written.
    pinner.reset();
    adapter->stopInvalidations();
    adapter->volume()->unmount();
    fuse_session_unmount(session);
    fuse_remove_signal_handlers(session);
    fuse_session_destroy(session);
    fileSystem.unloadResource();
    return loop < 0 ? 1 : 0;
}
