#pragma once

// A team's activity of the last 14 days in the settings window: a person
// filter, a drive filter and Refresh over day sections of activity lines,
// newest first. A line of one file opens that file's comments.
//
// A feed can hold thousands of lines, so the lines and their day sections
// are computed once per loaded feed and filter choice (not at every paint),
// and they are a list view over a flat model of headings and rows whose
// delegate paints only the rows that show. The pane loads the feed each time
// it is shown, when its team changes and on Refresh; a filter change only
// recomputes from the loaded feed.

#include <QAbstractListModel>
#include <QCache>
#include <QListView>
#include <QPixmap>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QWidget>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Tarnu/Collaboration/CollabModel.h"

class QHBoxLayout;
class QVBoxLayout;

namespace tarnu {

class IconButton;
class MenuPicker;
class RowGroup;

// One line's look and what pressing it does.
struct ActivityRow {
    using Line = CollabRules::ActivityLine;
    // The line names one file that opens: an item and a drive, of a kind that opens.
    static bool opensFile(const Line& line);
    // The comments panel's file of that line, made from the team and the
    // line's ids alone.
    static DriveFile file(const TeamWorkspace& ws, const Line& line);
    static QString symbol(ActivityEvent::Kind kind);
    // The note under the text: for unconfirmed and unreadable lines only.
    static std::optional<QString> trustNote(Trust trust);
    static constexpr double minimumHeight = 48;
};

// The flat list the view shows: each section's heading, then its rows.
class ActivityListModel : public QAbstractListModel {
  public:
    struct Item {
        bool heading = false;
        QString title;                     // of a heading
        std::size_t line = 0;              // of a row: its index in the lines
        bool first = false, last = false;  // of a row within its section
    };
    enum Role { headingRole = Qt::UserRole + 1 };
    using QAbstractListModel::QAbstractListModel;
    void reset(const std::vector<ActivityRow::Line>* lines, std::vector<Item> items,
               std::unique_ptr<CollabRules::DayTexts> texts);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    const Item& item(int row) const { return items_[static_cast<std::size_t>(row)]; }
    const ActivityRow::Line& line(const Item& item) const { return (*lines_)[item.line]; }
    // The time texts shown, worded against the reset's time when a row first
    // paints, and kept until the next reset (the pane's minute tick).
    const QString& timeText(int row) const;
    // A row's text as drawn at `width` (at most two lines) and how many
    // lines it takes, kept per row for the last width asked.
    struct Fitted {
        int width = -1;
        int lines = 1;
        QString text;
    };
    const Fitted& fitted(int row, int width, const QFont& font) const;

  private:
    const std::vector<ActivityRow::Line>* lines_ = nullptr;
    std::unique_ptr<CollabRules::DayTexts> texts_;
    std::vector<Item> items_;
    mutable std::vector<std::optional<QString>> times_;
    mutable std::vector<Fitted> fitted_;
};

class ActivityDelegate : public QStyledItemDelegate {
  public:
    explicit ActivityDelegate(const ActivityListModel& model, QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // Rows and headings painted since the last reset: what a scroll step costs.
    int painted() const { return painted_; }
    void resetPainted() { painted_ = 0; }
    // Drops the kept pictures of rows: the rows changed.
    void forget();

  private:
    const QPixmap& glyph(const QString& name, bool onCircle, const QWidget* widget, QPainter* painter) const;
    void draw(QPainter* painter, const QRect& box, const QWidget* widget, int row) const;
    struct Drawn {
        QSize size;
        QRgb look;
        double ratio;
        QPixmap picture;
    };
    // About three screens of rows.
    mutable QCache<int, Drawn> drawn_{48};
    // Shared by every pane: the glyphs depend only on the look.
    static std::map<std::tuple<QString, bool, QRgb, QRgb, double>, QPixmap>& glyphs();
    const ActivityListModel& model_;
    QFont textFont_, noteFont_, timeFont_, headingFont_;
    mutable int painted_ = 0;
};

class ActivityPane : public QWidget {
    Q_OBJECT
  public:
    using Line = CollabRules::ActivityLine;
    struct Section {
        std::string title;
        std::vector<Line> lines;
        bool operator==(const Section&) const = default;
    };
    // Runs of lines with the same day wording, each titled with it (first
    // letter upper-cased); only the last section is compared, in one pass.
    static std::vector<Section> sections(const std::vector<Line>& lines, Date now,
                                         const CollabRules::Calendar& calendar);

    static constexpr const char* footnote = "Encrypted with the team's key. Kept for 90 days.";
    static QString noticeText(const TeamWorkspace& ws);
    static QString emptyTitle(bool hasService);
    static QString emptyDetail(const TeamWorkspace& ws, bool filtered);

    ActivityPane(CollabModel& model, TeamWorkspace ws, QWidget* parent = nullptr);

    const TeamWorkspace& ws() const { return ws_; }
    // Another team: the filters stay, its feed loads.
    void setTeam(TeamWorkspace ws);
    const std::optional<std::string>& person() const { return person_; }
    const std::optional<UUID>& drive() const { return drive_; }
    void setPerson(std::optional<std::string> person);
    void setDrive(std::optional<UUID> drive);
    // Loads the feed (with no minimum interval), as Refresh does.
    void load();

    // What is shown, for tests and the benchmark.
    const std::vector<Line>& shownLines() const { return lines_; }
    int computations() const { return computations_; }
    MenuPicker* personPicker() const { return personPicker_; }
    MenuPicker* drivePicker() const { return drivePicker_; }
    // The value behind each picker item, in order (the divider is no item).
    const std::vector<std::optional<std::string>>& personValues() const { return personValues_; }
    const std::vector<std::optional<UUID>>& driveValues() const { return driveValues_; }
    IconButton* refreshButton() const { return refresh_; }
    QWidget* notice() const { return notice_; }
    RowGroup* emptyState() const { return empty_; }
    QListView* list() const { return list_; }
    ActivityListModel* listModel() const { return listModel_; }
    ActivityDelegate* delegate() const { return delegate_; }
    // Presses the shown row; nothing for a heading or a line that opens no file.
    void press(int row);

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void recompute();
    void regroup();
    void rebuildPickers();
    void rebuildBody();

    CollabModel& model_;
    TeamWorkspace ws_;
    std::optional<std::string> person_;
    std::optional<UUID> drive_;
    std::vector<Line> lines_;
    int computations_ = 0;
    QVBoxLayout* column_;
    QHBoxLayout* header_;
    MenuPicker* personPicker_ = nullptr;
    MenuPicker* drivePicker_ = nullptr;
    std::vector<std::optional<std::string>> personValues_;
    std::vector<std::optional<UUID>> driveValues_;
    IconButton* refresh_;
    QWidget* notice_ = nullptr;
    RowGroup* empty_ = nullptr;
    QListView* list_;
    ActivityListModel* listModel_;
    ActivityDelegate* delegate_;
    QTimer minute_;
};

}  // namespace tarnu
