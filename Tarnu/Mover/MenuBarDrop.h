#pragma once

#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tarnu/Design/ViewClock.h"
#include "Tarnu/MainThread/MainQueue.h"
#include "Tarnu/Mover/DropPanel.h"
#include "Tarnu/Mover/DropState.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "TarnuCrypto/UUID.h"

class QTimer;

namespace tarnu {

// What the drop controller needs of the application; the shell implements
// it over its root model. Main thread only.
class DropHost {
  public:
    virtual ~DropHost() = default;

    struct Drive {
        // The local id: a team drive's scope id.
        UUID id;
        // The name shown: a team drive's volume name.
        std::string name;
        bool mounted = false;
        bool readOnly = false;
        // Where it is mounted, as its drive model says.
        std::optional<std::filesystem::path> root;
    };
    // The personal workspace's live drives, the main one first (the main
    // drive alone while the list is not loaded).
    virtual std::vector<Drive> personalDrives() = 0;
    // The team drives mounted now.
    virtual std::vector<Drive> teamDrives() = 0;
    // Set-up is finished.
    virtual bool onboarded() = 0;
    // The mounter's mount point of a drive (the main drive's `mountedAt`).
    virtual std::optional<std::filesystem::path> mountURL(const UUID& drive) = 0;
    // Connects the main drive; `done` runs on the main thread once the
    // attempt ended, mounted or not.
    virtual void connectMain(std::function<void()> done) = 0;
    // Paths within the main drive of the upload engine's recent uploads.
    virtual std::vector<std::string> recentUploadPaths() = 0;
    // The drive's local catalogue; nothing when missing or unreadable.
    virtual std::optional<DriveCatalog> catalog(const UUID& drive);
    // The application's own defaults folder, where the drop remembers its
    // drive and folders (not the shared defaults of every program).
    virtual std::filesystem::path ownDefaults() = 0;
    // One line of uploader.log.
    virtual void log(std::string_view line) = 0;
    // The tray icon's frame on screen, when known.
    virtual std::optional<QRectF> trayIcon() { return std::nullopt; }
};

// What the shell asks of the drop target.
class DropControl {
  public:
    virtual ~DropControl() = default;
    // Once at a normal launch: starts the 5-second re-attach.
    virtual void start() = 0;
    // Opens the panel to wait for a drag (the tray's "Drop files…" entry and
    // the desktop entry's action).
    virtual void open() = 0;
};

// The drop target: one panel at the tray that takes dragged files and
// folders into a chosen folder of a connected drive. No Linux tray takes
// drops, so the panel itself is the target: opened from the tray's menu or
// the desktop entry's action, it waits for a drag until Escape, a click
// outside its card, or a drop. While a drag of files is over it, it shows
// where they go, opens folders the pointer rests on and scrolls by arrow
// rows; a drop copies the items into the drive's mounted volume, never over
// a file, and remembers the drive and the folder. Main thread only; every
// timer runs on the view clock, and the copies run off the main thread.
class MenuBarDrop final : public QObject, public DropControl {
    Q_OBJECT
  public:
    explicit MenuBarDrop(std::unique_ptr<DropHost> host, QObject* parent = nullptr);
    ~MenuBarDrop() override;

    // The argument the desktop entry's action passes, which a running copy
    // takes through the single-instance hand-over.
    static constexpr std::string_view openArgument = "tarnu:drop-files";
    // Whether a launch's arguments (the program first) ask for the panel.
    static bool asksToOpen(const QStringList& arguments);
    // The arguments without that word, which is no link.
    static QStringList withoutOpenArgument(QStringList arguments);

    static constexpr std::string_view driveKey = "menuBarDropDrive";
    static constexpr std::string_view foldersKey = "menuBarDropFolders";
    static constexpr double attachInterval = 5, springDelay = 0.6, pointerLeftHide = 0.35, addedHide = 1.2,
                            messageHide = 2.4, orderOutDelay = 0.18;

    // ---- DropControl
    void start() override;
    void open() override;

    // ---- What the panel's zone view calls
    DropState& state() { return state_; }
    // A drag of `count` files reached the panel.
    void dragEntered(int count);
    // The target now under the pointer; none when there is none or the drag left.
    void hover(std::optional<DropTarget> target);
    // Files let go over `target`: whether the drop was taken.
    bool drop(const std::vector<std::filesystem::path>& urls, std::optional<DropTarget> target);
    // The drag left the panel.
    void dragLeft();
    // Escape, or a click outside the card.
    void dismiss();

    // ---- The model's steps (public for the tables)
    void attach();
    void show(int count);
    std::vector<DropDrive> connectedDrives() const;
    std::optional<DropDrive> rememberedDrive() const;
    void remember(const std::optional<DropFolder>& folder, const UUID& drive);
    static std::string recentKey(const UUID& drive);
    std::vector<DropFolder> recentFolders(const UUID& drive) const;
    void loadTree(const DropDrive& drive);
    std::vector<DropFolder> ancestors(const DropFolder& folder) const;
    void reload();
    void openRow(std::size_t index);
    void enter(const DropFolder& folder);
    void back();
    void switchDrive(const DropDrive& drive);
    bool scroll(int direction);
    void scheduleHide(double seconds);
    void hide();
    bool add(const std::vector<std::filesystem::path>& urls, const std::optional<DropDrive>& drive,
             const std::optional<DropFolder>& folder);
    bool refuse(const std::string& message);
    void showFailure(const std::string& message);

    const std::vector<DropDrive>& drives() const { return drives_; }
    const std::map<std::optional<UUID>, std::vector<DropFolder>>& tree() const { return tree_; }
    bool attached() const { return attached_; }
    // The panel, once made (the first opening with widgets).
    DropPanel* panel() const { return panel_; }
    // An add's copy is running.
    int copiesRunning() const { return copiesRunning_; }

  signals:
    // An add ended: copied, refused on the way, or failed.
    void addFinished();

  private:
    std::optional<nlohmann::json> remembered(std::string_view key) const;
    void autoScroll(int direction, double since);
    void orderFront();
    void place();
    void present();
    void addInto(std::vector<std::filesystem::path> urls, DropDrive drive, std::optional<DropFolder> folder);
    void finishAdd(const DropDrive& drive, const std::optional<DropFolder>& folder, std::size_t items, int kind,
                   const std::string& message);

    std::unique_ptr<DropHost> host_;
    DropState state_;
    QPointer<DropPanel> panel_;
    QTimer* attachTimer_ = nullptr;
    Delay hideWork_;
    Delay spring_;
    Delay orderOut_;
    Delay presentWork_;
    std::vector<DropDrive> drives_;
    std::map<std::optional<UUID>, std::vector<DropFolder>> tree_;
    std::map<std::string, DropFolder> byPath_;
    // The panel was opened to wait for a drag: a drag leaving it does not
    // hide it.
    bool onIcon_ = false;
    // The pointer is over a part of the panel that has a target.
    bool onZone_ = false;
    bool attached_ = false;
    int copiesRunning_ = 0;
    MainQueue queue_{this};
};

}  // namespace tarnu
