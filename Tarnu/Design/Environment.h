#pragma once

#include <QStringList>
#include <optional>

#include "Tarnu/Design/Palette.h"

class QWidget;

namespace tarnu {

// Values handed down the widget tree: a widget reads the value set on itself
// or on its nearest ancestor, so a screen sets one for its whole content.

// The settings-window look (false unless a screen sets it). Only group
// surfaces and compact tile buttons read it.
bool settingsLook(const QWidget* widget);
void setSettingsLook(QWidget* widget, bool on);

// The colour text and glyphs take when they are given none of their own
// (`Palette::ink` unless a container sets another, as a pill button does).
AdaptiveColor foreground(const QWidget* widget);
void setForeground(QWidget* widget, AdaptiveColor color);

// The opacity the design system gives a widget (a press, a fade, breathing).
// What is drawn is the product of the widget's own and its ancestors' values,
// so a fading container fades everything inside it.
double designOpacity(const QWidget* widget);
double effectiveOpacity(const QWidget* widget);
// Sets the widget's own factor and repaints it with its children.
void setDesignOpacity(QWidget* widget, double opacity);

// The person's reduce-motion setting: GNOME's `enable-animations` turned off
// where it can be read, else off (animations run). Read once; tests override it.
bool reduceMotion();
void overrideReduceMotion(std::optional<bool> value);

// True when the command line asks for an off-screen render of a floating
// panel ("--render-launcher" or "--render-proxy-offer", whole arguments).
// Computed once, on first read, from the application's arguments.
bool panelSnapshotMode();
// The rule itself, for any argument list.
bool panelSnapshotMode(const QStringList& arguments);

}  // namespace tarnu
