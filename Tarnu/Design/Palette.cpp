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

// Only the main thread reads and writes these, as every view runs there.
std::optional<Appearance> applicationLook;
// The application palette from before a chosen look replaced it, while it does.
std::optional<QPalette> desktopPalette;

Appearance lookOf(const QPalette& palette) {
    const QColor window = palette.color(QPalette::Active, QPalette::Window);
    return window.lightnessF() < 0.5 ? Appearance::dark : Appearance::light;
}

// Qt's own widgets draw from the application palette, which is the
// desktop's: under a look chosen against the desktop's they get that look's
// colours, or a dark look's sheets would be the desktop's light grey under
// the look's light ink.
void followInApplicationPalette(std::optional<Appearance> look) {
    if (look && *look != platformAppearance()) {
        if (!desktopPalette) desktopPalette = QApplication::palette();
        QApplication::setPalette(widgetPalette(*look, *desktopPalette));
    } else if (desktopPalette) {
        // A palette nobody set goes back as such, so that the desktop's
        // later changes reach it again.
        const QPalette previous = *desktopPalette;
        desktopPalette.reset();
        QApplication::setPalette(previous.resolveMask() == 0 ? QPalette() : previous);
    }
}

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

Appearance platformAppearance() { return lookOf(desktopPalette ? *desktopPalette : QApplication::palette()); }

QPalette widgetPalette(Appearance look, QPalette palette) {
    const QColor back = look == Appearance::dark ? QColor(0x1A, 0x20, 0x30) : QColor(0xFF, 0xFF, 0xFF);
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const QColor ink =
            group == QPalette::Disabled ? Palette::inkTertiary.resolve(look) : Palette::ink.resolve(look);
        for (QPalette::ColorRole role :
             {QPalette::Window, QPalette::Base, QPalette::AlternateBase, QPalette::Button, QPalette::ToolTipBase})
            palette.setColor(group, role, back);
        for (QPalette::ColorRole role :
             {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::ToolTipText})
            palette.setColor(group, role, ink);
        palette.setColor(group, QPalette::PlaceholderText, Palette::inkTertiary.resolve(look));
        palette.setColor(group, QPalette::Highlight, Palette::accent.resolve(look));
        palette.setColor(group, QPalette::HighlightedText, QColor(0xFF, 0xFF, 0xFF));
    }
    return palette;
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
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    followInApplicationPalette(appearance);
    for (auto* window : QApplication::topLevelWidgets()) repaintTree(window);
}

void setAppearance(QWidget* widget, std::optional<Appearance> appearance) {
    widget->setProperty(kAppearanceProperty, appearance ? QVariant(static_cast<int>(*appearance)) : QVariant());
    repaintTree(widget);
}

}  // namespace tarnu
