#pragma once

// The Drives pane: every drive the person can reach, by workspace. The
// joins that wait for an admin on top, then the personal workspace's
// section and one section per team workspace (header card with the count
// line, role chip and New drive, the team's compact trust status, a
// viewer's note, the drive rows, the recently deleted drives with Restore,
// the workspace's last error), then where drives show on this computer. The
// pane owns the three sheets that act on one drive or workspace: naming,
// deleting and the drive's people. It holds no state of the drives: the
// sections are built from the models and built anew when they change.

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Tarnu/DriveAccess/Views/DrivePeopleSheet.h"
#include "Tarnu/DrivesPane/DriveSheets.h"
#include "Tarnu/DrivesPane/DrivesPaneRules.h"

class QVBoxLayout;

namespace tarnu {

class DriveRow;
class DrivesPaneHost;
class Footnote;
class WorkspaceDrives;

class DrivesPane : public QWidget {
  public:
    explicit DrivesPane(DrivesPaneHost& host, QWidget* parent = nullptr);
    ~DrivesPane() override;

    // Whether the workspace's drives may be made, changed and restored here.
    bool canChange(const WorkspaceDrives& drives) const;

    // Opens the sheets as the New drive button and the rows do.
    void startNaming(DriveNaming naming);
    void startDeleting(DriveDeletion deletion);
    void startPeople(DrivePeopleTarget target);

    const std::optional<DriveNaming>& naming() const { return naming_; }
    const std::optional<DriveDeletion>& deleting() const { return deleting_; }
    DriveNameSheet* nameSheet() const { return nameSheet_; }
    DeleteDriveSheet* deleteSheet() const { return deleteSheet_; }
    // The rows now shown, in order.
    std::vector<DriveRow*> rows() const;
    // Builds the sections from the models now (tests; the pane does it on
    // every change by itself).
    void rebuild();

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    QWidget* section(WorkspaceDrives& drives, bool change);
    QWidget* header(WorkspaceDrives& drives, bool change, int shown);
    bool anySheet() const;
    void scheduleRebuild();
    void follow(WorkspaceDrives& drives);
    // The mount state the rows show, compared on each tick of the poll.
    std::string mountFacts() const;
    void refreshTeams();

    DrivesPaneHost& host_;
    std::optional<DriveNaming> naming_;
    std::optional<DriveDeletion> deleting_;
    std::optional<DrivePeopleTarget> people_;
    QPointer<DriveNameSheet> nameSheet_;
    QPointer<DeleteDriveSheet> deleteSheet_;
    std::unique_ptr<DrivePeopleSheetPresenter> peoplePresenter_;
    QVBoxLayout* sections_;
    QWidget* body_ = nullptr;
    // Sections replaced but not yet deleted.
    std::vector<QPointer<QWidget>> retired_;
    Footnote* moveNote_ = nullptr;
    Footnote* whereNote_ = nullptr;
    QWidget* notes_ = nullptr;
    bool rebuildPending_ = false;
    std::string shownFacts_;
    // Team sections whose refresh ran while the pane was shown, by team id.
    std::set<std::string> refreshed_;
    QTimer poll_;
};

}  // namespace tarnu
