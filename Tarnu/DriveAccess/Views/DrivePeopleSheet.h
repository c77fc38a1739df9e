#pragma once

// The sheet of who can open one team drive: the people on a private drive
// (with adding, role changes and taking people off), an open drive's
// audience, and the two screens of making an open drive private. It reads and
// changes drive access only through the drive's `WorkspaceDrives`; making the
// drive private goes on there after the sheet has closed. Nothing of the
// sheet's state outlives it.

#include <QDialog>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Tarnu/DriveAccess/DriveAccess.h"
#include "Tarnu/Teams/WorkspaceDrives.h"

class QAbstractButton;
class QVBoxLayout;

namespace tarnu {

class DriveAccessHost;
class PeopleEditor;
class StyledText;

// The drive a sheet is open for.
struct DrivePeopleTarget {
    QPointer<WorkspaceDrives> drives;
    DriveInfo drive;
    // Open straight into choosing the people of making it private.
    bool makePrivate = false;
    // Tells one open sheet from another: the drive model's identity number
    // in decimal, "-", the drive's id.
    std::string identity() const;
};

class DrivePeopleSheet : public QWidget {
  public:
    enum class Mode { list, choose, confirm };
    // Where a sheet starts; the render harness sets these, the drives pane
    // leaves them empty.
    struct Initial {
        std::optional<Mode> mode;
        std::optional<DrivePerson> removing;
        std::optional<std::vector<DrivePerson>> people;
        // Bytes making the drive private re-encrypts; when given, nothing is
        // asked for.
        std::optional<std::int64_t> size;
    };

    DrivePeopleSheet(DriveAccessHost& host, DrivePeopleTarget target, std::function<void()> onDone,
                     Initial initial = {}, QWidget* parent = nullptr);
    ~DrivePeopleSheet() override;

    Mode mode() const { return mode_; }
    const DriveAudience& chosen() const { return chosen_; }
    const std::optional<DrivePerson>& removing() const { return removing_; }
    std::optional<std::int64_t> size() const { return size_; }
    bool working() const { return working_; }
    // Moves to the screen a new sheet with these would open on; nothing when
    // it is already there.
    void reopen(bool makePrivate, const Initial& initial);

    // The team's members as the team model holds them, and my id.
    std::vector<TeamMember> members() const;
    std::optional<std::string> myID() const;

    StyledText* title() const { return title_; }
    StyledText* explanation() const { return explanation_; }
    StyledText* errorText() const { return error_; }
    PeopleEditor* editor() const { return editor_; }
    // What Return and Escape press on the current screen; none where the
    // screen has no such button.
    QAbstractButton* defaultButton() const { return default_; }
    QAbstractButton* cancelButton() const { return cancel_; }

    // Return presses the default button, Escape the cancel button (on the
    // list screen Escape closes the sheet like "Done").
    bool handleKey(int key);
    static constexpr int width = 480;
    QSize sizeHint() const override;

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent*) override;

  private:
    void rebuild();
    // Rebuilds once, after the changes now being sent.
    void scheduleRebuild();
    QWidget* listScreen();
    QWidget* chooseScreen();
    QWidget* confirmScreen();
    QWidget* footer();
    QWidget* removalPanel(const DrivePerson& person);
    void setMode(Mode mode);
    void setWorking(bool working);
    void startPrivate();
    void finish();

    std::optional<TeamWorkspace> team() const;
    QString teamName() const;
    TeamWorkspace::Role myTeamRole() const;
    DriveAccessState state() const;

    DriveAccessHost& host_;
    DrivePeopleTarget target_;
    std::function<void()> onDone_;
    Mode mode_ = Mode::list;
    std::optional<DrivePerson> removing_;
    DriveAudience chosen_;
    std::optional<std::int64_t> size_;
    bool working_ = false;
    // "Make private" has been pressed: it acts once.
    bool madePrivate_ = false;
    bool rebuildPending_ = false;
    // Set when the sheet goes away: a size arriving later is dropped.
    std::stop_source stop_;

    QVBoxLayout* frame_;
    QWidget* body_ = nullptr;
    StyledText* title_ = nullptr;
    StyledText* explanation_ = nullptr;
    StyledText* error_ = nullptr;
    PeopleEditor* editor_ = nullptr;
    QAbstractButton* default_ = nullptr;
    QAbstractButton* cancel_ = nullptr;
};

// Shows one drive's people sheet at a time as a window-modal dialog over a
// window. The sheet's "Done", "Cancel" and "Make private" clear the target,
// which closes the dialog.
class DrivePeopleSheetPresenter {
  public:
    DrivePeopleSheetPresenter(DriveAccessHost& host, QWidget* window);
    ~DrivePeopleSheetPresenter();
    // Opens the sheet for the target; a sheet already open for the same
    // drive stays, moved to the screen asked for, one for another drive is
    // closed first.
    void present(DrivePeopleTarget target, DrivePeopleSheet::Initial initial = {});
    void close();
    const std::optional<DrivePeopleTarget>& target() const { return target_; }
    QDialog* dialog() const { return dialog_; }
    DrivePeopleSheet* sheet() const { return sheet_; }

  private:
    DriveAccessHost& host_;
    QPointer<QWidget> window_;
    std::optional<DrivePeopleTarget> target_;
    QPointer<QDialog> dialog_;
    QPointer<DrivePeopleSheet> sheet_;
    // Reached by the sheet's callback, which may outlive the presenter.
    std::shared_ptr<DrivePeopleSheetPresenter*> self_;
};

}  // namespace tarnu
