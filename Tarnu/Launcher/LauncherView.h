#pragma once

#include <QLineEdit>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Tarnu/Design/Animation.h"
#include "Tarnu/Design/ViewClock.h"
#include "Tarnu/Launcher/LauncherRows.h"
#include "Tarnu/Launcher/WindowedList.h"

class QLabel;

namespace tarnu {

class GlassPanel;
class LauncherActionsList;
class LauncherActivityScreen;
class LauncherFooterBar;
class LauncherHeader;
class LauncherMoveScreen;
class LauncherModel;
class PresentationEffect;

// The launcher's content as the panel hosts it: the header bar and the
// content card stacked at the top of the 808 × 658 panel, the list area
// (a pending confirmation, a collection, the result rows in their window or
// the empty line) sized to what it shows, and the scale-and-fade while the
// panel is not presented. It keeps no launcher state: everything comes from
// the model and every control calls the model. Its only state is the list
// area's measured height, kept across openings.
class LauncherView : public QWidget {
    Q_OBJECT
  public:
    static constexpr double cardWidth = 680, headerHeight = 62, listHeight = 372;

    LauncherView(LauncherModel& model, std::function<void()> onDone, QWidget* parent = nullptr);
    ~LauncherView() override;

    QLineEdit* field() const;
    LauncherHeader* header() const { return header_; }
    WindowedList* list() const { return list_; }
    GlassPanel* headerCard() const { return headerCard_; }
    GlassPanel* contentCard() const { return contentCard_; }

    LauncherFooterBar* footer() const { return footer_; }
    LauncherActionsList* actionsList() const { return actions_; }
    LauncherMoveScreen* moveScreen() const { return move_; }
    LauncherActivityScreen* activityScreen() const { return activity_; }

    // What the list area shows: "confirm", "move", "activity", "actions",
    // "collection", "results" or "empty".
    QString listAreaKind() const { return areaKind_; }
    // The empty line, the collection's note and the confirmation's lines.
    QLabel* emptyLine() const { return empty_; }
    QLabel* noteLine() const { return note_; }
    QLabel* confirmTitle() const { return confirmTitle_; }
    QLabel* confirmDetail() const { return confirmDetail_; }

    // The card's list height now (animated) and where it is going.
    std::optional<double> contentHeight() const;
    double contentTarget() const { return height_.target(); }
    // The presentation effect now: 0.98 and 0.9 while not presented, unless
    // motion is reduced.
    double presentationScale() const;
    double presentationOpacity() const;

    // The empty line's text for the screen and query.
    static QString emptyText(const LauncherModel& model);
    // `text` cut to at most `lines` lines of `font` in `width`, with "…".
    static QString cutToLines(const QString& text, const QFont& font, double width, int lines);

  protected:
    void showEvent(QShowEvent*) override;

  private:
    void refresh();
    void refreshList();
    void measureContent(double height);
    void applyHeight();
    void applyPresentation();
    void focusField();
    QWidget* makeCell(const LauncherListItem& item, QWidget* parent);
    void bindCell(QWidget* cell, const LauncherListItem& item);

    LauncherModel& model_;
    std::function<void()> onDone_;
    QWidget* column_;
    PresentationEffect* presentation_;
    GlassPanel* headerCard_;
    GlassPanel* contentCard_;
    LauncherHeader* header_;
    QWidget* area_;
    LauncherFooterBar* footer_;
    LauncherActionsList* actions_;
    LauncherMoveScreen* move_;
    LauncherActivityScreen* activity_;
    QLabel* confirmTitle_;
    QLabel* confirmDetail_;
    QLabel* note_;
    QLabel* empty_;
    WindowedList* list_;
    QString areaKind_;
    // The rows the list was built from, shared with the model.
    std::shared_ptr<const std::vector<LauncherRow>> rows_;
    // What the list's items were built with, besides the rows.
    bool headers_ = false;
    bool nextAmongDefaults_ = false;
    std::optional<int> next_;
    std::vector<std::string> picked_;
    bool measured_ = false;
    AnimatedValue height_{0};
    Delay heightStep_;
    bool shownOnce_ = false;
    // Set while the model takes the top the list has just drawn.
    bool takingTop_ = false;
};

}  // namespace tarnu
