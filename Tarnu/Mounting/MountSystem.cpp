/*
 * Carries the mounter's questions and orders to the real system: the mount table, the helper's
 * socket and the volume tools. Each call passes the settings given at construction on to the code
 * that does the work, and no connection or mount state is kept between calls.
 */
#include "Tarnu/Mounting/MountSystem.h"

#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "Tarnu/Mounting/HelperRegistration.h"

namespace tarnu {

namespace {

class LinuxMountSystem final : public MountSystem {
  public:
    explicit LinuxMountSystem(LinuxMountSettings settings) : settings_(std::move(settings)) {}

    std::vector<MountTable::Entry> mounts() override { return MountTable::systemMounts(); }

    HelperStatus helperStatus() override {
        auto registration = HelperRegistration::Settings::standard();
        // The status must be asked of the same socket that helper() connects to; the standard
        // settings supply the unit folders.
        registration.socket = settings_.helper.socket;
        return HelperRegistration::status(registration);
    }

    ToolResult mountMain(const std::filesystem::path& source, const std::filesystem::path& mountPoint) override {
        // Qualified because the member of the same name hides the free function, which holds the
        // retry through the alias.
        return tarnu::mountMain(MounterState(source), mountPoint, settings_.tools);
    }

    ToolResult mountDrive(const std::filesystem::path& source, const std::filesystem::path& mountPoint) override {
        return MountTool::runMount(source, mountPoint, settings_.tools);
    }

    ToolResult unmount(const std::filesystem::path& mountPoint, bool lazy) override {
        return MountTool::runUnmount(mountPoint, lazy, settings_.tools);
    }

    std::optional<std::string> helper(const MountHelperRequest& request) override {
        return MountHelperClient(settings_.helper).call(request);
    }

    bool isStaleEndpoint(const std::filesystem::path& mountPoint) override {
        struct stat info {};
        // errno means something only after stat has failed, hence the order. A missing folder
        // fails with ENOENT and isn't stale.
        return ::stat(mountPoint.c_str(), &info) != 0 && errno == ENOTCONN;
    }

    void pause(std::chrono::milliseconds duration, std::stop_token stop) override {
        if (settings_.pause) return settings_.pause(duration, stop);
        std::mutex mutex;
        std::condition_variable_any wakeup;
        std::unique_lock lock(mutex);
        // The predicate is always false, so the wait ends when the duration is over or a stop is
        // requested, and a spurious wake-up doesn't shorten it.
        wakeup.wait_for(lock, stop, duration, [] { return false; });
    }

  private:
    LinuxMountSettings settings_;
};

}  // namespace

std::shared_ptr<MountSystem> makeLinuxMountSystem(LinuxMountSettings settings) {
    return std::make_shared<LinuxMountSystem>(std::move(settings));
}

}  // namespace tarnu
