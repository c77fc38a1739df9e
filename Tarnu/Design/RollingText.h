#pragma once

#include <QFont>
#include <QObject>
#include <QString>
#include <QWidget>
#include <functional>

#include "Tarnu/Design/Animation.h"
#include "Tarnu/Design/Palette.h"

class QPainter;
class QRectF;

namespace tarnu {

// Runs `step` with the view clock's time on every frame for as long as it
// answers that something still moves, repainting `widget` meanwhile. Owned by
// `widget`; frames stop when the widget goes.
class FrameLoop : public QObject {
  public:
    FrameLoop(QWidget* widget, std::function<bool(double)> step);

    // Applies the state at the current time and keeps going while it moves.
    void run();

  private:
    void stop();
    QWidget* widget_;
    std::function<bool(double)> step_;
    bool running_ = false;
    QMetaObject::Connection connection_;
};

// A line of text whose changing characters roll, as numbers do when they
// count: what the old and new text share at the front and at the end stays
// still, the old middle moves out of the line and fades while the new middle
// moves in from the other side (from below when the number grows, from above
// when it falls). A value: the drawing is a function of the time asked for,
// so whoever holds it repaints while `moving`.
class TextRoll {
  public:
    explicit TextRoll(QString text = {}) : text_(std::move(text)) {}

    const QString& text() const { return text_; }
    // Rolls from what is shown at `now` to `text`; nothing when it is shown already.
    void setText(const QString& text, double now, const Animation& animation);
    bool moving(double now) const { return roll_.moving(now); }

    // Draws the line inside `rect` with the painter's font and pen, centred
    // vertically, against the leading or the trailing edge (Qt::AlignRight).
    // Rolling characters travel one height of `rect` and are clipped to it.
    void paint(QPainter& painter, const QRectF& rect, Qt::Alignment alignment, double now) const;

  private:
    QString text_;
    QString leaving_;
    qsizetype front_ = 0;  // characters both texts start with
    qsizetype back_ = 0;   // characters both end with, after the front
    bool up_ = true;
    AnimatedValue roll_{1};
};

// A widget that is one rolling line in a palette colour, at its text's size.
class RollingText : public QWidget {
  public:
    RollingText(const QString& text, const QFont& font, AdaptiveColor color, QWidget* parent = nullptr);

    const QString& text() const { return roll_.text(); }
    void setText(const QString& text, const Animation& animation);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    TextRoll roll_;
    AdaptiveColor color_;
    FrameLoop* loop_;
};

}  // namespace tarnu
