#pragma once

// The two sheets the Drives pane opens on one drive or workspace: naming a
// new drive, a fork or a new name (`DriveNameSheet`), and deleting a drive
// once its name is typed (`DeleteDriveSheet`). Each works only through the
// workspace's `WorkspaceDrives`, shows its `lastError` (cleared as the sheet
// opens), closes through `onDone` after a success and stays open after a
// failure. An operation outlives its sheet: closed while it runs, it still
// finishes, and nothing is written into the closed sheet.

#include <QPointer>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Tarnu/DriveAccess/DriveAccess.h"
#include "Tarnu/DrivesPane/DrivesPaneRules.h"
#include "Tarnu/Teams/WorkspaceDrives.h"

class QAbstractButton;
class QLineEdit;
class QVBoxLayout;

namespace tarnu {

class AudiencePicker;
class BusyLabel;
class DriveAccessHost;
class StyledText;

// What a name sheet does, on which workspace and (for a fork or a rename)
// which drive.
struct DriveNaming {
    DrivesPaneRules::Naming kind = DrivesPaneRules::Naming::create;
    QPointer<WorkspaceDrives> drives;
    std::optional<DriveInfo> drive;
    // Tells one sheet from another: "new-", "fork-" or "rename-", the drive
    // model's identity number, and "-" with the drive's id.
    std::string identity() const;
};

// The drive a delete sheet is open for.
struct DriveDeletion {
    QPointer<WorkspaceDrives> drives;
    DriveInfo drive;
    std::string identity() const;
};

// The drive model's identity number, stable for its life.
std::string objectIdentity(const QObject* object);

// A sheet's frame: the sheet colour under a rounded rectangle.
class DriveSheet : public QWidget {
  public:
    explicit DriveSheet(int width, QWidget* parent = nullptr);

    // Lays `sheet` over `window`, dimming it, until the sheet is deleted.
    static void present(QWidget* window, DriveSheet* sheet);

  protected:
    void paintEvent(QPaintEvent*) override;
    // The column the sheet's content goes into: 24 points of inset, 14 apart.
    QVBoxLayout* column() const { return column_; }
    // The workspace's last error under the field, hidden while there is none.
    StyledText* makeErrorLine();
    void showError(const std::optional<std::string>& error);

  private:
    QVBoxLayout* column_;
    StyledText* error_ = nullptr;
};

class DeleteDriveSheet : public DriveSheet {
  public:
    DeleteDriveSheet(WorkspaceDrives& drives, DriveInfo drive, std::function<void()> onDone, QWidget* parent = nullptr);

    // Deletes once the typed text names the drive; nothing while a deletion
    // runs. Return in the field and the Delete drive button both come here.
    void confirm();

    bool working() const { return working_; }
    QLineEdit* field() const { return field_; }
    QAbstractButton* deleteButton() const { return delete_; }
    QAbstractButton* cancelButton() const { return cancel_; }
    StyledText* errorLine() const { return errorLine_; }
    static constexpr int width = 420;

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void refresh();
    QPointer<WorkspaceDrives> drives_;
    DriveInfo drive_;
    std::function<void()> onDone_;
    bool working_ = false;
    QLineEdit* field_;
    BusyLabel* busy_;
    QAbstractButton* delete_;
    QAbstractButton* cancel_;
    StyledText* errorLine_;
};

class DriveNameSheet : public DriveSheet {
  public:
    // Where a sheet starts; the render scenes set these, the pane leaves
    // them empty.
    struct Initial {
        std::optional<DriveAudience> audience;
        std::optional<std::string> name;
        std::optional<std::int64_t> size;
    };

    DriveNameSheet(DriveAccessHost& host, DriveNaming naming, std::function<void()> onDone, Initial initial = {},
                   QWidget* parent = nullptr);

    // Creates, forks or renames with the name as typed; nothing while one
    // runs or while the action button would be disabled.
    void submit();

    bool working() const { return working_; }
    QString name() const;
    const DriveAudience& audience() const { return audience_; }
    std::optional<std::int64_t> size() const { return size_; }
    QString titleText() const;
    QString explanationText() const;
    // The fork note; none where the sheet shows none.
    std::optional<QString> noteText() const;
    QLineEdit* field() const { return field_; }
    QAbstractButton* actionButton() const { return action_; }
    QAbstractButton* cancelButton() const { return cancel_; }
    AudiencePicker* picker() const { return picker_; }
    StyledText* errorLine() const { return errorLine_; }

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    std::optional<std::string> teamName() const;
    bool managesAccess() const;
    bool hasBackend() const;
    std::string driveName() const;
    std::optional<std::string> forkNote() const;
    void refresh();
    void loadCopySize();

    DriveAccessHost& host_;
    DriveNaming naming_;
    std::function<void()> onDone_;
    bool working_ = false;
    DriveAudience audience_;
    std::optional<std::int64_t> size_;
    QLineEdit* field_;
    AudiencePicker* picker_ = nullptr;
    StyledText* note_ = nullptr;
    StyledText* errorLine_;
    BusyLabel* busy_;
    QAbstractButton* action_;
    QAbstractButton* cancel_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarnu
