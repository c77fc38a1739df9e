#pragma once

#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Tarnu/Launcher/LauncherHost.h"
#include "Tarnu/Launcher/LauncherModel.h"
#include "Tarnu/Launcher/WindowedList.h"

class QLabel;

// The launcher's bodies other than the result list: a row's actions list,
// the move-big-files screen and the upload activity screen. Their texts and
// lists are computed by free functions from plain values, so they can be
// checked without drawing; the widgets lay them out and forward clicks to
// the model.
namespace tarnu {

class FileBar;
class LauncherSectionHeader;

// ---- The actions list

// One line of the actions list: the title (red for the removals) and its key cap.
class ActionLine : public QWidget {
    Q_OBJECT
  public:
    ActionLine(LauncherAction action, bool highlighted, QWidget* parent = nullptr);
    LauncherAction action() const { return action_; }
    bool highlighted() const { return highlighted_; }
    bool danger() const;
    QSize sizeHint() const override;

  signals:
    void clicked();

  protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;

  private:
    LauncherAction action_;
    bool highlighted_;
};

// The selected row's actions under their header; a click runs an action
// without moving the highlight.
class LauncherActionsList : public QWidget {
  public:
    LauncherActionsList(LauncherModel& model, std::function<void()> onDone, QWidget* parent = nullptr);
    void refresh();
    QString headerText() const;
    std::vector<ActionLine*> lines() const { return lines_; }
    int naturalHeight() const;

  private:
    LauncherModel& model_;
    std::function<void()> onDone_;
    LauncherSectionHeader* header_;
    std::vector<ActionLine*> lines_;
};

// ---- The move screen

struct MoveScreenState {
    std::vector<LauncherModel::MoveRow> rows;
    // Files already moved and checked, and their bytes.
    std::size_t movedCount = 0;
    std::uint64_t movedBytes = 0;
    bool scanning = false;
    // The mover has candidates (the query may hide them all).
    bool hasCandidates = false;
    std::string query;
    int selection = 0;
    int listTop = 0;
};
MoveScreenState moveScreenState(LauncherModel& model);
// The rows being moved, which come first.
int movingCount(const std::vector<LauncherModel::MoveRow>& rows);
std::vector<LauncherListItem> moveItems(const std::vector<LauncherModel::MoveRow>& rows, int moving, bool scanning);
std::string movedBannerText(std::size_t count, std::uint64_t bytes);
// The note under a list without candidates: whether the header shows, and the line.
struct MoveNote {
    bool header = true;
    std::string line;
};
MoveNote moveEmptyNote(const MoveScreenState& state, int moving);
inline constexpr const char* biggestFilesTitle = "Biggest files on this computer";

// One file of the move screen: check, name, folder and size, and the step
// or the copy's bar while it moves.
class MoveRowView : public QWidget {
    Q_OBJECT
  public:
    explicit MoveRowView(QWidget* parent = nullptr);
    void setRow(const LauncherModel::MoveRow& row, bool selected);
    const LauncherModel::MoveRow& row() const { return row_; }
    bool selected() const { return selected_; }
    FileBar* bar() const { return bar_; }
    QSize sizeHint() const override;

  signals:
    void clicked();

  protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent*) override;

  private:
    LauncherModel::MoveRow row_;
    bool selected_ = false;
    FileBar* bar_ = nullptr;
};

class LauncherMoveScreen : public QWidget {
  public:
    static constexpr double listHeight = 372;
    LauncherMoveScreen(LauncherModel& model, QWidget* parent = nullptr);
    void refresh();
    void showState(const MoveScreenState& state);

    QWidget* banner() const { return banner_; }
    QString bannerText() const;
    WindowedList* list() const { return list_; }
    // The list's height: 372 less the banner's and the note's measured heights.
    double listHeightNow() const;
    QWidget* note() const { return note_; }
    QString noteLine() const;
    bool noteHeaderShown() const;
    double bannerHeight() const { return bannerHeight_; }
    double noteHeight() const { return noteHeight_; }

  private:
    QWidget* makeCell(const LauncherListItem& item, QWidget* parent);
    void bindCell(QWidget* cell, const LauncherListItem& item);

    LauncherModel& model_;
    MoveScreenState state_;
    QWidget* banner_;
    QLabel* bannerLabel_;
    WindowedList* list_;
    QWidget* note_;
    LauncherSectionHeader* noteHeader_;
    QLabel* noteLine_;
    double bannerHeight_ = 0;
    double noteHeight_ = 0;
};

// ---- The upload activity screen

// At most 4 recent uploads that are not running: one fewer while uploads run,
// files wait for Wi-Fi or a problem shows; never fewer than one.
std::vector<LauncherUploads::Recent> recentList(const LauncherUploads& uploads);
bool problemShown(const LauncherUploads& uploads);
std::string problemText(const LauncherUploads& uploads);
std::string wifiWaitText(const std::vector<LauncherUploads::Job>& waiting);
std::string uploadsHeader(std::size_t jobs);
std::string idleLine(int uploadedCount);
std::string cacheText(std::uint64_t usage, std::uint64_t limit);
double cacheFraction(std::uint64_t usage, std::uint64_t limit);

class LauncherActivityScreen : public QWidget {
  public:
    LauncherActivityScreen(LauncherModel& model, std::function<void()> onDone, QWidget* parent = nullptr);
    void refresh();
    void showUploads(const LauncherUploads& uploads);
    int naturalHeight() const { return natural_; }

    QWidget* problemBox() const { return problem_; }
    QWidget* wifiBlock() const { return wifi_; }
    // The texts shown, top to bottom, for tests and assistive technologies.
    QStringList texts() const;
    // The recent uploads shown, by name.
    QStringList recentNames() const;
    double cacheBarFraction() const { return cacheFraction_; }

  private:
    LauncherModel& model_;
    std::function<void()> onDone_;
    QWidget* problem_ = nullptr;
    QWidget* wifi_ = nullptr;
    QStringList texts_;
    QStringList recent_;
    double cacheFraction_ = 0;
    int natural_ = 0;
    std::optional<std::size_t> shownJobs_;
};

}  // namespace tarnu
