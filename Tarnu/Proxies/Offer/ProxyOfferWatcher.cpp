/*
 * A timer on the main thread drives check(), which gathers the mounts, the settings and the
 * remembered probe answers into one Scan and hands it to a background job. The job matches the
 * files editors hold open to the mounts, probes the clips it has no answer for and picks at most
 * one offer. Its result comes back through the main queue to finish(), which shows the card,
 * publishes the open clips and ends the check. Either answer on the card is written to the
 * settings, which the next scan reads back, so that drive drops out of the candidates.
 */
#include "Tarnu/Proxies/Offer/ProxyOfferWatcher.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <mutex>
#include <thread>

#include "Tarnu/Mounting/MountTable.h"
#include "Tarnu/Proxies/Offer/ClipThumbnail.h"
#include "Tarnu/Proxies/Offer/EditorProcesses.h"
#include "Tarnu/Proxies/Offer/ProxyOfferCard.h"
#include "Tarnu/Proxies/Proxier.h"
#include "Tarnu/Proxies/Transcoder.h"
#include "Tarnu/Store/DriveScope.h"
#include "TarnuCore/Drive/ProxyRules.h"

namespace tarnu {

namespace fs = std::filesystem;

namespace {

constexpr const char* offeredKey = "proxyOffered";

bool anyEditor(const std::vector<std::string>& names) {
    return std::any_of(names.begin(), names.end(),
                       [](const std::string& name) { return ProxyOfferRules::isEditor(name); });
}

// A clip is someone else's file: opened without following a link, read only
// through the descriptor.
bool probeNeedsProxy(const fs::path& file) {
    // A file that can't be opened counts as needing no proxy, and check() remembers that answer
    // like a probed one.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    // An unreadable clip gives false as well. Proxier::run() is stricter and records it as a
    // failure.
    const bool needed = ClipProbe::probe(fd) == ClipProbe::Need::needed;
    ::close(fd);
    return needed;
}

}  // namespace

// What one check takes into the background and brings back.
struct OfferWatcher::Scan {
    // In.
    std::vector<Mount> mounts;
    std::set<UUID> enabled;
    std::set<UUID> offered;
    // While a card is up the job still collects the open clips, but skips the sizes, probes and
    // the pick.
    bool cardUp = false;
    // A copy of checked_, so the job never touches the map the main thread owns.
    std::map<std::string, bool> checked;
    // Out.
    std::map<UUID, std::set<std::string>> open;
    // Just the answers probed by this scan; finish() merges them into checked_.
    std::map<std::string, bool> answers;
    std::optional<ProxyOfferRules::Offer> offer;
    std::string driveName;
    std::optional<QImage> thumbnail;
};

OfferWatcher::System OfferWatcher::System::standard() {
    System system;
    // The scan runs in the background on the programs known when the check
    // began (the entries are read on the main thread).
    struct Known {
        std::mutex lock;
        EditorProcesses::Programs programs;  // guarded by lock
    };
    // Shared by the two functions below. Each copy of System holds it too, so it outlives a
    // watcher that goes away while a job still runs.
    auto known = std::make_shared<Known>();
    system.runningApps = [known] {
        const auto& programs = EditorProcesses::installedPrograms();
        {
            std::lock_guard guard(known->lock);
            known->programs = programs;
        }
        return EditorProcesses::runningApps(programs);
    };
    system.openFiles = [known](const std::vector<std::string>& folders) {
        EditorProcesses::Programs programs;
        {
            // The list is copied under the lock and the lock released before the scan, so
            // runningApps on the main thread doesn't wait for a slow scan.
            std::lock_guard guard(known->lock);
            programs = known->programs;
        }
        return EditorProcesses::openFiles(programs, folders);
    };
    system.mounts = [] {
        std::vector<Mount> mounts;
        const auto table = MountTable::systemMounts();
        for (const auto& [drive, point] : MountTable::systemDriveMounts(table)) mounts.push_back({drive, point});
        // The order matters: check() takes the first mount that contains a file, so an additional
        // drive wins over the main drive where their folders overlap.
        if (auto main = MountTable::systemMainMount(table)) mounts.push_back({DriveScope::main.id, *main});
        return mounts;
    };
    system.fileSize = [](const fs::path& file) -> std::uint64_t {
        std::error_code error;
        const auto size = fs::file_size(file, error);
        return error ? 0 : size;
    };
    system.needsProxy = probeNeedsProxy;
    system.thumbnail = clipThumbnail;
    // Nobody waits for this thread, so a job has to own or share whatever it uses.
    system.background = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
    return system;
}

OfferWatcher::OfferWatcher(Hooks hooks, fs::path defaults, System system, QObject* parent)
    : QObject(parent), hooks_(std::move(hooks)), defaults_(std::move(defaults)), system_(std::move(system)) {}

OfferWatcher::~OfferWatcher() {
    // Closed first, so a scan that is still running can't deliver its result to a watcher being
    // destroyed.
    queue_.close();
    if (panel_) panel_->deleteLater();
}

void OfferWatcher::start() {
    if (timer_) return;
    timer_ = std::make_unique<QTimer>();
    timer_->setInterval(interval);
    QObject::connect(timer_.get(), &QTimer::timeout, this, [this] { check(); });
    timer_->start();
}

std::set<UUID> OfferWatcher::offeredDrives() const {
    std::set<UUID> drives;
    try {
        auto value = defaults_.getValue(offeredKey);
        if (!value || !value->is_array()) return drives;
        for (const auto& item : *value)
            if (item.is_string())
                if (auto id = UUID::parse(item.get<std::string>())) drives.insert(*id);
    } catch (const std::exception&) {
    }
    return drives;
}

// Reads the stored list, adds the drive and writes the whole list back. A failed write is dropped:
// the card still closes, but the drive may be offered again.
void OfferWatcher::markOffered(const UUID& drive) {
    auto drives = offeredDrives();
    drives.insert(drive);
    std::vector<std::string> texts;
    for (const auto& id : drives) texts.push_back(id.uppercased());
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    try {
        defaults_.setValue(offeredKey, nlohmann::json(texts));
    } catch (const std::exception&) {
    }
}

void OfferWatcher::check() {
    // Proxies turned on elsewhere (the Drives pane) take the card away
    // without answering it; this runs on every tick.
    if (shown_ && hooks_.enabledDrives().count(*shown_)) dismiss();
    if (checking_) return;

    const auto running = system_.runningApps();
    if (!anyEditor(running)) {
        // Without an editor no clip counts as open, so the ones from the last scan must not stay
        // published.
        Proxier::openClips().clear();
        emit checked();
        return;
    }
    checking_ = true;
    auto scan = std::make_shared<Scan>();
    scan->mounts = system_.mounts();
    scan->enabled = hooks_.enabledDrives();
    scan->offered = offeredDrives();
    if (scan->mounts.empty()) {
        // No job will run, so finish() can't clear the flag; left set, it would block the checks
        // that follow.
        checking_ = false;
        emit checked();
        return;
    }
    scan->cardUp = panel_ != nullptr;
    scan->checked = checked_;

    // The job gets the scan and copies, not `this`. The QPointer is tested in the posted function,
    // on the main thread, where the watcher is also destroyed.
    system_.background([scan, system = system_, post = queue_.poster(), self = QPointer<OfferWatcher>(this)] {
        std::vector<std::string> folders;
        for (const auto& mount : scan->mounts) folders.push_back(mount.point.string());
        std::vector<ProxyOfferClip> clips;
        for (const auto& [app, path] : system.openFiles(folders)) {
            if (!ProxyOfferRules::isEditor(app) || !ProxyRules::isVideo(path)) continue;
            const Mount* drive = nullptr;
            std::string relative;
            for (const auto& mount : scan->mounts) {
                std::string prefix = mount.point.string();
                // The closing slash keeps "/mnt/a" from matching "/mnt/ab/x.mov". For
                // "/mnt/a/day1/x.mov" the relative path becomes "day1/x.mov".
                if (prefix.empty() || prefix.back() != '/') prefix += '/';
                if (path.starts_with(prefix)) {
                    drive = &mount;
                    relative = path.substr(prefix.size());
                    break;
                }
            }
            if (!drive) continue;
            // Recorded before the filters below, because drives with proxies already on need their
            // open clips published too.
            scan->open[drive->drive].insert(relative);
            if (scan->enabled.count(drive->drive) || scan->offered.count(drive->drive) || scan->cardUp) continue;
            const std::uint64_t size = system.fileSize(path);
            if (size < ProxyRules::minSize) continue;
            // The size is part of the key, so a file that has grown since its last probe is probed
            // again.
            const std::string key = path + "|" + std::to_string(size);
            bool needs = false;
            if (auto known = scan->checked.find(key); known != scan->checked.end()) {
                needs = known->second;
            } else {
                needs = system.needsProxy(path);
                // Kept in the scan's own map as well, so a clip open in two editors is probed
                // once.
                scan->checked[key] = needs;
                scan->answers[key] = needs;
            }
            clips.push_back({drive->drive, relative, app, needs});
        }
        if (!scan->cardUp) {
            if (auto offer = ProxyOfferRules::pick(clips, scan->enabled, scan->offered)) {
                auto mount = std::find_if(scan->mounts.begin(), scan->mounts.end(),
                                          [&](const Mount& m) { return m.drive == offer->drive; });
                if (mount != scan->mounts.end() && !offer->paths.empty()) {
                    scan->driveName = mount->point.filename().string();
                    // Loaded after the pick, so a scan reads a frame of one clip at most.
                    scan->thumbnail = system.thumbnail(mount->point / offer->paths.front());
                    scan->offer = std::move(offer);
                }
            }
        }
        post([self, scan] {
            if (self) self->finish(*scan);
        });
    });
}

void OfferWatcher::finish(const Scan& scan) {
    checked_.insert(scan.answers.begin(), scan.answers.end());
    // Tested again here, since a card may have gone up through show() while the scan ran.
    if (scan.offer && !panel_) {
        hooks_.log(fmt::format("proxy: offering proxies for {} ({} has {} clip(s) open)", scan.driveName,
                               scan.offer->app, scan.offer->paths.size()));
        show(*scan.offer, scan.driveName, scan.thumbnail);
    }
    Proxier::openClips() = scan.open;
    // Cleared before the signal, so a slot connected to it can start another check.
    checking_ = false;
    emit checked();
}

void OfferWatcher::show(const ProxyOfferRules::Offer& offer, const std::string& driveName,
                        std::optional<QImage> thumbnail) {
    ProxyOfferCard::Content content;
    content.clipName = QString::fromStdString(fs::path(offer.paths.front()).filename().string());
    // `paths` must not be empty. The first clip is named and the rest counted: three open clips
    // give 2 here.
    content.moreClips = static_cast<int>(offer.paths.size()) - 1;
    content.driveName = QString::fromStdString(driveName);
    content.appName = QString::fromStdString(offer.app);
    content.thumbnail = std::move(thumbnail);
    content.showsKey = false;
    QPointer<OfferWatcher> self(this);
    const UUID drive = offer.drive;
    content.onAccept = [self, drive, driveName] {
        if (self) self->accept(drive, driveName);
    };
    content.onDismiss = [self, drive, driveName] {
        if (self) self->decline(drive, driveName);
    };
    auto* panel = new OfferPanel(new ProxyOfferCard(std::move(content)));
    panel->adjustSize();
    if (QScreen* screen = QGuiApplication::primaryScreen())
        panel->move(OfferPanel::placement(screen->availableGeometry(), panel->size()));
    panel->show();
    panel->fadeIn();
    panel_ = panel;
    shown_ = offer.drive;
}

void OfferWatcher::dismiss() {
    if (!panel_) return;
    QPointer<OfferPanel> panel = panel_;
    // Cleared before the fade, so the watcher counts as having no card at once; the local pointer
    // carries the old panel to its deletion.
    panel_ = nullptr;
    shown_.reset();
    panel->fadeOut([panel] {
        if (!panel) return;
        panel->hide();
        panel->deleteLater();
    });
}

void OfferWatcher::accept(const UUID& drive, const std::string& driveName) {
    hooks_.setEnabled(drive, true);
    // Remembered on acceptance too, so turning proxies off later doesn't bring the offer back.
    markOffered(drive);
    hooks_.log("proxy: offer accepted for " + driveName);
    dismiss();
}

void OfferWatcher::decline(const UUID& drive, const std::string& driveName) {
    markOffered(drive);
    hooks_.log("proxy: offer declined for " + driveName);
    dismiss();
}

}  // namespace tarnu
