#pragma once

#include <QImage>
#include <QString>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "Tarnu/App/StatusMenu.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/UsageBar.h"

class QMenu;

namespace tarnu {

// The tray icon's image: "MenuBarIcon" or "MenuBarIcon-offline", `points`
// square at `scale` pixels per point, tinted with `tint`. With `badge` a dot
// marks its top-right corner (unread team notifications), cut out of the
// icon by a transparent ring. A missing name gives an empty image.
QImage menuBarImage(const QString& name, bool badge, double points, double scale, QColor tint);
// The badge's square in `rect` for an icon `imageHeight` points high.
QRectF menuBarBadgeDot(const QRectF& rect, double imageHeight);

// Fills `menu` with the entries; choosing one calls `run` with its action.
void fillMenu(QMenu& menu, const std::vector<StatusMenu::Entry>& entries,
              const std::function<void(const StatusMenu::Action&)>& run);

// The menu's content drawn in the design's palette, for pictures of it (the
// tray's own menu is drawn by the desktop's style).
class StatusMenuContent : public QWidget {
  public:
    explicit StatusMenuContent(std::vector<StatusMenu::Entry> entries, QWidget* parent = nullptr);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    std::vector<StatusMenu::Entry> entries_;
};

// "Get started" with the count of steps done and a progress bar, above the
// launcher's checklist rows.
class ChecklistHeader : public QWidget {
  public:
    ChecklistHeader(int done, int total, QWidget* parent = nullptr);
    // The bar's fill share; a total below 1 counts as 1.
    static double progress(int done, int total);
};

}  // namespace tarnu
