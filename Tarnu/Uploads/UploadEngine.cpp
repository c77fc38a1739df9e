#include "Tarnu/Uploads/UploadEngine.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFileSystemWatcher>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "Tarnu/Mounting/MountTable.h"
#include "Tarnu/Store/CatalogJournal.h"
#include "Tarnu/Store/DriveAccess.h"
#include "Tarnu/Store/DriveResult.h"
#include "Tarnu/Store/LabelBackfill.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Uploads/EngineProxies.h"
#include "Tarnu/Uploads/EngineRechunk.h"
#include "Tarnu/Uploads/MetadataSync.h"
#include "Tarnu/Uploads/SealedContent.h"
#include "Tarnu/Uploads/UploadLog.h"
#include "Tarnu/Uploads/UploadRules.h"
#include "TarnuCore/Drive/ProxyRules.h"
#include "TarnuCore/ObjectStore/ConditionalWrites.h"
#include "TarnuCore/ObjectStore/EncryptedUploader.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Platform/ISO8601.h"
#include "TarnuCore/Platform/StopScope.h"
#include "TarnuCore/Service/ProxyUploads.h"
#include "TarnuCore/Workspace/DriveRegistry.h"

namespace tarnu {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view credentialsAccount = "r2-credentials";
const Date distantPast{};

std::optional<double> pacerRate(std::int64_t limit) {
    if (limit <= 0) return std::nullopt;
    return static_cast<double>(limit);
}

// A drive's catalogue as last read, and the files it was read from.
struct ReadCatalog {
    CatalogFiles files;
    // When it was read: a file written in place within the clock's coarse
    // step of a read may keep its time, so the copy is trusted only when it
    // was read well after catalog.json's last change.
    std::chrono::system_clock::time_point readAt;
    std::shared_ptr<const DriveCatalog> catalog;
};

std::chrono::system_clock::time_point timeOf(const timespec& time) {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec)));
}

// The drive's catalogue (catalog.json and the changes its journals keep),
// read again only when its files changed, and then only the journal's new
// lines when nothing else did: each upload that ends asks for it, and
// reading 100,000 entries each time made the uploads of many small files
// wait on the reading. Nothing when it is missing or unreadable.
std::shared_ptr<const DriveCatalog> currentCatalog(const DriveScope& scope) {
    static std::mutex readLock;
    static auto* read = new std::map<std::filesystem::path, ReadCatalog>;  // guarded by readLock
    auto location = scope.catalogURL();
    if (!location) return nullptr;
    std::lock_guard guard(readLock);
    auto found = read->find(*location);
    if (found != read->end()) {
        auto& held = found->second;
        if (held.readAt - timeOf(held.files.catalogModified()) > std::chrono::milliseconds(100)) {
            if (held.files.unchanged()) return held.catalog;
            auto copy = *held.catalog;
            if (held.files.readMore(copy)) {
                held.catalog = std::make_shared<const DriveCatalog>(std::move(copy));
                return held.catalog;
            }
        }
        read->erase(found);
    }
    auto readAt = std::chrono::system_clock::now();
    auto files = CatalogFiles::open(scope);
    if (!files) return nullptr;
    auto loaded = files->read();
    if (!loaded) return nullptr;
    auto catalog = std::make_shared<const DriveCatalog>(std::move(*loaded));
    read->emplace(*location, ReadCatalog{std::move(*files), readAt, catalog});
    return catalog;
}

std::vector<DriveEntry> catalogEntries(const DriveScope& scope) {
    auto catalog = currentCatalog(scope);
    return catalog ? catalog->entries : std::vector<DriveEntry>{};
}

double seconds(Date date) { return std::chrono::duration<double>(date.time_since_epoch()).count(); }

// Whether the drive's catalogue still lists the file pending at the version
// an upload read. A write or a truncate since made a new version, and what
// went up may be neither the old bytes nor the new. An unreadable catalogue
// leaves the answer to the volume, which takes a result only at its version.
bool stillPendingAt(const std::shared_ptr<const DriveCatalog>& catalog, const DriveEntry& sent) {
    if (!catalog) return true;
    for (const auto& entry : catalog->entries)
        if (entry.fileId == sent.fileId)
            return entry.state == DriveEntry::State::pending && entry.version == sent.version;
    return true;
}

// What a stat shows of a staged copy that any write, truncation or
// replacement moves.
struct CopyStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
};

std::optional<CopyStamp> copyStamp(const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return std::nullopt;
    return CopyStamp{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

bool sameCopy(const std::optional<CopyStamp>& a, const std::optional<CopyStamp>& b) {
    auto same = [](const timespec& x, const timespec& y) { return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec; };
    return a && b && a->device == b->device && a->inode == b->inode && a->size == b->size &&
           same(a->modified, b->modified) && same(a->changed, b->changed);
}

// Whether the upload ended because the staged copy changed under it: a
// writer rewrote the file, whose close makes the next version.
bool copyChangedUnderneath(const std::exception_ptr& failure) {
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const EncryptedUploader::UploadError& error) {
        return error.kind() == EncryptedUploader::UploadError::Case::sourceChanged;
    } catch (...) {
        return false;
    }
}

// Why a staged copy cannot be sent as the catalogue lists it.
class StagedCopyError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A failure as a person reads it where nothing beside it names the file.
std::string failureSentence(const std::string& name, const std::exception& error) {
    // The engine's own texts about a staged copy already speak of the file.
    if (dynamic_cast<const StagedCopyError*>(&error)) return error.what();
    return "Upload of " + name + " failed: " + UploadRules::message(error);
}

}  // namespace

UploadEngine::UploadEngine(Environment environment, QObject* parent)
    : QObject(parent),
      environment_(std::move(environment)),
      defaults_(environment_.container),
      keychain_(environment_.container),
      queue_(this) {
    writes_ = std::make_unique<SerialWrites<Outcome>>(
        [this](std::vector<Outcome> batch) { writeOutcomes(std::move(batch)); });
    if (!environment_.makeStore)
        environment_.makeStore = [](const R2Credentials& credentials) {
            return std::make_shared<R2Client>(credentials);
        };
    pacer_ = std::make_shared<UploadPacer>(pacerRate(speedLimit()), environment_.clock);
    unreferenced_ = makeUnreferenced();
    rechunker_ = makeRechunker();
    proxier_ = makeProxier();
    hasCredentials_ = loadR2Credentials().has_value();
    // Only this copy's own mount: another copy of the same user's (another
    // home) shares the mount table, and its volume is none of this engine's.
    if (!environment_.mountOf)
        environment_.mountOf = [](const UUID& drive) -> std::optional<fs::path> { return MountTable::ownMount(drive); };
    if (!environment_.labeller)
        environment_.labeller = [](const fs::path& file, std::string_view name,
                                   std::uint64_t size) -> std::optional<DriveLabels::Entry> {
            auto labelling = LabelBackfill::labels(file, name, size);
            if (!labelling.read) return std::nullopt;
            return labelling.entry;
        };
    if (!environment_.suspendedTime)
        environment_.suspendedTime = [] {
            timespec boot{}, monotonic{};
            ::clock_gettime(CLOCK_BOOTTIME, &boot);
            ::clock_gettime(CLOCK_MONOTONIC, &monotonic);
            auto nanoseconds = [](const timespec& ts) {
                return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
            };
            return nanoseconds(boot) - nanoseconds(monotonic);
        };
    liveSync_ = makeLiveSync(DriveScope::main, "manifest.enc");
    DriveScope::main.makeFolders();
    loadRecentUploads(catalogEntries(DriveScope::main));

    if (environment_.earlyPasses.value_or(environment_.clocks)) {
        closeWatch_ = new QTimer(this);
        closeWatch_->setInterval(closeWatchInterval);
        connect(closeWatch_, &QTimer::timeout, this, [this] { watchCloses(); });
        closeWatch_->start();
    }
    if (!environment_.clocks) return;
    timer_ = new QTimer(this);
    timer_->setInterval(2000);
    connect(timer_, &QTimer::timeout, this, [this] {
        tick();
        if (environment_.meter && !meterAsked_.exchange(true)) {
            auto meter = environment_.meter;
            auto post = queue_.poster();
            spawn([this, meter, post](std::stop_token) {
                bool metered = meter->isMetered();
                post([this, metered] {
                    meterAsked_ = false;
                    networkChanged(metered);
                });
            });
        }
    });
    timer_->start();
}

UploadEngine::~UploadEngine() {
    // Uploads that ended are stored: their outcomes go out before the engine does.
    saveOutcomes();
    writes_.reset();
    queue_.close();
    proxier_.reset();
    rechunker_.reset();
    for (auto& [id, task] : running_) task.stop.request_stop();
    for (auto& [id, task] : streaming_) task.stop.request_stop();
    for (auto& worker : workers_) worker.thread.request_stop();
    workers_.clear();
}

void UploadEngine::spawn(std::function<void(std::stop_token)> work, std::stop_token stop) {
    reapWorkers();
    auto done = std::make_shared<std::atomic<bool>>(false);
    Worker worker;
    worker.done = done;
    worker.thread = std::jthread([work = std::move(work), done, stop](std::stop_token own) {
        // Either the engine going away or the task's own stop ends the work.
        std::stop_source both;
        std::stop_callback a(own, [&both] { both.request_stop(); });
        std::stop_callback b(stop, [&both] { both.request_stop(); });
        try {
            work(both.get_token());
        } catch (...) {
        }
        *done = true;
    });
    workers_.push_back(std::move(worker));
}

void UploadEngine::reapWorkers() {
    std::erase_if(workers_, [](const Worker& worker) { return worker.done->load(); });
}

std::size_t UploadEngine::workersRunning() const {
    return static_cast<std::size_t>(
        std::count_if(workers_.begin(), workers_.end(), [](const Worker& worker) { return !worker.done->load(); }));
}

bool UploadEngine::busyWorkers() const {
    return workersRunning() > 0 || syncsInFlight_->any() || !unsaved_.empty() || writes_->busy();
}

// ---- Shared helpers -------------------------------------------------------------------

UUID UploadEngine::jobID(const UUID& drive, const UUID& file) { return UploadRules::jobID(drive, file); }

std::optional<R2Credentials> UploadEngine::loadR2Credentials() const {
    auto item = keychain_.read(credentialsAccount);
    if (!item.data) return std::nullopt;
    try {
        return nlohmann::json::parse(item.data->begin(), item.data->end()).get<R2Credentials>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool UploadEngine::usesService() const {
    return !loadR2Credentials() && environment_.serviceStore && environment_.serviceStore() != nullptr;
}

std::optional<DriveKeys> UploadEngine::keys(const UUID& drive) {
    // A team drive: its team's workspace, once both it and the drive's entry
    // in the team's list are known.
    if (auto owner = teamOf_.find(drive); owner != teamOf_.end()) {
        auto team = teams_.find(owner->second);
        auto sync = driveSyncs_.find(drive);
        if (team == teams_.end() || sync == driveSyncs_.end() || !sync->second->teamDrive()) return std::nullopt;
        return DriveKeys{*sync->second->teamDrive(), team->second};
    }
    if (!servesDrive(drive)) return std::nullopt;
    std::shared_ptr<ObjectStore> store;
    try {
        if (auto credentials = loadR2Credentials())
            store = environment_.makeStore(*credentials);
        else if (environment_.serviceStore)
            store = environment_.serviceStore();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    auto item = keychain_.read(personalKeyAccount);
    if (!store || !item.data || item.data->size() != SymmetricKey::size) return std::nullopt;
    const Workspace personal(store, Vault(SymmetricKey(*item.data)));
    if (drive == DriveScope::main.id)
        return DriveKeys{DriveInfo::main(std::string(Workspace::mainDriveName)), personal};
    return DriveKeys{DriveInfo(drive, personalDrives_.at(drive), std::nullopt, Date{}), personal};
}

bool UploadEngine::servesDrive(const UUID& drive) const {
    return drive == DriveScope::main.id || personalDrives_.count(drive) > 0;
}

void UploadEngine::log(const std::string& text) const {
    // The engine's own container where it was given one, as its defaults and keys.
    if (environment_.container.empty()) return UploadLog::append(text, now());
    UploadLog::append(environment_.container / "Drive", text, now());
}

std::shared_ptr<ObjectStore> UploadEngine::makeObjectStore() {
    if (auto credentials = loadR2Credentials()) {
        std::shared_ptr<ObjectStore> store;
        try {
            store = environment_.makeStore(*credentials);
        } catch (const std::exception& error) {
            setLastError(std::string(error.what()));
            return nullptr;
        }
        auto client = std::dynamic_pointer_cast<R2Client>(store);
        if (!client) return store;
        // Shared records need a store that honours write conditions; the
        // first store of an endpoint, bucket and key is tried once, off the
        // main thread, and the pass waits for the answer.
        ConditionalWriteChecks checks(defaults_);
        auto support = checks.remembered(client->credentials());
        if (!support) {
            if (!checkingStore_) {
                checkingStore_ = true;
                auto post = queue_.poster();
                spawn([this, client, checks, post](std::stop_token stop) mutable {
                    std::exception_ptr failure;
                    try {
                        StopScope scope(stop);
                        checks.guarded(client);
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    post([this, failure] {
                        checkingStore_ = false;
                        if (!failure) return tick();
                        try {
                            std::rethrow_exception(failure);
                        } catch (const std::exception& error) {
                            report(error, UploadRules::message(error));
                        }
                    });
                });
            }
            return nullptr;
        }
        checks.adopt(*client, *support);
        if (support->honoured()) {
            unsafeStore_.reset();
            return client;
        }
        unsafeStore_ = support->message();
        return std::make_shared<ConditionalWriteGuard>(client, *support);
    }
    if (environment_.serviceStore) return environment_.serviceStore();
    return nullptr;
}

std::function<std::shared_ptr<ObjectStore>()> UploadEngine::objectStoreMaker() const {
    return [keychain = keychain_, defaults = defaults_, makeStore = environment_.makeStore,
            serviceStore = environment_.serviceStore]() -> std::shared_ptr<ObjectStore> {
        auto item = keychain.read(credentialsAccount);
        std::optional<R2Credentials> credentials;
        if (item.data) try {
                credentials = nlohmann::json::parse(item.data->begin(), item.data->end()).get<R2Credentials>();
            } catch (const std::exception&) {
            }
        if (!credentials) return serviceStore ? serviceStore() : nullptr;
        if (!makeStore) return nullptr;
        try {
            auto store = makeStore(*credentials);
            auto client = std::dynamic_pointer_cast<R2Client>(store);
            if (!client) return store;
            return ConditionalWriteChecks(defaults).guarded(client);
        } catch (const std::exception&) {
            // The engine's own passes report why; here there is only no store.
            return nullptr;
        }
    };
}

void UploadEngine::report(const std::exception& error, const std::string& message) {
    if (auto* unsafe = dynamic_cast<const UnsafeStoreError*>(&error)) {
        unsafeStore_ = unsafe->what();
        setLastError(*unsafeStore_);
        return;
    }
    if (UploadRules::isKeyRefusal(error)) setKeysRejected(true);
    std::string text = message;
    if (keysRejected_) {
        text = usesService() ? std::string(TarnuAPI::ServiceError::signedOut().what())
                             : std::string(UploadRules::rejectedKeysText);
    }
    setLastError(text);
}

// ---- Observable setters ---------------------------------------------------------------

void UploadEngine::setJobs(std::vector<Job> jobs) {
    if (jobs == jobs_) return;
    jobs_ = std::move(jobs);
    emit jobsChanged();
}

void UploadEngine::setFailures(std::vector<Failure> failures) {
    if (failures == failures_) return;
    failures_ = std::move(failures);
    emit failuresChanged();
}

// A sync refused for the same reason pass after pass (a key change under way,
// a drive one isn't on) is logged once while it lasts.
void UploadEngine::sayOnce(const UUID& scope, std::string line) {
    auto [said, fresh] = syncSaid_.try_emplace(scope, line);
    if (!fresh && said->second == line) return;
    said->second = line;
    log(line);
}

void UploadEngine::setLastError(std::optional<std::string> text) {
    if (text == lastError) return;
    lastError = std::move(text);
    if (lastError) log("error: " + *lastError);
    emit lastErrorChanged();
}

void UploadEngine::noteStore(const std::exception* error) {
    if (!error) {
        if (storeAway_) log("the store answers again");
        storeAway_.reset();
        return;
    }
    if (!UploadRules::meansStoreAway(*error)) return;
    std::string reason = UploadRules::message(*error);
    if (reason.ends_with('.')) reason.pop_back();
    if (!storeAway_) log("the store is away: " + reason);
    storeAway_ = std::move(reason);
}

void UploadEngine::setKeysRejected(bool value) {
    if (value == keysRejected_) return;
    keysRejected_ = value;
    log(value ? "R2 keys rejected" : "R2 keys accepted");
    emit keysRejectedChanged();
}

void UploadEngine::setHasCredentials(bool value) {
    if (value == hasCredentials_) return;
    hasCredentials_ = value;
    emit hasCredentialsChanged();
}

// ---- Credentials ----------------------------------------------------------------------

bool UploadEngine::importR2Credentials(const fs::path& file) {
    std::error_code error;
    // The file holds the store's secret: as private as a passphrase file.
    struct stat info {};
    if (::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)) {
        setLastError(info.st_uid != ::geteuid()
                         ? fmt::format("The keys file {} belongs to someone else.", file.string())
                         : fmt::format("Others may read or change the keys file {}; make it private first (chmod "
                                       "600).",
                                       file.string()));
        return false;
    }
    auto bytes = readFile(file, error);
    if (!bytes) {
        setLastError("Couldn't read that file.");
        return false;
    }
    std::optional<R2Credentials> credentials;
    try {
        credentials = UploadRules::parseCredentials(
            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    } catch (const std::invalid_argument& error) {
        setLastError(std::string(error.what()));
        return false;
    }
    if (!credentials) {
        setLastError(std::string(UploadRules::missingNamesText));
        return false;
    }
    // The secret goes only to the key store; no log line carries it.
    std::string text = nlohmann::json(*credentials).dump();
    if (const auto status = keychain_.write(asBytes(text), credentialsAccount); status != KeychainStatusCode::success) {
        setLastError(UploadRules::keychainRefusal(status));
        return false;
    }
    setHasCredentials(true);
    setKeysRejected(false);
    unsafeStore_.reset();
    // Nothing starts on the old keys' store before the next pass.
    startable_.clear();
    passStore_.reset();
    lastHealthCheck_ = distantPast;
    setLastError(std::nullopt);
    return true;
}

void UploadEngine::checkKeys(const std::shared_ptr<ObjectStore>& store) {
    lastHealthCheck_ = now();
    auto post = queue_.poster();
    spawn([this, store, post](std::stop_token stop) {
        try {
            StopScope scope(stop);
            store->headObject("manifest.enc");
            post([this] {
                if (!keysRejected_) return;
                setKeysRejected(false);
                setLastError(std::nullopt);
            });
        } catch (const std::exception& error) {
            if (!UploadRules::isKeyRefusal(error)) return;
            post([this, failure = std::current_exception()] {
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception& error) {
                    report(error, "");
                }
            });
        }
    });
}

// ---- Drives ---------------------------------------------------------------------------

void UploadEngine::refreshTeamDrives(const PersonalMounts& personal, const TeamMounts& team, const TeamDrives& drives,
                                     const std::set<UUID>& held) {
    personalDrives_ = personal;
    if (held != heldDrives_) {
        heldDrives_ = held;
        emit heldDrivesChanged();
    }
    // A drive no longer mounted loses its live sync; mounted again, it
    // starts with no sync history.
    for (auto it = driveSyncs_.begin(); it != driveSyncs_.end();) {
        if (personal.count(it->first) || team.count(it->first)) {
            ++it;
            continue;
        }
        teamOf_.erase(it->first);
        it = driveSyncs_.erase(it);
    }
    for (const auto& [id, name] : personal) {
        if (id == DriveScope::main.id || driveSyncs_.count(id)) continue;
        driveSyncs_.emplace(id, makeLiveSync(DriveScope{id}, DriveInfo::manifestKey(id, std::nullopt)));
        dirtyDrives_.insert(id);
    }
    for (const auto& [local, place] : team) {
        const auto& [teamId, driveId] = place;
        if (local == DriveScope::main.id || driveSyncs_.count(local)) continue;
        const WorkspaceID workspace{teamId, false};
        driveSyncs_.emplace(local, makeLiveSync(DriveScope{local}, DriveInfo::manifestKey(driveId, workspace)));
        teamOf_[local] = teamId;
        dirtyDrives_.insert(local);
    }
    for (const auto& [local, place] : team) {
        auto entry = drives.find(local);
        auto sync = driveSyncs_.find(local);
        if (entry == drives.end() || entry->second.id != place.second || sync == driveSyncs_.end()) continue;
        auto current = sync->second->teamDrive();
        DriveInfo next = entry->second;
        // The access id this computer's live sync already holds stays.
        if (current && current->access) next = withKnownAccess(next, {{next.id, *current->access}});
        if (current == next) continue;
        if ((current ? current->access : std::nullopt) != next.access) dirtyDrives_.insert(local);
        sync->second->setTeamDrive(next);
    }
}

void UploadEngine::teamOpened(const Workspace& workspace) {
    if (workspace.isPersonal()) return;
    const std::string& team = workspace.id.id;
    auto known = teams_.find(team);
    if (known == teams_.end() || known->second.keyVersion != workspace.keyVersion)
        log(fmt::format("team {}: key version {}", team, workspace.keyVersion));
    teams_.insert_or_assign(team, workspace);
    for (const auto& [drive, owner] : teamOf_)
        if (owner == team) dirtyDrives_.insert(drive);
}

void UploadEngine::forgetTeam(const std::string& teamId) {
    teams_.erase(teamId);
    for (auto it = teamOf_.begin(); it != teamOf_.end();) {
        if (it->second != teamId) {
            ++it;
            continue;
        }
        driveSyncs_.erase(it->first);
        it = teamOf_.erase(it);
    }
    // The team's sweep candidates: its own key and its restricted spaces'
    // keys, not those of a team whose id merely begins with this one.
    const std::string plain = unreferencedObjectsKey(teamId, std::nullopt);
    const std::string spaces = plain + ".d.";
    try {
        defaults_.remove(plain);
        auto all = defaults_.snapshot();
        if (all.is_object())
            for (const auto& [key, value] : all.items())
                if (key.rfind(spaces, 0) == 0) defaults_.remove(key);
    } catch (const std::exception&) {
    }
}

int UploadEngine::waitingForKeyCount(const std::string& teamId) {
    auto found = waitingForKey_.find(teamId);
    return found == waitingForKey_.end() ? 0 : static_cast<int>(found->second.files.size());
}

void UploadEngine::setWaitingForKey(std::map<std::string, KeyWait> waiting) {
    bool counts = waiting.size() != waitingForKey_.size();
    for (auto a = waiting.begin(), b = waitingForKey_.begin(); !counts && a != waiting.end(); ++a, ++b)
        counts = a->first != b->first || a->second.files.size() != b->second.files.size();
    if (counts)
        for (const auto& [team, wait] : waiting)
            log("team " + team + ": " + std::to_string(wait.files.size()) +
                " file(s) wait on this computer: " + wait.reason.what());
    waitingForKey_ = std::move(waiting);
    if (counts && onWaitingForKeyChanged) onWaitingForKeyChanged();
}

std::shared_ptr<LiveSync> UploadEngine::makeLiveSync(const DriveScope& scope, std::string key) const {
    LiveSync::Environment environment;
    environment.defaults = std::make_shared<SharedDefaults>(environment_.container);
    environment.clock = environment_.clock;
    environment.deviceName = environment_.deviceName;
    environment.log = [this](const std::string& text) { log(text); };
    environment.sleep = environment_.syncSleep;
    return std::make_shared<LiveSync>(scope, std::move(key), std::move(environment));
}

std::shared_ptr<LiveSync> UploadEngine::liveSyncOf(const UUID& drive) const {
    if (drive == DriveScope::main.id) return liveSync_;
    auto found = driveSyncs_.find(drive);
    return found == driveSyncs_.end() ? nullptr : found->second;
}

void SyncsInFlight::begin(const UUID& drive, std::optional<std::string> team) {
    std::lock_guard lock(mutex_);
    drives_.emplace(drive, std::move(team));
}

void SyncsInFlight::end(const UUID& drive) {
    std::lock_guard lock(mutex_);
    if (auto found = drives_.find(drive); found != drives_.end()) drives_.erase(found);
}

bool SyncsInFlight::contains(const UUID& drive) const {
    std::lock_guard lock(mutex_);
    return drives_.count(drive) > 0;
}

bool SyncsInFlight::any() const {
    std::lock_guard lock(mutex_);
    return !drives_.empty();
}

bool SyncsInFlight::anyOfTeam(const std::string& team) const {
    std::lock_guard lock(mutex_);
    return std::any_of(drives_.begin(), drives_.end(), [&](const auto& item) { return item.second == team; });
}

std::vector<UploadEngine::Drive> UploadEngine::listDrives() const {
    std::vector<Drive> drives;
    drives.push_back({DriveScope::main, DriveInfo::main(std::string(Workspace::mainDriveName)),
                      catalogEntries(DriveScope::main), std::nullopt});
    std::vector<std::pair<std::string, UUID>> others;
    for (const auto& [id, name] : personalDrives_)
        if (id != DriveScope::main.id) others.emplace_back(id.uppercased(), id);
    std::sort(others.begin(), others.end());
    for (const auto& [text, id] : others) {
        DriveInfo info(id, personalDrives_.at(id), std::nullopt, Date{});
        drives.push_back({DriveScope{id}, info, catalogEntries(DriveScope{id}), std::nullopt});
    }
    // A team drive waits until both its team's workspace and its drive-list
    // entry are known.
    for (const auto& [id, team] : teamOf_) {
        auto sync = driveSyncs_.find(id);
        if (sync == driveSyncs_.end() || !teams_.count(team)) continue;
        auto info = sync->second->teamDrive();
        if (!info) continue;
        drives.push_back({DriveScope{id}, *info, catalogEntries(DriveScope{id}), team});
    }
    return drives;
}

DriveKeys UploadEngine::driveKeys(const Drive& drive, const Workspace& workspace) const {
    return DriveKeys{drive.info, workspace};
}

// ---- Holds ----------------------------------------------------------------------------

bool UploadEngine::waitForWiFi() const {
    try {
        return defaults_.getBool("waitForWiFi").value_or(true);
    } catch (const std::exception&) {
        return true;
    }
}

bool UploadEngine::isHeldForWiFi(const DriveEntry& entry, const UUID& job) const {
    return networkMetered_ && waitForWiFi() && entry.size > UploadRules::wifiThreshold && !uploadAnyway_.count(job);
}

bool UploadEngine::isBackingOff(const UUID& job) const {
    for (const auto& failure : failures_)
        if (failure.job.id == job) return failure.retryAt > now();
    return false;
}

bool UploadEngine::streamsWait(const UUID& job) const {
    return networkMetered_ && waitForWiFi() && !uploadAnyway_.count(job);
}

// ---- The pass -------------------------------------------------------------------------

void UploadEngine::tick() {
    // What the pass writes for a file (a deletion's record) comes after what
    // an upload that ended before it left to write.
    saveOutcomes();
    reapWorkers();
    noticeWake();
    // What a freed slot may start comes from this pass's decisions alone.
    startable_.clear();
    startedSincePass_ = 0;
    passBegan_ = std::chrono::steady_clock::now();
    passStore_.reset();
    passPersonal_.reset();
    // The catalogues are read first, so that files waiting for the store,
    // the vault or accepted keys are known too.
    const auto drives = listDrives();
    notePending(drives);

    // 1. Store.
    auto store = makeObjectStore();
    if (!store) {
        if (!checkingStore_) setHasCredentials(false);
        return;
    }
    setHasCredentials(true);
    const auto credentials = loadR2Credentials();
    passUsesService_ = !credentials.has_value();

    // 2. Fingerprint of the access key: a change renews every link once.
    if (credentials) {
        auto fingerprint = UploadRules::keyFingerprint(credentials->accessKeyId);
        std::optional<std::string> stored;
        try {
            stored = defaults_.getString("r2KeyFingerprint");
        } catch (const std::exception&) {
        }
        if (stored != fingerprint) {
            if (stored) {
                renewLinksBefore_ = now();
                renewedSince_.clear();
                log("R2 keys changed: renewing every download link");
            }
            try {
                defaults_.setString("r2KeyFingerprint", fingerprint);
            } catch (const std::exception&) {
            }
        }
    }

    // 3. Vault.
    auto item = keychain_.read(personalKeyAccount);
    if (!item.data || item.data->size() != SymmetricKey::size) return;
    const Workspace personal(store, Vault(SymmetricKey(*item.data)));

    // 4. Key check.
    const auto elapsed = now() - lastHealthCheck_;
    if (elapsed > (keysRejected_ ? UploadRules::rejectedKeyCheckInterval : UploadRules::keyCheckInterval))
        checkKeys(store);
    if (keysRejected_) return;
    // A store that ignores write conditions stops the engine like refused keys.
    if (unsafeStore_) {
        setLastError(*unsafeStore_);
        return;
    }

    // 5-6. Catalogues (read above). The count of files in the cloud is of
    // every drive; the recent list stays the main drive's.
    int elsewhere = 0;
    for (std::size_t i = 1; i < drives.size(); ++i)
        for (const auto& entry : drives[i].entries)
            if (entry.state == DriveEntry::State::uploaded) ++elsewhere;
    uploadedElsewhere_ = elsewhere;
    loadRecentUploads(drives.front().entries);

    // 7. Pending map and writing set.
    std::map<UUID, Pending> pending;
    std::set<UUID> writing;
    for (const auto& drive : drives) {
        for (const auto& entry : drive.entries) {
            const auto job = jobID(drive.scope.id, entry.fileId);
            if (entry.state == DriveEntry::State::pending) pending.emplace(job, Pending{&drive, &entry});
            if (entry.state == DriveEntry::State::writing) writing.insert(job);
        }
    }

    // Streams whose writer closed the file while the volume still holds it
    // at writing (it makes the copy durable first): the passes follow closely
    // until it is handed over, rather than the next tick.
    bool handingOver = false;
    for (auto it = closedStreams_.begin(); it != closedStreams_.end();) {
        if (!writing.count(it->first) || std::chrono::steady_clock::now() - it->second > handOverWait) {
            it = closedStreams_.erase(it);
            continue;
        }
        handingOver = true;
        ++it;
    }

    // 8. Holds and clean-up.
    std::vector<Job> held;
    for (const auto& [job, item] : pending)
        if (isHeldForWiFi(*item.entry, job)) held.push_back({job, item.entry->name, item.entry->size, 0, 0});
    if (held != waitingForWiFi_) {
        waitingForWiFi_ = std::move(held);
        emit waitingForWiFiChanged();
    }
    std::erase_if(uploadAnyway_, [&](const UUID& job) { return !pending.count(job); });
    // (Failures of files no longer pending went in notePending.)
    std::erase_if(finished_, [&](const auto& item) {
        auto found = pending.find(item.first);
        return found == pending.end() || found->second.entry->version != item.second;
    });

    // 9. Decisions, drive by drive in catalogue order.
    std::vector<Job> queued;
    std::map<std::string, KeyWait> waitingForKey;
    const bool ownCredentials = credentials.has_value();
    for (const auto& drive : drives) {
        const Workspace& workspace = drive.team ? teams_.at(*drive.team) : personal;
        // 9a. The drive's upload wait: its pending files count as waiting on
        // this computer for the team, under the first drive's reason.
        const auto hold = drive.team ? uploadHold(workspace, drive.info) : std::nullopt;
        if (hold) {
            auto& wait = waitingForKey.try_emplace(workspace.id.id, KeyWait{*hold, {}}).first->second;
            for (const auto& entry : drive.entries)
                if (entry.state == DriveEntry::State::pending)
                    wait.files.push_back({jobID(drive.scope.id, entry.fileId), entry.name, entry.size, 0, 0});
        }
        const bool driveHeld = heldDrives_.count(drive.scope.id) > 0 || hold.has_value();
        // The entries by id, made once per drive when an upload needs its path.
        std::optional<DriveCatalog::Lookup> lookup;
        auto inProxyFolder = [&](const DriveEntry& entry) {
            if (!lookup) lookup = DriveCatalog::lookup(drive.entries);
            return isInProxyFolder(entry, *lookup);
        };
        // The drive's removed files, answered together after the walk: their
        // contents noted as unreferenced first, then their records, so a
        // death in between leaves them deleting for the next pass.
        std::vector<UUID> released;
        std::vector<DriveResult> deleted;
        for (const auto& entry : drive.entries) {
            const auto job = jobID(drive.scope.id, entry.fileId);
            switch (entry.state) {
                case DriveEntry::State::pending: {
                    if (isHeldForWiFi(entry, job) || isBackingOff(job)) break;
                    auto version = finished_.find(job);
                    const bool done = version != finished_.end() && version->second == entry.version;
                    if (!running_.count(job) && !done) queued.push_back({job, entry.name, entry.size, 0, 0});
                    if (driveHeld || running_.count(job) || streaming_.count(job) || done) break;
                    if (!hasSlotFor(entry)) {
                        // Waits only for a slot: one that frees before the next pass starts it.
                        startable_.push_back({entry, drive.scope, drive.info, drive.team, inProxyFolder(entry)});
                        break;
                    }
                    queued.pop_back();
                    startUpload(entry, drive, store, workspace, inProxyFolder(entry));
                    break;
                }
                case DriveEntry::State::writing: {
                    if (driveHeld || streaming_.count(job) ||
                        static_cast<int>(streaming_.size()) >= UploadRules::maxStreams || streamsWait(job))
                        break;
                    if (auto retry = streamRetryAt_.find(job); retry != streamRetryAt_.end() && retry->second >= now())
                        break;
                    auto record = StagingStream::read(entry.fileId, drive.scope);
                    if (!record || !record->allowsStreamUpload()) break;
                    startStreaming(entry, drive, store, workspace, record->frozen, inProxyFolder(entry));
                    break;
                }
                case DriveEntry::State::uploaded: {
                    if (!ownCredentials || busy_.count(job)) break;
                    const Date expires = entry.urlExpires.value_or(distantPast);
                    const bool due = expires < now() + UploadRules::renewalHorizon ||
                                     (renewLinksBefore_ > distantPast && !renewedSince_.count(job));
                    if (!due) break;
                    renewedSince_.insert(job);
                    busy_.insert(job);
                    renewLink(entry, drive, workspace, store, job);
                    break;
                }
                case DriveEntry::State::deleting: {
                    released.push_back(entry.contentIdentifier());
                    if (entry.replacedContentIds)
                        released.insert(released.end(), entry.replacedContentIds->begin(),
                                        entry.replacedContentIds->end());
                    DriveResult result;
                    result.fileId = entry.fileId;
                    result.kind = DriveResult::Kind::deleted;
                    result.version = entry.version;
                    deleted.push_back(std::move(result));
                    break;
                }
                case DriveEntry::State::localOnly:
                case DriveEntry::State::folder:
                    break;
            }
        }
        // One list update and one folder sync for the lot: answered one by
        // one, a `rm -r` of a thousand stored files held this thread for
        // two syncs each.
        if (!deleted.empty()) {
            unreferenced_->note(released, workspace.id, drive.info);
            // After the records of uploads that ended before this pass.
            writes_->drain();
            writeDriveResults(drive.scope, deleted);
            dirtyDrives_.insert(drive.scope.id);
        }
    }

    if (!startable_.empty()) {
        passStore_ = store;
        passPersonal_ = personal;
    }

    // 10. Queued.
    if (queued != queued_) {
        queued_ = std::move(queued);
        emit queuedChanged();
    }
    // Waiting for keys.
    setWaitingForKey(std::move(waitingForKey));
    // 11. Re-chunking, with this pass's catalogues and waiting files.
    tickRechunker(drives, store, personal, queued_.size());
    tickProxier(drives, store, personal, queued_.size());

    // 12. Cancellations.
    for (auto& [job, task] : running_) {
        auto found = pending.find(job);
        if (found == pending.end()) {
            task.stop.request_stop();
        } else if (isHeldForWiFi(*found->second.entry, job) && !task.stop.stop_requested()) {
            log("pausing " + found->second.entry->name + ": network is metered");
            task.stop.request_stop();
        }
    }
    for (auto& [job, task] : streaming_) {
        if (!pending.count(job) && !writing.count(job))
            task.stop.request_stop();
        else if (streamsWait(job))
            task.stop.request_stop();
    }

    // 13. Catalogue sync of every drive that is due.
    for (const auto& drive : drives) considerSync(drive, store, personal);
    if (handingOver) queuePass();
    // 14. Labels and collections, while no upload runs and the main drive
    // neither syncs nor just started to: its sync runs them itself.
    if (running_.empty() && !syncsInFlight_->contains(DriveScope::main.id) &&
        MetadataSync::signatureNow() != metadataSignature_)
        syncMetadata(store, personal.vault);
}

// ---- Catalogue sync -------------------------------------------------------------------

std::string UploadEngine::catalogSignature(const std::vector<DriveEntry>& entries) {
    auto lookup = DriveCatalog::lookup(entries);
    std::vector<std::string> lines;
    lines.reserve(entries.size());
    for (const auto& entry : entries) {
        if (entry.state == DriveEntry::State::localOnly) continue;
        lines.push_back(entry.contentIdentifier().uppercased() + "|" + std::string(rawValue(entry.state)) + "|" +
                        DriveCatalog::path(entry, lookup).value_or(entry.name));
    }
    std::sort(lines.begin(), lines.end());
    std::string signature;
    for (const auto& line : lines) {
        if (!signature.empty()) signature += '\n';
        signature += line;
    }
    return signature;
}

void UploadEngine::considerSync(const Drive& drive, const std::shared_ptr<ObjectStore>& store,
                                const Workspace& personal) {
    auto sync = liveSyncOf(drive.scope.id);
    if (!sync) return;
    const UUID& id = drive.scope.id;
    auto signature = catalogSignature(drive.entries);
    auto stored = manifestSignatures_.find(id);
    if (stored == manifestSignatures_.end() || stored->second != signature) dirtyDrives_.insert(id);
    refreshLookups(sync);

    const bool dirty = dirtyDrives_.count(id) > 0;
    // The five seconds gather the changes of files still on their way; once
    // the last of them is stored there is nothing left to gather, and the
    // person waits for the file list that names it.
    const auto waiting =
        static_cast<std::size_t>(std::count_if(drive.entries.begin(), drive.entries.end(), [](const DriveEntry& entry) {
            return entry.state == DriveEntry::State::pending || entry.state == DriveEntry::State::writing;
        }));
    // Files stored since the last sync began, or waiting when it began: the
    // copy that made them has ended once none waits.
    const auto before = waitingAtSync_.find(id);
    const bool lastStored =
        dirty && waiting == 0 && (storedSinceSync_.count(id) || (before != waitingAtSync_.end() && before->second > 0));
    bool due = false;
    if (((dirty || !sync->requests().isEmpty()) && now() - sync->lastSync() > UploadRules::changedSyncDelay) ||
        lastStored)
        due = true;
    else
        due = sync->isDue();
    if (!due || sync->syncing() || sync->changesPending()) return;

    waitingAtSync_[id] = waiting;
    storedSinceSync_.erase(id);
    manifestSignatures_[id] = std::move(signature);
    dirtyDrives_.erase(id);
    const Workspace& workspace = drive.team ? teams_.at(*drive.team) : personal;
    // A team drive whose keys may not write still takes in other
    // computers' changes.
    const bool mayWrite = !drive.team || !uploadHold(workspace, drive.info);
    startSync(sync, workspace, store, dirty, mayWrite, drive.team);
}

void UploadEngine::startSync(const std::shared_ptr<LiveSync>& sync, const Workspace& workspace,
                             const std::shared_ptr<ObjectStore>& store, bool dirty, bool mayWrite,
                             const std::optional<std::string>& team) {
    // In flight before the worker exists, so no sweep starts in between.
    syncsInFlight_->begin(sync->scope().id, team);
    auto post = queue_.poster();
    spawn([=, this](std::stop_token stop) {
        std::optional<LiveSync::SyncResult> result;
        std::exception_ptr failure;
        try {
            result = sync->syncNow(store, workspace, !dirty, mayWrite, stop);
        } catch (...) {
            failure = std::current_exception();
        }
        post([=, this] {
            syncFinished(sync, workspace, store, result, failure);
            // A pass that found the last upload taken while this sync ran
            // could not start the one that lists it: the next pass does,
            // rather than the next tick.
            const UUID& id = sync->scope().id;
            if (dirtyDrives_.count(id) && !untaken_.count(id)) queuePass();
            if (onActivityChanged) onActivityChanged();
        });
    });
}

void UploadEngine::syncFinished(const std::shared_ptr<LiveSync>& sync, const Workspace& workspace,
                                const std::shared_ptr<ObjectStore>& store,
                                const std::optional<LiveSync::SyncResult>& result, std::exception_ptr failure) {
    // Ended before the sweep below starts, which would otherwise find this
    // very sync in flight.
    syncsInFlight_->end(sync->scope().id);
    const bool main = sync == liveSync_;
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const CancellationError&) {
        } catch (const LiveSyncError& error) {
            if (workspace.isPersonal()) {
                setLastError(std::string(error.what()));
            } else if (error.kind() == LiveSyncError::Case::notOnDrive) {
                auto drive = sync->teamDrive();
                sayOnce(sync->scope().id, fmt::format("team {}: not on drive {}; not syncing it", workspace.id.id,
                                                      drive ? drive->name : std::string("?")));
            } else {
                sayOnce(sync->scope().id, fmt::format("team {}: {}", workspace.id.id, error.what()));
                if (onTeamKeyMissing) onTeamKeyMissing(workspace.id.id);
            }
        } catch (const std::exception& error) {
            if (workspace.isPersonal()) {
                report(error, std::string("Couldn't update manifest.enc: ") + error.what());
                listFailed_ = true;
                listConflicts_ = dynamic_cast<const WriteConflict*>(&error) ? listConflicts_ + 1 : 0;
                noteStore(&error);
            } else
                report(error, "Couldn't update a team drive's file list: " + UploadRules::message(error));
        }
        return;
    }
    syncSaid_.erase(sync->scope().id);
    if (workspace.isPersonal()) {
        listFailed_ = false;
        listConflicts_ = 0;
        noteStore(nullptr);
        if (const auto held = sync->heldBack(); !held.empty())
            setLastError(
                fmt::format("{} file(s) added here were made with a different vault than the drive's; not "
                            "adding them to its file list.",
                            held.size()));
    }
    if (auto kept = sync->takeKeptCopies(); !kept.empty() && onConflictCopies) onConflictCopies(kept);
    if (auto aside = sync->takeSetAsideCopies(); !aside.empty() && onOwnVersionsSetAside) onOwnVersionsSetAside(aside);
    // Lists made from the drives' catalogues follow every merged sync, team
    // drives' too.
    if (result) {
        ++listRevision_;
        emit listRevisionChanged();
    }
    if (!workspace.isPersonal()) {
        // Released contents are noted in every space the drive may use,
        // then the team is swept.
        if (result)
            unreferenced_->note(std::vector<UUID>(result->released.begin(), result->released.end()), workspace.id,
                                sync->teamDrive());
        sweepTeam(workspace, store);
        return;
    }
    if (result) {
        // What the file list holds now leaves the record of sealing vaults,
        // on the thread that records uploads, so that no record made
        // meanwhile is lost.
        writes_->post(
            [scope = sync->scope(), referenced = result->referenced] { SealedContent::forget(scope, referenced); });
        // Contents the catalogue let go wait for the sweep.
        unreferenced_->note(std::vector<UUID>(result->released.begin(), result->released.end()), workspace.id,
                            std::nullopt);
        if (main && keptBytes_ != result->keptBytes) {
            keptBytes_ = result->keptBytes;
            emit keptBytesChanged();
        }
    }
    maintainPersonal(main, workspace, store, result);
}

void UploadEngine::noticeWake() {
    const auto suspended = environment_.suspendedTime();
    // The two clocks drift apart by a little without any sleep.
    const bool woke = suspended_ && suspended - *suspended_ > std::chrono::seconds(1);
    suspended_ = suspended;
    if (!woke) return;
    const Date at = now();
    liveSync_->noteWake(at);
    for (const auto& [id, sync] : driveSyncs_) sync->noteWake(at);
}

void UploadEngine::refreshLookups(const std::shared_ptr<LiveSync>& sync) {
    auto lookups = sync->takeLookups(environment_.mountOf(sync->scope().id));
    if (!lookups) return;
    auto post = queue_.poster();
    spawn([=, this](std::stop_token) {
        auto failed = LiveSync::refreshLookups(*lookups);
        post([=, this] {
            for (const auto& folder : failed) log("sync: couldn't refresh lookups in " + folder.string());
        });
    });
}

// ---- Upload of one file ---------------------------------------------------------------

// The service flags editing proxies (files inside a "Proxy" folder) when it
// hands out upload links, so they are accounted apart from the person's files.
bool UploadEngine::isInProxyFolder(const DriveEntry& entry, const DriveCatalog::Lookup& lookup) {
    auto path = DriveCatalog::path(entry, lookup);
    return path && ProxyRules::inProxyFolder(*path);
}

void UploadEngine::showJob(Job job) {
    auto jobs = jobs_;
    std::erase_if(jobs, [&](const Job& item) { return item.id == job.id; });
    jobs.push_back(std::move(job));
    setJobs(std::move(jobs));
}

void UploadEngine::startUpload(const DriveEntry& entry, const Drive& drive, const std::shared_ptr<ObjectStore>& store,
                               const Workspace& workspace, bool proxy) {
    const UUID job = jobID(drive.scope.id, entry.fileId);
    const auto keys = driveKeys(drive, workspace);
    const auto content = keys.newContent();
    if (!content) {
        recordFailure(entry, job, DriveAccessError::notOnDrive(drive.info.name));
        return;
    }
    const UUID contentId = entry.contentIdentifier();
    const std::string objectKey = keys.objectKey(contentId, content->key);
    if (proxy) ProxyUploads::mark(objectKey);
    const auto fields = UploadRules::keyFields(content->key, workspace.isPersonal(), drive.info.access);
    const auto staged = drive.scope.stagingFile(entry.fileId);
    const auto stateFolder = drive.scope.uploadStateFolder();
    if (!staged || !stateFolder) return;
    if (entry.chunkSize <= 0) {
        recordFailure(entry, job, StagedCopyError("The catalogue lists no valid chunk size for " + entry.name + "."));
        return;
    }

    showJob({job, entry.name, entry.size, 0, 0});

    const ChunkCipher cipher(content->vault.fileKey(contentId), contentId, ChunkLayout(entry.size, entry.chunkSize));
    const auto stream = StagingStream::read(entry.fileId, drive.scope);
    const bool released = stream && stream->released != 0;
    const bool streamed = stream && stream->frozen != 0 && !stream->stale;
    const int chunks = UploadRules::chunksPerPart(UploadRules::partTarget(entry.size, streamed), entry.chunkSize);
    const fs::path stateURL = *stateFolder / uploadStateName(contentId, content->key.scope, content->key.version);
    const auto started = ContinuousClock::now();
    const bool service = passUsesService_;

    Task task;
    task.name = entry.name;
    task.singlePut = UploadRules::isSinglePut(entry.size, entry.chunkSize);
    ++startedSincePass_;
    auto stop = task.stop.get_token();
    running_.emplace(job, std::move(task));

    auto post = queue_.poster();
    auto pacer = pacer_;
    auto clock = environment_.clock;
    auto uploaderClock = environment_.uploaderClock;
    const DriveEntry copy = entry;
    const DriveScope scope = drive.scope;
    const WorkspaceID workspaceId = workspace.id;
    const DriveInfo driveInfo = drive.info;
    // Labels are made only for the person's own files, and only from a whole
    // staged copy: the start of a released one is already freed on disk.
    const bool labelled = !released && workspace.isPersonal();
    const bool personal = workspace.isPersonal();
    const std::string sealedBy = content->vault.keyID();
    auto labeller = environment_.labeller;
    spawn(
        [=, this](std::stop_token token) {
            std::uint64_t size = 0;
            std::exception_ptr failure;
            std::string url;
            Date expires{};
            // Reads the staged copy beside the upload. Its result is waited
            // for only after a success; a failed or cancelled upload reports
            // at once and drops it, the thread being joined when this worker
            // ends.
            std::optional<DriveLabels::Entry> labels;
            std::jthread labelling;
            // A copy no write touched while it was sent is still the version
            // the pass read: its report then needs no read of the catalogue.
            const auto before = copyStamp(*staged);
            bool untouched = false;
            try {
                std::error_code error;
                size = fs::file_size(*staged, error);
                if (error) throw StagedCopyError("The staged copy of " + copy.name + " is missing on this computer.");
                if (size != copy.size)
                    throw StagedCopyError(
                        fmt::format("The staged copy of {} holds {} bytes, not the {} its catalogue "
                                    "entry lists.",
                                    copy.name, size, copy.size));
                if (labelled)
                    labelling = std::jthread([&labels, labeller, file = *staged, name = copy.name, size] {
                        try {
                            labels = labeller(file, name, size);
                        } catch (const std::exception&) {
                            // Labelling never fails an upload; the file stays unlabelled.
                        }
                    });
                EncryptedUploader uploader(
                    *staged, cipher, store, objectKey, stateURL, chunks, 3, pacer,
                    [post, job, started, this](std::uint64_t done, std::uint64_t total) {
                        post([=, this] { progress(job, done, total, started, true); });
                    },
                    uploaderClock);
                uploader.setReleased(released);
                uploader.upload(token);
                throwIfCancelled(token);
                untouched = sameCopy(before, copyStamp(*staged));
                expires = clock->date() + (service ? UploadRules::serviceLinkLifetime : UploadRules::linkLifetime);
                url = store->downloadURL(objectKey, UploadRules::linkLifetime.count());
            } catch (...) {
                failure = std::current_exception();
            }
            // Saved before the result is written: once the file-system
            // program applies it, the file counts as uploaded, and the
            // backfill must then find its labels.
            if (!failure && labelling.joinable()) {
                labelling.join();
                if (labels) DriveLabels::setEntry(DriveLabels::key(contentId), *labels);
            }
            post([=, this] {
                // Sent from a copy that changed underneath: neither the file's
                // new content nor a failure of it. No record is written, and
                // the next pass sends the new version without a wait.
                // Read once for the reports handled together, the catalogue
                // of a large drive took the main thread from the uploads
                // when many small ones ended close together.
                if ((!untouched && !stillPendingAt(batchCatalog(scope), copy)) || copyChangedUnderneath(failure)) {
                    log(fmt::format("{} changed while it uploaded; sending its new version", copy.name));
                    finishJob(job);
                    return;
                }
                if (failure) {
                    try {
                        std::rethrow_exception(failure);
                    } catch (const CancellationError&) {
                    } catch (const std::exception& error) {
                        report(error, "Upload of " + copy.name + " failed: " + error.what());
                        noteStore(&error);
                        recordFailure(copy, job, error);
                        DriveResult result;
                        result.fileId = copy.fileId;
                        result.kind = DriveResult::Kind::failed;
                        result.version = copy.version;
                        result.message = error.what();
                        keepOutcome({scope, std::move(result), std::nullopt, std::nullopt});
                    }
                    finishJob(job);
                    return;
                }
                // What the new content replaced may now be unreferenced.
                if (copy.replacedContentIds) unreferenced_->note(*copy.replacedContentIds, workspaceId, driveInfo);
                DriveResult result;
                result.fileId = copy.fileId;
                result.kind = DriveResult::Kind::uploaded;
                result.version = copy.version;
                result.url = url;
                result.urlExpires = expires;
                result.keyVersion = fields.keyVersion;
                result.keyScope = fields.keyScope;
                result.keyAccess = fields.keyAccess;
                // The vault is noted before the volume hears of the upload
                // (saveOutcomes), so the live sync never finds the content
                // uploaded without it.
                keepOutcome({scope, std::move(result),
                             personal ? std::optional(std::pair(contentId, sealedBy)) : std::nullopt,
                             scope == DriveScope::main ? std::optional(now()) : std::nullopt});
                finished_[job] = copy.version;
                const double took = std::chrono::duration<double>(ContinuousClock::now() - started).count();
                // The object beside the file it holds; the log scrubs the name as any text.
                log(fmt::format("uploaded {} ({} bytes) in {:.1f} s: {}", objectKey, size, took, copy.name));
                ++uploadedSinceStart_;
                noteStore(nullptr);
                dirtyDrives_.insert(scope.id);
                storedSinceSync_.insert(scope.id);
                if (lastError) setLastError(std::nullopt);
                auto failures = failures_;
                std::erase_if(failures, [&](const Failure& item) { return item.job.id == job; });
                setFailures(std::move(failures));
                finishJob(job);
            });
        },
        stop);
}

void UploadEngine::progress(const UUID& job, std::uint64_t done, std::uint64_t total,
                            ContinuousClock::time_point started, bool smooth) {
    auto jobs = jobs_;
    for (auto& item : jobs) {
        if (item.id != job) continue;
        const double elapsed = std::max(0.5, std::chrono::duration<double>(ContinuousClock::now() - started).count());
        const double rate = static_cast<double>(done) / elapsed;
        item.bytesPerSecond = smooth && item.bytesPerSecond != 0 ? 0.8 * item.bytesPerSecond + 0.2 * rate : rate;
        item.done = done;
        item.total = total;
        setJobs(std::move(jobs));
        return;
    }
}

void UploadEngine::recordFailure(const DriveEntry& entry, const UUID& job, const std::exception& error) {
    int attempts = 1;
    for (const auto& failure : failures_)
        if (failure.job.id == job) {
            attempts = failure.attempts + 1;
            break;
        }
    auto failures = failures_;
    std::erase_if(failures, [&](const Failure& item) { return item.job.id == job; });
    Failure failure;
    failure.job = {job, entry.name, entry.size, 0, 0};
    failure.message = UploadRules::message(error);
    failure.attempts = attempts;
    failure.retryAt = now() + UploadRules::retryDelay(attempts);
    failure.sentence = failureSentence(entry.name, error);
    failure.storeAway = UploadRules::meansStoreAway(error);
    failures.push_back(std::move(failure));
    setFailures(std::move(failures));
}

void UploadEngine::finishJob(const UUID& job) {
    running_.erase(job);
    auto jobs = jobs_;
    std::erase_if(jobs, [&](const Job& item) { return item.id == job; });
    setJobs(std::move(jobs));
    startFreedSlots();
    if (onActivityChanged) onActivityChanged();
}

// A deliberate departure from the two-second cadence: many small files
// would each wait up to a pass for a slot, so a slot that frees starts, from
// the finished upload's report, the next file the last pass left waiting
// only for one. The pass still decides what is pending; every rule it
// applied is asked again here, since the network, holds, failures and keys
// may have changed since.
void UploadEngine::startFreedSlots() {
    if (!passStore_ || !passPersonal_ || keysRejected_ || unsafeStore_) return passSoon();
    bool started = false;
    for (auto it = startable_.begin();
         it != startable_.end() && running_.size() < static_cast<std::size_t>(UploadRules::maxSinglePutUploads);) {
        // A large file waiting for a multipart slot keeps its place while
        // small ones behind it take the slots left for them.
        if (!hasSlotFor(it->entry)) {
            ++it;
            continue;
        }
        Startable next = std::move(*it);
        it = startable_.erase(it);
        const UUID job = jobID(next.scope.id, next.entry.fileId);
        const Workspace* workspace = &*passPersonal_;
        DriveInfo info = next.info;
        if (next.team) {
            auto owner = teamOf_.find(next.scope.id);
            auto team = teams_.find(*next.team);
            auto sync = driveSyncs_.find(next.scope.id);
            if (owner == teamOf_.end() || owner->second != *next.team || team == teams_.end() ||
                sync == driveSyncs_.end() || !sync->second->teamDrive())
                continue;
            workspace = &team->second;
            info = *sync->second->teamDrive();
        } else if (!servesDrive(next.scope.id)) {
            continue;
        }
        const bool driveHeld =
            heldDrives_.count(next.scope.id) > 0 || (next.team && uploadHold(*workspace, info).has_value());
        auto version = finished_.find(job);
        const bool done = version != finished_.end() && version->second == next.entry.version;
        if (driveHeld || done || running_.count(job) || streaming_.count(job) || isHeldForWiFi(next.entry, job) ||
            isBackingOff(job))
            continue;
        // The entry is as the pass read it, up to two seconds ago: a file
        // changed since waits for the next pass instead of failing on a
        // staged copy that no longer matches it.
        std::error_code error;
        const auto staged = next.scope.stagingFile(next.entry.fileId);
        if (!staged || fs::file_size(*staged, error) != next.entry.size || error) continue;
        startUpload(next.entry, Drive{next.scope, info, {}, next.team}, passStore_, *workspace, next.proxy);
        started = true;
    }
    passSoon();
    if (!started) return;
    auto queued = queued_;
    std::erase_if(queued, [&](const Job& item) { return running_.count(item.id) > 0; });
    if (queued != queued_) {
        queued_ = std::move(queued);
        emit queuedChanged();
    }
}

void UploadEngine::passSoon() {
    if (startedSincePass_ == 0 || !startable_.empty() ||
        running_.size() >= static_cast<std::size_t>(UploadRules::maxSinglePutUploads))
        return;
    queuePass();
}

void UploadEngine::queuePass() {
    if (!environment_.earlyPasses.value_or(environment_.clocks) || passQueued_ || keysRejected_ || unsafeStore_) return;
    passQueued_ = true;
    const auto since = std::chrono::steady_clock::now() - passBegan_;
    const auto wait = std::max<std::chrono::steady_clock::duration>(passSpacing - since, {});
    QTimer::singleShot(std::chrono::ceil<std::chrono::milliseconds>(wait), this, [this] {
        passQueued_ = false;
        tick();
    });
}

void UploadEngine::watchCloses() {
    if (passQueued_) return;
    std::vector<DriveScope> scopes{DriveScope::main};
    for (const auto& [id, name] : personalDrives_)
        if (id != DriveScope::main.id) scopes.push_back(DriveScope{id});
    for (const auto& [id, team] : teamOf_) scopes.push_back(DriveScope{id});
    bool closed = false;
    for (const auto& scope : scopes) {
        auto catalog = currentCatalog(scope);
        auto& seen = seenCatalogs_[scope.id];
        if (!catalog || catalog == seen) continue;
        seen = catalog;
        for (const auto& entry : catalog->entries) {
            if (entry.state != DriveEntry::State::pending) continue;
            const UUID job = jobID(scope.id, entry.fileId);
            auto version = finished_.find(job);
            if (running_.count(job) || (version != finished_.end() && version->second == entry.version)) continue;
            const bool known = std::any_of(pendingFiles_.begin(), pendingFiles_.end(), [&](const PendingFile& file) {
                return file.job == job && file.version == entry.version;
            });
            if (known) continue;
            closed = true;
            break;
        }
    }
    if (closed) queuePass();
}

void UploadEngine::recordsWritten(const DriveScope& scope, std::vector<std::string> names) {
    auto folder = scope.resultsFolder();
    if (names.empty() || !folder) return;
    auto& untaken = untaken_.try_emplace(scope.id, scope, std::set<std::string>{}).first->second.second;
    untaken.insert(std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
    if (!resultsWatch_) {
        resultsWatch_ = new QFileSystemWatcher(this);
        connect(resultsWatch_, &QFileSystemWatcher::directoryChanged, this, [this] { checkRecordsTaken(); });
    }
    const auto path = QString::fromStdString(folder->string());
    if (!resultsWatch_->directories().contains(path)) resultsWatch_->addPath(path);
    // The volume may have taken them before the watch began.
    checkRecordsTaken();
}

void UploadEngine::checkRecordsTaken() {
    bool taken = false;
    for (auto it = untaken_.begin(); it != untaken_.end();) {
        auto& [scope, untaken] = it->second;
        const auto left = unappliedDriveResultNames(scope);
        std::erase_if(untaken, [&](const std::string& name) { return !left.count(name); });
        if (!untaken.empty()) {
            ++it;
            continue;
        }
        taken = true;
        it = untaken_.erase(it);
    }
    if (taken) queuePass();
}

bool UploadEngine::hasSlotFor(const DriveEntry& entry) const {
    if (running_.size() >= static_cast<std::size_t>(UploadRules::maxSinglePutUploads)) return false;
    if (UploadRules::isSinglePut(entry.size, entry.chunkSize)) return true;
    const auto multipart =
        std::count_if(running_.begin(), running_.end(), [](const auto& item) { return !item.second.singlePut; });
    return multipart < UploadRules::maxUploads;
}

void UploadEngine::keepOutcome(Outcome outcome) {
    unsaved_.push_back(std::move(outcome));
    endBatchSoon();
}

std::shared_ptr<const DriveCatalog> UploadEngine::batchCatalog(const DriveScope& scope) {
    auto found = batchCatalogs_.find(scope.id);
    if (found == batchCatalogs_.end()) {
        found = batchCatalogs_.emplace(scope.id, currentCatalog(scope)).first;
        endBatchSoon();
    }
    return found->second;
}

void UploadEngine::endBatchSoon() {
    if (batchEndQueued_) return;
    batchEndQueued_ = true;
    // Queued behind the reports that already wait, so the uploads that ended
    // while the main thread was busy share one read of the catalogue and one
    // write of each file.
    QMetaObject::invokeMethod(
        this,
        [this] {
            batchEndQueued_ = false;
            batchCatalogs_.clear();
            saveOutcomes();
        },
        Qt::QueuedConnection);
}

void UploadEngine::saveOutcomes() {
    if (unsaved_.empty()) return;
    auto batch = std::move(unsaved_);
    unsaved_.clear();
    if (environment_.savingOutcomes) environment_.savingOutcomes(batch.size());
    writes_->post(std::move(batch));
}

// The volume applies a record as soon as it finds one, and the vault of what
// it names must be noted by then. A crash before the records are on disk
// leaves the files pending, uploaded again by the next start; every object a
// record names was stored before the record was kept.
void UploadEngine::writeOutcomes(std::vector<Outcome> batch) {
    std::vector<DriveScope> scopes;
    for (const auto& outcome : batch)
        if (std::find(scopes.begin(), scopes.end(), outcome.scope) == scopes.end()) scopes.push_back(outcome.scope);
    for (const auto& scope : scopes) {
        std::map<UUID, std::string> sealed;
        for (const auto& outcome : batch)
            if (outcome.scope == scope && outcome.sealed)
                sealed.insert_or_assign(outcome.sealed->first, outcome.sealed->second);
        if (!sealed.empty()) SealedContent::record(scope, sealed);
    }
    for (const auto& scope : scopes) {
        std::vector<DriveResult> results;
        std::vector<std::string> uploaded;
        for (auto& outcome : batch) {
            if (!(outcome.scope == scope)) continue;
            if (outcome.result.kind == DriveResult::Kind::uploaded)
                if (auto record = scope.resultURL(outcome.result.fileId))
                    uploaded.push_back(record->filename().string());
            results.push_back(std::move(outcome.result));
        }
        writeDriveResults(scope, results);
        queue_.post(
            [this, scope, uploaded = std::move(uploaded)]() mutable { recordsWritten(scope, std::move(uploaded)); });
    }
    std::vector<std::pair<UUID, Date>> uploads;
    for (const auto& outcome : batch)
        if (outcome.uploadedAt) uploads.emplace_back(outcome.result.fileId, *outcome.uploadedAt);
    if (!uploads.empty()) recordUploadTimes(uploads);
}

void UploadEngine::notePending(const std::vector<Drive>& drives) {
    std::vector<PendingFile> files;
    std::vector<PendingFile> staged;
    std::set<UUID> jobs;
    for (const auto& drive : drives)
        for (const auto& entry : drive.entries) {
            if (entry.state == DriveEntry::State::writing) {
                staged.push_back({jobID(drive.scope.id, entry.fileId), entry.name, entry.size, entry.version});
                continue;
            }
            if (entry.state != DriveEntry::State::pending) continue;
            const UUID job = jobID(drive.scope.id, entry.fileId);
            if (!jobs.insert(job).second) continue;
            files.push_back({job, entry.name, entry.size, entry.version});
        }
    pendingFiles_ = std::move(files);
    stagedFiles_ = std::move(staged);
    // A file that uploaded (here or elsewhere) or went away keeps no failure.
    auto failures = failures_;
    std::erase_if(failures, [&](const Failure& failure) { return !jobs.count(failure.job.id); });
    setFailures(std::move(failures));
}

UploadActivity UploadEngine::activity() const {
    UploadActivity activity;
    // Every row of `jobs` is an upload under way, whole-file or streaming;
    // a stream whose file is still written is still copied in.
    activity.running.reserve(jobs_.size());
    for (const auto& job : jobs_) {
        const bool copying =
            streaming_.count(job.id) && std::any_of(stagedFiles_.begin(), stagedFiles_.end(),
                                                    [&](const PendingFile& file) { return file.job == job.id; });
        activity.running.push_back({job.id, job.name, job.total, job.done, job.bytesPerSecond, copying});
    }
    for (const auto& file : pendingFiles_) {
        if (running_.count(file.job) || streaming_.count(file.job)) continue;
        // Sent: only the file-system program's taking of the record is left.
        if (auto version = finished_.find(file.job); version != finished_.end() && version->second == file.version)
            continue;
        activity.waiting.push_back({file.job, file.name, file.size, 0, 0});
    }
    activity.failures.reserve(failures_.size());
    for (const auto& failure : failures_)
        activity.failures.push_back({failure.job.id, failure.job.name, failure.sentence, failure.storeAway});
    for (const auto& file : stagedFiles_) {
        // Sent while it is written: it shows among the running.
        if (streaming_.count(file.job)) continue;
        activity.staged.push_back({file.job, file.name, file.size, 0, 0});
    }
    activity.uploaded = uploadedSinceStart_;
    // The personal drive's list, the one this computer's uploads go into.
    if (liveSync_) {
        const UUID& main = liveSync_->scope().id;
        activity.listing = dirtyDrives_.count(main) > 0 || syncsInFlight_->contains(main) || listFailed_;
    }
    activity.storeAway = storeAway_;
    if (listConflicts_ >= UploadRules::conflictsBeforeTelling)
        activity.listConflict = fmt::format(
            "Couldn't save the drive's file list: another writer changed it each time, {} times in a row. Tarnu "
            "keeps trying; the files are kept on this computer.",
            listConflicts_);
    return activity;
}

// ---- Upload while written -------------------------------------------------------------

void UploadEngine::startStreaming(const DriveEntry& entry, const Drive& drive,
                                  const std::shared_ptr<ObjectStore>& store, const Workspace& workspace,
                                  std::uint64_t frozen, bool proxy) {
    const UUID job = jobID(drive.scope.id, entry.fileId);
    const auto keys = driveKeys(drive, workspace);
    const auto content = keys.newContent();
    if (!content || entry.chunkSize <= 0) return;
    const auto staged = drive.scope.stagingFile(entry.fileId);
    const auto stateFolder = drive.scope.uploadStateFolder();
    if (!staged || !stateFolder) return;
    const UUID contentId = entry.contentIdentifier();
    const std::string objectKey = keys.objectKey(contentId, content->key);
    if (proxy) ProxyUploads::mark(objectKey);
    const fs::path stateURL = *stateFolder / uploadStateName(contentId, content->key.scope, content->key.version);
    const ChunkCipher cipher(content->vault.fileKey(contentId), contentId,
                             ChunkLayout(EncryptedUploader::growingSize, entry.chunkSize));
    const int chunks = UploadRules::chunksPerPart(UploadRules::largePartTarget, entry.chunkSize);

    showJob({job, entry.name, frozen, 0, 0});
    log("uploading " + entry.name + " while it's copied in");

    const auto started = ContinuousClock::now();
    Task task;
    task.name = entry.name;
    auto stop = task.stop.get_token();
    streaming_.emplace(job, std::move(task));

    auto post = queue_.poster();
    auto pacer = pacer_;
    auto clock = environment_.clock;
    auto uploaderClock = environment_.uploaderClock;
    const UUID fileId = entry.fileId;
    const std::string name = entry.name;
    const DriveScope scope = drive.scope;
    spawn(
        [=, this](std::stop_token token) {
            std::exception_ptr failure;
            try {
                EncryptedUploader uploader(
                    *staged, cipher, store, objectKey, stateURL, chunks, 3, pacer,
                    [post, job, started, this](std::uint64_t done, std::uint64_t total) {
                        post([=, this] { progress(job, done, total, started, false); });
                    },
                    uploaderClock);
                uploader.uploadWhileWriting(
                    frozen,
                    [fileId, scope] {
                        auto record = StagingStream::read(fileId, scope);
                        if (!record || record->stale) return EncryptedUploader::Growth::abandoned();
                        if (record->closed) return EncryptedUploader::Growth::closed();
                        return EncryptedUploader::Growth::growing(record->frozen);
                    },
                    [fileId, scope](std::uint64_t bytes) {
                        scope.makeFolders();
                        try {
                            StagingStream::Sent{bytes}.write(fileId, scope);
                        } catch (...) {
                        }
                    },
                    token);
            } catch (...) {
                failure = std::current_exception();
            }
            post([=, this] {
                if (!failure) {
                    streamRetryAt_.erase(job);
                } else {
                    try {
                        std::rethrow_exception(failure);
                    } catch (const CancellationError&) {
                    } catch (const std::exception& error) {
                        streamRetryAt_[job] = now() + UploadRules::streamRetryDelay;
                        log("uploading " + name + " while it's copied in stopped: " + error.what() +
                            " (tries again; the rest goes at close)");
                    }
                }
                finishStreaming(job);
                // The writer closed the file: the rest goes up from the pass
                // that finds it handed over, which need not wait for the
                // next tick.
                if (auto record = failure ? std::nullopt : StagingStream::read(fileId, scope);
                    record && record->closed) {
                    closedStreams_[job] = std::chrono::steady_clock::now();
                    queuePass();
                }
            });
        },
        stop);
}

void UploadEngine::finishStreaming(const UUID& job) {
    streaming_.erase(job);
    if (running_.count(job)) return;
    auto jobs = jobs_;
    std::erase_if(jobs, [&](const Job& item) { return item.id == job; });
    setJobs(std::move(jobs));
}

// ---- Link renewal ---------------------------------------------------------------------

void UploadEngine::renewLink(const DriveEntry& entry, const Drive& drive, const Workspace& workspace,
                             const std::shared_ptr<ObjectStore>& store, const UUID& job) {
    const Date expires = now() + UploadRules::linkLifetime;
    const auto keys = driveKeys(drive, workspace);
    const auto key = UploadRules::entryKey(entry.keyScope, entry.keyVersion);
    const std::string objectKey = keys.objectKey(entry.contentIdentifier(), key);
    auto post = queue_.poster();
    const DriveScope scope = drive.scope;
    const UUID fileId = entry.fileId;
    const std::int64_t version = entry.version;
    const std::string name = entry.name;
    spawn([=, this](std::stop_token) {
        std::optional<std::string> url;
        std::string failure;
        try {
            url = store->downloadURL(objectKey, UploadRules::linkLifetime.count());
        } catch (const std::exception& error) {
            failure = error.what();
        }
        post([=, this] {
            busy_.erase(job);
            if (!url) {
                log("couldn't renew the link for " + name + ": " + failure);
                return;
            }
            DriveResult result;
            result.fileId = fileId;
            result.kind = DriveResult::Kind::refreshedURL;
            result.version = version;
            result.url = *url;
            result.urlExpires = expires;
            // After the records handed over before it, which it must not overtake.
            writes_->drain();
            result.write(scope);
        });
    });
}

// ---- Controls -------------------------------------------------------------------------

void UploadEngine::networkChanged(bool metered) {
    if (metered == networkMetered_) return;
    networkMetered_ = metered;
    emit networkMeteredChanged();
    try {
        defaults_.setBool("networkMetered", metered);
    } catch (const std::exception&) {
    }
    log(metered ? "network is metered (expensive or Low Data Mode): large uploads wait"
                : "network is unmetered: uploads resume");
    tick();
}

void UploadEngine::uploadWaitingAnyway() {
    for (const auto& job : waitingForWiFi_) uploadAnyway_.insert(job.id);
    log(fmt::format("upload anyway: {} file(s) on a metered network", waitingForWiFi_.size()));
    tick();
}

void UploadEngine::uploadAnyway(const UUID& job) {
    uploadAnyway_.insert(job);
    log("upload anyway: 1 file on a metered network");
    tick();
}

void UploadEngine::retry(const UUID& job) {
    auto failures = failures_;
    for (auto& failure : failures) {
        if (failure.job.id != job) continue;
        failure.retryAt = distantPast;
        log("retry: " + failure.job.name);
        setFailures(std::move(failures));
        tick();
        return;
    }
}

void UploadEngine::clearRecentUploads() {
    try {
        defaults_.setDouble("recentClearedAt", seconds(now()));
    } catch (const std::exception&) {
    }
    loadRecentUploads(catalogEntries(DriveScope::main));
}

void UploadEngine::setWaitForWiFi(bool value) {
    try {
        defaults_.setBool("waitForWiFi", value);
    } catch (const std::exception&) {
    }
    emit waitForWiFiChanged();
    tick();
}

std::int64_t UploadEngine::speedLimit() const {
    try {
        return defaults_.getInteger("uploadSpeedLimit").value_or(0);
    } catch (const std::exception&) {
        return 0;
    }
}

void UploadEngine::setSpeedLimit(std::int64_t bytesPerSecond) {
    try {
        defaults_.setInteger("uploadSpeedLimit", bytesPerSecond);
    } catch (const std::exception&) {
    }
    emit speedLimitChanged();
    log(bytesPerSecond < 1 ? std::string("upload speed limit: none")
                           : fmt::format("upload speed limit: {} bytes/s", bytesPerSecond));
    pacer_->setRate(pacerRate(bytesPerSecond));
}

std::optional<double> UploadEngine::pacedBytesPerSecond() const { return pacer_->bytesPerSecond(); }

void UploadEngine::setDriveDirty(const UUID& drive) { dirtyDrives_.insert(drive); }

void UploadEngine::setMainDriveDirty(bool dirty) {
    if (dirty)
        dirtyDrives_.insert(DriveScope::main.id);
    else
        dirtyDrives_.erase(DriveScope::main.id);
}

// ---- Recent uploads -------------------------------------------------------------------

void UploadEngine::loadRecentUploads(const std::vector<DriveEntry>& entries) {
    int count = uploadedElsewhere_;
    std::map<std::string, double> times;
    try {
        if (auto value = defaults_.getValue("uploadTimes"); value && value->is_object())
            for (const auto& [key, time] : value->items())
                if (time.is_number()) times[key] = time.get<double>();
    } catch (const std::exception&) {
    }
    double clearedAt = 0;
    try {
        clearedAt = defaults_.getDouble("recentClearedAt").value_or(0);
    } catch (const std::exception&) {
    }
    std::vector<std::pair<Date, const DriveEntry*>> uploaded;
    for (const auto& entry : entries) {
        if (entry.state != DriveEntry::State::uploaded) continue;
        ++count;
        Date time = entry.modified;
        if (auto found = times.find(entry.fileId.uppercased()); found != times.end())
            time = Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(found->second)));
        if (seconds(time) > clearedAt) uploaded.emplace_back(time, &entry);
    }
    std::stable_sort(uploaded.begin(), uploaded.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    if (uploaded.size() > 8) uploaded.resize(8);
    std::vector<Recent> recent;
    auto lookup = DriveCatalog::lookup(entries);
    for (const auto& [time, entry] : uploaded)
        recent.push_back(
            {entry->fileId, entry->name, DriveCatalog::path(*entry, lookup).value_or(entry->name), entry->size, time});
    if (count != uploadedCount_) {
        uploadedCount_ = count;
        emit uploadedCountChanged();
    }
    if (recent != recentUploads_) {
        recentUploads_ = std::move(recent);
        emit recentUploadsChanged();
    }
}

void UploadEngine::recordUploadTime(const UUID& file) { recordUploadTimes({{file, now()}}); }

void UploadEngine::recordUploadTimes(const std::vector<std::pair<UUID, Date>>& uploads) {
    nlohmann::json times = nlohmann::json::object();
    try {
        if (auto value = defaults_.getValue("uploadTimes"); value && value->is_object()) times = *value;
    } catch (const std::exception&) {
    }
    for (const auto& [file, when] : uploads) times[file.uppercased()] = seconds(when);
    while (times.size() > 50) {
        auto oldest = times.begin();
        for (auto it = times.begin(); it != times.end(); ++it)
            if (!it.value().is_number() || it.value().get<double>() < oldest.value().get<double>()) oldest = it;
        times.erase(oldest);
    }
    try {
        defaults_.setValue("uploadTimes", times);
    } catch (const std::exception&) {
    }
}

}  // namespace tarnu
