#pragma once

// The offer watcher: every 10 seconds while an editing application runs, it
// looks at the video files editing applications hold open on the mounted
// drives. It publishes them for the proxy pass (Proxier::openClips), so the
// clips being edited get their proxies first, and, once per drive, offers to
// turn proxies on for a drive without them whose open clips need proxies.
// Either answer is remembered in the setting "proxyOffered" and the drive is
// never offered again.
//
// Any process may take an editor's name: that only brings the card up.
// Turning proxies on needs the person's click on "Make proxies", and the
// card never takes the focus from the editor.
//
// Main thread only. The scan of open files, the sizes, the media probes and
// the thumbnail run away from it (`System::background`) and come back through
// the main queue; `checking()` keeps checks from overlapping.

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Tarnu/MainThread/MainQueue.h"
#include "Tarnu/Proxies/Offer/ProxyOfferCard.h"
#include "TarnuCore/Drive/ProxyOfferRules.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

class OfferWatcher final : public QObject {
    Q_OBJECT

  public:
    // (application name, absolute path) of one open file.
    using OpenFile = std::pair<std::string, std::string>;
    struct Mount {
        UUID drive;
        std::filesystem::path point;
    };

    // The process and file layer; `standard()` is the system's.
    struct System {
        // Names of the running applications.
        std::function<std::vector<std::string>()> runningApps;
        // Open files under the folders; called in the background.
        std::function<std::vector<OpenFile>(const std::vector<std::string>& folders)> openFiles;
        // The mounted drives: the additional drives in mount-table order,
        // then the main drive.
        std::function<std::vector<Mount>()> mounts;
        // In the background: a file's size (0 when it cannot be read),
        // whether a clip needs a proxy, a frame of it.
        std::function<std::uint64_t(const std::filesystem::path&)> fileSize;
        std::function<bool(const std::filesystem::path&)> needsProxy;
        std::function<std::optional<QImage>(const std::filesystem::path&)> thumbnail;
        // Runs a job away from the main thread.
        std::function<void(std::function<void()>)> background;
        static System standard();
    };

    // What the watcher reaches of the proxy pass and the upload log.
    struct Hooks {
        std::function<std::set<UUID>()> enabledDrives;
        std::function<void(const UUID& drive, bool on)> setEnabled;
        // One line of uploader.log.
        std::function<void(const std::string& line)> log;
    };

    static constexpr std::chrono::seconds interval{10};

    // `defaults` is the folder of the shared defaults that keep "proxyOffered".
    OfferWatcher(Hooks hooks, std::filesystem::path defaults, System system = System::standard(),
                 QObject* parent = nullptr);
    ~OfferWatcher() override;

    // Starts the 10-second check timer (first check 10 s from now); once.
    void start();
    // One check, as the timer runs it.
    void check();

    // Drives whose offer was answered ("proxyOffered"; entries that are not
    // UUIDs are ignored).
    std::set<UUID> offeredDrives() const;
    // Adds a drive to "proxyOffered", written sorted and upper-case.
    void markOffered(const UUID& drive);

    // Puts an offer on screen at the primary screen's top right.
    void show(const ProxyOfferRules::Offer& offer, const std::string& driveName, std::optional<QImage> thumbnail);
    // Takes the card away (it fades out); nothing without one.
    void dismiss();

    bool started() const { return timer_ != nullptr; }
    bool checking() const { return checking_; }
    OfferPanel* panel() const { return panel_; }
    std::optional<UUID> shown() const { return shown_; }

    // The answer of "Make proxies" and "Not now".
    void accept(const UUID& drive, const std::string& driveName);
    void decline(const UUID& drive, const std::string& driveName);

  signals:
    // A check has ended (also one that found nothing to do).
    void checked();

  private:
    struct Scan;
    void finish(const Scan& scan);

    Hooks hooks_;
    SharedDefaults defaults_;
    System system_;
    std::unique_ptr<QTimer> timer_;
    QPointer<OfferPanel> panel_;
    std::optional<UUID> shown_;
    // Probe answers by "<absolute path>|<size>", for the life of the process.
    std::map<std::string, bool> checked_;
    bool checking_ = false;
    MainQueue queue_{this};
};

}  // namespace tarnu
