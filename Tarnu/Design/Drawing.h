#pragma once

#include <QFont>
#include <QGraphicsDropShadowEffect>
#include <QPainterPath>
#include <QRectF>
#include <QString>
#include <QWidget>
#include <optional>

#include "Tarnu/Design/Palette.h"

class QPainter;

namespace tarnu {

enum class FontDesign { standard, serif, monospaced };

// The system font at `size` points.
QFont designFont(double size, QFont::Weight weight, FontDesign design = FontDesign::standard, double tracking = 0);

// Continuous (smooth-cornered) shapes. Qt draws circular corners, the nearest
// it has; a capsule is a rounded rectangle of half its height.
QPainterPath continuousRect(const QRectF& rect, double radius);
QPainterPath capsule(const QRectF& rect);

QPainterPath circle(const QRectF& rect);

// Sets up `painter` for `widget`: antialiased, at the widget's design opacity.
void prepare(QPainter& painter, const QWidget* widget);

// A widget that is one filled shape in a palette colour (a dot, a tile, a divider).
class FilledShape : public QWidget {
  public:
    enum class Shape { rectangle, rounded, capsule, circle };
    FilledShape(AdaptiveColor color, Shape shape, double radius = 0, QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    AdaptiveColor color_;
    Shape shape_;
    double radius_;
};

// Keeps `fill` spanning `owner` (its parent) at every size.
void fillFollowsSize(QWidget* owner, QWidget* fill);

// A border `width` wide drawn inside the outline of the rounded rectangle `rect`.
void strokeInside(QPainter& painter, const QRectF& rect, double radius, double width, const QBrush& brush);

// `color` at a further opacity factor.
QColor withAlpha(QColor color, double factor);

// A soft shadow under a widget, drawn outside its frame, whose colour is a
// palette member at an opacity factor resolved against the widget each time it
// is drawn. Applied to the widget as its graphics effect.
class PaletteShadow : public QGraphicsDropShadowEffect {
  public:
    PaletteShadow(AdaptiveColor color, double factor, double blur, QPointF offset, QWidget* widget);
    void setFactor(double factor);

  protected:
    void draw(QPainter* painter) override;

  private:
    AdaptiveColor color_;
    double factor_;
    QWidget* widget_;
};

// A child that paints a border over its parent's content (after the
// children), staying on top and letting clicks through.
class BorderOverlay : public QWidget {
  public:
    struct Look {
        double radius = 0;
        double width = 0.5;
        AdaptiveColor color = Palette::hairline;
        // A top-to-bottom gradient from `color` to this instead of one colour.
        std::optional<AdaptiveColor> gradientTo;
        bool capsule = false;
    };
    BorderOverlay(QWidget* parent, Look look);
    void setLook(Look look);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent*) override;

  private:
    Look look_;
};

// A line of text drawn in the design's fonts and palette. Without a colour of
// its own it takes the inherited foreground; without a font of its own it
// takes the inherited one.
class Text : public QWidget {
    Q_OBJECT
  public:
    explicit Text(QString text = {}, QWidget* parent = nullptr);

    void setText(const QString& text);
    const QString& text() const { return text_; }
    void setColor(std::optional<AdaptiveColor> color);
    void setAlignment(Qt::Alignment alignment);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent*) override;
    void changeEvent(QEvent* event) override;

  private:
    QString text_;
    std::optional<AdaptiveColor> color_;
    Qt::Alignment alignment_ = Qt::AlignLeft | Qt::AlignVCenter;
};

// A Text with its font and colour set.
Text* makeText(const QString& text, double size, QFont::Weight weight, std::optional<AdaptiveColor> color = {},
               FontDesign design = FontDesign::standard, double tracking = 0);

}  // namespace tarnu
