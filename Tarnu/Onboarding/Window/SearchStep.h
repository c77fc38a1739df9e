#pragma once

// The step that teaches the launcher's shortcut: the keys drawn as keycaps,
// "Try it", and once the launcher has been on screen while the step shows
// (by the shortcut or any other way), green keys and a confirmation. The
// keys follow the shortcut when it is changed while the step shows. Keys
// another program holds (the window manager's window menu, often) are said
// to be taken, with another shortcut offered in their place.

#include <QString>
#include <QWidget>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Tarnu/Design/Animation.h"
#include "Tarnu/Onboarding/Window/OnboardingFlow.h"

class QVBoxLayout;

namespace tarnu {

class DesignButton;

// One drawn key: 64 points high, `width` wide; green once `done`, the
// colours springing over when animated.
class Keycap : public QWidget {
  public:
    Keycap(const QString& text, int width, QWidget* parent = nullptr);
    const QString& text() const { return text_; }
    void setDone(bool done, bool animated = false);
    bool done() const { return done_; }
    // How far the colours are towards green now: 0 waiting, 1 done.
    double doneness() const;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QString text_;
    bool done_ = false;
    AnimatedValue tint_;
};

namespace SearchKeys {
// The modifier keys of the shortcut, one per key, in order; none when off.
std::vector<std::string> modifiers(LauncherKeys keys);
// "Alt+Space", "Ctrl+Alt+Space", "Shift+Alt+Space", "Off".
std::string display(LauncherKeys keys);
// The shortcut to offer in place of keys that could not be bound: the first
// of Alt+Space, Ctrl+Alt+Space and Shift+Alt+Space that is neither `now`
// nor refused already; nothing when none is left.
std::optional<LauncherKeys> alternative(LauncherKeys now, const std::set<LauncherKeys>& refused);
// Why the keys do not open the launcher; empty while they are bound.
std::string problem(LauncherKeys keys, LauncherKeysState state, bool alternativeLeft);
}  // namespace SearchKeys

class SearchStep : public QWidget {
  public:
    explicit SearchStep(OnboardingFlow& flow, QWidget* parent = nullptr);

    bool done() const { return done_; }
    // The keycaps left to right, Space last; none while the shortcut is off.
    const std::vector<Keycap*>& keycaps() const { return keycaps_; }
    // "Try it" while not done; nothing after, or while the shortcut is off.
    DesignButton* tryButton() const { return try_; }
    QWidget* confirmation() const { return confirmation_; }
    // Why the keys do not work, and the button that takes another shortcut;
    // none while they are bound.
    QWidget* problemNote() const { return problem_; }
    DesignButton* otherKeysButton() const { return otherKeys_; }

  private:
    // The headline, keys and answer for the shortcut as it is now.
    void build();
    void markDone();

    OnboardingFlow& flow_;
    bool done_ = false;
    LauncherKeys keys_;
    LauncherKeysState state_ = LauncherKeysState::bound;
    // The shortcuts found taken while the step shows, not offered again.
    std::set<LauncherKeys> refused_;
    QVBoxLayout* layout_ = nullptr;
    std::vector<Keycap*> keycaps_;
    DesignButton* try_ = nullptr;
    QWidget* confirmation_ = nullptr;
    QWidget* problem_ = nullptr;
    DesignButton* otherKeys_ = nullptr;
};

}  // namespace tarnu
