#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include "Tarnu/Design/Drawing.h"

namespace tarnu {

// The raised card look behind any content: a rounded rectangle of
// `Palette::raised` with a soft shadow, and a border fading from the highlight
// at the top to the hairline at the bottom, drawn over the content.
class RaisedCard : public QWidget {
  public:
    RaisedCard(QWidget* content, double cornerRadius, QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    double radius_;
};
// The parts of that look, for widgets that draw it as their own background.
void paintRaisedFill(QPainter& painter, const QRectF& rect, double radius, const QWidget* widget);
void addRaisedShadow(QWidget* widget);
BorderOverlay::Look raisedBorder(double radius);

// The surface cards, lists and settings groups sit on. It adds no padding.
// Inside the settings look its radius is at most 10 and it casts a faint shadow.
class GroupSurface : public QWidget {
    Q_OBJECT
  public:
    GroupSurface(QWidget* content, double radius, QWidget* parent = nullptr);
    // The radius drawn, after the settings look's cap.
    double effectiveRadius() const;

  protected:
    void paintEvent(QPaintEvent*) override;
    bool event(QEvent* event) override;

  private:
    void applyLook();
    double radius_;
    PaletteShadow* shadow_ = nullptr;
    BorderOverlay* border_ = nullptr;
};

// `content` on a group surface of `radius`.
GroupSurface* groupSurface(QWidget* content, double radius);
// `content` on a group surface of radius 16 when `on`, else `content` itself.
QWidget* optionalGroupSurface(QWidget* content, bool on);

// A two-line heading: title in ink over subtitle in the secondary ink, one font.
class Headline : public QWidget {
  public:
    Headline(const QString& title, const QString& subtitle, double size, bool serif, QWidget* parent = nullptr);
};

// A key cap showing a keyboard shortcut; at least 24 points square.
class KeyChip : public QWidget {
  public:
    explicit KeyChip(const QString& keys, QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent*) override;
};

// The slow opacity pulse that marks something as waiting: while active and on
// screen the widget's opacity moves between 1 and `low` and back, each half
// ease-in-out over 1.4 s, starting at 1 when it appears. Off, or with reduce
// motion on, the widget shows at full opacity. Owned by the widget.
class Breathing : public QObject {
    Q_OBJECT
  public:
    static Breathing* apply(QWidget* widget, bool active, double low);
    void setActive(bool active);
    bool active() const { return active_; }

    // The opacity `elapsed` seconds after the widget appeared.
    static double opacityAt(double elapsed, double low);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    Breathing(QWidget* widget, bool active, double low);
    void start();
    void stop();
    void tick();

    QWidget* widget_;
    bool active_;
    double low_;
    std::optional<double> since_;
};

// A status capsule.
class Chip : public QWidget {
  public:
    enum class Tone { neutral, good, warn, accent, outline };
    Chip(const QString& text, Tone tone, bool dot = false, bool pulse = false, QWidget* parent = nullptr);

    // The dot, when there is one.
    QWidget* dot() const { return dot_; }
    // The text and dot colour, the fill and whether there is a border.
    static AdaptiveColor inkOf(Tone tone);
    static std::optional<AdaptiveColor> fillOf(Tone tone);

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    Tone tone_;
    QWidget* dot_ = nullptr;
};

}  // namespace tarnu
