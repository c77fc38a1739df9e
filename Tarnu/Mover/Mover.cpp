// The finding half of the mover: the walk of the home folder, the candidate
// rules, the cached scan and the inotify watch that keeps the lists current.

#include "Tarnu/Mover/Mover.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "Tarnu/MainThread/MainQueue.h"
#include "Tarnu/Mounter/Mounter.h"
#include "Tarnu/Mover/HomeWatch.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "Tarnu/Uploads/UploadLog.h"
#include "TarnuCore/Platform/AppGroupContainer.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/PathSafety.h"

namespace tarnu {

// What a full walk brings back from the pool thread; applyWalk takes it over whole, so the worker
// writes no member of the mover. `big` holds the files of `all` that also pass the candidate
// rules.
struct Mover::Walk {
    std::vector<Candidate> all;
    std::vector<Candidate> big;
    std::vector<std::string> skippedRoots;
    // Folders the walk covers (and watched, when it was given a watch).
    std::size_t visited = 0;
    bool capped = false;
    // The budget ran out (or the mover went) before the walk was done.
    bool stopped = false;
};

// What one batch of events led to, applied in place by applyChange. `removed` can name folders as
// well as files, so a path there stands for everything below it too.
struct Mover::Change {
    std::vector<Candidate> files;
    std::vector<Candidate> big;
    std::vector<std::string> removed;
    std::vector<std::string> skippedRoots;
    bool capped = false;
    bool stopped = false;
};

namespace {

// Seconds between 1 January 1970 and 1 January 2001, the cached scan's epoch.
constexpr double referenceEpoch = 978'307'200;

// Purely textual: "/home/a/../b/" becomes "/home/b", links are not resolved, and "/" stays as it
// is. Drive roots go through it as well, so that prefix comparisons see paths of one form.
std::string trimmedHome(const std::filesystem::path& home) {
    std::string text = home.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// An unset and an empty HOME both give "/", so callers get an absolute path unless HOME itself is
// relative.
std::filesystem::path platformHome() {
    const char* home = std::getenv("HOME");
    return home && *home ? std::filesystem::path(home) : std::filesystem::path("/");
}

// Recorded to the microsecond, which the cached scan's seconds keep exactly.
Date modifiedOf(const struct stat& info) {
    using namespace std::chrono;
    // The nanoseconds are cut, not rounded. Two dates are comparable only when both came through
    // here, as isUnchanged makes sure of.
    const auto since = seconds(info.st_mtim.tv_sec) + microseconds(info.st_mtim.tv_nsec / 1000);
    return Date(duration_cast<Date::duration>(since));
}

// The components of `path` after `home`, empty pieces dropped.
std::vector<std::string_view> componentsAfter(std::string_view path, std::string_view home) {
    // The pieces are views into `path`, which must outlive them. With home "/home/a", the path
    // "/home/a//b/c" gives "b" and "c". The function does not check that `path` lies under `home`;
    // callers do that first.
    std::vector<std::string_view> parts;
    std::string_view rest = path.substr(std::min(home.size(), path.size()));
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const auto part = rest.substr(0, slash);
        if (!part.empty()) parts.push_back(part);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return parts;
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 would be where char is signed. Only extensions are compared this way.
std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The extension is what follows the last dot, in any case: "Trip.PhotosLibrary" is a package. A
// name whose only dot comes first, such as ".app", is a hidden name and not a package.
bool isPackageName(std::string_view component) {
    const auto dot = component.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return Mover::packageExtensions().contains(lowered(component.substr(dot + 1)));
}

bool withinAny(std::string_view path, const std::vector<std::string>& roots) {
    return std::any_of(roots.begin(), roots.end(),
                       [&](const std::string& root) { return Mover::isWithin(path, root); });
}

// The root is special so that "/" and "a" give "/a", not "//a". These strings become keys of
// localByPath_, where two spellings of one file would count as two files.
std::string joined(const std::string& folder, std::string_view name) {
    std::string path;
    path.reserve(folder.size() + 1 + name.size());
    if (folder != "/") path.append(folder);
    path.push_back('/');
    path.append(name);
    return path;
}

// A null `info` leaves size and date at the candidate's defaults, so a file that could not be
// examined is still listed.
Mover::Candidate entryOf(const std::string& path, const struct stat* info) {
    Mover::Candidate candidate;
    candidate.url = path;
    if (info) {
        candidate.size = info->st_size > 0 ? static_cast<std::uint64_t>(info->st_size) : 0;
        candidate.modified = modifiedOf(*info);
    }
    return candidate;
}

// Whether the candidate rules' file half holds for what lstat gave.
bool bigEnough(const struct stat& info) {
    // lstat reports a link as a link, so links fail here along with sockets and devices.
    if (!S_ISREG(info.st_mode) || info.st_size < 0) return false;
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size < Mover::bigFileBytes) return false;
    // st_blocks counts units of 512 bytes whatever the file system's block size. Mostly empty
    // sparse files are turned down: above the size floor, a 10 GB file with 4 GB on disk fails and
    // one with 5 GB passes.
    const auto allocated = static_cast<std::uint64_t>(info.st_blocks) * 512;
    return allocated >= size / 2;
}

}  // namespace

// ---- Fixed values

const std::set<std::string, std::less<>>& Mover::skipNames() {
    // Matched exactly, case included: "build" is skipped, "Build" is not. The transparent
    // comparison lets a string_view be looked up without making a string.
    static const std::set<std::string, std::less<>> names{
        "Cache", "Caches", "DerivedData", "SourcePackages", "node_modules", "Pods",
        "build", ".build", "venv",        "site-packages",  "vendor"};
    return names;
}

const std::set<std::string, std::less<>>& Mover::packageExtensions() {
    // Entries must be lower case, since isPackageName lowers the extension before looking it up.
    static const std::set<std::string, std::less<>> extensions{
        "app",       "photoslibrary", "musiclibrary", "tvlibrary", "imovielibrary",
        "fcpbundle", "logicx",        "band",         "lrdata",    "sparsebundle"};
    return extensions;
}

// ---- Candidate

std::string Mover::Candidate::folderPath() const {
    // For display: with home "/home/u", "/home/u/Docs/a.bin" gives "~/Docs" and a file directly in
    // the home folder gives "~/". Home is read from the process here, not from the mover's
    // environment, because a candidate knows no mover.
    std::string parent = url.parent_path().string();
    const std::string root = trimmedHome(platformHome());
    if (isWithin(parent, root)) {
        std::string_view rest(parent);
        rest.remove_prefix(std::min(root.size(), rest.size()));
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
        return "~/" + std::string(rest);
    }
    return parent;
}

// ---- Life

Mover::Mover(QObject* parent) : Mover(nullptr, nullptr, Environment(), parent) {}

Mover::Mover(Mounter& mounter, UploadEngine& uploader, QObject* parent)
    : Mover(&mounter, &uploader, Environment(), parent) {}

Mover::Mover(Mounter* mounter, UploadEngine* uploader, Environment environment, QObject* parent)
    : QObject(parent), mounter_(mounter), uploader_(uploader), environment_(std::move(environment)) {
    // Filled in first, as logging, scans and the cache use the clock without a null check.
    if (!environment_.clock) environment_.clock = Clock::system();
    home_ = trimmedHome(environment_.home.empty() ? platformHome() : environment_.home);
    if (environment_.container.empty())
        if (auto container = sharedContainerURL()) environment_.container = *container;
    // Single shot: handleEventBytes starts it with the first event of a batch, and flushEvents
    // empties the batch when it fires.
    batchTimer_ = new QTimer(this);
    batchTimer_->setSingleShot(true);
    QObject::connect(batchTimer_, &QTimer::timeout, this, &Mover::flushEvents);
}

Mover::~Mover() {
    // A running walk sees this when it takes its next folder. The closures that walks post use
    // `this`, so the queue is closed as well before the members go.
    stop_.request_stop();
    queue_.close();
}

// The watch exists from the start of a scan, the notifier only once a walk has been applied.
// During the first walk this is therefore still false.
bool Mover::watching() const { return watch_ != nullptr && notifier_ != nullptr; }

void Mover::log(std::string_view line) const {
    // An environment's own log wins; without one, the line goes to the container's "Drive" folder,
    // or to the upload log's default place when there is no container.
    if (environment_.log) return environment_.log(line);
    if (environment_.container.empty()) return UploadLog::append(line, environment_.clock->date());
    UploadLog::append(environment_.container / "Drive", line, environment_.clock->date());
}

// ---- Observed fields

void Mover::setCandidates(std::vector<Candidate> value) {
    // Order counts in this comparison: the same files in another order are a change and are
    // announced.
    if (value == candidates_) return;
    candidates_ = std::move(value);
    emit candidatesChanged();
}

void Mover::setScanning(bool value) {
    if (value == scanning_) return;
    scanning_ = value;
    emit scanningChanged();
}

void Mover::setScannedAt(std::optional<Date> value) {
    if (value == scannedAt_) return;
    scannedAt_ = value;
    emit scannedAtChanged();
}

void Mover::setLocalFilesAt(std::optional<Date> value) {
    if (value == localFilesAt_) return;
    localFilesAt_ = value;
    emit localFilesAtChanged();
}

void Mover::setLocalFiles(std::vector<Candidate> files, std::chrono::system_clock::time_point at) {
    if (files != localFiles_) {
        localFiles_ = std::move(files);
        emit localFilesChanged();
    }
    setLocalFilesAt(at);
}

// ---- Rules

bool Mover::isWithin(std::string_view path, std::string_view root) {
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    // An empty root contains nothing; without this line the prefix test below would match any
    // path.
    if (root.empty()) return false;
    if (path.substr(0, root.size()) != root) return false;
    if (path.size() == root.size()) return true;
    // The prefix must end at a component boundary: "/home/ab" is not within "/home/a". The root
    // "/" already ends in its slash, so the character after it is part of a name and cannot be
    // tested that way.
    return root == "/" || path[root.size()] == '/';
}

std::optional<Mover::Candidate> Mover::candidate(const std::filesystem::path& file, const std::filesystem::path& home,
                                                 const std::vector<std::string>& roots) {
    // The rules that need only the path come first, so lstat is spent on files that could still
    // qualify.
    const std::string path = file.string();
    const std::string root = trimmedHome(home);
    if (!isWithin(path, root) || path.size() == root.size()) return std::nullopt;
    if (withinAny(path, roots)) return std::nullopt;
    const auto parts = componentsAfter(path, root);
    if (parts.empty() || parts.front() == "Library") return std::nullopt;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].front() == '.') return std::nullopt;
        // Skip names and packages are tested on the folders alone: a plain file called "build" may
        // pass, while "build/x" may not. Hidden names, tested above, rule out the file itself too.
        if (i + 1 < parts.size() && (skipNames().contains(parts[i]) || isPackageName(parts[i]))) return std::nullopt;
    }
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !bigEnough(info)) return std::nullopt;
    return entryOf(path, &info);
}

// Size and date must both match exactly. loadCache uses this to drop rows whose file was changed,
// deleted or replaced by something other than a regular file.
bool Mover::isUnchanged(const Candidate& candidate) {
    struct stat info {};
    if (::lstat(candidate.url.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    return static_cast<std::uint64_t>(info.st_size) == candidate.size && modifiedOf(info) == candidate.modified;
}

// The number goes before the last extension only: "a.tar.gz" with 2 gives "a.tar 2.gz". A name
// like ".profile" has no extension and becomes ".profile 2".
std::string Mover::numberedName(const std::filesystem::path& name, int n) {
    const std::string stem = name.stem().string();
    const std::string extension = name.extension().string();
    return stem + " " + std::to_string(n) + extension;
}

std::filesystem::path Mover::uniqueURL(const std::filesystem::path& url) {
    std::error_code error;
    // The link itself is examined, not what it points to, so a dangling link also counts as a
    // taken name. Counting starts at 2, the unnumbered name being the first. Nothing is created or
    // reserved here.
    if (!std::filesystem::exists(std::filesystem::symlink_status(url, error))) return url;
    for (int n = 2;; ++n) {
        auto next = url.parent_path() / numberedName(url.filename(), n);
        if (!std::filesystem::exists(std::filesystem::symlink_status(next, error))) return next;
    }
}

// The path below home is kept: with home "/home/u", "/home/u/Docs/a.bin" gives "Docs/a.bin". A
// file outside home, such as "/mnt/x/a.bin", keeps just its name, so the result is relative for
// any absolute file path.
std::filesystem::path Mover::destinationPath(const std::filesystem::path& file, const std::filesystem::path& home) {
    const std::string path = file.string();
    const std::string root = trimmedHome(home);
    if (isWithin(path, root) && path.size() > root.size()) {
        std::string_view rest(path);
        rest.remove_prefix(root.size());
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
        if (!rest.empty()) return std::filesystem::path(std::string(rest)).lexically_normal();
    }
    return file.filename();
}

// Reads the mounter's state, so scan and changed call it before starting the pool task and hand
// the result over by value.
std::vector<std::string> Mover::driveRoots() const {
    std::vector<std::string> roots;
    auto add = [&](const std::filesystem::path& path) {
        if (path.empty()) return;
        roots.push_back(trimmedHome(path));
    };
    // Where the drives mount without the helper, then wherever they are
    // mounted now.
    add(std::filesystem::path(home_) / "Tarnu");
    add(std::filesystem::path(home_) / "Tarnu Drives");
    if (mounter_) {
        const auto& state = mounter_->state();
        if (state.mountedAt()) add(*state.mountedAt());
        for (const auto& [id, point] : state.driveMounts()) add(point);
    }
    return roots;
}

// ---- The walk (any thread)

namespace {

Mover::Candidate noStat(const std::string& path) { return entryOf(path, nullptr); }

}  // namespace

// Walks `start` depth first over descriptors, adding a watch per covered
// folder before reading it: nothing is followed, nothing on another file
// system is entered, and the budget is checked every 2,000 entries.
// `stopped` tells that the budget ran out or `stop` was asked first.
static void walkFolder(const std::string& start, const std::string& home, const std::vector<std::string>& roots,
                       HomeWatch* watch, Clock& clock, std::stop_token stop, std::vector<Mover::Candidate>& all,
                       std::vector<Mover::Candidate>& big, std::vector<std::string>& skipped, std::size_t& visited,
                       bool& capped, bool& stopped) {
    // The budget belongs to one call: a batch of events with three new folders gives each of them
    // a full budget.
    const Instant deadline = clock.now() + Mover::walkBudget;
    const std::string library = home + "/Library";
    struct stat top {};
    if (::lstat(start.c_str(), &top) != 0 || !S_ISDIR(top.st_mode)) return;
    struct stat homeInfo {};
    // Home's device is the reference even when `start` is a folder below it, so a new folder that
    // is a mount point is reported as skipped. If home cannot be examined, the start folder's own
    // device serves.
    const dev_t device = ::stat(home.c_str(), &homeInfo) == 0 ? homeInfo.st_dev : top.st_dev;
    if (top.st_dev != device) {
        skipped.push_back(start);
        return;
    }

    // Folders still to read, each with its open descriptor.
    struct Pending {
        std::string path;
        UniqueFd fd;
    };
    std::vector<Pending> stack;
    {
        // O_NOFOLLOW matters although lstat has just seen a folder: if a link took its place in
        // between, the open fails instead of leading elsewhere.
        UniqueFd fd(::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return;
        stack.push_back({start, std::move(fd)});
    }
    while (!stack.empty() && !stopped) {
        if (stop.stop_requested()) {
            stopped = true;
            break;
        }
        Pending folder = std::move(stack.back());
        stack.pop_back();
        // The watch comes before the read so that a file created in between shows up in the
        // listing, as an event, or both; in the other order it could be missed. Once the limit is
        // hit the walk goes on without watches, so the list is still complete.
        if (watch && !capped && watch->add(folder.path) == HomeWatch::Added::capped) capped = true;
        DIR* dir = ::fdopendir(folder.fd.release());
        if (!dir) continue;
        // The stream now owns the descriptor and closedir closes it; dirFd is borrowed and must
        // not be closed or used after that.
        const int dirFd = ::dirfd(dir);
        while (dirent* entry = ::readdir(dir)) {
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            // Hidden entries are left out altogether.
            if (name.front() == '.') continue;
            // Counts files and folders alike, skipped ones included but hidden ones not. It is the
            // item count in the scan's log line.
            ++visited;
            // The clock is read at entries 2,000, 4,000 and so on. The break leaves only the inner
            // loop, so closedir still runs before `stopped` ends the outer one.
            if (visited % 2000 == 0 && clock.now() > deadline) {
                stopped = true;
                break;
            }
            const std::string path = joined(folder.path, name);
            struct stat info {};
            // Links are not followed: a link to a folder is not a folder here and is listed like a
            // file.
            const bool known = ::fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0;
            if (known && S_ISDIR(info.st_mode)) {
                // Not added to `skipped`, because isIgnored recognises what lies inside a package
                // by the folder's name.
                if (isPackageName(name)) continue;
                bool skip = Mover::skipNames().contains(name) || path == library || withinAny(path, roots) ||
                            info.st_dev != device;
                UniqueFd child;
                if (!skip) {
                    // Opened relative to the parent's descriptor, so renaming a folder higher up
                    // during the walk cannot send it elsewhere. A folder that cannot be opened is
                    // passed over without being recorded as skipped.
                    child.reset(::openat(dirFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                    if (!child) continue;
                    struct stat git {};
                    // Any entry called ".git", file or folder, marks a repository, which is left
                    // out whole. The start folder is not tested: a home folder that is itself a
                    // repository is still walked, and changed() tests its folders before calling.
                    skip = ::fstatat(child.get(), ".git", &git, AT_SYMLINK_NOFOLLOW) == 0;
                }
                if (skip) {
                    // Recorded so that later events below this folder are ignored too.
                    skipped.push_back(path);
                    continue;
                }
                stack.push_back({path, std::move(child)});
                continue;
            }
            all.push_back(known ? entryOf(path, &info) : noStat(path));
            // The cheap test on the data at hand spares small files the second lstat and the path
            // rules that candidate() runs.
            if (known && bigEnough(info))
                if (auto found = Mover::candidate(path, home, roots)) big.push_back(std::move(*found));
        }
        ::closedir(dir);
    }
}

namespace {

// Stable, so files of equal size keep their order and the list does not shuffle between scans of
// the same tree.
void sortBig(std::vector<Mover::Candidate>& big) {
    std::stable_sort(big.begin(), big.end(),
                     [](const Mover::Candidate& a, const Mover::Candidate& b) { return a.size > b.size; });
}

}  // namespace

// ---- scan

void Mover::scan(bool force) {
    // Shows the last run's candidates while the first walk is still going. It is tried as long as
    // no scan date is known.
    if (!scannedAt_) loadCache();
    if (scanning_) return;
    // A finished walk is enough while the watch reports changes and the walk was complete.
    // Otherwise the home folder is walked again, but not before unwatchedRescan has passed since
    // the last walk. `force` skips both tests, not the one for a running scan.
    if (!force && localFilesAt_) {
        if (watching() && !walkCutShort_) return;
        if (walkedAt_ && environment_.clock->now() - *walkedAt_ < unwatchedRescan) return;
    }
    setScanning(true);
    // One failed open is remembered, so later scans go straight to unwatched walks.
    if (!watch_ && !watchFailed_) {
        watch_ = HomeWatch::open(home_, environment_.maxWatches);
        if (!watch_) watchFailed_ = true;
    }
    const Instant started = environment_.clock->now();
    auto roots = driveRoots();
    // The worker shares ownership of the watch, so fallBackToWalks can drop the member while a
    // walk is still using it.
    auto watch = watch_;
    auto clock = environment_.clock;
    auto post = queue_.poster();
    QThreadPool::globalInstance()->start(
        [home = home_, roots, watch, clock, post, started, stop = stop_.get_token(), this] {
            auto walk = std::make_shared<Walk>();
            walkFolder(home, home, roots, watch.get(), *clock, stop, walk->all, walk->big, walk->skippedRoots,
                       walk->visited, walk->capped, walk->stopped);
            sortBig(walk->big);
            // `this` is used only inside the posted closure; the walk itself works on the copies
            // captured above.
            post([this, walk, started] { applyWalk(std::move(*walk), started); });
        });
}

void Mover::applyWalk(Walk walk, Instant started) {
    // The walk's list replaces the old one; a path met twice keeps its first entry.
    std::map<std::string, std::size_t> positions;
    // Each file's position goes into the map at the moment it is appended, so localByPath_ and
    // localFiles_ agree from the start. applyChange relies on that to change the list in place.
    std::vector<Candidate> files;
    files.reserve(walk.all.size());
    for (auto& file : walk.all)
        if (positions.try_emplace(file.url.string(), files.size()).second) files.push_back(std::move(file));
    localByPath_ = std::move(positions);
    skippedRoots_ = std::set<std::string>(walk.skippedRoots.begin(), walk.skippedRoots.end());
    localFiles_ = std::move(files);
    emit localFilesChanged();
    setLocalFilesAt(environment_.clock->date());

    const std::size_t bigCount = walk.big.size();
    std::vector<Candidate> next;
    // The walk sorted this list largest first, so stopping at the limit keeps the largest files.
    // Those itemOf already knows are passed over and use up no place; bigCount, taken before,
    // includes them.
    for (auto& file : walk.big) {
        if (itemOf(file.url)) continue;
        if (next.size() == candidateLimit) break;
        next.push_back(std::move(file));
    }
    setCandidates(std::move(next));
    const double seconds = std::chrono::duration<double>(environment_.clock->now() - started).count();
    log(fmt::format("move scan: {} items in {:.1f} s, {} big files can move", walk.visited, seconds, bigCount));
    // Taken at the end of the walk, so a slow walk does not shorten the wait before the next one.
    walkedAt_ = environment_.clock->now();
    setScannedAt(environment_.clock->date());
    saveCache();
    setScanning(false);
    walkCutShort_ = walk.stopped;
    if (walk.capped) return fallBackToWalks();
    // On the first walk the notifier starts only now. Events that arrived meanwhile have waited in
    // the descriptor and are applied to the finished list.
    watch();
}

// Folders past the watch limit would never report a change: from now on the
// home folder is walked again every 600 s instead of watched.
void Mover::fallBackToWalks() {
    if (!cappedLogged_) {
        cappedLogged_ = true;
        log(
            fmt::format("move scan: the system allows no more folder watches; the home folder is walked again "
                        "every {} s instead",
                        unwatchedRescan.count()));
    }
    // The notifier observes the watch's descriptor, so it goes before the watch is released.
    delete notifier_;
    notifier_ = nullptr;
    watch_.reset();
    // Keeps the next scan from opening a new watch that would run into the same limit.
    watchFailed_ = true;
}

// ---- Watching

void Mover::watch() {
    // Called after each walk that was not capped, so it must do nothing when a notifier exists.
    if (notifier_ || !watch_) return;
    notifier_ = new QSocketNotifier(watch_->descriptor(), QSocketNotifier::Read, this);
    QObject::connect(notifier_, &QSocketNotifier::activated, this, &Mover::readEvents);
}

void Mover::readEvents() {
    if (!watch_) return;
    std::array<std::byte, 64 * 1024> buffer;
    // Reads until nothing is left, which needs a non-blocking descriptor: the last read has to
    // fail rather than wait for the next event.
    for (;;) {
        const ssize_t got = ::read(watch_->descriptor(), buffer.data(), buffer.size());
        if (got <= 0) break;
        handleEventBytes(std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(got)));
    }
}

void Mover::handleEventBytes(std::span<const std::byte> bytes) {
    if (!watch_) return;
    auto batch = watch_->parse(bytes);
    if (batch.paths.empty() && !batch.rescan) return;
    pendingRescan_ = pendingRescan_ || batch.rescan;
    pendingPaths_.insert(pendingPaths_.end(), batch.paths.begin(), batch.paths.end());
    // A running timer is not restarted, so under a steady stream of events a batch still goes out
    // after each eventLatency instead of being put off again and again.
    if (!batchTimer_->isActive()) batchTimer_->start(environment_.eventLatency);
}

void Mover::flushEvents() {
    // Both are emptied before the batch is handled, so events arriving from now on start a new
    // one.
    auto paths = std::exchange(pendingPaths_, {});
    const bool rescan = std::exchange(pendingRescan_, false);
    changed(std::move(paths), rescan);
}

namespace {

bool isIgnored(const std::string& path, const std::string& home, const std::set<std::string>& skipped,
               const std::vector<std::string>& roots) {
    if (!Mover::isWithin(path, home)) return true;
    if (withinAny(path, roots)) return true;
    const auto parts = componentsAfter(path, home);
    if (!parts.empty() && parts.front() == "Library") return true;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Stricter than candidate(): the last component counts too, so an event for a folder
        // called "node_modules" is ignored. A package name in last place passes, since it may be a
        // plain file or a package that was deleted; changed() deals with it.
        if (parts[i].front() == '.' || Mover::skipNames().contains(parts[i])) return true;
        if (i + 1 < parts.size() && isPackageName(parts[i])) return true;
    }
    return std::any_of(skipped.begin(), skipped.end(),
                       [&](const std::string& root) { return Mover::isWithin(path, root); });
}

}  // namespace

void Mover::changed(std::vector<std::string> paths, bool rescan) {
    // The full walk covers whatever the single paths would have told, so they are dropped.
    if (rescan) return scan(true);
    if (paths.empty()) return;
    // One file often causes several events in a batch; each path is examined once.
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    auto post = queue_.poster();
    QThreadPool::globalInstance()->start([this, post, paths = std::move(paths), skipped = skippedRoots_,
                                          roots = driveRoots(), home = home_, watch = watch_,
                                          clock = environment_.clock, stop = stop_.get_token()] {
        auto change = std::make_shared<Change>();
        for (const auto& path : paths) {
            if (isIgnored(path, home, skipped, roots)) continue;
            struct stat info {};
            // A path that is gone was deleted or moved away. Whether it was a file or a folder is
            // no longer known, so applyChange handles both.
            if (::lstat(path.c_str(), &info) != 0) {
                change->removed.push_back(path);
                continue;
            }
            if (S_ISDIR(info.st_mode)) {
                // A package is one document, never entered (the walk skips it too).
                if (isPackageName(std::filesystem::path(path).filename().string())) continue;
                struct stat git {};
                if (::lstat((path + "/.git").c_str(), &git) == 0) {
                    // A folder that became a repository leaves the list with everything in it, and
                    // as a skipped root it has its later events ignored.
                    change->removed.push_back(path);
                    change->skippedRoots.push_back(path);
                    continue;
                }
                std::vector<Candidate> big;
                std::size_t visited = 0;
                bool stopped = false;
                walkFolder(path, home, roots, watch.get(), *clock, stop, change->files, big, change->skippedRoots,
                           visited, change->capped, stopped);
                change->stopped = change->stopped || stopped;
                change->big.insert(change->big.end(), big.begin(), big.end());
                continue;
            }
            change->files.push_back(entryOf(path, &info));
            if (bigEnough(info))
                if (auto found = candidate(path, home, roots)) change->big.push_back(std::move(*found));
        }
        post([this, change] { applyChange(std::move(*change)); });
    });
}

void Mover::applyChange(Change change) {
    // A new folder walked past its budget left files unlisted: the 600 s
    // walks make up for it.
    if (change.stopped) walkCutShort_ = true;
    // Only the watching ends; the files this batch found are still applied below.
    if (change.capped) fallBackToWalks();
    if (change.files.empty() && change.removed.empty()) return;
    // The list changes in place, in no particular order, so a batch costs
    // what it touches, not the size of the home folder.
    const auto dropAt = [this](std::map<std::string, std::size_t>::iterator it) {
        // Fills the gap with the last entry instead of shifting the rest. Dropping position 1 of
        // five moves entry 4 to position 1 and corrects its index in the map. The assignment hits
        // an existing key, so `it` stays valid and erase can return the next entry.
        const std::size_t at = it->second;
        if (at + 1 != localFiles_.size()) {
            localFiles_[at] = std::move(localFiles_.back());
            localByPath_[localFiles_[at].url.string()] = at;
        }
        localFiles_.pop_back();
        return localByPath_.erase(it);
    };
    for (const auto& removed : change.removed) {
        if (auto it = localByPath_.find(removed); it != localByPath_.end()) dropAt(it);
        // The slash keeps neighbours out: removing "/home/u/A" takes "/home/u/A/x" but not
        // "/home/u/AB". The map is sorted, so everything with this prefix lies in one run from
        // lower_bound on.
        const std::string prefix = removed + "/";
        for (auto it = localByPath_.lower_bound(prefix);
             it != localByPath_.end() && it->first.compare(0, prefix.size(), prefix) == 0;)
            it = dropAt(it);
    }
    std::set<std::string> changedPaths;
    for (auto& file : change.files) {
        // Copied before the file is moved into the list, since the key is needed afterwards.
        const std::string path = file.url.string();
        changedPaths.insert(path);
        if (auto it = localByPath_.find(path); it != localByPath_.end()) {
            localFiles_[it->second] = std::move(file);
        } else {
            localByPath_.emplace(path, localFiles_.size());
            localFiles_.push_back(std::move(file));
        }
    }
    skippedRoots_.insert(change.skippedRoots.begin(), change.skippedRoots.end());
    emit localFilesChanged();
    setLocalFilesAt(environment_.clock->date());

    std::vector<Candidate> next;
    for (const auto& current : candidates_) {
        const std::string path = current.url.string();
        // A changed file loses its old entry here and returns through change.big below only if it
        // still qualifies, so one that shrank under the floor disappears.
        if (changedPaths.contains(path)) continue;
        if (std::any_of(change.removed.begin(), change.removed.end(),
                        [&](const std::string& removed) { return isWithin(path, removed); }))
            continue;
        next.push_back(current);
    }
    for (auto& file : change.big)
        if (!itemOf(file.url)) next.push_back(std::move(file));
    // New files were appended after the old ones, so the list must be sorted before it is cut, or
    // the cut could drop the largest.
    sortBig(next);
    if (next.size() > candidateLimit) next.resize(candidateLimit);
    setCandidates(std::move(next));
    saveCache();
}

// ---- The cached scan

namespace {

nlohmann::json encodeDate(Date date) {
    // The first second of 2001 is stored as 0, the same time a day later as 86400; earlier dates
    // are negative.
    return std::chrono::duration<double>(date.time_since_epoch()).count() - referenceEpoch;
}

Date decodeDate(const nlohmann::json& value) {
    const double seconds = value.get<double>() + referenceEpoch;
    // Checked before llround, whose result is unspecified when out of range: 1e11 seconds are 1e17
    // microseconds, which fit 64 bits.
    if (!std::isfinite(seconds) || std::abs(seconds) > 1e11) throw std::out_of_range("date");
    // Rounded to the nearest microsecond, which undoes the tiny error of storing seconds as a
    // double. Cutting could land one microsecond low, and isUnchanged would then reject an
    // untouched file.
    const auto micros = static_cast<std::int64_t>(std::llround(seconds * 1e6));
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::microseconds(micros)));
}

}  // namespace

void Mover::loadCache() {
    if (environment_.container.empty()) return;
    std::error_code error;
    auto file = openRegular(environment_.container / "move-scan.json", O_RDONLY, 0, error);
    if (!file) return;
    std::string text;
    std::array<char, 65536> buffer;
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
        if (got <= 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(got));
        // A cache above 4 MiB is not used at all, and the first walk rebuilds it.
        if (text.size() > 4 * 1024 * 1024) return;
    }
    try {
        const auto document = nlohmann::json::parse(text);
        const Date at = decodeDate(document.at("scannedAt"));
        std::vector<Candidate> cached;
        for (const auto& row : document.at("files")) {
            const QUrl url(QString::fromStdString(row.at("url").get<std::string>()));
            // Rows are gathered in a local list first, so one damaged row throws the whole cache
            // away and the current candidates stay untouched.
            if (!url.isLocalFile()) throw std::invalid_argument("url");
            Candidate candidate{url.toLocalFile().toStdString(), row.at("size").get<std::uint64_t>(),
                                decodeDate(row.at("modified"))};
            if (itemOf(candidate.url) || !isUnchanged(candidate)) continue;
            cached.push_back(std::move(candidate));
        }
        // localFilesAt_ is left alone, so the scan that loaded the cache still goes on to walk the
        // home folder.
        setCandidates(std::move(cached));
        setScannedAt(at);
    } catch (const std::exception&) {
        // A damaged cache is only a slower first look.
    }
}

void Mover::saveCache() {
    if (environment_.container.empty()) return;
    nlohmann::json files = nlohmann::json::array();
    for (const auto& candidate : candidates_) {
        const QUrl url = QUrl::fromLocalFile(QString::fromStdString(candidate.url.string()));
        // Fully encoded, a space becoming %20, so the text is plain ASCII and loadCache gets the
        // same path back through toLocalFile.
        files.push_back({{"url", url.toString(QUrl::FullyEncoded).toStdString()},
                         {"size", candidate.size},
                         {"modified", encodeDate(candidate.modified)}});
    }
    // The date written is the moment of saving. applyChange saves as well, so after a batch of
    // events the file can carry a later date than scannedAt_.
    const nlohmann::json document{{"scannedAt", encodeDate(environment_.clock->date())}, {"files", files}};
    const std::string text = document.dump();
    (void)writeFileAtomically(environment_.container / "move-scan.json",
                              ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600);
}

}  // namespace tarnu
