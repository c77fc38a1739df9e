#pragma once

#include <QPointer>
#include <QWidget>
#include <filesystem>
#include <optional>
#include <vector>

#include "Tarnu/Design/Animation.h"
#include "Tarnu/Design/ViewClock.h"
#include "Tarnu/Mover/DropState.h"

class QMimeData;

namespace tarnu {

class MenuBarDrop;

// The local files a drag carries: the file: URLs of its text/uri-list,
// nothing for any other kind of content or a remote URL.
std::vector<std::filesystem::path> fileURLs(const QMimeData* data);

// The drop card, drawn from its state: the zone with its symbol, title and
// subtitle, and while waiting the list's header and at most six rows. Its
// scale, offset and opacity follow `presented` on the view clock; the
// highlight follows `hover` on the quick ease-out, and a scroll step moves
// the rows to their new places over 0.05 s (both at once when motion is
// reduced).
class DropView final : public QWidget {
  public:
    explicit DropView(DropState& state, QWidget* parent = nullptr);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    void stateChanged();
    // Catches up with the state's hover and rows; `animate` for a change the
    // state announced, and at once for one found only when painting.
    void follow(bool animate);
    void seeRows();
    // How lit a target is, from 0 (not at all) to 1.
    double highlight(const DropTarget& target, double now) const;
    bool moving(double now) const;
    void keepFraming();
    void paintZone(QPainter& painter, double now);
    void paintHeader(QPainter& painter, double top, double now);
    void paintRow(QPainter& painter, const DropSlot& slot, double top, double now);

    DropState& state_;
    AnimatedValue shown_{0};
    bool animating_ = false;

    struct Highlight {
        DropTarget target;
        AnimatedValue amount;
    };
    std::vector<Highlight> highlights_;
    std::optional<DropTarget> hoverSeen_;

    // The rows as last taken in. A change of `firstRow` over the same folders
    // is a scroll step; new folders (a folder opened, the list reloaded, which
    // also puts `firstRow` back to 0) are taken in at once, on the next turn
    // or paint, so that their reset is never played as a scroll.
    std::vector<DropFolder> foldersSeen_;
    int firstRowSeen_ = 0;
    std::vector<DropSlot> rowsSeen_;
    double heightSeen_ = 0;
    bool listSeen_ = false;
    bool seeQueued_ = false;
    // A scroll step in motion: the rows before it and how far it has gone (0 to 1).
    std::vector<DropSlot> scrolledFrom_;
    double heightFrom_ = 0;
    AnimatedValue scroll_{1};
};

// The panel's content and drag destination: it covers the panel, hosts the
// card, and reports what lies under a drag to its owner. With the owner
// gone it takes nothing.
class DropZoneView final : public QWidget {
  public:
    DropZoneView(MenuBarDrop& owner, QWidget* parent = nullptr);
    DropView* card() const { return card_; }

  protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    std::optional<DropTarget> targetAt(QPointF point) const;
    // Reports the target under `point` and answers whether a drop there is taken.
    bool track(const QMimeData* data, QPointF point);

    QPointer<MenuBarDrop> owner_;
    DropView* card_;
    // While a drag is over the panel its last point is evaluated again every
    // 100 ms on the view clock: the rows under a still pointer change as the
    // list scrolls or a folder opens, and no move event says so.
    void watchRest();
    Delay rest_;
    QPointF restPoint_;
    bool restHasFiles_ = false;
};

// The floating panel at the tray: frameless, above other windows, taking no
// keyboard focus from the application in front unless it was opened to
// wait (then Escape closes it), 380 × 430 with a transparent margin around
// the card.
class DropPanel final : public QWidget {
  public:
    explicit DropPanel(MenuBarDrop& owner);
    DropZoneView* zone() const { return zone_; }

  private:
    DropZoneView* zone_;
};

}  // namespace tarnu
