#pragma once

#include <QWidget>
#include <functional>

class QKeyEvent;
class QWheelEvent;

namespace tarnu {

class LauncherModel;
class LauncherView;

// The launcher's window: frameless, on top of other windows, translucent
// (the view draws its own card and shadow), 808 × 658. It reads every key
// before its search field does and turns the launcher's keys into model
// operations; the rest reach the field. Ctrl stands where the design has
// Command and Alt where it has Option, and the hints read so; Backspace is
// the design's Delete. It hides itself when another window takes the focus.
class LauncherPanel : public QWidget {
    Q_OBJECT
  public:
    static constexpr int width = 808, height = 658;

    LauncherPanel(LauncherModel& model, std::function<void()> onCancel, QWidget* parent = nullptr);

    LauncherModel& model() { return model_; }
    LauncherView* view() const { return view_; }

    // True when the key was the launcher's (consumed); false lets the field
    // or the list have it.
    bool handleKey(const QKeyEvent& event);
    bool handleWheel(const QWheelEvent& event);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool event(QEvent* event) override;

  private:
    void close();
    void runThenMaybeClose(const std::function<void()>& run);
    void escape();

    LauncherModel& model_;
    std::function<void()> onCancel_;
    LauncherView* view_;
};

}  // namespace tarnu
