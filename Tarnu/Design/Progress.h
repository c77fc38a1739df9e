#pragma once

#include <QWidget>
#include <array>
#include <optional>

#include "Tarnu/Design/Animation.h"
#include "Tarnu/Design/ViewClock.h"

namespace tarnu {

// The platform's control sizes, as far as the design tells them apart.
enum class ControlSize { mini, small, regular, large };

// A thin open arc (70 % of a circle) turning once every 0.8 s, in the
// inherited foreground colour. It turns from the moment it appears, also with
// reduce motion on.
class ArcSpinner : public QWidget {
  public:
    explicit ArcSpinner(double size, QWidget* parent = nullptr);
    // The rotation in degrees at the clock's current time.
    double angle() const;

  protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

  private:
    std::optional<double> since_;
};

// A label that gives way to a spinner only when the work lasts longer than
// 0.15 s, and comes back at once when it ends. The label keeps its place in
// the layout, so a button keeps its width while it spins.
class BusyLabel : public QWidget {
    Q_OBJECT
  public:
    BusyLabel(QWidget* label, bool busy, ControlSize size = ControlSize::regular, QWidget* parent = nullptr);

    void setBusy(bool busy);
    bool busy() const { return busy_; }
    // Whether the spinner has taken the label's place (after the delay).
    bool spinning() const { return spinning_; }
    QWidget* label() const { return label_; }
    ArcSpinner* spinner() const { return spinner_; }
    static double spinnerSide(ControlSize size);

  protected:
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;
    void resizeEvent(QResizeEvent*) override;

  private:
    void run();
    void setSpinning(bool spinning);
    void applyOpacities();

    QWidget* label_;
    ArcSpinner* spinner_;
    bool busy_;
    bool spinning_ = false;
    AnimatedValue fade_{0};  // 0 shows the label, 1 the spinner
    Delay wait_;
};

// A soft band sweeping over `content` at 75 points a second, showing only where
// the content is drawn, then resting 0.15 s out of sight. All shimmers move in
// step with the clock. With reduce motion on, or inactive, the content is bare.
class Shimmer : public QWidget {
  public:
    Shimmer(QWidget* content, bool active, QWidget* parent = nullptr);
    void setActive(bool active);
    QWidget* content() const { return content_; }

    // The sweep's period for content `width` points wide.
    static double period(double width);
    // Where the band's leading edge is, from the content's leading edge, at `seconds`.
    static double bandLeading(double width, double seconds);

  private:
    class Band;
    QWidget* content_;
    Band* band_;
};

// Grey rows in the shape of the list they stand in for, shown only when
// loading takes longer than 0.25 s; then they fade in and breathe.
class PlaceholderRows : public QWidget {
    Q_OBJECT
  public:
    PlaceholderRows(int count, double rowHeight, bool tile, bool card, QWidget* parent = nullptr);

    bool shown() const { return shown_; }
    // The widths of a row's two lines, by its index.
    static std::array<double, 2> lineWidths(int index);

  protected:
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

  private:
    class Body;
    void applyOpacity();
    Body* body_;
    class Breathing* breathing_;
    bool shown_ = false;
    AnimatedValue opacity_{0};
    Delay wait_;
};

}  // namespace tarnu
