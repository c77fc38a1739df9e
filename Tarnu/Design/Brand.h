#pragma once

#include <QImage>
#include <QPainterPath>
#include <QString>
#include <QWidget>
#include <optional>

#include "Tarnu/Design/Palette.h"

namespace tarnu {

// A named brand image, drawn by the program from vector paths at any scale.
struct BrandImage {
    QSizeF size;         // the artwork's own frame
    QPainterPath shape;  // in that frame
    // A template image is tinted by whoever draws it; a coloured one has its own colour.
    bool isTemplate = true;
    AdaptiveColor color = Palette::ink;
};

// "Wordmark", "MenuBarIcon" or "MenuBarIcon-offline"; nothing for any other name.
std::optional<BrandImage> brandImage(const QString& name);

// The named image as pixels, `pixels` square or wide, a template tinted with
// `tint`. A missing name gives an empty (null) image, for the tray's icon.
QImage renderBrandImage(const QString& name, QSize pixels, QColor tint, Appearance appearance = Appearance::light);

// The product word, `width` points wide; its height follows the 2627 : 1160 frame.
class Wordmark : public QWidget {
  public:
    explicit Wordmark(double width, QWidget* parent = nullptr);
    static constexpr double aspect = 2627.0 / 1160.0;

  protected:
    void paintEvent(QPaintEvent*) override;
};

// The mark that is also the tray icon, `size` points square, drawn in the
// inherited foreground colour.
class BracketMark : public QWidget {
  public:
    explicit BracketMark(double size, QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent*) override;
};

}  // namespace tarnu
