/*
 * Makes proxies for clips on the mounted drives, one clip at a time, and removes them again. On
 * the main thread tick() deals with requested removals, chooses a clip and calls start(), which
 * copies what the work needs into an Attempt and runs run() on a thread. The Outcome is posted
 * back to finish(), which joins the thread, updates the ledger and saves it. Computers sharing a
 * drive coordinate through marker files beside the proxy, written before the work and withdrawn
 * when it fails. The ledger, the waiting list and the current Work belong to the main thread.
 */
#include "Tarnu/Proxies/Proxier.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "Tarnu/Proxies/ProxySource.h"
#include "Tarnu/Proxies/Rechunker.h"
#include "Tarnu/Store/ProxyLedgerFile.h"
#include "TarnuCore/Drive/ProxyRules.h"
#include "TarnuCore/Drive/RechunkRules.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Platform/PathSafety.h"
#include "TarnuCore/Platform/UniqueFd.h"

namespace tarnu {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view prefix = "proxy: ";
constexpr std::uint64_t mebibyte = 1'048'576;

// Thrown inside an attempt: another computer holds or made the proxy, or
// the clip needs none.
struct Elsewhere {};
// Like Elsewhere, this is no std::exception, so the general handlers in run() can't mistake it for
// a failure.
struct NotNeeded {};

// "day1/cards/x.mov" gives "day1/cards"; "x.mov" gives the empty string, which openFolder() takes
// as the drive's top.
std::string folderOf(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string nameOf(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The descriptor is the root for the work that follows: paths are resolved beneath it instead of
// being looked up again from the mount's full path.
UniqueFd openMount(const fs::path& mount) {
    return UniqueFd(::open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The folder of a drive path beneath the mount; a duplicate of the mount's
// descriptor for the drive's top.
UniqueFd openFolder(int root, std::string_view folder, std::error_code& error) {
    if (folder.empty()) {
        // The caller closes what it gets, so the top has to be a duplicate; handing out `root`
        // itself would close it under the caller's feet.
        UniqueFd copy(::fcntl(root, F_DUPFD_CLOEXEC, 0));
        error = copy ? std::error_code() : std::error_code(errno, std::generic_category());
        return copy;
    }
    return openBeneath(root, folder, O_RDONLY | O_DIRECTORY, 0, error);
}

// The markers beside a proxy; unreadable ones count as none.
std::vector<ProxyMarker> markersOf(int root, const std::string& proxyPath) {
    std::vector<ProxyMarker> markers;
    std::error_code error;
    UniqueFd folder = openFolder(root, folderOf(proxyPath), error);
    if (!folder) return markers;
    const std::string proxyName = nameOf(proxyPath);
    for (const auto& name : listNames(folder.get())) {
        if (!ProxyClaims::isMarker(name, proxyName)) continue;
        UniqueFd fd = openRegularAt(folder.get(), name, O_RDONLY, 0, error);
        if (!fd) continue;
        std::string text;
        char buffer[4096];
        ssize_t got = 0;
        // Limits how much of a marker is held in memory. With full reads, 16 blocks of 4096 bytes
        // make 65,536, and the seventeenth block ends the loop without being added.
        while ((got = ::read(fd.get(), buffer, sizeof buffer)) > 0 && text.size() < 65'536)
            text.append(buffer, static_cast<std::size_t>(got));
        // A text that doesn't decode is passed over, so a damaged marker holds no claim.
        if (auto marker = decodeProxyMarker(text)) markers.push_back(*marker);
    }
    return markers;
}

// Removes a drive path beneath the mount; nothing when it is gone already.
std::error_code removeBeneath(int root, const std::string& path) {
    std::error_code error;
    UniqueFd folder = openFolder(root, folderOf(path), error);
    // A missing folder means the file is gone as well, which is success here; other errors go back
    // to the caller.
    if (!folder) return error == std::errc::no_such_file_or_directory ? std::error_code() : error;
    auto removed = removeAt(folder.get(), nameOf(path));
    return removed == std::errc::no_such_file_or_directory ? std::error_code() : removed;
}

bool existsBeneath(int root, const std::string& path) {
    std::error_code error;
    // O_PATH asks for no right to read the file itself. Any error, not just a missing file, counts
    // as absent.
    return static_cast<bool>(openBeneath(root, path, O_PATH, 0, error));
}

// Removes the folder `path` when it lists no name but those in `ignorable`
// (which are removed with it).
void removeFolderIfEmpty(int root, const std::string& path, const std::set<std::string>& ignorable) {
    // The empty path is the drive's top, which must never be removed.
    if (path.empty()) return;
    std::error_code error;
    UniqueFd folder = openFolder(root, path, error);
    if (!folder) return;
    const auto names = listNames(folder.get());
    // All names are checked before the first is deleted, so a folder holding anything else keeps
    // its ignorable files too.
    for (const auto& name : names)
        if (!ignorable.count(name)) return;
    for (const auto& name : names) removeAt(folder.get(), name);
    folder.reset();
    removeBeneath(root, path);
}

std::string pluralProxies(std::size_t count) { return count == 1 ? "proxy" : "proxies"; }

}  // namespace

// Everything one attempt needs, copied so the worker touches nothing of the pass.
struct Proxier::Attempt {
    UUID drive;
    ProxyFile file;
    DriveEntry entry;
    fs::path mount;
    std::string clipPath;
    std::string proxyPath;
    std::string markerPath;
    // A local copy of the clip that may still exist; run() uses it only when it is complete, and
    // doesn't delete it.
    std::optional<fs::path> staged;
    // The proxy is built in this local file and reaches the drive through publish() once it is
    // finished.
    fs::path staging;
    // Where the clip is downloaded to when there is no complete staged copy. Deleted at the end of
    // the attempt.
    fs::path original;
    std::vector<Vault> vaults;
    std::string objectKey;
    std::shared_ptr<ObjectStore> store;
    std::string me;
    bool isOpen = false;
    // Measured once, when the attempt starts.
    std::uint64_t freeSpace = 0;
    std::shared_ptr<Clock> clock;
    ProxySource::Environment source;
    Probe probe;
    Maker maker;
};

// The main thread's record of the running attempt. finish() writes the ledger and the log from it,
// so they describe the clip as it was picked, even if the drive's entries have changed since.
struct Proxier::Work {
    UUID drive;
    UUID fileId;
    UUID contentId;
    std::string clipPath;
    std::string proxyPath;
    std::uint64_t clipSize = 0;
    Instant started;
    std::jthread thread;
};

Proxier::Proxier(ProxierHost& host, Environment environment, QObject* parent)
    : QObject(parent),
      host_(host),
      environment_(std::move(environment)),
      defaults_(environment_.container),
      queue_(this) {
    // What the caller set is kept; the empty functions get the system's version here, so later
    // code can call them without a test.
    if (!environment_.clock) environment_.clock = Clock::system();
    if (!environment_.lastActivity) environment_.lastActivity = [] { return Rechunker::lastActivity(); };
    if (!environment_.freeSpace) {
        environment_.freeSpace = []() -> std::uint64_t {
            auto folder = sharedDriveFolder();
            struct statvfs info {};
            // If the space can't be measured it counts as 0, and run() then refuses to download.
            // Otherwise it is the blocks open to ordinary users times the block size: 1,000 blocks
            // of 4,096 bytes give 4,096,000.
            if (!folder || ::statvfs(folder->c_str(), &info) != 0) return 0;
            return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
        };
    }
    if (!environment_.probe) environment_.probe = [](int fd) { return ClipProbe::probe(fd); };
    if (!environment_.maker)
        environment_.maker = [](int source, const fs::path& destination, std::stop_token stop) {
            return ProxyMaker::make(source, destination, std::move(stop));
        };
    ledger_ = loadProxyLedger();
}

Proxier::~Proxier() {
    // Closing the queue comes first, so nothing is delivered during the waits below. The attempt
    // is asked to stop and then joined, as its thread uses `this`. Removals get no stop request
    // here: the destructor waits until they have run to their end.
    queue_.close();
    if (work_) {
        work_->thread.request_stop();
        if (work_->thread.joinable()) work_->thread.join();
    }
    for (auto& removal : removals_)
        if (removal.joinable()) removal.join();
}

// One set for the whole process, without a lock, so for the main thread only. A drive stays in it
// until a tick finds it mounted.
std::set<UUID>& Proxier::pendingRemovals() {
    static std::set<UUID> drives;
    return drives;
}

// Written by OfferWatcher on the main thread. tick() doesn't read it directly but takes the open
// clips from its Context.
std::map<UUID, std::set<std::string>>& Proxier::openClips() {
    static std::map<UUID, std::set<std::string>> clips;
    return clips;
}

// Entries that aren't UUIDs are skipped. If the setting can't be read the set is empty, which
// tick() treats as proxies off everywhere, so it also stops a running attempt.
std::set<UUID> Proxier::enabledDrives() const {
    std::set<UUID> drives;
    try {
        auto value = defaults_.getValue("proxyDrives");
        if (!value || !value->is_array()) return drives;
        for (const auto& item : *value)
            if (item.is_string())
                if (auto id = UUID::parse(item.get<std::string>())) drives.insert(*id);
    } catch (const std::exception&) {
    }
    return drives;
}

// Rewrites the whole list. Turning a drive off deletes nothing by itself; proxies are removed
// through pendingRemovals().
void Proxier::setEnabled(const UUID& drive, bool on) {
    auto drives = enabledDrives();
    if (on)
        drives.insert(drive);
    else
        drives.erase(drive);
    std::vector<std::string> texts;
    for (const auto& id : drives) texts.push_back(id.uppercased());
    std::sort(texts.begin(), texts.end());
    try {
        defaults_.setValue("proxyDrives", nlohmann::json(texts));
    } catch (const std::exception&) {
    }
    log(fmt::format("{} for drive {}", on ? "on" : "off", drive.uppercased()));
}

std::string Proxier::macID() {
    try {
        // The identity has to stay the same between runs, because it is how this computer tells
        // its own markers from those of others. It is made once and then read back.
        if (auto id = defaults_.getString("proxyMacID"); id && !id->empty()) return *id;
        const std::string made = UUID::random().lowercased();
        defaults_.setString("proxyMacID", made);
        return made;
    } catch (const std::exception&) {
        return UUID::derived("proxy computer").lowercased();
    }
}

std::int64_t Proxier::idleSeconds() const {
    std::int64_t idle = 0;
    try {
        idle = defaults_.getInteger("proxyIdleSeconds").value_or(0);
    } catch (const std::exception&) {
    }
    // A missing, unreadable, zero or negative setting gives the default; 45 stays 45.
    return idle < 1 ? defaultIdleSeconds : idle;
}

std::optional<fs::path> Proxier::proxiesFolder() {
    auto drive = sharedDriveFolder();
    if (!drive) return std::nullopt;
    return *drive / "Proxies";
}

std::vector<ProxyFile> Proxier::proxyFiles(const std::vector<DriveEntry>& entries) {
    std::vector<ProxyFile> files;
    const auto lookup = DriveCatalog::lookup(entries);
    for (const auto& entry : entries) {
        auto path = DriveCatalog::path(entry, lookup);
        // An entry whose path can't be worked out is left out, so the rules never see it.
        if (!path) continue;
        ProxyFile file;
        file.fileId = entry.fileId;
        file.path = *path;
        file.size = entry.size;
        file.contentId = entry.contentIdentifier();
        // The states other than uploaded become `other`; folders and files not yet uploaded are
        // told apart by the two flags below.
        file.state = entry.state == DriveEntry::State::uploaded ? ProxyFile::State::uploaded : ProxyFile::State::other;
        file.folder = entry.state == DriveEntry::State::folder;
        file.localOnly = entry.state == DriveEntry::State::localOnly;
        file.modified = entry.modified;
        files.push_back(std::move(file));
    }
    return files;
}

std::string Proxier::originalName(const UUID& fileId, std::string_view clipName) {
    std::string extension = "mov";
    if (const auto dot = clipName.rfind('.'); dot != std::string_view::npos && dot > 0) {
        const std::string_view given = clipName.substr(dot + 1);
        // The extension goes into a local file name, so only 1 to 8 letters or digits are taken
        // over. "x.MP4" keeps "MP4"; ".hidden", "x." and "x.a-b" fall back to "mov".
        const bool plain = !given.empty() && given.size() <= 8 &&
                           std::all_of(given.begin(), given.end(), [](unsigned char c) { return std::isalnum(c); });
        if (plain) extension = std::string(given);
    }
    return fileId.uppercased() + "-original." + extension;
}

std::pair<std::int64_t, std::uint64_t> Proxier::proxyUsage(const std::vector<DriveEntry>& entries) {
    std::map<std::string, std::uint64_t> sizes;
    for (const auto& file : proxyFiles(entries)) sizes.emplace(file.path, file.size);
    std::set<std::string> paths;
    for (const auto& [path, size] : sizes) paths.insert(path);
    std::set<std::string> made;
    // Works from the ledger as saved, not from ledger_, and counts what was made on any drive.
    const ProxyLedger ledger = loadProxyLedger();
    for (const auto& [drive, records] : ledger.drives)
        for (const auto& path : ledger.madePaths(drive)) made.insert(path);
    const auto system = ProxyClaims::tarnuProxies(paths, made);
    std::uint64_t bytes = 0;
    for (const auto& path : system.proxies) bytes += sizes[path];
    return {static_cast<std::int64_t>(system.proxies.size()), bytes};
}

void Proxier::log(const std::string& text) { host_.log(std::string(prefix) + text); }

void Proxier::save() {
    // Without the shared folder nothing is written; the records stay in memory until a later save.
    if (sharedDriveFolder()) saveProxyLedger(ledger_);
}

// ---- The pass --------------------------------------------------------------------

void Proxier::tick(const Context& context) {
    auto driveOf = [&](const UUID& id) -> const Drive* {
        for (const auto& drive : context.drives)
            if (drive.scope.id == id) return &drive;
        return nullptr;
    };

    auto& pending = pendingRemovals();
    // Loops over a copy, since erasing from the set while walking it would invalidate the
    // iterator.
    for (const UUID id : std::vector<UUID>(pending.begin(), pending.end())) {
        const Drive* drive = driveOf(id);
        // A drive that isn't mounted keeps its request for a later tick.
        if (!drive || !drive->mount) continue;
        if (work_ && work_->drive == id) work_->thread.request_stop();
        pending.erase(id);
        removeAll(*drive);
    }

    const auto enabled = enabledDrives();
    if (work_) {
        const Drive* drive = driveOf(work_->drive);
        // With an attempt running, a tick only checks that it is still wanted. work_ is not reset
        // here: finish() does that after the thread has ended.
        if (!enabled.count(work_->drive) || !drive || !drive->mount) work_->thread.request_stop();
        return;
    }
    if (enabled.empty()) return;

    std::vector<const Drive*> candidates;
    for (const auto& drive : context.drives)
        if (enabled.count(drive.scope.id) && drive.mount) candidates.push_back(&drive);
    if (candidates.empty()) return;

    const Date now = this->now();
    // Done before the activity gate below, so clearing up doesn't wait for the computer to be
    // idle.
    for (const Drive* drive : candidates) removeOrphans(*drive);

    struct Best {
        ProxyFile file;
        const Drive* drive = nullptr;
        bool open = false;
    };
    std::optional<Best> best;
    for (const Drive* drive : candidates) {
        NameSet preferred;
        if (auto open = context.open.find(drive->scope.id); open != context.open.end())
            for (const auto& path : open->second) preferred.insert(path);
        std::vector<ProxyFile> files;
        for (auto& file : proxyFiles(drive->entries)) {
            auto until = skipUntil_.find(file.fileId);
            // Clips another computer was working on are left alone until their time has passed;
            // the entry then simply stops applying.
            if (until != skipUntil_.end() && until->second >= now) continue;
            files.push_back(std::move(file));
        }
        auto pick = ProxyRules::next(files, drive->scope.id, ledger_, now, preferred);
        if (!pick) continue;
        const bool open = preferred.contains(pick->path);
        // Being open counts first and the newer modification second: an open clip from Monday
        // beats a closed one from Friday. On a full tie the drive listed first keeps its place.
        if (!best || std::make_pair(open, pick->modified) > std::make_pair(best->open, best->file.modified))
            best = Best{*pick, drive, open};
    }
    if (!best) return;

    // A clip open in an editor has its own idle time and ignores the setting.
    const std::int64_t idle = best->open ? openIdleSeconds : idleSeconds();
    const RechunkRules::Activity activity{environment_.lastActivity(), context.uploads, context.metered,
                                          context.blocked};
    if (auto reason = RechunkRules::gate(activity, now, static_cast<double>(idle)).waitReason) {
        // The reason is cut at its first digit, so messages that differ only in a count, say 12
        // and then 22 seconds, are the same kind. A kind is logged again when it changes or the
        // interval has passed, not on every tick.
        const auto digit =
            std::find_if(reason->begin(), reason->end(), [](unsigned char c) { return std::isdigit(c); });
        std::string kind(reason->begin(), digit);
        if (lastWaitLog_ && lastWaitLog_->first == kind && now - lastWaitLog_->second <= waitLogInterval) return;
        lastWaitLog_ = std::make_pair(std::move(kind), now);
        log("waiting: " + *reason);
        return;
    }
    start(best->file, *best->drive, context.store, best->open);
}

void Proxier::start(const ProxyFile& pick, const Drive& drive, const std::shared_ptr<ObjectStore>& store, bool isOpen) {
    const auto work = proxiesFolder();
    if (!work || !drive.mount) return;
    // The pick carries just what the rules need. Its keys, chunk size and name come from the full
    // entry, so without one there is no attempt.
    const auto found = std::find_if(drive.entries.begin(), drive.entries.end(),
                                    [&](const DriveEntry& entry) { return entry.fileId == pick.fileId; });
    if (found == drive.entries.end()) return;
    std::error_code ignored;
    fs::create_directories(*work, ignored);

    auto attempt = std::make_shared<Attempt>();
    attempt->drive = drive.scope.id;
    attempt->file = pick;
    attempt->entry = *found;
    attempt->mount = *drive.mount;
    attempt->clipPath = pick.path;
    attempt->proxyPath = ProxyRules::proxyPath(pick.path);
    attempt->markerPath = ProxyClaims::markerPath(attempt->proxyPath);
    attempt->staged = drive.scope.stagingFile(pick.fileId);
    // Named by file ID, because two clips in different folders may both be called "A001.mov".
    attempt->staging = *work / (pick.fileId.uppercased() + ".mov");
    attempt->original = *work / originalName(pick.fileId, found->name);
    ContentKey key;
    // A key scope that is present but can't be parsed is taken as restricted; a missing version
    // counts as 1.
    if (found->keyScope) key.scope = parseKeyScope(*found->keyScope).value_or(KeyScope::restricted);
    key.version = found->keyVersion.value_or(1);
    attempt->vaults = drive.keys.vaults(key);
    attempt->objectKey = drive.keys.objectKey(found->contentIdentifier(), key);
    attempt->store = store;
    attempt->me = macID();
    attempt->isOpen = isOpen;
    attempt->freeSpace = environment_.freeSpace();
    attempt->clock = environment_.clock;
    attempt->source = {environment_.session, environment_.clock, environment_.lastActivity};
    attempt->probe = environment_.probe;
    attempt->maker = environment_.maker;

    log(fmt::format("start {} ({} MB{})", pick.path, pick.size / mebibyte, isOpen ? ", open in an editor" : ""));
    work_ = std::make_unique<Work>();
    work_->drive = drive.scope.id;
    work_->fileId = pick.fileId;
    work_->contentId = pick.contentId;
    work_->clipPath = pick.path;
    work_->proxyPath = attempt->proxyPath;
    work_->clipSize = pick.size;
    work_->started = environment_.clock->now();
    auto post = queue_.poster();
    // The queue drops the post once the pass is gone, and the destructor
    // joins the thread first, so `this` is never reached after it.
    work_->thread = std::jthread([this, attempt, post](std::stop_token stop) {
        Outcome outcome = run(*attempt, stop);
        // Posted, not called: finish() joins this thread, which can't join itself.
        post([this, outcome] { finish(outcome); });
    });
}

// Runs on the worker and reports through its Outcome instead of throwing. It has three steps: look
// at the clip and at others' claims without writing to the drive, write a claim, then make and
// publish the proxy. They are separate try blocks because the marker may be withdrawn only after
// the claim is written.
Proxier::Outcome Proxier::run(const Attempt& attempt, std::stop_token stop) {
    std::error_code ignored;
    UniqueFd root = openMount(attempt.mount);
    bool temporary = false;
    bool claimed = false;
    // Removes what this attempt left behind. The marker goes only if this attempt wrote it, since
    // the one at that path may otherwise belong to another computer.
    auto cleanUp = [&](bool marker) {
        if (temporary) fs::remove(attempt.original, ignored);
        if (marker && claimed && root) removeBeneath(root.get(), attempt.markerPath);
        fs::remove(attempt.staging, ignored);
    };
    auto writeMarker = [&](ProxyMarker::State state, Date at) {
        ProxySource::replaceFile(root.get(), attempt.markerPath,
                                 encodeProxyMarker({.mac = attempt.me, .at = at, .state = state}));
    };
    try {
        if (!root) throw std::system_error(errno, std::generic_category(), "opening the drive");
        {
            std::error_code error;
            UniqueFd clip = openBeneath(root.get(), attempt.clipPath, O_RDONLY, 0, error);
            if (!clip) throw ProxySource::Failure("the clip couldn't be opened: " + error.message());
            switch (attempt.probe(clip.get())) {
                case ClipProbe::Need::needed:
                    break;
                case ClipProbe::Need::notNeeded:
                    throw NotNeeded{};
                case ClipProbe::Need::unreadable:
                    // Nothing is known of the clip: record a failure, so it
                    // is looked at again, rather than "not needed" for good.
                    throw ProxySource::Failure("the clip couldn't be read");
            }
        }
        const Date now = attempt.clock->date();
        if (ProxyClaims::takenElsewhere(attempt.me, markersOf(root.get(), attempt.proxyPath), now)) throw Elsewhere{};
    } catch (const NotNeeded&) {
        cleanUp(false);
        return {Result::notNeeded, 0, {}};
    } catch (const Elsewhere&) {
        cleanUp(false);
        return {Result::elsewhere, 0, {}};
    } catch (const std::exception& error) {
        cleanUp(false);
        return {Result::failed, 0, std::current_exception()};
    }

    try {
        const Date claimTime = attempt.clock->date();
        // The marker lies in the proxy's folder, so the folder has to exist first.
        ProxySource::makeHiddenFolder(root.get(), folderOf(attempt.proxyPath));
        writeMarker(ProxyMarker::State::making, claimTime);
        // Set after the write has succeeded; before that there is no claim of ours to withdraw.
        claimed = true;
    } catch (const std::exception& error) {
        cleanUp(false);
        return {Result::failed, 0, std::current_exception()};
    }

    try {
        const Date claimTime = attempt.clock->date();
        // Two computers may claim the same clip at nearly the same moment. Waiting lets the other
        // marker appear, and the rules then say whether this one yields. A clip open in an editor
        // skips the wait and the second look.
        if (!attempt.isOpen) {
            attempt.clock->sleepFor(ProxyClaims::settle, stop);
            if (ProxyClaims::shouldYield(attempt.me, claimTime, markersOf(root.get(), attempt.proxyPath),
                                         attempt.clock->date()))
                throw Elsewhere{};
        }

        fs::path source;
        // A complete staged copy saves the download and its space. `temporary` stays false, so
        // cleanUp() leaves the copy in place.
        if (attempt.staged && ProxySource::isComplete(*attempt.staged, attempt.entry.size)) {
            source = *attempt.staged;
        } else {
            const std::uint64_t size = attempt.entry.size;
            // The first test protects the second: with 5 GB free and an 8 GB clip the unsigned
            // subtraction would wrap to a huge number and pass. Leaving exactly the floor free is
            // refused too.
            if (attempt.freeSpace < size || attempt.freeSpace - size <= freeFloor)
                throw ProxySource::Failure(
                    fmt::format("not enough space on this computer to read the original ({} MB)", size / mebibyte));
            if (attempt.vaults.empty()) throw ProxySource::Failure("no key opens the original");
            { UniqueFd made(::open(attempt.original.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)); }
            // Set before the download, so a partly written original is deleted when it fails or is
            // stopped.
            temporary = true;
            ProxySource::download({.key = attempt.objectKey,
                                   .fileId = attempt.entry.contentIdentifier(),
                                   .plaintextSize = size,
                                   .chunkSize = attempt.entry.chunkSize,
                                   .vaults = attempt.vaults,
                                   .store = attempt.store,
                                   .destination = attempt.original},
                                  stop, attempt.source);
            source = attempt.original;
        }

        UniqueFd input(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!input) throw std::system_error(errno, std::generic_category(), "opening the original");
        const auto bytes = attempt.maker(input.get(), attempt.staging, stop);
        input.reset();
        // Must come before the test of `bytes`: a maker that was stopped may have no result, and
        // that must not be recorded as "no proxy needed".
        throwIfCancelled(stop);
        if (!bytes) {
            cleanUp(true);
            return {Result::notNeeded, 0, {}};
        }
        ProxySource::publish(attempt.staging, root.get(), attempt.proxyPath);
        // The proxy is already in place, so a marker that can't be updated doesn't turn the
        // attempt into a failure.
        try {
            writeMarker(ProxyMarker::State::made, attempt.clock->date());
        } catch (const std::exception&) {
        }
        if (temporary) fs::remove(attempt.original, ignored);
        fs::remove(attempt.staging, ignored);
        return {Result::made, *bytes, {}};
    } catch (const Elsewhere&) {
        cleanUp(true);
        return {Result::elsewhere, 0, {}};
    } catch (const CancellationError&) {
        cleanUp(true);
        return {Result::stopped, 0, {}};
    } catch (const std::exception& error) {
        cleanUp(true);
        // An error that arrives after a stop request counts as stopped, so the ledger gets no
        // failure for it.
        if (stop.stop_requested()) return {Result::stopped, 0, {}};
        return {Result::failed, 0, std::current_exception()};
    }
}

// The host is reached on the main thread only, so the worker hands the
// error back and its sentence is made here.
std::string Proxier::describe(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& thrown) {
        return host_.message(thrown);
    } catch (...) {
    }
    return {};
}

void Proxier::finish(const Outcome& outcome) {
    if (!work_) return;
    // The thread's last act was to post this outcome, so the wait is short.
    if (work_->thread.joinable()) work_->thread.join();
    // Empties work_ before workEnded is emitted, so a tick from a connected slot can start the
    // next clip.
    const auto work = std::move(work_);
    const Date now = this->now();
    const auto elapsed = std::chrono::duration<double>(environment_.clock->now() - work->started).count();
    ProxyFile file;
    file.fileId = work->fileId;
    file.path = work->clipPath;
    file.size = work->clipSize;
    file.contentId = work->contentId;
    switch (outcome.result) {
        case Result::stopped:
            // Nothing is recorded, so the clip can be picked again.
            log("stopped " + work->clipPath);
            break;
        case Result::elsewhere:
            // Held in memory and not in the ledger: the other computer may give up, and this one
            // then looks at the clip again.
            skipUntil_[work->fileId] = now + elsewhereWait;
            log(work->clipPath + ": another computer is making its proxy");
            break;
        case Result::failed:
            ledger_.fail(work->drive, file, now);
            log("failed " + work->clipPath + ": " + describe(outcome.error));
            break;
        case Result::notNeeded:
            ledger_.set(
                work->drive, work->fileId,
                {.contentId = work->contentId, .outcome = ProxyLedger::Outcome::notNeeded, .attempts = 1, .at = now});
            log(work->clipPath + ": no proxy needed (1080p or smaller, or a low bit rate)");
            break;
        case Result::made:
            ledger_.set(work->drive, work->fileId,
                        {.contentId = work->contentId,
                         .outcome = ProxyLedger::Outcome::made,
                         .proxyPath = work->proxyPath,
                         .attempts = 1,
                         .at = now});
            // 250 MB made from 1,000 MB is logged as 25%. A clip size of 0 is replaced by 1 to
            // avoid dividing by zero.
            log(fmt::format("made {} ({} MB, {:.0f}% of the original) in {:.0f} s", work->proxyPath,
                            outcome.bytes / mebibyte,
                            static_cast<double>(outcome.bytes) * 100 /
                                static_cast<double>(work->clipSize == 0 ? 1 : work->clipSize),
                            elapsed));
            break;
    }
    save();
    emit workEnded();
}

void Proxier::removeOrphans(const Drive& drive) {
    const auto files = proxyFiles(drive.entries);
    const auto orphans = ProxyRules::orphans(files, drive.scope.id, ledger_);
    const auto forgotten = ProxyRules::forgotten(files, drive.scope.id, ledger_);
    // This runs on nearly every idle tick, so with nothing to do it neither opens the mount nor
    // writes the ledger.
    if (orphans.empty() && forgotten.empty()) return;
    UniqueFd root = openMount(*drive.mount);
    for (const auto& orphan : orphans) {
        std::error_code removed =
            root ? removeBeneath(root.get(), orphan.proxyPath) : std::error_code(errno, std::generic_category());
        if (!removed)
            log("removed " + orphan.proxyPath + ": its original is gone");
        else
            log("couldn't remove " + orphan.proxyPath + ": " + removed.message());
        // The record goes whether or not the file could be deleted, so each orphan is tried once.
        ledger_.remove(drive.scope.id, orphan.fileId);
        if (root) removeFolderIfEmpty(root.get(), folderOf(orphan.proxyPath), {});
    }
    for (const auto& id : forgotten) ledger_.remove(drive.scope.id, id);
    save();
}

// Chooses the files and drops the records on the main thread, then deletes on a thread of its own,
// as a drive may hold many proxies.
void Proxier::removeAll(const Drive& drive) {
    std::map<std::string, std::uint64_t> sizes;
    for (const auto& file : proxyFiles(drive.entries)) sizes.emplace(file.path, file.size);
    std::set<std::string> paths;
    for (const auto& [path, size] : sizes) paths.insert(path);
    // Has to come before the ledger's records are erased below, because they say which proxies
    // were made here.
    const auto system = ProxyClaims::tarnuProxies(paths, ledger_.madePaths(drive.scope.id));
    std::uint64_t bytes = 0;
    for (const auto& path : system.proxies) bytes += sizes[path];
    ledger_.drives.erase(drive.scope.id);
    save();
    const std::size_t count = system.proxies.size();
    log(fmt::format("removing {} {} ({} MB) on drive {}", count, pluralProxies(count), bytes / mebibyte,
                    drive.scope.id.uppercased()));

    auto post = queue_.poster();
    // The thread works on copies and uses `this` only inside the posted function, which runs on
    // the main thread.
    removals_.emplace_back([this, post, system, mount = *drive.mount, count] {
        std::size_t failures = 0;
        UniqueFd root = openMount(mount);
        std::set<std::string> folders;
        for (const auto* list : {&system.proxies, &system.markers})
            for (const auto& path : *list) {
                folders.insert(folderOf(path));
                if (!root) {
                    ++failures;
                    continue;
                }
                // An error counts only while the file is still there; one that has vanished
                // meanwhile is as good as removed.
                if (removeBeneath(root.get(), path) && existsBeneath(root.get(), path)) ++failures;
            }
        if (root)
            for (const auto& folder : folders) {
                // Done after the files, so that folders which held nothing else are empty by now.
                removeFolderIfEmpty(root.get(), folder, {".DS_Store"});
                // The parent's hidden list no longer needs the folder's line.
                if (!existsBeneath(root.get(), folder)) ProxySource::setInvisible(root.get(), folder, false);
            }
        // Markers count as failures too, so there can be more failures than proxies. With 3
        // proxies and 3 markers all failing, the smaller of 3 and 6 is taken off and the line says
        // 0 of 3 instead of wrapping around.
        const std::size_t removed = count - std::min(count, failures);
        std::string line = fmt::format("removed {} of {}", removed, count);
        if (failures > 0) line += fmt::format(", {} couldn't be deleted", failures);
        post([this, line] {
            log(line);
            emit removalEnded();
        });
    });
}

}  // namespace tarnu
