#pragma once

// One line of the Drives pane: the drive's tile (which opens the look
// popover), its name and one-line status, the connection control and the
// More menu, with the drive-access rows that belong to it underneath. The
// row itself changes only the drive's connection, its look and the proxies
// setting; forks, renames, deletions and people go to the pane, which opens
// the matching sheet. Everything it shows is read from the models when it
// is built; the pane builds it anew when they change.

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "Tarnu/DriveAccess/Views/DrivePeopleSheet.h"
#include "Tarnu/DrivesPane/DriveSheets.h"
#include "Tarnu/DrivesPane/DrivesPaneRules.h"
#include "Tarnu/Teams/WorkspaceDrives.h"

class QAbstractButton;

namespace tarnu {

class DrivesPaneHost;
class MenuButton;
class StyledText;

class DriveRow : public QWidget {
  public:
    // Where the row hands the flows it starts.
    struct Actions {
        std::function<void(DriveNaming)> naming;
        std::function<void(DriveDeletion)> deleting;
        std::function<void(DrivePeopleTarget)> people;
    };
    // Asks the person to confirm the proxies' removal; true to go on.
    using Confirm =
        std::function<bool(QWidget* parent, const QString& title, const QString& message, const QString& button)>;

    DriveRow(DrivesPaneHost& host, WorkspaceDrives& drives, DriveInfo drive, bool canChange, Actions actions,
             QWidget* parent = nullptr);

    QString statusText() const;
    DrivesPaneRules::Connection connectionKind() const;
    std::vector<DrivesPaneRules::MenuEntry> menuEntries() const;
    // Runs a menu item as if it were chosen.
    void choose(DrivesPaneRules::MenuItem item);

    QAbstractButton* tileButton() const { return tile_; }
    // Connect, Eject or Permissions; none for a drive I cannot open.
    QAbstractButton* connectionButton() const { return connection_; }
    MenuButton* moreButton() const { return more_; }
    StyledText* status() const { return status_; }
    // The look popover while it is open.
    QWidget* lookPopover() const { return popover_; }
    bool proxiesOn() const { return proxies_; }
    void setConfirm(Confirm confirm) { confirm_ = std::move(confirm); }

    void openLook();
    // The proxies' count and bytes from the drive's catalogue, then the
    // confirmation; confirmed, proxies go off and the drive is queued for
    // the proxy pass's removal of what it made there.
    void askToRemoveProxies();
    void removeProxies();

  private:
    bool canOpen() const;
    bool connected() const;
    bool busy() const;
    bool teamViewer() const;
    bool isPrivate() const;
    bool canEditHere() const;
    DriveAccessState access() const;
    void fill(class DesignMenu& menu);

    DrivesPaneHost& host_;
    QPointer<WorkspaceDrives> drives_;
    DriveInfo drive_;
    bool canChange_;
    Actions actions_;
    Confirm confirm_;
    bool proxies_ = false;
    QAbstractButton* tile_ = nullptr;
    QAbstractButton* connection_ = nullptr;
    MenuButton* more_ = nullptr;
    StyledText* status_ = nullptr;
    QPointer<QWidget> popover_;
};

}  // namespace tarnu
