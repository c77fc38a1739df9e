/*
 * Works out the drop card's rows, height, hit targets and texts from the model's fields, and the
 * panel's frame on the screen. The rows from visibleRows are the base of the layout: cardHeight
 * counts them and target indexes into them, so the two agree for the same fields. Nothing here
 * writes a field or keeps a result, so each answer holds for the fields as they stand at the call.
 */
#include "Tarnu/Mover/DropState.h"

#include <algorithm>
#include <cmath>

namespace tarnu {

std::string DropState::placeName() const {
    if (!trail.empty()) return trail.back().name;
    if (drive) return drive->name;
    return fallback;
}

// The arrow rows take their place out of the six. With ten folders, firstRow 0 gives folders 0 to
// 4 and a down row; firstRow 3 gives up, folders 3 to 6 and down; firstRow 5 gives up and folders
// 5 to 9, the end of the list.
std::vector<DropSlot> DropState::visibleRows() const {
    std::vector<DropSlot> out;
    const std::size_t n = folders.size();
    if (n <= maxRows) {
        for (std::size_t i = 0; i < n; ++i) out.push_back(DropSlot::folder(i));
        return out;
    }
    const bool scrolled = firstRow > 0;
    // A firstRow past the end still shows the last folder. More than maxRows folders are left
    // here, so n - 1 cannot wrap.
    const std::size_t start = scrolled ? std::min<std::size_t>(static_cast<std::size_t>(firstRow), n - 1) : 0;
    std::size_t room = scrolled ? maxRows - 1 : maxRows;
    // Tested before the down row takes its place, so the last folder is never hidden behind a down
    // row it could have replaced.
    const bool more = start + room < n;
    if (more) --room;
    if (scrolled) out.push_back(DropSlot::up());
    for (std::size_t i = start; i < std::min(start + room, n); ++i) out.push_back(DropSlot::folder(i));
    if (more) out.push_back(DropSlot::down());
    return out;
}

double DropState::cardHeight() const {
    // The zone band and a 10 margin; with the list, the header, the rows and
    // a 12 margin under the last one.
    return showsList() ? 178 + rowHeight * static_cast<double>(visibleRows().size()) : 144;
}

// With the list shown, y = 200 gives (200 - 166) / 32 = 1.06, hence row 1. A hit on row k is
// translated through the visible rows, so a folder target carries its index in `folders` and not
// its place on screen.
std::optional<DropTarget> DropState::target(double x, double y) const {
    if (x < 0 || x > cardWidth || y < 0 || y > cardHeight()) return std::nullopt;
    // While adding or after a failure there is no list, and the whole card counts as the zone.
    if (y < zoneBand || !showsList()) return DropTarget::zone();
    if (y < headerBottom) return canGoBack() ? DropTarget::back() : DropTarget::header();
    const auto rows = visibleRows();
    const auto k = static_cast<std::size_t>(std::floor((y - headerBottom) / rowHeight));
    // The margin under the last row: three rows end at 262 and the card at 274, so y = 265 gives k
    // = 3.
    if (k >= rows.size()) return DropTarget::header();
    switch (rows[k].kind) {
        case DropSlot::Kind::up:
            return DropTarget::up();
        case DropSlot::Kind::down:
            return DropTarget::down();
        case DropSlot::Kind::folder:
            break;
    }
    return DropTarget::folder(rows[k].index);
}

std::string DropState::countText(int count) { return count == 1 ? "1 item" : std::to_string(count) + " items"; }

std::string DropState::title() const {
    switch (phase.kind) {
        case DropPhase::Kind::failed:
            return phase.message;
        case DropPhase::Kind::adding:
            return "Adding to " + addingTo;
        case DropPhase::Kind::waiting:
            break;
    }
    if (hover == DropTarget::zone()) return "Release to add";
    return "Drop to add to " + placeName();
}

std::string DropState::subtitle() const {
    if (phase.kind == DropPhase::Kind::failed) return "Nothing was uploaded";
    std::string text = countText(count);
    if (phase.kind == DropPhase::Kind::waiting && hover == DropTarget::zone() && !trail.empty())
        text += " into " + placeName();
    return text;
}

std::string DropState::zoneIcon() const {
    switch (phase.kind) {
        case DropPhase::Kind::adding:
            return "checkmark.circle";
        case DropPhase::Kind::failed:
            return "exclamationmark.circle";
        case DropPhase::Kind::waiting:
            break;
    }
    if (!trail.empty()) return "folder";
    if (drive && drives > 1) return "externaldrive";
    return "MenuBarIcon";
}

std::optional<std::string> DropState::backName() const {
    if (!canGoBack()) return std::nullopt;
    // The level above is the last folder but one; from a first-level folder it is the drive's top.
    if (trail.size() >= 2) return trail[trail.size() - 2].name;
    if (trail.size() == 1) return drive ? drive->name : std::string("Tarnu");
    return std::string("Drives");
}

std::string DropState::caption() const { return choosingDrive() ? "Or into a drive" : "Or into a folder"; }

std::string DropState::rowIcon(std::size_t index, bool highlighted) const {
    if (index >= folders.size()) return {};
    const auto& row = folders[index];
    if (row.isDrive) return "externaldrive";
    if (row.recent) return "clock";
    return highlighted ? "folder.fill" : "folder";
}

// "Work/Plans/May" gives "Work › Plans": the folder's own name is cut off with the last slash.
std::string DropState::parentPath(std::size_t index) const {
    if (index >= folders.size() || !folders[index].recent) return {};
    const std::string& path = folders[index].path;
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return {};
    std::string out;
    for (char c : path.substr(0, slash)) {
        if (c == '/')
            out += " \u203A ";
        else
            out += c;
    }
    return out;
}

bool DropState::hasDivider(std::size_t index) const {
    return index > 0 && index < folders.size() && !folders[index].recent && folders[index - 1].recent;
}

QRectF dropPanelFrame(const std::optional<QRectF>& icon, const QRectF& visible) {
    constexpr double margin = 8, belowIcon = 6;
    const double w = DropState::panelWidth, h = DropState::panelHeight;
    // Without an icon the card hangs from the visible area's top right, as
    // under an icon at that corner.
    const QRectF anchor = icon ? *icon : QRectF(visible.right() - w / 2, visible.top(), 0, 0);
    double x = anchor.center().x() - w / 2;
    // The left margin is applied first and the right one after it. On an area from 0 to 1920, an
    // icon centred at 1900 gives x = 1710, pulled back to 1920 - 380 - 8 = 1532.
    x = std::max(x, visible.left() + margin);
    x = std::min(x, visible.right() - w - margin);
    // The card starts cardTop below the panel's own top, so that much is taken off to leave the
    // gap between icon and card, not between icon and panel.
    double y = anchor.bottom() + belowIcon - DropState::cardTop;
    y = std::min(y, visible.bottom() - h);
    return {x, y, w, h};
}

}  // namespace tarnu
