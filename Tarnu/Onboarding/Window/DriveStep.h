#pragma once

// The step that gets this computer ready to show the drive: FUSE (without
// it no drive mounts), the privileged mount helper that puts the drive
// under /media/tarnu, and opening at login. It keeps no state: each row
// follows the host's values and redraws when the flow says they changed.

#include <QWidget>

#include "Tarnu/Onboarding/Window/OnboardingFlow.h"

namespace tarnu {

class DesignButton;
class InkSwitch;

// The status tile at the start of a row: the symbol in the success colours
// while on, in the warning colours otherwise.
class StepIcon : public QWidget {
  public:
    StepIcon(const QString& symbol, bool on, QWidget* parent = nullptr);
    bool on() const { return on_; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QString symbol_;
    bool on_;
};

// The mount helper's row: its tile, what it does, and "On" or "Turn On";
// under it, why the last "Turn On" did not turn it on.
class VolumeHelperRow : public QWidget {
  public:
    VolumeHelperRow(OnboardingHost& host, bool icon, QWidget* parent = nullptr);
    DesignButton* turnOnButton() const { return turnOn_; }

  private:
    DesignButton* turnOn_ = nullptr;
};

class DriveStep : public QWidget {
  public:
    explicit DriveStep(OnboardingFlow& flow, QWidget* parent = nullptr);

    // The rows as last built; they are rebuilt when the host's values change.
    QWidget* card() const { return card_; }
    VolumeHelperRow* helperRow() const { return helperRow_; }
    InkSwitch* loginSwitch() const { return loginSwitch_; }

  private:
    void rebuild();

    OnboardingFlow& flow_;
    QWidget* card_ = nullptr;
    VolumeHelperRow* helperRow_ = nullptr;
    InkSwitch* loginSwitch_ = nullptr;
    // What the card was built for.
    struct Shown {
        bool module = false;
        std::string problem;
        bool login = false;
        HelperStatus helper = HelperStatus::notRegistered;
        std::optional<std::string> helperFailure;
        bool operator==(const Shown&) const = default;
    };
    std::optional<Shown> shown_;
};

}  // namespace tarnu
