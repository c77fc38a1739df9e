#pragma once

#include <QAbstractListModel>
#include <QFontMetricsF>
#include <QListView>
#include <QStyledItemDelegate>
#include <QWidget>
#include <array>
#include <functional>
#include <optional>
#include <string>

#include "TarnuCore/TeamService/HistorySplits.h"
#include "TarnuCore/Teams/TeamTypes.h"

namespace tarnu {

class StyledText;
class TeamScreensHost;
class TeamSheet;

// The texts of one change of a team's signed history as its row shows them.
struct HistoryRow {
    // "You" for the signed-in member's own changes, else their address; a
    // space and the summary. Plain text, whatever the log holds.
    static QString lineFor(const TeamHistoryEntry& entry, const std::optional<std::string>& me);
    // The date as an abbreviated date and a short time in the person's
    // locale (or `locale`, and `timeZone`, when given).
    static QString dateFor(Date at, const std::string& locale = {}, const std::string& timeZone = {});
};

// The entries as list rows. Texts are made when a row is asked for, so a
// long history costs only what shows.
class HistoryModel : public QAbstractListModel {
  public:
    enum Role { lineRole = Qt::DisplayRole, dateRole = Qt::UserRole, seqRole, separatorRole };
    HistoryModel(std::vector<TeamHistoryEntry> entries, std::optional<std::string> me, QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

  private:
    std::vector<TeamHistoryEntry> entries_;
    std::optional<std::string> me_;
};

// Paints one row: the change number right-aligned in its column, the line
// wrapping as it needs, the date, and the separator below all but the last.
// Its height is computed from the fonts, never laid out.
class HistoryDelegate : public QStyledItemDelegate {
  public:
    explicit HistoryDelegate(QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // Rows painted since the last reset (what a scroll step costs).
    int paintedRows() const { return painted_; }
    void resetPainted() { painted_ = 0; }

  private:
    int lineCount(const QString& line, int width) const;
    QFont numberFont_, lineFont_, dateFont_;
    QFontMetricsF metrics_;
    int lineHeight_, dateHeight_;
    // The line font's advance of each Latin-1 character, once measured.
    mutable std::array<float, 256> advances_;
    mutable int painted_ = 0;
};

// The history as a list over `HistoryModel`: only the rows in view exist
// as painted rows.
class HistoryList : public QListView {
  public:
    HistoryList(std::vector<TeamHistoryEntry> entries, std::optional<std::string> me, QWidget* parent = nullptr);
    HistoryModel* historyModel() const { return model_; }
    HistoryDelegate* delegate() const { return delegate_; }

  private:
    HistoryModel* model_;
    HistoryDelegate* delegate_;
};

// Every change to a team's people and keys as its signed log records them,
// newest first as the backend lists them. Loads each time it opens; what the
// model held shows until the new list arrives.
class HistorySheet : public QWidget {
  public:
    HistorySheet(TeamScreensHost& host, TeamWorkspace ws, std::function<void()> onDone, QWidget* parent = nullptr);

    TeamSheet* frame() const { return frame_; }
    // The 300-point area the list or the empty line sits in.
    QWidget* area() const { return area_; }
    // The list; none while the history is empty.
    HistoryList* list() const { return list_; }
    // "Nothing yet." while the list is empty.
    StyledText* emptyLine() const { return empty_; }

  private:
    void rebuild();
    struct Shown {
        std::vector<TeamHistoryEntry> entries;
        std::optional<std::string> me;
        std::optional<std::string> error;
        bool operator==(const Shown&) const = default;
    };

    TeamScreensHost& host_;
    TeamWorkspace ws_;
    Shown shown_;
    std::function<void()> onDone_;
    TeamSheet* frame_ = nullptr;
    QWidget* area_ = nullptr;
    HistoryList* list_ = nullptr;
    StyledText* empty_ = nullptr;
};

}  // namespace tarnu
