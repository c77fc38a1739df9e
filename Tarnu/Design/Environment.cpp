/*
 * Keeps design values as dynamic properties on widgets and answers lookups by walking up the
 * parents. The settings look and the foreground take the nearest value set, while opacities are
 * multiplied along the whole chain. The setters store the value and schedule a repaint. Reduced
 * motion and snapshot mode belong to the whole process and are worked out once, on first use.
 */
#include "Tarnu/Design/Environment.h"

#include <QCoreApplication>
#include <QProcess>
#include <QWidget>
#include <mutex>

namespace tarnu {
namespace {

constexpr const char* kSettingsLook = "tarnuSettingsLook";
constexpr const char* kForeground = "tarnuForeground";
constexpr const char* kOpacity = "tarnuOpacity";

// An invalid QVariant means unset, so a false set on a child still wins over a true on its
// ancestor. The walk also goes from a popup to its parent widget, so a menu reads the values of
// its button.
QVariant inherited(const QWidget* widget, const char* name) {
    for (auto* w = widget; w; w = w->parentWidget()) {
        QVariant value = w->property(name);
        if (value.isValid()) return value;
    }
    return {};
}

// The four values of a colour kept in a property.
QVariant pack(AdaptiveColor color) {
    // unpack() reads the list by position, so the order here and there must stay the same.
    return QVariantList{static_cast<qulonglong>(color.light), color.lightAlpha, static_cast<qulonglong>(color.dark),
                        color.darkAlpha};
}

AdaptiveColor unpack(const QVariant& value) {
    const QVariantList list = value.toList();
    // Anything that is not a list of four falls back to the ink colour.
    if (list.size() != 4) return Palette::ink;
    return {static_cast<std::uint32_t>(list[0].toULongLong()), list[1].toDouble(),
            static_cast<std::uint32_t>(list[2].toULongLong()), list[3].toDouble()};
}

std::optional<bool>& reduceMotionOverride() {
    static std::optional<bool> value;
    return value;
}

// GNOME keeps the switch as org.gnome.desktop.interface enable-animations;
// without GNOME (or gsettings) animations stay on.
bool readReduceMotion() {
    QProcess process;
    process.start("gsettings", {"get", "org.gnome.desktop.interface", "enable-animations"});
    // Blocks for up to a second. It is also false when gsettings cannot be started.
    if (!process.waitForFinished(1000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        process.kill();
        // Gives the killed process a moment to end before the QProcess is destroyed.
        process.waitForFinished(100);
        return false;
    }
    // gsettings ends its output with a newline, hence the trim.
    return process.readAllStandardOutput().trimmed() == "false";
}

}  // namespace

bool settingsLook(const QWidget* widget) { return inherited(widget, kSettingsLook).toBool(); }

void setSettingsLook(QWidget* widget, bool on) {
    widget->setProperty(kSettingsLook, on);
    widget->update();
}

AdaptiveColor foreground(const QWidget* widget) {
    const QVariant value = inherited(widget, kForeground);
    return value.isValid() ? unpack(value) : Palette::ink;
}

void setForeground(QWidget* widget, AdaptiveColor color) {
    widget->setProperty(kForeground, pack(color));
    widget->update();
}

double designOpacity(const QWidget* widget) {
    const QVariant value = widget->property(kOpacity);
    return value.isValid() ? value.toDouble() : 1.0;
}

double effectiveOpacity(const QWidget* widget) {
    double opacity = 1;
    // A widget at 0.5 inside a container at 0.8 is drawn at 0.4.
    for (auto* w = widget; w; w = w->parentWidget()) opacity *= designOpacity(w);
    return opacity;
}

void setDesignOpacity(QWidget* widget, double opacity) {
    // An unset opacity counts as 1, so setting 1 on a fresh widget does nothing.
    if (designOpacity(widget) == opacity) return;
    widget->setProperty(kOpacity, opacity);
    widget->update();
    // findChildren() descends through all levels, and each of those widgets has this factor in its
    // product.
    for (auto* child : widget->findChildren<QWidget*>()) child->update();
}

bool reduceMotion() {
    // Checked first, so gsettings is not run while an override is set. Clearing the override goes
    // back to the stored system value.
    if (reduceMotionOverride()) return *reduceMotionOverride();
    static const bool fromSystem = readReduceMotion();
    return fromSystem;
}

void overrideReduceMotion(std::optional<bool> value) { reduceMotionOverride() = value; }

bool panelSnapshotMode(const QStringList& arguments) {
    return arguments.contains("--render-launcher") || arguments.contains("--render-proxy-offer");
}

bool panelSnapshotMode() {
    // The first call has to come after the application object exists: before that the argument
    // list is empty, and the answer is kept.
    static const bool value = panelSnapshotMode(QCoreApplication::arguments());
    return value;
}

}  // namespace tarnu
