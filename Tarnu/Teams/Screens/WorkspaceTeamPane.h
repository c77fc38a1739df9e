#pragma once

// The Workspace pane of a team workspace: its card, its name (renamed by the
// owner and admins), its identifier with a copy button, whose storage its
// drives count toward, the last team error and, for the owner, deleting it.
// The pane follows the team model's record of the workspace: a refresh that
// changes only other fields (a member count) leaves what the person is
// typing alone; a change of the name or of the workspace replaces it.

#include <QPointer>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>

#include "TarnuCore/Teams/TeamTypes.h"

class QAbstractButton;
class QLineEdit;
class QVBoxLayout;

namespace tarnu {

class StyledText;
class TeamScreensHost;

namespace WorkspaceRules {
// The identifier four characters at a time, at most 8 groups, one space apart.
QString groupedID(const QString& id);
// "0 bytes" for zero (and for a negative count, which the service should
// never send); else the size as every screen writes it ("1.5 MB", "2 TB").
QString byteText(std::int64_t bytes);
// The storage row's detail line.
QString storageLine(const TeamWorkspace& ws);
// Save shows when the name, trimmed of spaces and tabs, differs from the
// workspace's; it can run only when that trimmed name is not empty.
bool saveShown(const QString& typed, const TeamWorkspace& ws);
bool saveEnabled(const QString& typed, bool saving);
// The usage bar's share: used over the quota, a quota of 0 counting as 1.
double usageFraction(std::int64_t used, std::int64_t quota);
}  // namespace WorkspaceRules

class TeamWorkspacePane : public QWidget {
  public:
    // Makes the usage bar for a share of 0 to 1 (the shell's bar).
    using UsageBarMaker = std::function<QWidget*(double fraction)>;
    TeamWorkspacePane(TeamScreensHost& host, TeamWorkspace ws, UsageBarMaker usageBar, QWidget* parent = nullptr);

    const TeamWorkspace& workspace() const { return ws_; }
    // A new record of the workspace; the name field is replaced only when
    // the workspace or its name changed.
    void setWorkspace(const TeamWorkspace& ws);
    // Reads the account and the drive list again.
    void rebuild();
    void save();
    void copyID();

    const QString& name() const { return name_; }
    bool saving() const { return saving_; }
    bool copied() const { return copied_; }
    bool deleting() const { return deleting_; }
    QLineEdit* nameField() const { return field_; }
    QAbstractButton* saveButton() const { return save_; }
    QAbstractButton* copyButton() const { return copy_; }
    QAbstractButton* deleteButton() const { return delete_; }
    StyledText* errorLine() const { return error_; }
    QWidget* usageCard() const { return usage_; }
    QWidget* card() const { return card_; }
    // The usage card's drive count chip text and used amount, for tests.
    QString driveChipText() const { return driveChip_; }

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void refreshSave();
    void refreshError();
    void openDelete();
    void refreshDrives();

    TeamScreensHost& host_;
    TeamWorkspace ws_;
    UsageBarMaker usageBar_;
    QString name_;
    bool saving_ = false;
    bool copied_ = false;
    bool deleting_ = false;
    bool shown_ = false;
    QVBoxLayout* layout_;
    QWidget* content_ = nullptr;
    QWidget* card_ = nullptr;
    QLineEdit* field_ = nullptr;
    QAbstractButton* save_ = nullptr;
    QWidget* saveLabel_ = nullptr;
    QAbstractButton* copy_ = nullptr;
    QAbstractButton* delete_ = nullptr;
    StyledText* error_ = nullptr;
    QWidget* usage_ = nullptr;
    QString driveChip_;
};

}  // namespace tarnu
