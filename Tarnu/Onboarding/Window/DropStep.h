#pragma once

// The step that teaches the drop panel. No tray here takes a drag, so the
// page plays what its text says, in miniature: the tray icon clicked, its
// menu's "Drop files…" chosen, the drop panel opening, and files dragged onto
// it and let go over a folder row. Without a tray the picture starts at the
// panel, which the desktop entry's action opens. It is the real drop panel
// driven by a state of its own, on the view clock; nothing is dropped or
// uploaded.

#include <QPointF>
#include <QWidget>

#include "Tarnu/Design/Animation.h"
#include "Tarnu/Design/ViewClock.h"
#include "Tarnu/Mover/DropState.h"

namespace tarnu {

class DropView;

class MenuBarDropDemo : public QWidget {
  public:
    // The canvas the gesture is laid out on, drawn at 0.9 of its size.
    static constexpr int canvasWidth = 440, canvasHeight = 304;
    static constexpr double scale = 0.9;
    // The steps of one turn; without a tray the menu's (1 to 3) are passed over.
    static constexpr int steps = 11;
    // One turn of the gesture, in seconds, with the tray and without.
    static constexpr double cycle = 9.15, cycleWithoutTray = 6.55;
    // The tray menu's rows as the picture draws them; the second is the one chosen.
    static constexpr const char* menuRows[] = {"Upload Activity\u2026", "Drop files\u2026", "Settings\u2026"};

    // `tray`: the desktop shows Tarnu's tray icon, so the picture starts there.
    explicit MenuBarDropDemo(bool tray = true, QWidget* parent = nullptr);

    DropState& state() { return state_; }
    DropView* panel() const { return panel_; }
    bool tray() const { return tray_; }
    // The step of the cycle last applied (0…10), none before the first.
    std::optional<int> step() const { return step_; }
    // Where the pointer is headed, and whether it carries the files.
    QPointF itemTarget() const { return {itemX_.target(), itemY_.target()}; }
    bool holding() const { return holding_.target() > 0.5; }
    // The icon is pressed, and its menu is open with "Drop files…" lit once
    // the pointer is on it.
    bool onIcon() const { return onIcon_.target() > 0.5; }
    bool menuOpen() const { return menu_.target() > 0.5; }
    bool menuRowLit() const { return menuLit_; }
    // The label under the icon shows (with a tray, until the icon is pressed
    // and while the panel is closed).
    bool labelShown() const;
    // Whether the gesture plays (off with reduce motion, and while hidden).
    bool playing() const { return timer_.pending(); }

  protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void apply(int step);
    void stillFrame();
    void stop();
    void paintStrip(QPainter& painter, double now);
    void paintMenu(QPainter& painter, double now);
    void paintLabel(QPainter& painter, double now);
    void paintFile(QPainter& painter, double now);
    void paintDocument(QPainter& painter, QPointF at, double opacity);
    void paintPointer(QPainter& painter, QPointF at);

    bool tray_;
    DropState state_;
    // The real panel's card, drawn into the canvas (it takes no input).
    DropView* panel_ = nullptr;
    AnimatedValue itemX_{160}, itemY_{244};
    AnimatedValue holding_{0};
    AnimatedValue pointer_{1};
    AnimatedValue onIcon_{0};
    AnimatedValue menu_{0};
    bool menuLit_ = false;
    AnimatedValue label_{1};
    std::optional<double> pulseSince_;
    std::optional<int> step_;
    Delay timer_;
};

class DropStep : public QWidget {
  public:
    // `trayShown`: the desktop shows Tarnu's tray icon; without one the
    // step points to the desktop entry's action, which opens the same panel.
    explicit DropStep(bool trayShown = true, QWidget* parent = nullptr);
    MenuBarDropDemo* demo() const { return demo_; }

  private:
    MenuBarDropDemo* demo_ = nullptr;
};

}  // namespace tarnu
