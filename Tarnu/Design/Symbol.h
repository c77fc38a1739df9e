#pragma once

#include <QPainter>
#include <QString>
#include <QWidget>
#include <optional>

#include "Tarnu/Design/Animation.h"
#include "Tarnu/Design/Palette.h"

namespace tarnu {

// A small line glyph drawn from paths of our own, sized like text of `size`
// points, in `color` or the inherited foreground. Known names: "link",
// "arrow.up", "checkmark", "clock.arrow.circlepath", and the settings
// window's "magnifyingglass", "person.crop.circle", "person.fill",
// "slider.horizontal.3", "externaldrive", "internaldrive", "bell",
// "square.stack.3d.up", "person.2", "icloud.and.arrow.up", "lock",
// "key.horizontal", "hand.raised", "wrench.and.screwdriver", "info.circle"
// and "arrow.up.right", and the filled "crown" and
// "exclamationmark.triangle.fill"; for workspaces and joining
// "chevron.up.chevron.down", "plus", "person.badge.plus", the filled
// "checkmark.circle.fill", "checkmark.shield" and
// "person.badge.shield.checkmark"; the drive looks' icons
// (DriveLook::icons), "lock.fill" and "arrow.triangle.branch"; any other
// name draws nothing. The activity rows' "pencil", "trash", "arrow.right",
// "character.cursor.ibeam", "person", "bubble.left" and "arrow.clockwise"
// are drawn too, the share sheet's "doc" and "folder", and the drive access
// screens' "person.3" and open "circle"; the Encryption and Permissions
// panes' "shield", "puzzlepiece.extension", "sidebar.left",
// "checkmark.circle.badge.questionmark", "power", and "doc.on.doc"; the
// trust screens' "signature", "key", "checkmark.seal", "hourglass",
// "clock.badge.checkmark", "arrow.down.circle" and "exclamationmark.triangle";
// the comments panel's "xmark", "exclamationmark.shield" and "face.smiling".
class Symbol : public QWidget {
  public:
    Symbol(const QString& name, double size, bool medium = false, std::optional<AdaptiveColor> color = {},
           QWidget* parent = nullptr);
    // Draws the symbol of `size` points into `box` (a square the widget would
    // be), for list rows that paint without a widget per row.
    static void paint(QPainter& painter, const QString& name, double size, bool medium, const QColor& color,
                      const QRectF& box);

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QString name_;
    double size_;
    bool medium_;
    std::optional<AdaptiveColor> color_;
};

// An opacity transition: the widget's design opacity goes from 0 to 1 with
// `animation` (at once with reduce motion). Owned by the widget.
void fadeIn(QWidget* widget, const Animation& animation);

}  // namespace tarnu
