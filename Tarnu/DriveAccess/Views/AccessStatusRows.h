#pragma once

// The rows under a drive in the drives pane that report a state of its
// privacy needing attention, each with the one action that settles it:
// making it private (progress, a failure, or work started on another
// computer), a privacy the service and the drive list disagree on, and a
// drive waiting for a new key. They read the drive's model and start work
// there; none talks to the service.

#include <QPointer>
#include <QWidget>

#include "Tarnu/Design/Palette.h"
#include "Tarnu/DriveAccess/DriveAccess.h"
#include "Tarnu/Teams/WorkspaceDrives.h"

class QHBoxLayout;
class QVBoxLayout;

namespace tarnu {

class BusyLabel;
class StyledText;
class TileButton;

// The bar of how far making a drive private has come: a faint track under a
// capsule at least 6 points wide.
class RestrictProgressBar : public QWidget {
  public:
    RestrictProgressBar(std::int64_t done, std::int64_t total, AdaptiveColor fill, QWidget* parent = nullptr);
    // 0 for an unknown or empty total, at most 1.
    static double fraction(std::int64_t done, std::int64_t total);
    // The capsule's width on a bar `width` points wide.
    static double filledWidth(double width, std::int64_t done, std::int64_t total);
    AdaptiveColor fill() const { return fill_; }
    static constexpr double barHeight = 6, minimumWidth = 6;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    std::int64_t done_, total_;
    AdaptiveColor fill_;
};

class RestrictProgressRow : public QWidget {
  public:
    RestrictProgressRow(WorkspaceDrives& drives, DriveInfo drive, RestrictProgress progress, QWidget* parent = nullptr);
    // Draws the row anew for the newest report.
    void setProgress(RestrictProgress progress);
    const RestrictProgress& progress() const { return progress_; }

    StyledText* message() const { return message_; }
    // "Finish here" or "Retry"; none while it only shows progress.
    TileButton* button() const { return button_; }
    StyledText* waiting() const { return waiting_; }
    RestrictProgressBar* bar() const { return bar_; }

  private:
    void rebuild();
    QPointer<WorkspaceDrives> drives_;
    DriveInfo drive_;
    RestrictProgress progress_;
    QWidget* body_ = nullptr;
    StyledText* message_ = nullptr;
    TileButton* button_ = nullptr;
    StyledText* waiting_ = nullptr;
    RestrictProgressBar* bar_ = nullptr;
};

class UnconfirmedAccessRow : public QWidget {
  public:
    UnconfirmedAccessRow(WorkspaceDrives& drives, DriveInfo drive, QWidget* parent = nullptr);
    StyledText* message() const { return message_; }
    TileButton* button() const { return button_; }

  private:
    StyledText* message_;
    TileButton* button_;
};

class NewKeyRow : public QWidget {
  public:
    NewKeyRow(WorkspaceDrives& drives, DriveInfo drive, QWidget* parent = nullptr);
    StyledText* message() const { return message_; }
    TileButton* button() const { return button_; }
    BusyLabel* busyLabel() const { return busy_; }
    bool working() const { return working_; }

  private:
    void start();
    void setWorking(bool working);
    QPointer<WorkspaceDrives> drives_;
    DriveInfo drive_;
    StyledText* message_;
    TileButton* button_;
    BusyLabel* busy_;
    bool working_ = false;
};

}  // namespace tarnu
