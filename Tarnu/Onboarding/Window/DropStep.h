#pragma once

// The step that teaches the tray drop: a file dragged onto Tarnu's tray icon
// opens the drop panel, and letting go over a folder row adds it there. The
// page plays that gesture in miniature, over the real drop panel driven by a
// state of its own, on the view clock; nothing is dropped or uploaded.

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
    // One turn of the gesture, in seconds.
    static constexpr double cycle = 8.95;

    explicit MenuBarDropDemo(QWidget* parent = nullptr);

    DropState& state() { return state_; }
    DropView* panel() const { return panel_; }
    // The step of the cycle last applied (0…9), none before the first.
    std::optional<int> step() const { return step_; }
    // Where the dragged file is headed and whether it is still held.
    QPointF itemTarget() const { return {itemX_.target(), itemY_.target()}; }
    bool holding() const { return holding_.target() > 0.5; }
    bool onIcon() const { return onIcon_.target() > 0.5; }
    // The label under the icon shows (not while the file is on the icon or
    // the panel is open).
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
    void paintLabel(QPainter& painter, double now);
    void paintFile(QPainter& painter, double now);

    DropState state_;
    // The real panel's card, drawn into the canvas (it takes no input).
    DropView* panel_ = nullptr;
    AnimatedValue itemX_{160}, itemY_{244};
    AnimatedValue holding_{1};
    AnimatedValue onIcon_{0};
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
