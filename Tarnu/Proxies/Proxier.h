#pragma once

// The proxy pass: while the computer is idle, each large camera clip on a
// drive with proxies on gets a small editing copy (at most 1080p) in a
// hidden "Proxy" folder beside it, written through the mounted volume so it
// reaches the store like any file, one clip at a time for the whole
// application. Other computers sharing the drive are told by a claim marker
// beside the proxy; the computer that claimed first keeps the claim. A
// ledger (proxies.json) remembers per drive and file what came of it, so a
// clip is made, judged not to need a proxy, or given up after three
// failures once per content. Proxies whose clip is gone are removed, and
// the whole of a drive's proxies on request.
//
// Main thread only. The attempt runs on one worker thread with a stop
// token; its outcome comes back through the main queue. Paths on the volume
// come from other computers' catalogues and are opened beneath the mount's
// descriptor only.

#include <QObject>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Tarnu/MainThread/MainQueue.h"
#include "Tarnu/Proxies/Transcoder.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveScope.h"
#include "TarnuCore/Drive/ProxyClaims.h"
#include "TarnuCore/Drive/ProxyFile.h"
#include "TarnuCore/Drive/ProxyLedger.h"
#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/ObjectStore/ObjectStore.h"
#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Workspace/DriveKeys.h"

namespace tarnu {

// What the proxy pass needs of the upload engine, called on the main thread.
class ProxierHost {
  public:
    virtual ~ProxierHost() = default;
    // One line of uploader.log, "proxy: " included.
    virtual void log(const std::string& line) = 0;
    // The sentence shown for an error of the store or the network.
    virtual std::string message(const std::exception& error) = 0;
};

class Proxier final : public QObject {
    Q_OBJECT

  public:
    using Date = std::chrono::system_clock::time_point;

    struct Drive {
        DriveScope scope;
        // The local catalogue as the engine read it in this pass.
        std::vector<DriveEntry> entries;
        // Where the drive is mounted; nothing when it is not.
        std::optional<std::filesystem::path> mount;
        DriveKeys keys;
    };

    struct Context {
        std::vector<Drive> drives;
        // Uploads running or about to start.
        std::int64_t uploads = 0;
        bool metered = false;
        // The store refused this computer's keys.
        bool blocked = false;
        std::shared_ptr<ObjectStore> store;
        // Per drive, the clips editing applications hold open (the engine
        // hands the ones the offer watcher last published, `openClips`).
        std::map<UUID, std::set<std::string>> open;
    };

    // How an attempt reads and writes media; the real ones by default.
    using Probe = std::function<ClipProbe::Need(int fd)>;
    using Maker = std::function<std::optional<std::uint64_t>(int source, const std::filesystem::path& destination,
                                                             std::stop_token stop)>;

    struct Environment {
        // Where the shared defaults live; the ledger and the drive folders
        // follow the process's container.
        std::filesystem::path container;
        std::shared_ptr<Clock> clock = Clock::system();
        // The drive-use clock; Rechunker::lastActivity by default.
        std::function<std::optional<Date>()> lastActivity;
        // Free bytes where originals are downloaded; statvfs by default.
        std::function<std::uint64_t()> freeSpace;
        HTTPSession session = HTTPSession::shared();
        Probe probe;
        Maker maker;
    };

    // An attempt is refused unless more than this stays free after the
    // original is downloaded.
    static constexpr std::uint64_t freeFloor = 4'294'967'296;
    static constexpr std::int64_t defaultIdleSeconds = 60;
    static constexpr std::int64_t openIdleSeconds = 5;
    static constexpr std::chrono::seconds elsewhereWait{600};
    static constexpr std::chrono::seconds waitLogInterval{600};

    Proxier(ProxierHost& host, Environment environment, QObject* parent = nullptr);
    // Stops the attempt and the removals and waits for them; an attempt
    // still cleans up its files but records nothing.
    ~Proxier() override;

    // One pass; returns at once.
    void tick(const Context& context);

    // The drives with proxies on (setting proxyDrives), read every time.
    std::set<UUID> enabledDrives() const;
    // Turns proxies on or off for a drive; existing proxies stay.
    void setEnabled(const UUID& drive, bool on);
    // Drives whose proxies are to be removed as soon as they are mounted.
    // Main thread only; the process has one set.
    static std::set<UUID>& pendingRemovals();
    // Per drive, the drive-relative paths of the clips editing applications
    // hold open, as the offer watcher's last check found them. Main thread
    // only; the process has one map.
    static std::map<UUID, std::set<std::string>>& openClips();
    // The system's proxies among a drive's files: their count and bytes.
    static std::pair<std::int64_t, std::uint64_t> proxyUsage(const std::vector<DriveEntry>& entries);
    // This computer's identity in claim markers (proxyMacID), made once.
    std::string macID();

    // The ledger's file and the local work folder, in the Drive folder.
    static std::optional<std::filesystem::path> proxiesFolder();
    // The catalogue's files as the proxy rules see them.
    static std::vector<ProxyFile> proxyFiles(const std::vector<DriveEntry>& entries);
    // "<FILE-ID>-original.<ext>": the clip's extension when it is short and
    // letters or digits only (it comes from another computer), else "mov".
    static std::string originalName(const UUID& fileId, std::string_view clipName);

    const ProxyLedger& ledger() const { return ledger_; }
    bool working() const { return work_ != nullptr; }

  signals:
    // An attempt ended and its outcome was recorded.
    void workEnded();
    // A removal of a drive's proxies finished its deletions.
    void removalEnded();

  private:
    struct Work;
    struct Attempt;
    enum class Result { made, notNeeded, elsewhere, failed, stopped };
    struct Outcome {
        Result result = Result::failed;
        std::uint64_t bytes = 0;
        // Why an attempt failed.
        std::exception_ptr error;
    };

    void start(const ProxyFile& pick, const Drive& drive, const std::shared_ptr<ObjectStore>& store, bool isOpen);
    void finish(const Outcome& outcome);
    std::string describe(const std::exception_ptr& error);
    void removeOrphans(const Drive& drive);
    void removeAll(const Drive& drive);
    std::int64_t idleSeconds() const;
    void log(const std::string& text);
    void save();
    Date now() const { return environment_.clock->date(); }
    static Outcome run(const Attempt& attempt, std::stop_token stop);

    ProxierHost& host_;
    Environment environment_;
    SharedDefaults defaults_;
    MainQueue queue_;
    ProxyLedger ledger_;
    std::unique_ptr<Work> work_;
    std::optional<std::pair<std::string, Date>> lastWaitLog_;
    std::map<UUID, Date> skipUntil_;
    std::vector<std::jthread> removals_;
};

}  // namespace tarnu
