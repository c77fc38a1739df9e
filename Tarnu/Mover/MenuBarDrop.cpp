/*
 * Drives the drop panel: it opens the card, lets a resting drag move through drives and folders,
 * and copies what is dropped. open and dragEntered lead to show, which resets DropState, the model
 * the views draw from; hover then arms one timer, spring_, to open a row, go back or scroll. A
 * drop runs through add and addInto to a copy on a pool thread, whose result returns to finishAdd.
 * A drive's tree must be loaded before reload builds rows from it, and reload drops the hover and
 * the timer because both refer to the old rows.
 */
#include "Tarnu/Mover/MenuBarDrop.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "SearchIndex/SearchText.h"
#include "Tarnu/Mover/DropCopy.h"
#include "Tarnu/Mover/DropPanel.h"
#include "Tarnu/Mover/Mover.h"
#include "Tarnu/Store/DriveScope.h"
#include "TarnuCore/Platform/PathSafety.h"
#include "TarnuCore/Platform/SharedDefaults.h"

namespace tarnu {

namespace {

const UUID& mainDrive() { return DriveScope::main.id; }

// Every "/"-separated part of a drive path is one safe name: a path that
// another computer built from "..", or from a name holding "/", is never
// offered as a place to copy into.
bool isSafeDrivePath(const std::string& path) { return containedJoinPath("/", path).has_value(); }

}  // namespace

std::optional<DriveCatalog> DropHost::catalog(const UUID& drive) { return DriveCatalog::load(DriveScope{drive}); }

MenuBarDrop::MenuBarDrop(std::unique_ptr<DropHost> host, QObject* parent) : QObject(parent), host_(std::move(host)) {}

// The queue closes first, so a copy that ends now cannot post into an object being destroyed. The
// panel is deleted here, while the controller's members still exist; if it is already gone, the
// pointer is null and the delete does nothing.
MenuBarDrop::~MenuBarDrop() {
    queue_.close();
    delete panel_.data();
}

bool MenuBarDrop::asksToOpen(const QStringList& arguments) {
    // Starts at 1 because the first argument is the program's name.
    for (qsizetype at = 1; at < arguments.size(); ++at)
        if (arguments[at] == QLatin1String(openArgument.data(), qsizetype(openArgument.size()))) return true;
    return false;
}

QStringList MenuBarDrop::withoutOpenArgument(QStringList arguments) {
    arguments.removeAll(QString::fromUtf8(openArgument.data(), qsizetype(openArgument.size())));
    return arguments;
}

// ---- Attaching

void MenuBarDrop::start() {
    attach();
    // A second start attaches if needed but makes no second timer.
    if (attachTimer_) return;
    attachTimer_ = new QTimer(this);
    attachTimer_->setInterval(int(attachInterval * 1000));
    connect(attachTimer_, &QTimer::timeout, this, &MenuBarDrop::attach);
    attachTimer_->start();
}

void MenuBarDrop::attach() {
    // The tray takes no drops here: the tray's entry and the desktop action
    // open the panel, so being attached is being ready for them.
    if (attached_) return;
    attached_ = true;
    host_->log("menu bar drop: ready");
}

void MenuBarDrop::open() {
    // Marks a panel opened to wait, without a drag. It must be set before show: orderFront reads
    // it to take the keyboard, and hover reads it to keep the card open when the pointer leaves.
    onIcon_ = true;
    show(0);
}

// ---- Opening

void MenuBarDrop::show(int count) {
    hideWork_.cancel();
    state_.set(&DropState::count, count);
    // Widgets need a QApplication. Under any other application object there is no panel, and the
    // state is still kept up to date.
    if (!panel_ && qobject_cast<QApplication*>(QCoreApplication::instance())) panel_ = new DropPanel(*this);
    const bool up = panel_ && panel_->isVisible() && state_.presented;
    if (!up) {
        state_.set(&DropState::phase, DropPhase::waiting());
        state_.set(&DropState::trail, {});
        drives_ = connectedDrives();
        state_.set(&DropState::drives, static_cast<int>(drives_.size()));
        const auto remembered = rememberedDrive();
        state_.set(&DropState::fallback, remembered ? remembered->name : std::string("Tarnu"));
        // A single drive is opened straight away; with several the card lists the drives first.
        state_.set(&DropState::drive, drives_.size() == 1 ? std::optional(drives_.front()) : std::nullopt);
        if (state_.drive) loadTree(*state_.drive);
        reload();
        place();
        // The card has to be seen as not presented before it is presented, or there would be no
        // change to animate. That is why the true value is set later through the view clock and
        // not here.
        if (!panel_ || !panel_->isVisible()) state_.set(&DropState::presented, false);
        orderFront();
        presentWork_ = ViewClock::shared()->after(0, this, [this] { state_.set(&DropState::presented, true); });
    }
}

void MenuBarDrop::place() {
    if (!panel_) return;
    QScreen* screen = QGuiApplication::primaryScreen();
    const auto icon = host_->trayIcon();
    // The icon's screen wins over the primary one, but only if its centre lies on a screen.
    if (icon) {
        if (auto* at = QGuiApplication::screenAt(icon->center().toPoint())) screen = at;
    }
    if (!screen) return;
    panel_->setGeometry(dropPanelFrame(icon, QRectF(screen->availableGeometry())).toRect());
}

void MenuBarDrop::orderFront() {
    // A hide that is still fading out would otherwise put the window away before `presented` turns
    // true again.
    orderOut_.cancel();
    if (!panel_) return;
    panel_->show();
    if (QGuiApplication::platformName() != QLatin1String("offscreen")) panel_->raise();
    // Opened to wait, the panel takes the keyboard so that Escape closes it.
    if (onIcon_) {
        panel_->activateWindow();
        panel_->zone()->setFocus();
    }
}

// The list is never empty: if no writable drive is connected, the main drive is offered without a
// root, and add connects it at the drop. Personal drives must be mounted to count; team drives
// need only be writable.
std::vector<DropDrive> MenuBarDrop::connectedDrives() const {
    std::vector<DropDrive> out;
    const auto personal = host_->personalDrives();
    for (const auto& drive : personal)
        if (drive.mounted && !drive.readOnly) out.push_back({drive.id, drive.name, drive.root});
    for (const auto& drive : host_->teamDrives())
        if (!drive.readOnly) out.push_back({drive.id, drive.name, drive.root});
    if (!out.empty()) return out;
    std::string name = "Tarnu";
    for (const auto& drive : personal)
        if (drive.id == mainDrive()) {
            name = drive.name;
            break;
        }
    return {DropDrive{mainDrive(), name, std::nullopt}};
}

// ---- Remembered choices

std::string MenuBarDrop::recentKey(const UUID& drive) {
    // The main drive uses the bare key, any other drive the key with its id appended, so each
    // drive has its own recent folders.
    if (drive == mainDrive()) return std::string(foldersKey);
    return std::string(foldersKey) + "." + drive.lowercased();
}

std::optional<nlohmann::json> MenuBarDrop::remembered(std::string_view key) const {
    // A memory that cannot be read is no memory: the drop goes on without it.
    try {
        return SharedDefaults(host_->ownDefaults()).getValue(key);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The stored id counts only while its drive is among drives_. An unreadable id or a drive no
// longer offered falls back to the first one, so drives_ must be filled before the call.
std::optional<DropDrive> MenuBarDrop::rememberedDrive() const {
    const auto stored = remembered(driveKey);
    const auto id = stored && stored->is_string() ? UUID::parse(stored->get<std::string>()) : std::nullopt;
    if (id)
        for (const auto& drive : drives_)
            if (drive.id == *id) return drive;
    if (!drives_.empty()) return drives_.front();
    return std::nullopt;
}

void MenuBarDrop::remember(const std::optional<DropFolder>& folder, const UUID& drive) {
    // The application's own folder is made on first use; a memory that
    // cannot be written costs the next drop its suggestion, never this drop.
    try {
        std::error_code error;
        std::filesystem::create_directories(host_->ownDefaults(), error);
        SharedDefaults defaults(host_->ownDefaults());
        defaults.setString(driveKey, drive.uppercased());
        // A drop at a drive's top remembers the drive and leaves its recent folders as they were.
        if (!folder) return;
        defaults.update(recentKey(drive),
                        [&](const std::optional<nlohmann::json>& stored) -> std::optional<nlohmann::json> {
                            // The folder moves to the front without appearing twice, and three are
                            // kept: A, B, C becomes B, A, C after a drop into B, and D, A, B after
                            // one into D.
                            std::vector<std::string> paths;
                            if (stored && stored->is_array())
                                for (const auto& each : *stored)
                                    if (each.is_string() && each.get<std::string>() != folder->path)
                                        paths.push_back(each.get<std::string>());
                            paths.insert(paths.begin(), folder->path);
                            if (paths.size() > 3) paths.resize(3);
                            return nlohmann::json(paths);
                        });
    } catch (const std::exception&) {
    }
}

// Remembered folders come first, then, for the main drive, the folders of recent uploads.
// Candidates are looked up in byPath_, so the tree must be that of `drive`, and a folder that has
// since gone from the catalogue drops out.
std::vector<DropFolder> MenuBarDrop::recentFolders(const UUID& drive) const {
    std::vector<std::string> candidates;
    if (auto stored = remembered(recentKey(drive)); stored && stored->is_array())
        for (const auto& each : *stored)
            if (each.is_string()) candidates.push_back(each.get<std::string>());
    if (drive == mainDrive())
        for (const auto& path : host_->recentUploadPaths()) {
            const auto slash = path.rfind('/');
            // Cuts an upload's path to its folder: "Work/a.txt" gives "Work". A file at the top
            // gives an empty string, which the loop below skips.
            candidates.push_back(slash == std::string::npos ? std::string() : path.substr(0, slash));
        }
    std::vector<DropFolder> out;
    std::set<std::string> met;
    bool nested = false;
    for (const auto& path : candidates) {
        if (out.size() == 3) break;
        // The set keeps a folder that is both remembered and recently uploaded to from being
        // listed twice.
        if (path.empty() || !met.insert(path).second) continue;
        auto found = byPath_.find(path);
        if (found == byPath_.end()) continue;
        DropFolder folder = found->second;
        folder.recent = true;
        folder.isDrive = false;
        nested = nested || path.find('/') != std::string::npos;
        out.push_back(std::move(folder));
    }
    // Top-level folders are grouped under the empty parent. With five of them, recent "Work" and
    // "Music" give no recent rows, but a recent "Work/Plans" keeps the whole list, since it saves
    // opening a folder.
    const auto top = tree_.find(std::nullopt);
    const std::size_t topCount = top == tree_.end() ? 0 : top->second.size();
    // At most six top-level folders, all of them on the first screen: the
    // recent ones would only repeat rows.
    if (topCount > DropState::maxRows || nested) return out;
    return {};
}

// ---- The tree

void MenuBarDrop::loadTree(const DropDrive& drive) {
    // Cleared before the catalogue is read, so a drive without one shows no folders instead of
    // those of the drive before.
    tree_.clear();
    byPath_.clear();
    const auto catalog = host_->catalog(drive.id);
    if (!catalog) return;
    // These pointers lead into the entries of the local catalogue, which stays unchanged until the
    // end of the method.
    std::vector<const DriveEntry*> folders;
    std::set<UUID> parents;
    for (const auto& entry : catalog->entries)
        if (entry.state == DriveEntry::State::folder && !entry.name.starts_with('.')) folders.push_back(&entry);
    // Gathered from the listed folders alone, so a folder that holds just files or dot folders
    // does not count as having subfolders.
    for (const auto* entry : folders)
        if (entry->parentId) parents.insert(*entry->parentId);
    const auto lookup = DriveCatalog::lookup(catalog->entries);
    for (const auto* entry : folders) {
        const auto path = DriveCatalog::path(*entry, lookup);
        if (!path || !isSafeDrivePath(*path)) continue;
        tree_[entry->parentId].push_back(
            DropFolder{entry->fileId, entry->name, *path, parents.contains(entry->fileId), false, false});
    }
    for (auto& [parent, group] : tree_) {
        // Folders whose names compare equal keep the catalogue's order. The sort comes before
        // byPath_ is filled because emplace keeps the first folder met for a path.
        std::stable_sort(group.begin(), group.end(), [](const DropFolder& a, const DropFolder& b) {
            return SearchText::standardCompare(a.name, b.name) < 0;
        });
        for (const auto& folder : group) byPath_.emplace(folder.path, folder);
    }
}

// For "Work/Plans/May" this looks up "Work" and then "Work/Plans"; the folder itself is left out
// for enter to add. An ancestor that is not in the tree is skipped, so the trail can be shorter
// than the path.
std::vector<DropFolder> MenuBarDrop::ancestors(const DropFolder& folder) const {
    std::vector<std::string> parts;
    std::string part;
    // The added slash ends the last part, which would otherwise never be stored.
    for (char c : folder.path + "/") {
        if (c != '/') {
            part += c;
            continue;
        }
        if (!part.empty()) parts.push_back(std::move(part));
        // After the move the string's content is unspecified, so it is cleared before it is used
        // again.
        part.clear();
    }
    std::vector<DropFolder> out;
    std::string prefix;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        prefix += (i ? "/" : "") + parts[i];
        if (auto found = byPath_.find(prefix); found != byPath_.end()) out.push_back(found->second);
    }
    return out;
}

// Rebuilds the rows for the current drive and trail, so whoever changes either must call it
// afterwards. Without a drive the rows are the drives themselves.
void MenuBarDrop::reload() {
    std::vector<DropFolder> rows;
    if (!state_.drive) {
        for (const auto& drive : drives_) rows.push_back(DropFolder{drive.id, drive.name, "", true, false, true});
    } else {
        std::optional<UUID> parent;
        if (!state_.trail.empty()) parent = state_.trail.back().id;
        // Recent folders stand above the top level, which still lists its own folders in full, so
        // one folder can have two rows.
        if (state_.trail.empty()) rows = recentFolders(state_.drive->id);
        if (auto found = tree_.find(parent); found != tree_.end())
            rows.insert(rows.end(), found->second.begin(), found->second.end());
    }
    state_.set(&DropState::folders, std::move(rows));
    state_.set(&DropState::firstRow, 0);
    // A hovered index would now point at a different folder. With the hover cleared, the next
    // report of a still pointer counts as new and starts a fresh wait on the new row.
    state_.set(&DropState::hover, std::optional<DropTarget>());
    spring_.cancel();
}

// ---- Moving through folders and drives

void MenuBarDrop::openRow(std::size_t index) {
    if (index >= state_.folders.size()) return;
    // A copy, because entering the folder replaces the vector this row lives in.
    const DropFolder row = state_.folders[index];
    if (row.isDrive) {
        for (const auto& drive : drives_)
            if (drive.id == row.id) return switchDrive(drive);
        return;
    }
    enter(row);
}

void MenuBarDrop::switchDrive(const DropDrive& drive) {
    // The tree is loaded before reload, which would otherwise list the folders of the drive shown
    // before.
    loadTree(drive);
    state_.set(&DropState::drive, std::optional(drive));
    state_.set(&DropState::trail, {});
    reload();
}

// An ordinary row lies directly under the current trail and extends it. A recent one can lie at
// any depth, so its trail is rebuilt from its path, and going back leads through its real parents.
void MenuBarDrop::enter(const DropFolder& folder) {
    std::vector<DropFolder> trail;
    if (folder.recent) {
        trail = ancestors(folder);
    } else {
        trail = state_.trail;
    }
    DropFolder entered = folder;
    // In the trail it is a plain folder. The flag would mark it as a suggestion.
    entered.recent = false;
    trail.push_back(entered);
    state_.set(&DropState::trail, std::move(trail));
    reload();
}

// Closes the last folder, or at a drive's top returns to the list of drives. It does not check
// that there is a level above; the spring timer asks canGoBack first.
void MenuBarDrop::back() {
    if (!state_.trail.empty()) {
        auto trail = state_.trail;
        trail.pop_back();
        state_.set(&DropState::trail, std::move(trail));
    } else {
        state_.set(&DropState::drive, std::optional<DropDrive>());
    }
    reload();
}

// ---- The pointer

void MenuBarDrop::dragEntered(int count) {
    hideWork_.cancel();
    // A drag that comes while the card is up keeps its place; only the count changes.
    if (panel_ && panel_->isVisible() && state_.presented && state_.phase == DropPhase::waiting()) {
        state_.set(&DropState::count, count);
        return;
    }
    show(count);
}

void MenuBarDrop::dragLeft() { hover(std::nullopt); }

// Clearing onIcon_ and the hover comes before the hide is scheduled, so the hide without delay
// takes the place of the longer one that hover may just have set.
void MenuBarDrop::dismiss() {
    onIcon_ = false;
    hover(std::nullopt);
    scheduleHide(0);
}

void MenuBarDrop::hover(std::optional<DropTarget> target) {
    onZone_ = target.has_value();
    // Stands before the early return below, so that even an unchanged target keeps the card from
    // closing.
    if (target) hideWork_.cancel();
    // A still pointer is reported again and again. Returning here leaves the running timer alone;
    // restarting it each time would mean that a row never opens.
    if (target == state_.hover) return;
    state_.set(&DropState::hover, target);
    spring_.cancel();
    if (!target) {
        // A card opened to wait stays when the pointer leaves. While adding or showing a failure,
        // the hide is already scheduled elsewhere and keeps its own delay.
        if (!onIcon_ && state_.phase == DropPhase::waiting()) scheduleHide(pointerLeftHide);
        return;
    }
    switch (target->kind) {
        case DropTarget::Kind::back:
            spring_ = ViewClock::shared()->after(springDelay, this, [this] {
                // Asked again when the timer fires, since the level may have changed during the
                // wait.
                if (state_.canGoBack()) back();
            });
            return;
        case DropTarget::Kind::up:
        case DropTarget::Kind::down:
            autoScroll(target->kind == DropTarget::Kind::up ? -1 : 1, ViewClock::shared()->now());
            return;
        case DropTarget::Kind::zone:
        case DropTarget::Kind::header:
            return;
        case DropTarget::Kind::folder: {
            const std::size_t i = target->index;
            if (i >= state_.folders.size()) return;
            const auto& row = state_.folders[i];
            // A folder without subfolders has nothing to open into, so resting on it starts no
            // timer; it can still take the drop.
            if (row.hasSubfolders || row.isDrive)
                spring_ = ViewClock::shared()->after(springDelay, this, [this, i] { openRow(i); });
            return;
        }
    }
}

void MenuBarDrop::autoScroll(int direction, double since) {
    const double elapsed = ViewClock::shared()->now() - since;
    const double step = elapsed < 0.8 ? 0.22 : elapsed < 1.6 ? 0.11 : 0.055;
    spring_ = ViewClock::shared()->after(step, this, [this, direction, since] {
        if (scroll(direction)) autoScroll(direction, since);
    });
}

// The arrow rows are the limits: no up row means the list is at its start, no down row that its
// end is visible. Ten folders scroll from firstRow 0 to 5 and stop there. False tells autoScroll
// to end.
bool MenuBarDrop::scroll(int direction) {
    const auto rows = state_.visibleRows();
    const bool hasUp = std::find(rows.begin(), rows.end(), DropSlot::up()) != rows.end();
    const bool hasDown = std::find(rows.begin(), rows.end(), DropSlot::down()) != rows.end();
    if ((direction <= 0 && hasUp) || (direction > 0 && hasDown)) {
        state_.set(&DropState::firstRow, state_.firstRow + direction);
        return true;
    }
    return false;
}

// ---- Hiding

void MenuBarDrop::scheduleHide(double seconds) {
    hideWork_ = ViewClock::shared()->after(seconds, this, [this] { hide(); });
}

// The card fades first and the window goes after orderOutDelay, or the fade would not be seen.
void MenuBarDrop::hide() {
    if (!state_.presented) return;
    spring_.cancel();
    // A presentation still waiting for its turn would bring the card back right after this.
    presentWork_.cancel();
    state_.set(&DropState::presented, false);
    orderOut_ = ViewClock::shared()->after(orderOutDelay, this, [this] {
        // Checked again because the card may have been presented anew during the delay.
        if (!state_.presented && panel_) panel_->hide();
    });
}

// ---- Dropping

bool MenuBarDrop::drop(const std::vector<std::filesystem::path>& urls, std::optional<DropTarget> target) {
    if (!target) return false;
    std::optional<DropDrive> drive;
    std::optional<DropFolder> folder;
    switch (target->kind) {
        case DropTarget::Kind::zone:
            // While drives are being chosen, the zone stands for the remembered drive, the one
            // whose name show put into the title.
            drive = state_.drive ? state_.drive : rememberedDrive();
            if (!state_.trail.empty()) folder = state_.trail.back();
            break;
        case DropTarget::Kind::folder: {
            // The rows can have changed since the target was found, so the index is checked again.
            if (target->index >= state_.folders.size()) return false;
            const DropFolder& row = state_.folders[target->index];
            if (row.isDrive) {
                for (const auto& each : drives_)
                    if (each.id == row.id) drive = each;
                if (!drive) return false;
            } else {
                drive = state_.drive;
                folder = row;
            }
            break;
        }
        // The header, the back row and the arrows take no drop.
        default:
            return false;
    }
    return add(urls, drive, folder);
}

// Accepts the drop and starts the copy without waiting for it. False means that nothing was
// started: no drive, no files, or set-up not finished.
bool MenuBarDrop::add(const std::vector<std::filesystem::path>& urls, const std::optional<DropDrive>& drive,
                      const std::optional<DropFolder>& folder) {
    if (!drive || urls.empty()) return false;
    spring_.cancel();
    state_.set(&DropState::hover, std::optional<DropTarget>());
    state_.set(&DropState::count, static_cast<int>(urls.size()));
    state_.set(&DropState::addingTo, folder ? folder->name : drive->name);
    // Before the set-up check: a refused add still remembers where it went.
    remember(folder, drive->id);
    if (!host_->onboarded()) return refuse("Finish setting up Tarnu first");
    state_.set(&DropState::phase, DropPhase::adding());
    onIcon_ = false;
    // The card closes after its own delay while the copy may still be running.
    scheduleHide(addedHide);
    // Counted up once per accepted drop and down once in addInto, when there is no root, or in
    // finishAdd. A new way out must count down too.
    ++copiesRunning_;
    if (drive->id == mainDrive() && !host_->mountURL(mainDrive())) {
        // The host may call back after the controller is gone, so the guard is tested before any
        // member is touched.
        host_->connectMain([this, guard = QPointer<MenuBarDrop>(this), urls, drive = *drive, folder] {
            if (guard) addInto(urls, drive, folder);
        });
    } else {
        // On the next turn, as the connection's wait would: the answer comes first.
        QTimer::singleShot(0, this, [this, urls, drive = *drive, folder] { addInto(urls, drive, folder); });
    }
    return true;
}

// Runs when the main drive has had its chance to connect, so the mount is asked for afresh. Other
// drives can fall back to the root known when the card opened; the main drive without a mount is
// reported as not connected.
void MenuBarDrop::addInto(std::vector<std::filesystem::path> urls, DropDrive drive, std::optional<DropFolder> folder) {
    std::optional<std::filesystem::path> root = host_->mountURL(drive.id);
    if (!root && drive.id != mainDrive()) root = drive.root;
    if (!root) {
        --copiesRunning_;
        showFailure(drive.name + " isn't connected");
        emit addFinished();
        return;
    }
    // Items already in the drive stay where they are: compared by whole
    // components, so "Tarnu Stuff" is not inside "Tarnu".
    const std::string rootPath = root->lexically_normal().string();
    std::vector<std::filesystem::path> items;
    for (const auto& url : urls)
        if (!Mover::isWithin(url.lexically_normal().string(), rootPath)) items.push_back(url);
    const std::string path = folder ? folder->path : std::string();
    // The answer comes back through the controller's queue, which is closed
    // first thing when the controller goes, so a late copy reaches nothing.
    QThreadPool::globalInstance()->start([this, post = queue_.poster(), items, root = *root, path, drive, folder] {
        // On the pool thread the copy works with captured values alone; `this` is used again only
        // in the posted function.
        auto outcome = DropCopy::copyItems(items, root, path);
        post([this, drive, folder, count = items.size(), outcome = std::move(outcome)] {
            finishAdd(drive, folder, count, static_cast<int>(outcome.kind), outcome.message);
        });
    });
}

// Back on the controller's side with the result. Success changes nothing on the card, whose hide
// was already scheduled by add; a failure brings it back with its message.
void MenuBarDrop::finishAdd(const DropDrive& drive, const std::optional<DropFolder>& folder, std::size_t items,
                            int kind, const std::string& message) {
    --copiesRunning_;
    // The target folder went away, which gets its own sentence and no log line.
    if (kind == static_cast<int>(DropCopy::Outcome::Kind::gone)) {
        showFailure((folder ? folder->name : std::string("That folder")) + " is gone");
        emit addFinished();
        return;
    }
    // Neither the folder nor the items are named: the log is not a record
    // of what a person keeps where.
    std::string line = "menu bar drop: " + std::to_string(items) + " item(s) into " +
                       (folder ? "a folder" : "the top folder") + " of " +
                       (drive.id == mainDrive() ? std::string("the main drive") : "drive " + drive.id.uppercased());
    if (kind == static_cast<int>(DropCopy::Outcome::Kind::failed)) line += ", " + message;
    host_->log(line);
    if (kind == static_cast<int>(DropCopy::Outcome::Kind::failed)) showFailure(message);
    emit addFinished();
}

// ---- Messages

bool MenuBarDrop::refuse(const std::string& message) {
    state_.set(&DropState::phase, DropPhase::failed(message));
    scheduleHide(messageHide);
    return false;
}

void MenuBarDrop::showFailure(const std::string& message) {
    // The short hide set when the drop was taken would cut the message off; a new one is scheduled
    // at the end.
    hideWork_.cancel();
    if (panel_ && panel_->isVisible() && state_.presented) {
        state_.set(&DropState::phase, DropPhase::failed(message));
    } else {
        // The card has closed during the copy. The message is set before the window returns, so
        // that the old "Adding to" text does not flash up, and the card is presented a turn later
        // so that it animates in.
        state_.set(&DropState::phase, DropPhase::failed(message));
        orderFront();
        presentWork_ = ViewClock::shared()->after(0, this, [this] { state_.set(&DropState::presented, true); });
    }
    scheduleHide(messageHide);
}

}  // namespace tarnu
