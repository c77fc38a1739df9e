#pragma once

#include <QScrollArea>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "TarnuCore/TeamService/HistorySplits.h"
#include "TarnuCore/Teams/TeamTypes.h"

namespace tarnu {

class StyledText;
class TeamScreensHost;
class TeamSheet;

// One change of a team's signed history as a row: its number, who made it and
// what it was, and when.
class HistoryRow : public QWidget {
  public:
    HistoryRow(const TeamHistoryEntry& entry, const std::optional<std::string>& me, bool separator,
               QWidget* parent = nullptr);
    // "You" for the signed-in member's own changes, else their address; a
    // space and the summary. Plain text, whatever the log holds.
    static QString lineFor(const TeamHistoryEntry& entry, const std::optional<std::string>& me);
    // The date as an abbreviated date and a short time in the person's
    // locale (or `locale`, and `timeZone`, when given).
    static QString dateFor(Date at, const std::string& locale = {}, const std::string& timeZone = {});
    bool hasSeparator() const { return separator_; }
    StyledText* line() const { return line_; }

  private:
    bool separator_;
    StyledText* line_;
};

// Every change to a team's people and keys as its signed log records them,
// newest first as the backend lists them. Loads each time it opens; what the
// model held shows until the new list arrives.
class HistorySheet : public QWidget {
  public:
    HistorySheet(TeamScreensHost& host, TeamWorkspace ws, std::function<void()> onDone, QWidget* parent = nullptr);

    TeamSheet* frame() const { return frame_; }
    QScrollArea* list() const { return list_; }
    std::vector<HistoryRow*> rows() const { return rows_; }
    // "Nothing yet." while the list is empty.
    StyledText* emptyLine() const { return empty_; }

  private:
    void rebuild();

    TeamScreensHost& host_;
    TeamWorkspace ws_;
    std::function<void()> onDone_;
    TeamSheet* frame_ = nullptr;
    QScrollArea* list_ = nullptr;
    std::vector<HistoryRow*> rows_;
    StyledText* empty_ = nullptr;
};

}  // namespace tarnu
