#pragma once

#include <QColor>
#include <cstdint>
#include <optional>

class QPalette;
class QWidget;

namespace tarnu {

// The two looks every screen is drawn in.
enum class Appearance { light, dark };

// A colour with one value for each appearance. It is resolved when it is drawn,
// against the appearance of the widget that draws it, so a window switched
// between light and dark repaints in the matching values without any widget
// rebuilding its colours.
struct AdaptiveColor {
    std::uint32_t light = 0;  // 0xRRGGBB
    double lightAlpha = 1;
    std::uint32_t dark = 0;  // 0xRRGGBB
    double darkAlpha = 1;

    constexpr bool operator==(const AdaptiveColor&) const = default;

    QColor resolve(Appearance appearance) const;
    // Resolves against the appearance of the window `widget` sits in.
    QColor resolve(const QWidget* widget) const;
};

// The one palette of the application. Controls draw with these members only;
// a one-off colour of a control is built with `Palette::adaptive`.
struct Palette {
    static constexpr AdaptiveColor adaptive(std::uint32_t light, double lightAlpha, std::uint32_t dark,
                                            double darkAlpha) {
        return {light, lightAlpha, dark, darkAlpha};
    }

    static constexpr AdaptiveColor ink{0x0B1220, 1, 0xEDF0F7, 1};
    static constexpr AdaptiveColor inkSecondary{0x4F586B, 1, 0xA7B0C3, 1};
    static constexpr AdaptiveColor inkTertiary{0x667085, 1, 0x8C96AB, 1};
    static constexpr AdaptiveColor hairline{0x101828, 0.08, 0xFFFFFF, 0.08};
    static constexpr AdaptiveColor fill{0x101828, 0.05, 0xFFFFFF, 0.07};
    static constexpr AdaptiveColor fillStrong{0x101828, 0.12, 0xFFFFFF, 0.16};
    static constexpr AdaptiveColor raised{0xFFFFFF, 0.72, 0xFFFFFF, 0.10};
    static constexpr AdaptiveColor surface{0xFFFFFF, 1, 0xFFFFFF, 0.05};
    static constexpr AdaptiveColor fieldFill{0xFFFFFF, 0.80, 0x000000, 0.24};
    static constexpr AdaptiveColor canvas{0xF8FAFD, 0.86, 0x0C101A, 0.84};
    static constexpr AdaptiveColor glassTint{0xFFFFFF, 0.22, 0x0E1424, 0.42};
    static constexpr AdaptiveColor highlight{0xFFFFFF, 0.90, 0xFFFFFF, 0.24};
    static constexpr AdaptiveColor panelEdge{0x101828, 0.12, 0x000000, 0.60};
    static constexpr AdaptiveColor shadow{0x101828, 0.22, 0x000000, 0.55};
    static constexpr AdaptiveColor accent{0x3B5BFF, 1, 0x6680FF, 1};
    static constexpr AdaptiveColor accentSoft{0x3B5BFF, 0.10, 0x6680FF, 0.18};
    static constexpr AdaptiveColor accentInk{0x2B48E6, 1, 0xAEBBFF, 1};
    static constexpr AdaptiveColor good{0x13804D, 1, 0x5FD49A, 1};
    static constexpr AdaptiveColor goodSoft{0x14A05A, 0.12, 0x5FD49A, 0.14};
    static constexpr AdaptiveColor warn{0x975A00, 1, 0xE9BE66, 1};
    static constexpr AdaptiveColor warnSoft{0xE6961E, 0.16, 0xE9BE66, 0.15};
    static constexpr AdaptiveColor danger{0xC8322A, 1, 0xFF8A80, 1};
    static constexpr AdaptiveColor solid{0x0B1220, 1, 0xEDF0F7, 1};
    static constexpr AdaptiveColor onSolid{0xFFFFFF, 1, 0x0B1220, 1};
    static constexpr AdaptiveColor searchFill{0xFFFFFF, 0.55, 0xFFFFFF, 0.045};
    static constexpr AdaptiveColor selection{0x101828, 0.075, 0xFFFFFF, 0.09};
};

// The appearance the platform asks for. Qt 6.4 has no colour-scheme hint, so
// darkness is read from the desktop's palette's window colour.
Appearance platformAppearance();

// `palette` with the roles Qt's own widgets draw with (backgrounds, text,
// selection) in `look`'s colours, opaque: a menu or a dialog has nothing of
// ours behind it to blend with.
QPalette widgetPalette(Appearance look, QPalette palette);

// The appearance `widget` is drawn in: the one forced on its window (or on the
// nearest ancestor that has one), else the application's, else the platform's.
Appearance appearanceOf(const QWidget* widget);

// The person's choice of look for the whole application, or nothing to follow
// the platform. Windows that force their own (the renderer's, the motion
// gallery's "--dark"/"--light") keep theirs. Setting it repaints every window.
// A look other than the desktop's also goes into the application palette, so
// that Qt's own widgets (a dialog's background, fields, lists) take it too.
// Main thread only.
void setApplicationAppearance(std::optional<Appearance> appearance);

// Forces the appearance of `widget` and everything inside it, or with nothing
// lets it follow the platform again. Repaints the subtree.
void setAppearance(QWidget* widget, std::optional<Appearance> appearance);

}  // namespace tarnu
