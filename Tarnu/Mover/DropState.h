#pragma once

#include <QObject>
#include <QRectF>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "TarnuCrypto/UUID.h"

namespace tarnu {

// What lies under the pointer on the drop card.
struct DropTarget {
    enum class Kind {
        // A row of the list; `index` points into DropState::folders.
        folder,
        // The drop zone at the top of the card.
        zone,
        // The list's header when it shows no back row, and the empty margin
        // under the last row.
        header,
        back,
        up,
        down,
    };
    Kind kind = Kind::zone;
    std::size_t index = 0;

    static DropTarget folder(std::size_t index) { return {Kind::folder, index}; }
    static DropTarget zone() { return {Kind::zone}; }
    static DropTarget header() { return {Kind::header}; }
    static DropTarget back() { return {Kind::back}; }
    static DropTarget up() { return {Kind::up}; }
    static DropTarget down() { return {Kind::down}; }

    // Only folders compare their index.
    bool operator==(const DropTarget& other) const {
        return kind == other.kind && (kind != Kind::folder || index == other.index);
    }
    // A drop is taken only here.
    bool takesDrop() const { return kind == Kind::zone || kind == Kind::folder; }
};

// One visible row of the list.
struct DropSlot {
    enum class Kind { up, folder, down };
    Kind kind = Kind::folder;
    std::size_t index = 0;

    static DropSlot up() { return {Kind::up}; }
    static DropSlot folder(std::size_t index) { return {Kind::folder, index}; }
    static DropSlot down() { return {Kind::down}; }
    bool operator==(const DropSlot& other) const {
        return kind == other.kind && (kind != Kind::folder || index == other.index);
    }
};

// One row of the list: a folder of the drive shown, or a whole drive.
struct DropFolder {
    // The folder's id in the drive's catalogue; a drive row's drive id.
    UUID id;
    std::string name;
    // Folder names from the drive's top joined by "/"; empty for a drive row.
    std::string path;
    bool hasSubfolders = false;
    // One of the recently used folders listed first at the drive's top.
    bool recent = false;
    bool isDrive = false;
    bool operator==(const DropFolder&) const = default;
};

// A drive the panel offers.
struct DropDrive {
    UUID id;
    std::string name;
    // Where the drive's files are on this computer, when known.
    std::optional<std::filesystem::path> root;
    bool operator==(const DropDrive&) const = default;
};

// What the card shows.
struct DropPhase {
    enum class Kind { failed, waiting, adding };
    Kind kind = Kind::waiting;
    // The sentence of a failure.
    std::string message;

    static DropPhase waiting() { return {Kind::waiting, {}}; }
    static DropPhase adding() { return {Kind::adding, {}}; }
    static DropPhase failed(std::string message) { return {Kind::failed, std::move(message)}; }
    bool operator==(const DropPhase&) const = default;
};

// The drop panel's model: where dragged files would go and what the pointer
// is over. Main thread only; the controller (MenuBarDrop) is its only
// writer, and every change of a field emits `changed` once. The derived
// values are computed on each read, from the fields alone.
class DropState final : public QObject {
    Q_OBJECT
  public:
    explicit DropState(QObject* parent = nullptr) : QObject(parent) {}

    // Card geometry, in card coordinates (x right from the card's left edge,
    // y down from its top edge).
    static constexpr double cardWidth = 300;
    static constexpr double zoneBand = 134;
    static constexpr double headerBottom = 166;
    static constexpr double rowHeight = 32;
    static constexpr std::size_t maxRows = 6;
    // Where the card sits in the panel, and the panel's size.
    static constexpr double cardLeft = 40, cardTop = 12, cardBottomInset = 48;
    static constexpr double panelWidth = 380, panelHeight = 430;

    // ---- Fields
    DropPhase phase = DropPhase::waiting();
    // Items dragged (set at opening) or being added (set at the drop).
    int count = 0;
    // The card is shown; its scale, offset and opacity follow.
    bool presented = false;
    std::optional<DropTarget> hover;
    // The drive whose folders are listed; none while choosing among drives.
    std::optional<DropDrive> drive;
    // How many drives the panel offers.
    int drives = 0;
    // The title's name when neither folder nor drive is chosen.
    std::string fallback = "Tarnu";
    // Folders opened from the drive's top, outermost first.
    std::vector<DropFolder> trail;
    // The rows of the current level.
    std::vector<DropFolder> folders;
    // The first folder row shown when there are more than six.
    int firstRow = 0;
    // The name after "Adding to ".
    std::string addingTo = "Tarnu";

    // Sets a field and tells the views when it changed.
    template <typename T>
    void set(T DropState::*field, T value) {
        if (this->*field == value) return;
        this->*field = std::move(value);
        emit changed();
    }

    // ---- Derived values
    // The last folder of the trail, else the drive's name, else `fallback`.
    std::string placeName() const;
    bool canGoBack() const { return !trail.empty() || (drive && drives > 1); }
    bool choosingDrive() const { return !drive && drives >= 2; }
    bool showsList() const { return phase.kind == DropPhase::Kind::waiting && (!folders.empty() || canGoBack()); }
    // The rows on screen, at most six.
    std::vector<DropSlot> visibleRows() const;
    double cardHeight() const;
    // The target at a point of the card; none outside it. Both ends of each
    // range hit.
    std::optional<DropTarget> target(double x, double y) const;

    // ---- Texts
    // "1 item", else the count in digits and " items".
    static std::string countText(int count);
    std::string title() const;
    std::string subtitle() const;
    // The zone's symbol, or "MenuBarIcon" for the brand mark.
    std::string zoneIcon() const;
    // The back row's name (the level above), when the header is a back row.
    std::optional<std::string> backName() const;
    // The header's caption when it has no back row.
    std::string caption() const;
    // A folder row's symbol at index i, highlighted or not.
    std::string rowIcon(std::size_t index, bool highlighted) const;
    // A recent folder's parent path with " › " between the names; empty for
    // a top-level or not recent folder.
    std::string parentPath(std::size_t index) const;
    // The row is the first not-recent row after a recent one.
    bool hasDivider(std::size_t index) const;

    // The zone view's point (y down from the panel's top) in card coordinates.
    static QPointF cardPoint(QPointF panelPoint) { return {panelPoint.x() - cardLeft, panelPoint.y() - cardTop}; }

  signals:
    void changed();
};

// The panel's frame, its card 6 points below the tray icon's `icon`, centred
// on it and kept 8 points inside the screen's `visible` area (the right-hand
// margin wins on a narrow screen); with no icon, at the visible area's top
// right. The panel never reaches below the visible area.
QRectF dropPanelFrame(const std::optional<QRectF>& icon, const QRectF& visible);

}  // namespace tarnu
