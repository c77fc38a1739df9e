/*
 * Draws the tray icon, builds the tray's menu from a list of entries, and paints those entries and
 * a checklist header as plain widgets. The icon code works in points while its image holds pixels,
 * and the device pixel ratio ties the two. fillMenu recurses into submenus and hands a chosen
 * action to the callback, whereas StatusMenuContent keeps its own entries and only paints them,
 * with a submenu reduced to a mark. Its sizeHint and paintEvent walk the entries separately with
 * the same constants, so a change to the row layout has to reach both.
 */
#include "Tarnu/App/MenuBarView.h"

#include <QAction>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "Tarnu/Design/Brand.h"
#include "Tarnu/Design/Drawing.h"

namespace tarnu {

namespace {

// A full-width capsule track with a leading fill of a share of its width.
class CapsuleProgress : public QWidget {
  public:
    CapsuleProgress(double share, double height, QWidget* parent = nullptr) : QWidget(parent), share_(share) {
        setFixedHeight(static_cast<int>(height));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        const QRectF track(rect());
        painter.fillPath(capsule(track), Palette::fill.resolve(this));
        // A track 200 wide with a share of 0.25 gets a fill 50 wide. At a share of 0 the fill is
        // skipped, so no empty capsule is drawn.
        const double width = track.width() * share_;
        if (width > 0) painter.fillPath(capsule({0, 0, width, track.height()}), Palette::accent.resolve(this));
    }

  private:
    double share_;
};

}  // namespace

// ---- Tray icon image -----------------------------------------------------------------

QRectF menuBarBadgeDot(const QRectF& rect, double imageHeight) {
    // An icon 22 points high gets a dot of 6.6 points. At 10 points 0.3 would give 3, so the floor
    // of 4 takes over.
    const double side = std::max(0.3 * imageHeight, 4.0);
    return {rect.right() - side, rect.top(), side, side};
}

QImage menuBarImage(const QString& name, bool badge, double points, double scale, QColor tint) {
    // Rounded rather than cut off, since a fractional scale can land between pixels: 22 points at
    // 1.25 is 27.5, which becomes 28.
    const QSize pixels(static_cast<int>(std::lround(points * scale)), static_cast<int>(std::lround(points * scale)));
    QImage image = renderBrandImage(name, pixels, tint);
    // This has to come before the painter, which cannot draw on a null image.
    if (image.isNull()) return image;
    // Set before the painter opens, so that the painter's coordinates are points. Without it the
    // dot would be placed and sized in pixels, too small at a scale of 2.
    image.setDevicePixelRatio(scale);
    if (!badge) return image;
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF dot = menuBarBadgeDot(QRectF(0, 0, points, points), points);
    // Clear mode sets what it covers to transparent whatever the brush colour, but a brush is
    // still needed to fill the shape. For a 6.6-point dot the erased circle is 9.6 across, and the
    // part past the top and right edges is clipped.
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    painter.drawEllipse(dot.adjusted(-1.5, -1.5, 1.5, 1.5));
    // Without the return to SourceOver the dot itself would be erased too.
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setBrush(tint);
    painter.drawEllipse(dot);
    return image;
}

// ---- The menu ------------------------------------------------------------------------

void fillMenu(QMenu& menu, const std::vector<StatusMenu::Entry>& entries,
              const std::function<void(const StatusMenu::Action&)>& run) {
    using Kind = StatusMenu::Entry::Kind;
    // Entries go after whatever the menu already holds; nothing is removed first.
    for (const auto& entry : entries) {
        const QString title = QString::fromStdString(entry.title);
        switch (entry.kind) {
            case Kind::separator:
                menu.addSeparator();
                break;
            case Kind::item: {
                QAction* action = menu.addAction(title);
                action->setEnabled(entry.enabled);
                if (!entry.shortcut.empty()) action->setShortcut(QKeySequence(QString::fromStdString(entry.shortcut)));
                // The lambda holds copies of the callback and the action, because it runs long
                // after the loop, when the entries may be gone. With the menu as context, the
                // connection ends when the menu is destroyed.
                QObject::connect(action, &QAction::triggered, &menu, [run, chosen = entry.action] { run(chosen); });
                break;
            }
            case Kind::submenu: {
                // A menu title cannot be chosen itself here, so the submenu's
                // own "Open" carries its primary action.
                QMenu* child = menu.addMenu(title);
                child->setEnabled(entry.enabled);
                // The child menu belongs to its parent menu, and its own items report through the
                // same callback, at any depth.
                fillMenu(*child, entry.children, run);
                break;
            }
        }
    }
}

namespace {
constexpr double rowHeight = 24, separatorHeight = 11, menuPadding = 6, rowInset = 14, menuFont = 13;
constexpr double minimumMenuWidth = 240;
// Room after a title for its shortcut or submenu mark.
constexpr double trailingSpace = 64;
}  // namespace

StatusMenuContent::StatusMenuContent(std::vector<StatusMenu::Entry> entries, QWidget* parent)
    : QWidget(parent), entries_(std::move(entries)) {
    // The entries do not change after construction, so the size is settled once here. entries_
    // must already be filled, as sizeHint reads it.
    setFixedSize(sizeHint());
}

QSize StatusMenuContent::sizeHint() const {
    // As wide as the longest row with its shortcut, like a pull-down menu.
    const QFontMetricsF metrics(designFont(menuFont, QFont::Normal));
    // Starts at the minimum less both insets, 240 - 28 = 212, and the insets come back at the end.
    // A title 180 wide needs 180 + 64 = 244, giving a widget 272 wide. Two items and a separator
    // are 12 + 48 + 11 = 71 high.
    double widest = minimumMenuWidth - 2 * rowInset;
    double total = 2 * menuPadding;
    for (const auto& entry : entries_) {
        if (entry.kind == StatusMenu::Entry::Kind::separator) {
            total += separatorHeight;
            continue;
        }
        total += rowHeight;
        widest = std::max(widest, metrics.horizontalAdvance(QString::fromStdString(entry.title)) + trailingSpace);
    }
    return {static_cast<int>(std::ceil(widest + 2 * rowInset)), static_cast<int>(std::ceil(total))};
}

void StatusMenuContent::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    painter.setFont(designFont(menuFont, QFont::Normal));
    double y = menuPadding;
    for (const auto& entry : entries_) {
        if (entry.kind == StatusMenu::Entry::Kind::separator) {
            painter.fillRect(QRectF(rowInset, y + separatorHeight / 2, width() - 2 * rowInset, 1),
                             Palette::hairline.resolve(this));
            y += separatorHeight;
            continue;
        }
        // Title and trailing text share this rectangle, one aligned left and the other right. Only
        // the width reserved in sizeHint keeps them apart.
        const QRectF row(rowInset, y, width() - 2 * rowInset, rowHeight);
        painter.setPen((entry.enabled ? Palette::ink : Palette::inkTertiary).resolve(this));
        painter.drawText(row, Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(entry.title));
        painter.setPen(Palette::inkTertiary.resolve(this));
        // The submenu mark wins over a shortcut, so an entry with both shows only the mark.
        if (entry.kind == StatusMenu::Entry::Kind::submenu)
            painter.drawText(row, Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("›"));
        else if (!entry.shortcut.empty())
            painter.drawText(row, Qt::AlignRight | Qt::AlignVCenter,
                             QKeySequence(QString::fromStdString(entry.shortcut)).toString(QKeySequence::NativeText));
        y += rowHeight;
    }
}

// ---- Checklist header ----------------------------------------------------------------

double ChecklistHeader::progress(int done, int total) { return static_cast<double>(done) / std::max(total, 1); }

ChecklistHeader::ChecklistHeader(int done, int total, QWidget* parent) : QWidget(parent) {
    auto* stack = new QVBoxLayout(this);
    stack->setSpacing(6);
    stack->setContentsMargins(12, 8, 12, 6);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(makeText(QStringLiteral("Get started"), 15, QFont::Normal, Palette::ink, FontDesign::serif), 0,
                   Qt::AlignVCenter);
    row->addStretch(1);
    row->addWidget(makeText(QStringLiteral("%1 of %2").arg(done).arg(total), 12, QFont::Normal, Palette::inkTertiary,
                            FontDesign::monospaced),
                   0, Qt::AlignVCenter);
    stack->addLayout(row);
    // The layout gives the bar to this header as its parent, which then deletes it. Two of five
    // steps fill 0.4 of the track, and a total of 0 still divides by 1, while the text above shows
    // the counts as passed.
    stack->addWidget(new CapsuleProgress(progress(done, total), 3));
}

}  // namespace tarnu
