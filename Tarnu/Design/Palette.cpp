#include "Tarnu/Design/Palette.h"

#include <QApplication>
#include <QPalette>
#include <QWidget>

namespace tarnu {
namespace {

// The property a forced appearance is kept in, on the widget that forces it.
constexpr const char* kAppearanceProperty = "tarnuAppearance";

QColor fromRGB(std::uint32_t rgb, double alpha) {
    QColor color = QColor::fromRgb((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

// Only the main thread reads and writes it, as every view runs there.
std::optional<Appearance> applicationLook;

void repaintTree(QWidget* widget) {
    widget->update();
    for (auto* child : widget->findChildren<QWidget*>()) child->update();
}

}  // namespace

QColor AdaptiveColor::resolve(Appearance appearance) const {
    // Only the dark appearance takes the dark values; any other look draws light.
    return appearance == Appearance::dark ? fromRGB(dark, darkAlpha) : fromRGB(light, lightAlpha);
}

QColor AdaptiveColor::resolve(const QWidget* widget) const { return resolve(appearanceOf(widget)); }

Appearance platformAppearance() {
    const QColor window = QApplication::palette().color(QPalette::Active, QPalette::Window);
    return window.lightnessF() < 0.5 ? Appearance::dark : Appearance::light;
}

Appearance appearanceOf(const QWidget* widget) {
    for (auto* w = widget; w; w = w->parentWidget()) {
        const QVariant forced = w->property(kAppearanceProperty);
        if (forced.isValid())
            return forced.toInt() == static_cast<int>(Appearance::dark) ? Appearance::dark : Appearance::light;
    }
    return applicationLook.value_or(platformAppearance());
}

void setApplicationAppearance(std::optional<Appearance> appearance) {
    if (appearance == applicationLook) return;
    applicationLook = appearance;
    if (qobject_cast<QApplication*>(QCoreApplication::instance()))
        for (auto* window : QApplication::topLevelWidgets()) repaintTree(window);
}

void setAppearance(QWidget* widget, std::optional<Appearance> appearance) {
    widget->setProperty(kAppearanceProperty, appearance ? QVariant(static_cast<int>(*appearance)) : QVariant());
    repaintTree(widget);
}

}  // namespace tarnu
