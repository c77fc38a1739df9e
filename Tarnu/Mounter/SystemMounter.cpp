#include "Tarnu/Mounter/SystemMounter.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "Tarnu/Mounting/FinderSidebar.h"
#include "Tarnu/Mounting/MountLog.h"
#include "Tarnu/Mounting/SafeName.h"
#include "Tarnu/Store/DriveScope.h"

namespace tarnu {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds ejectMemory{60};
constexpr std::chrono::seconds retryPause{2};
constexpr int volumeRetries = 3;
// New generations tried for a drive whose previous volume the system holds.
constexpr int maxGenerations = 6;
constexpr std::chrono::seconds unmountCheckWait{5};

// The mounter went away while a worker waited for the main thread.
struct Abandoned {};

// Runs `work` on the main thread and waits for its answer. A post that is
// dropped (the mounter is gone) destroys the promise unanswered, which ends
// the waiting worker.
template <typename Work>
auto onMain(const std::function<void(std::function<void()>)>& post, std::weak_ptr<bool> alive, Work work)
    -> decltype(work()) {
    using Result = decltype(work());
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    post([promise, alive, work = std::move(work)]() mutable {
        if (alive.expired()) return;
        if constexpr (std::is_void_v<Result>) {
            work();
            promise->set_value();
        } else {
            promise->set_value(work());
        }
    });
    try {
        return future.get();
    } catch (const std::future_error&) {
        throw Abandoned{};
    }
}

// Makes a mount-point folder in the home folder and checks what stands
// there without following a symbolic link: the volume program is only ever
// pointed at a real folder, never through a link somebody left at the path.
// Nothing when the folder is ready, else a line for the output.
std::optional<std::string> prepareMountFolder(const fs::path& folder) {
    std::error_code ignored;
    fs::create_directories(folder.parent_path(), ignored);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return fmt::format("couldn't make {}: {}\n", displayPath(folder), std::strerror(errno));
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0)
        return fmt::format("couldn't check {}: {}\n", displayPath(folder), std::strerror(errno));
    if (!S_ISDIR(info.st_mode))
        return fmt::format("{} is not a folder (a link or a file stands there); not mounting there\n",
                           displayPath(folder));
    return std::nullopt;
}

// A drive mounted over a folder that holds files hides them for as long as
// it is mounted, and a person who finds them gone takes them for lost. A
// folder something is mounted on already (its device differs from its
// parent's) is left to the mount steps, as before. Nothing when the folder
// may be mounted on, else a line for the output naming it. `what` is what
// would be mounted ("your drive", "the drive Work"), `again` how to try again.
std::optional<std::string> filesInTheWay(const fs::path& folder, std::string_view what, std::string_view again) {
    struct stat here {};
    struct stat parent {};
    if (::lstat(folder.c_str(), &here) != 0 || ::lstat(folder.parent_path().c_str(), &parent) != 0 ||
        here.st_dev != parent.st_dev)
        return std::nullopt;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        ::close(fd);
        return std::nullopt;
    }
    bool holdsFiles = false;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            holdsFiles = true;
            break;
        }
    }
    ::closedir(listing);
    if (!holdsFiles) return std::nullopt;
    const std::string shown = displayPath(folder);
    return fmt::format(
        "{} already holds files, so {} is not mounted over them (that would hide them). Move them out of {} and {}\n",
        shown, what, shown, again);
}

// Removes a mount-point folder left behind, only when it is a real, empty
// folder: rmdir never removes content, and a link is left alone.
void removeEmptyFolder(const fs::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) ::rmdir(folder.c_str());
}

// The volumes of this mounter's drives: the main drive mounted from its
// source folder (or the alias beside it) and the others from the drive
// folders below it. Another volume of the same user, such as one a second
// copy of the program or a test mounted from elsewhere, is not ours.
std::vector<MountTable::Entry> ourMounts(const std::vector<MountTable::Entry>& entries, const MounterState& state) {
    const std::string main = standardisedPath(state.sourceDir());
    const std::string alias = standardisedPath(sourceAliasFolder(state));
    const std::string drives = standardisedPath(state.sourceDir() / "Drives") + "/";
    std::vector<MountTable::Entry> ours;
    for (const auto& entry : entries) {
        const std::string source = standardisedPath(entry.source);
        if (source == main || source == alias || source.starts_with(drives)) ours.push_back(entry);
    }
    return ours;
}

}  // namespace

struct SystemMounter::Shared {
    std::shared_ptr<MountSystem> system;
    std::stop_source stop;
    std::mutex mutex;
    bool checking = false;  // guarded by mutex
    // A reconciliation asked for a check while one ran: its table may hold
    // volumes the running check does not know.
    bool recheck = false;  // guarded by mutex
    // Unmounts under way: the check's look at a volume holds it for a moment,
    // which the unmount would take for a busy volume, so no check runs meanwhile.
    int unmounting = 0;  // guarded by mutex
    std::condition_variable checked;
    // Mount points whose volume program died and whose stale endpoint a
    // worker detached; their disappearance from the table is a crash to
    // recover from, every other one an unmount.
    std::set<std::string> crashed;  // guarded by mutex
};

MounterSettings MounterSettings::standard() {
    MounterSettings settings;
    LinuxMountSettings platform;
    if (const char* root = std::getenv("TARNU_HELPER_ROOT"); root && fs::path(root).is_absolute())
        settings.helperRoot = root;
    if (const char* socket = std::getenv("TARNU_HELPER_SOCKET"); socket && fs::path(socket).is_absolute())
        platform.helper.socket = socket;
    // A volume program not installed yet, such as the one of a build tree.
    if (const char* program = std::getenv("TARNU_FS_PROGRAM"); program && fs::path(program).is_absolute())
        platform.tools.mountProgram = program;
    settings.system = makeLinuxMountSystem(std::move(platform));
    return settings;
}

namespace {

// This user's login name: GIO lists mounts under /run/media/<it>/.
std::string userName() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
    return found->pw_name ? found->pw_name : "";
}

}  // namespace

SystemMounter::SystemMounter(QObject* owner, MounterSettings settings)
    : settings_(std::move(settings)),
      state_(settings_.sourceDir ? MounterState(*settings_.sourceDir) : MounterState()),
      queue_(owner),
      shared_(std::make_shared<Shared>()) {
    if (!settings_.system) settings_.system = makeLinuxMountSystem();
    if (settings_.bookmarks.empty()) settings_.bookmarks = FinderSidebar::bookmarksFile();
    if (!settings_.toast) settings_.toast = NotchToast::shared();
    shared_->system = settings_.system;
}

SystemMounter::~SystemMounter() {
    queue_.close();
    alive_.reset();
    shared_->stop.request_stop();
}

void SystemMounter::log(std::string_view line) { MountLog::log(line, settings_.now()); }

fs::path SystemMounter::mountPoint() const {
    if (state_.mountedAt()) return *state_.mountedAt();
    return state_.helperStatus() == HelperStatus::enabled ? defaultMountPoint() : homeMountPoint();
}

std::optional<fs::path> SystemMounter::volumePath(std::string_view name) const {
    return tarnu::volumePath(settings_.helperRoot, name);
}

// ---- Reconciliation ---------------------------------------------------------------

void SystemMounter::reconcileMounts() {
    state_.setHelperStatus(settings_.system->helperStatus());

    const auto previousMain = state_.mountedAt();
    const auto previousDrives = state_.driveMounts();
    const auto entries = ourMounts(settings_.system->mounts(), state_);
    state_.setMountedAt(MountTable::systemMainMount(entries));
    state_.setDriveMounts(MountTable::systemDriveMounts(entries));

    noteOutsideUnmounts(previousMain, previousDrives);
    const auto vanished = vanishedDrives(previousMain, previousDrives);
    announceChanges(previousMain, previousDrives, vanished);

    if (state_.driveMounts() != previousDrives) {
        for (const auto& [id, mountPoint] : state_.driveMounts()) {
            auto before = previousDrives.find(id);
            if (before == previousDrives.end() || before->second != mountPoint) showInSidebar(mountPoint, {});
        }
        for (const auto& [id, mountPoint] : previousDrives) {
            auto now = state_.driveMounts().find(id);
            if (now == state_.driveMounts().end() || now->second != mountPoint)
                FinderSidebar::remove(settings_.bookmarks, {mountPoint}, mountPoint.filename().string());
        }
    }

    state_.setStatus(state_.mountedAt() ? "Mounted at " + displayPath(*state_.mountedAt()) : "Not mounted");

    if (state_.mountedAt() != previousMain || state_.driveMounts() != previousDrives || !state_.mountsWritten()) {
        state_.setMountsWritten(true);
        DriveMounts::save(mountsRecord(), DriveMounts::url());
    }

    if (state_.mountedAt() != previousMain || !state_.sidebarSynced()) {
        state_.setSidebarSynced(true);
        std::vector<fs::path> ours{defaultMountPoint(), homeMountPoint()};
        if (state_.mountedAt())
            showInSidebar(*state_.mountedAt(), ours);
        else
            FinderSidebar::remove(settings_.bookmarks, ours, mainVolumeName);
    }

    startStaleCheck(entries);
}

void SystemMounter::showInSidebar(const fs::path& mountPoint, const std::vector<fs::path>& replacing) {
    // Where the file manager lists the mount by itself, under its folder's
    // name (the drive's), a favourite of ours would be a second entry: any
    // we added before goes instead.
    if (FinderSidebar::listedByFileManager(mountPoint, settings_.home, userName())) {
        std::vector<fs::path> ours = replacing;
        ours.push_back(mountPoint);
        FinderSidebar::remove(settings_.bookmarks, ours, mountPoint.filename().string());
        return;
    }
    FinderSidebar::add(settings_.bookmarks, mountPoint, replacing);
}

std::vector<DriveMounts::Mount> SystemMounter::mountsRecord() const {
    std::vector<DriveMounts::Mount> mounts;
    if (const auto& main = state_.mountedAt())
        mounts.push_back(
            {DriveScope::main.id, state_.mainName().value_or(main->filename().string()), main->string(), std::nullopt});
    for (const auto& [id, mountPoint] : state_.driveMounts()) {
        auto record = state_.driveRecord(id);
        std::optional<bool> readOnly;
        if (record && record->isReadOnly()) readOnly = true;
        mounts.push_back({id, mountPoint.filename().string(), mountPoint.string(), readOnly});
    }
    return mounts;
}

void SystemMounter::noteEjecting(const fs::path& mountPoint) {
    state_.addEjectMark(standardisedPath(mountPoint), settings_.now());
}

bool SystemMounter::wasEjectedRecently(const fs::path& mountPoint) {
    const auto key = standardisedPath(mountPoint);
    auto found = state_.ejecting().find(key);
    if (found == state_.ejecting().end()) return false;
    const bool recent = settings_.now() - found->second < ejectMemory;
    state_.removeEjectMark(key);
    return recent;
}

// A volume that left the mount table was unmounted (by us, by the user's
// `fusermount3 -u`, or by its program ending cleanly) unless its program
// died and a worker detached the stale endpoint it left.
void SystemMounter::noteOutsideUnmounts(const std::optional<fs::path>& previousMain,
                                        const MounterState::DriveMountMap& previousDrives) {
    std::vector<fs::path> gone;
    if (previousMain && !state_.mountedAt()) gone.push_back(*previousMain);
    for (const auto& [id, mountPoint] : previousDrives)
        if (!state_.driveMounts().count(id)) gone.push_back(mountPoint);
    for (const auto& mountPoint : gone) {
        bool crashed = false;
        {
            std::lock_guard lock(shared_->mutex);
            crashed = shared_->crashed.erase(standardisedPath(mountPoint)) > 0;
        }
        if (!crashed && !state_.ejecting().count(standardisedPath(mountPoint))) noteEjecting(mountPoint);
    }
}

std::vector<UUID> SystemMounter::vanishedDrives(const std::optional<fs::path>& previousMain,
                                                const MounterState::DriveMountMap& previousDrives) {
    std::vector<UUID> vanished;
    if (previousMain && !state_.mountedAt() && !wasEjectedRecently(*previousMain))
        vanished.push_back(DriveScope::main.id);
    for (const auto& [id, mountPoint] : previousDrives)
        if (!state_.driveMounts().count(id) && !wasEjectedRecently(mountPoint)) vanished.push_back(id);
    if (vanished.empty()) return vanished;
    // Nothing is mounted again while sign-in is needed.
    if (state_.locked()) return {};
    std::string names;
    for (const auto& id : vanished) names += (names.empty() ? "" : ", ") + driveName(id);
    log(names + " went away without an eject (drive extension restarted?); mounting again");
    remountAfterRestart(vanished);
    return vanished;
}

std::string SystemMounter::driveName(const UUID& drive) const {
    if (drive == DriveScope::main.id) return state_.mainName().value_or(std::string(mainVolumeName));
    if (auto record = state_.driveRecord(drive)) return record->name;
    return drive.uppercased();
}

// One toast for what changed since the reconciliation before: connected
// drives first, else disconnected ones. The state found at launch is not news.
void SystemMounter::announceChanges(const std::optional<fs::path>& previousMain,
                                    const MounterState::DriveMountMap& previousDrives,
                                    const std::vector<UUID>& vanished) {
    if (!state_.announcedOnce()) {
        state_.setAnnouncedOnce(true);
        return;
    }
    struct Change {
        std::string name;
        fs::path mountPoint;
        bool main = false;
        std::optional<std::string> why;
    };
    const std::string mainName = state_.mainName().value_or(std::string(mainVolumeName));
    std::vector<Change> connected, disconnected;
    if (!previousMain && state_.mountedAt()) connected.push_back({mainName, *state_.mountedAt(), true});
    for (const auto& [id, mountPoint] : state_.driveMounts())
        if (!previousDrives.count(id)) connected.push_back({mountPoint.filename().string(), mountPoint});
    if (previousMain && !state_.mountedAt())
        disconnected.push_back({state_.mainName().value_or(previousMain->filename().string()), *previousMain, true});
    for (const auto& [id, mountPoint] : previousDrives) {
        if (state_.driveMounts().count(id)) continue;
        std::optional<std::string> why;
        if (auto found = lostAccess_.find(id); found != lostAccess_.end()) {
            why = std::move(found->second);
            lostAccess_.erase(found);
        }
        disconnected.push_back({mountPoint.filename().string(), mountPoint, false, std::move(why)});
    }

    if (!connected.empty()) {
        const Change& first = connected.front();
        NotchToast::Message message{.kind = NotchToast::Kind::connected, .open = first.mountPoint};
        if (connected.size() == 1) {
            message.title = first.main ? "Drive connected" : first.name + " connected";
            message.detail = first.name + " is ready in the file manager";
        } else {
            message.title = fmt::format("{} drives connected", connected.size());
            message.detail = "Ready in the file manager";
        }
        settings_.toast->show(message);
    } else if (!disconnected.empty()) {
        const Change& first = disconnected.front();
        NotchToast::Message message;
        if (disconnected.size() == 1)
            message.title = first.main ? "Drive disconnected" : first.name + " disconnected";
        else
            message.title = fmt::format("{} drives disconnected", disconnected.size());
        if (disconnected.size() == 1 && first.why) {
            message.kind = NotchToast::Kind::disconnected;
            message.detail = *first.why;
        } else if (vanished.empty()) {
            message.kind = NotchToast::Kind::disconnected;
            message.detail = "Your files are safe in the cloud";
        } else {
            message.kind = NotchToast::Kind::reconnecting;
            message.detail = "Reconnecting…";
        }
        settings_.toast->show(message);
    }
    state_.setAnnouncedOnce(true);
}

// Drives that went away without an eject are mounted again in the
// background, in up to three attempts after growing waits; only the final
// outcome is reported. At most one remount runs; drives that vanish
// meanwhile are announced and get a remount of their own once it ends (the
// volume programs of one restart may be found gone a check apart, and one
// left out would stay away for good). A drive's attempt is judged
// when its connect ends: one the person ejects right after it came back is
// not a failure to mount again.
void SystemMounter::remountAfterRestart(const std::vector<UUID>& drives) {
    if (state_.remounting()) {
        for (const UUID& id : drives)
            if (std::find(vanishedDuringRemount_.begin(), vanishedDuringRemount_.end(), id) ==
                vanishedDuringRemount_.end())
                vanishedDuringRemount_.push_back(id);
        return;
    }
    state_.setRemounting(true);
    std::thread([this, shared = shared_, post = queue_.poster(), alive = std::weak_ptr<bool>(alive_),
                 pending = drives]() mutable {
        try {
            for (std::size_t attempt = 0;; ++attempt) {
                shared->system->pause(remountDelays[attempt], shared->stop.get_token());
                if (onMain(post, alive, [this] { return state_.locked(); })) break;
                // One drive after another, each connect awaited.
                std::vector<UUID> failed;
                for (const UUID& id : pending) {
                    auto finished = std::make_shared<std::promise<bool>>();
                    auto future = finished->get_future();
                    post([this, alive, id, finished] {
                        if (alive.expired()) return;
                        // On the main thread, as the connect ends.
                        auto signal = [this, id, finished] { finished->set_value(isMounted(id)); };
                        if (id == DriveScope::main.id) {
                            if (state_.mountedAt()) return signal();
                            return connect(signal);
                        }
                        auto record = state_.driveRecord(id);
                        if (!record || isMounted(id)) return signal();
                        connectDrive(*record, [signal](std::optional<std::string>) { signal(); });
                    });
                    try {
                        if (!future.get()) failed.push_back(id);
                    } catch (const std::future_error&) {
                        throw Abandoned{};
                    }
                }
                if (failed.empty()) {
                    onMain(post, alive, [this] { log("remounted after the drive extension restarted"); });
                    break;
                }
                if (attempt + 1 == std::size(remountDelays)) {
                    onMain(post, alive, [this, count = failed.size()] {
                        log(fmt::format("couldn't mount {} drive(s) again after the drive extension restarted", count));
                        settings_.toast->show({.kind = NotchToast::Kind::failed,
                                               .title = "Couldn't reconnect",
                                               .detail = "Open Tarnu to try again"});
                        state_.setStatus("Disconnected — open Tarnu to reconnect");
                    });
                    break;
                }
                pending = std::move(failed);
            }
            onMain(post, alive, [this] {
                state_.setRemounting(false);
                auto later = std::exchange(vanishedDuringRemount_, {});
                std::erase_if(later, [this](const UUID& id) { return isMounted(id); });
                if (!later.empty()) remountAfterRestart(later);
            });
        } catch (const Abandoned&) {
        }
    }).detach();
}

// After `kill -9` of tarnu-fs its mount stays in the table and every access
// fails with ENOTCONN. The check touches the volumes, so it runs on a worker
// (one at a time); a stale endpoint is detached and the table read again.
void SystemMounter::startStaleCheck(const std::vector<MountTable::Entry>& entries) {
    if (entries.empty()) return;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->unmounting > 0) return;
        if (shared_->checking) {
            shared_->recheck = true;
            return;
        }
        shared_->checking = true;
    }
    std::vector<fs::path> mountPoints;
    for (const auto& entry : entries) mountPoints.push_back(entry.mountPoint);
    std::thread([shared = shared_, mountPoints, post = queue_.poster(), alive = std::weak_ptr<bool>(alive_), this,
                 now = settings_.now] {
        bool cleared = false;
        for (const auto& mountPoint : mountPoints) {
            if (!shared->system->isStaleEndpoint(mountPoint)) continue;
            {
                std::lock_guard lock(shared->mutex);
                shared->crashed.insert(standardisedPath(mountPoint));
            }
            auto result = shared->system->unmount(mountPoint, true);
            MountLog::log(fmt::format("cleared the stale mount at {} (its tarnu-fs had stopped; exit {})\n{}",
                                      displayPath(mountPoint), result.status, result.output),
                          now());
            cleared = true;
        }
        bool again = false;
        {
            std::lock_guard lock(shared->mutex);
            shared->checking = false;
            again = std::exchange(shared->recheck, false);
        }
        shared->checked.notify_all();
        if (again || cleared)
            post([this, alive] {
                if (!alive.expired()) reconcileMounts();
            });
    }).detach();
}

// ---- Connecting ---------------------------------------------------------------------

void SystemMounter::connect(Completion done) {
    reconcileMounts();
    if (state_.locked()) {
        state_.setStatus(state_.lockReason() == MounterState::LockReason::vault ? "Unlock this computer to connect"
                                                                                : "Sign in to connect");
        return queue_.post(std::move(done));
    }
    if (state_.mountedAt() || state_.isBusy()) return queue_.post(std::move(done));
    state_.setIsBusy(true);
    std::error_code ignored;
    fs::create_directories(state_.sourceDir(), ignored);
    state_.writeDriveRecord(std::nullopt);
    runConnect(std::move(done), state_.helperStatus() == HelperStatus::enabled);
}

void SystemMounter::runConnect(Completion done, bool helperEnabled) {
    std::thread([this, shared = shared_, post = queue_.poster(), alive = std::weak_ptr<bool>(alive_),
                 source = state_.sourceDir(), helperMountPoint = defaultMountPoint(), home = homeMountPoint(),
                 done = std::move(done), helperEnabled]() mutable {
        MountSystem& system = *shared->system;
        auto reconcile = [&] {
            return onMain(post, alive, [this] {
                reconcileMounts();
                return state_.mountedAt().has_value();
            });
        };
        std::string output;
        std::int32_t status = -1;
        bool mounted = false;
        // One attempt: a stale endpoint left at the mount point is detached
        // first, since nothing can be mounted over it.
        auto mountAt = [&](const fs::path& mountPoint) {
            if (system.isStaleEndpoint(mountPoint)) {
                auto cleared = system.unmount(mountPoint, true);
                output += fmt::format("cleared the stale mount at {}\n{}", displayPath(mountPoint), cleared.output);
            }
            return system.mountMain(source, mountPoint);
        };
        try {
            if (helperEnabled) {
                if (auto refusal = system.helper({MountHelperRequest::Operation::prepare})) {
                    output += "helper: " + *refusal + "\n";
                } else {
                    auto result = mountAt(helperMountPoint);
                    output += result.output;
                    status = result.status;
                    mounted = reconcile();
                    for (int pass = 1; pass <= volumeRetries && !mounted; ++pass) {
                        system.pause(retryPause, shared->stop.get_token());
                        result = mountAt(helperMountPoint);
                        output += fmt::format("retry {}: {}", pass, result.output);
                        status = result.status;
                        mounted = reconcile();
                    }
                    if (!mounted) {
                        output += fmt::format("mount at {} failed (exit {}); trying {}\n",
                                              displayPath(helperMountPoint), status, displayPath(home));
                        system.helper({MountHelperRequest::Operation::remove});
                    }
                }
            }
            if (!mounted) {
                if (auto problem = prepareMountFolder(home)) {
                    output += *problem;
                    status = -1;
                } else if (auto refusal = filesInTheWay(home, "your drive", "start Tarnu again")) {
                    output += *refusal;
                    status = -1;
                } else {
                    auto result = mountAt(home);
                    output += result.output;
                    status = result.status;
                    mounted = reconcile();
                }
                if (!mounted) {
                    if (output.find_first_not_of(" \n") == std::string::npos) output += silentFailure(status) + "\n";
                    onMain(post, alive, [this, text = failedStatus(output, status)] { state_.setStatus(text); });
                }
            }
            onMain(post, alive, [this, &output, &done] {
                state_.setLastOutput(output);
                std::string entry = "mounted at " + (state_.mountedAt() ? state_.mountedAt()->string() : "nothing");
                std::string_view text = output;
                if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
                if (!text.empty()) entry += "\n" + std::string(text);
                log(entry);
                state_.setIsBusy(false);
                if (done) done();
            });
        } catch (const Abandoned&) {
        }
    }).detach();
}

// ---- Connecting any other drive ---------------------------------------------------

std::string SystemMounter::silentFailure(std::int32_t status) {
    if (status == 0) return "the mount program ended without mounting it and said nothing";
    if (status > 0) return fmt::format("the mount program ended with status {} and said nothing", status);
    return "the mount program could not be run";
}

std::string SystemMounter::failedStatus(std::string_view output, std::int32_t status) {
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.remove_suffix(1);
    const auto start = output.find_last_of('\n');
    const std::string_view why = start == std::string_view::npos ? output : output.substr(start + 1);
    return "Couldn't mount the drive: " + (why.empty() ? silentFailure(status) : std::string(why));
}

bool SystemMounter::isStaleVolume(std::string_view output) {
    return output.find("Final mount step") != std::string_view::npos &&
           output.find("already exists") != std::string_view::npos;
}

void SystemMounter::connectDrive(const MountedDrive& drive, DriveCompletion done) {
    if (drive.id == DriveScope::main.id) {
        return connect([this, done = std::move(done)] {
            done(isMounted() ? std::nullopt : std::optional<std::string>(state_.status()));
        });
    }
    auto answer = [this, &done](std::optional<std::string> text) {
        queue_.post([done = std::move(done), text = std::move(text)] { done(text); });
    };
    reconcileMounts();
    if (state_.locked()) {
        // A person's lock is undone by unlocking; any other by signing in.
        const bool unlock = state_.lockReason() == MounterState::LockReason::vault;
        return answer((unlock ? "Unlock this computer to connect " : "Sign in to Tarnu to connect ") + drive.name +
                      ".");
    }
    if (state_.driveMounts().count(drive.id)) return answer(std::nullopt);
    if (state_.busyDrives().count(drive.id)) return answer("Already connecting.");
    // A team drive's name comes from other people. The helper's root takes
    // it only by the helper's own rule; any other name that can be made one
    // safe folder name mounts under that in ~/Tarnu Drives, and the rest
    // touch nothing.
    const bool helperEnabled = state_.helperStatus() == HelperStatus::enabled;
    if (!safeName(drive.name)) {
        const std::string refusal = fmt::format("that name can't be a folder in {}",
                                                displayPath(helperEnabled ? settings_.helperRoot : homeDrivesFolder()));
        log(fmt::format("mount {} ({})\n{}\nmounted at nothing", drive.name, drive.id.lowercased(), refusal));
        return answer(refusal);
    }
    state_.insertBusyDrive(drive.id);
    MountedDrive record = drive;
    const fs::path source = state_.driveSource(drive.id);
    // The generation only grows: a record without one inherits the stored one.
    if (!record.mountGeneration) {
        if (auto stored = MounterState::readDriveRecord(source)) record.mountGeneration = stored->mountGeneration;
    }
    if (auto failure = MounterState::prepareDriveFolder(record, source)) {
        state_.removeBusyDrive(drive.id);
        return answer(failure);
    }
    runConnectDrive(std::move(record), source, helperEnabled, std::move(done));
}

std::optional<fs::path> SystemMounter::plannedMountPoint(std::string_view name) const {
    auto homeName = safeName(name);
    if (!homeName) return std::nullopt;
    if (state_.helperStatus() == HelperStatus::enabled)
        if (auto point = volumePath(name)) return point;
    return homeDrivesFolder() / *homeName;
}

// Under the helper's root when the helper is there (three tries), else, or
// when that fails, in ~/Tarnu Drives; a volume the system still holds is
// mounted as a new generation in numbered folders there.
void SystemMounter::runConnectDrive(MountedDrive record, fs::path source, bool helperEnabled, DriveCompletion done) {
    auto helperMountPoint = volumePath(record.name);
    std::string homeName = *safeName(record.name);
    std::thread([this, shared = shared_, post = queue_.poster(), alive = std::weak_ptr<bool>(alive_),
                 record = std::move(record), source = std::move(source), helperEnabled,
                 helperMountPoint = std::move(helperMountPoint), homeDrives = homeDrivesFolder(),
                 homeName = std::move(homeName), done = std::move(done)]() mutable {
        MountSystem& system = *shared->system;
        const UUID id = record.id;
        auto reconcile = [&] {
            return onMain(post, alive, [this, id] {
                reconcileMounts();
                return state_.driveMounts().count(id) > 0;
            });
        };
        // A stale endpoint left at the mount point is detached first, since
        // nothing can be mounted over it.
        auto mountAt = [&](const fs::path& mountPoint) {
            std::string cleared;
            if (system.isStaleEndpoint(mountPoint)) {
                auto result = system.unmount(mountPoint, true);
                cleared = fmt::format("cleared the stale mount at {}\n{}", displayPath(mountPoint), result.output);
            }
            auto result = system.mountDrive(source, mountPoint);
            return cleared + result.output;
        };
        bool mounted = false;
        // Files in the way of the mount point: the person is told that, not
        // to look up the details.
        std::optional<std::string> filesRefusal;
        auto mountInHome = [&](const std::string& name) {
            const fs::path mountPoint = homeDrives / name;
            if (auto problem = prepareMountFolder(mountPoint)) return *problem;
            if (auto inTheWay = filesInTheWay(mountPoint, "the drive " + record.name, "connect it again")) {
                filesRefusal = inTheWay->substr(0, inTheWay->size() - 1) + ".";
                return *inTheWay;
            }
            std::string output = mountAt(mountPoint);
            mounted = reconcile();
            if (!mounted) removeEmptyFolder(mountPoint);
            return output;
        };
        auto finish = [&](std::optional<std::string> failure) {
            onMain(post, alive, [this, id, &failure, &done] {
                state_.removeBusyDrive(id);
                done(failure);
            });
        };
        try {
            std::string output;
            if (helperEnabled && helperMountPoint) {
                if (auto refusal = system.helper({MountHelperRequest::Operation::prepare, record.name})) {
                    output += "helper: " + *refusal + "\n";
                } else {
                    for (int attempt = 0; attempt < volumeRetries && !mounted; ++attempt) {
                        std::string prefix;
                        if (attempt > 0) {
                            if (isStaleVolume(output)) break;
                            system.pause(retryPause, shared->stop.get_token());
                            prefix = fmt::format("retry {}: ", attempt);
                        }
                        output += prefix + mountAt(*helperMountPoint);
                        mounted = reconcile();
                    }
                    if (!mounted) system.helper({MountHelperRequest::Operation::remove, record.name});
                }
            }
            if (!mounted && !isStaleVolume(output)) output += mountInHome(homeName);
            for (int attempt = 1; attempt <= maxGenerations && !mounted && isStaleVolume(output); ++attempt) {
                record.mountGeneration = record.mountGeneration.value_or(0) + 1;
                // The volume program reads the generation from drive.json.
                if (auto failure = MounterState::prepareDriveFolder(record, source)) return finish(failure);
                const std::string folder = attempt == 1 ? homeName : fmt::format("{} {}", homeName, attempt);
                output += fmt::format(
                    "the system still holds this drive's previous volume (drive extension restarted); trying as "
                    "generation {} at ~/Tarnu Drives/{}\n",
                    *record.mountGeneration, folder);
                output += mountInHome(folder);
            }
            onMain(post, alive, [this, &record, &output, id] {
                auto found = state_.driveMounts().find(id);
                log(fmt::format("mount {} ({})\n{}mounted at {}", record.name, id.lowercased(), output,
                                found == state_.driveMounts().end() ? std::string("nothing") : found->second.string()));
            });
            if (mounted) return finish(std::nullopt);
            finish(filesRefusal.value_or(record.name + " didn't connect. Settings → Advanced has the details."));
        } catch (const Abandoned&) {
        }
    }).detach();
}

// ---- Ejecting -----------------------------------------------------------------------

void SystemMounter::ejectMain(Completion done) { unmount(DriveScope::main.id, false, std::move(done)); }

void SystemMounter::eject(const UUID& drive, Completion done) { unmount(drive, false, std::move(done)); }

void SystemMounter::detach(const UUID& drive, Completion done) { unmount(drive, true, std::move(done)); }

void SystemMounter::ejectForLostAccess(const UUID& drive, std::string why, Completion done) {
    lostAccess_[drive] = std::move(why);
    eject(drive, [this, alive = std::weak_ptr<bool>(alive_), drive, done = std::move(done)] {
        // Held open, it stays: a later disconnection is told as any other.
        if (!alive.expired()) lostAccess_.erase(drive);
        if (done) done();
    });
}

void SystemMounter::unmount(const UUID& drive, bool lazy, Completion done) {
    reconcileMounts();
    if (drive == DriveScope::main.id) {
        if (!state_.mountedAt() || state_.isBusy()) return queue_.post(std::move(done));
        state_.setIsBusy(true);
        noteEjecting(*state_.mountedAt());
        return runEject(std::nullopt, *state_.mountedAt(), lazy, std::move(done));
    }
    auto found = state_.driveMounts().find(drive);
    if (found == state_.driveMounts().end() || state_.busyDrives().count(drive)) return queue_.post(std::move(done));
    state_.insertBusyDrive(drive);
    noteEjecting(found->second);
    runEject(drive, found->second, lazy, std::move(done));
}

// The unmount tool may wait on a busy volume: it runs on a worker, and the
// outcome is read from the mount table afterwards.
void SystemMounter::runEject(std::optional<UUID> drive, fs::path mountPoint, bool lazy, Completion done) {
    std::thread([this, shared = shared_, post = queue_.poster(), alive = std::weak_ptr<bool>(alive_), drive, mountPoint,
                 lazy, root = settings_.helperRoot, helperMountPoint = defaultMountPoint(),
                 done = std::move(done)]() mutable {
        MountSystem& system = *shared->system;
        try {
            ToolResult result;
            {
                std::unique_lock lock(shared->mutex);
                ++shared->unmounting;
                // A check stuck on a volume that hangs does not hold the eject up for long.
                shared->checked.wait_for(lock, unmountCheckWait, [&] { return !shared->checking; });
            }
            result = system.unmount(mountPoint, lazy);
            {
                std::lock_guard lock(shared->mutex);
                --shared->unmounting;
            }
            bool gone = onMain(post, alive, [this, &result, drive] {
                state_.setLastOutput(result.output);
                reconcileMounts();
                return drive ? !state_.driveMounts().count(*drive) : !state_.mountedAt();
            });
            if (gone && !drive && mountPoint == helperMountPoint) {
                if (auto refusal = system.helper({MountHelperRequest::Operation::remove}))
                    onMain(post, alive, [this, &refusal] {
                        state_.setLastOutput(state_.lastOutput() + "helper: " + *refusal + "\n");
                    });
            } else if (gone && drive) {
                if (mountPoint.parent_path() == root)
                    system.helper({MountHelperRequest::Operation::remove, mountPoint.filename().string()});
                else
                    removeEmptyFolder(mountPoint);
            }
            onMain(post, alive, [this, drive, &done] {
                if (drive)
                    state_.removeBusyDrive(*drive);
                else
                    state_.setIsBusy(false);
                if (done) done();
            });
        } catch (const Abandoned&) {
        }
    }).detach();
}

fs::path SystemMounter::mainDrivePath(const MounterSettings& settings) {
    const auto system = settings.system ? settings.system : makeLinuxMountSystem();
    const MounterState state = settings.sourceDir ? MounterState(*settings.sourceDir) : MounterState();
    if (auto mounted = MountTable::systemMainMount(ourMounts(system->mounts(), state))) return *mounted;
    return system->helperStatus() == HelperStatus::enabled ? settings.helperRoot / mainVolumeName
                                                           : settings.home / mainVolumeName;
}

std::unique_ptr<Mounter> makeSystemMounter(QObject* owner, MounterSettings settings) {
    return std::make_unique<SystemMounter>(owner, std::move(settings));
}

std::unique_ptr<Mounter> makeSystemMounter(QObject* owner) {
    return makeSystemMounter(owner, MounterSettings::standard());
}

}  // namespace tarnu
