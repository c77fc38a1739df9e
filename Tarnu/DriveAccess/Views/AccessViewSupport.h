#pragma once

#include <QWidget>

#include "Tarnu/Teams/WorkspaceDrives.h"

namespace tarnu {

// Takes a screen's old content out of the view at once and deletes it once
// the event that asked for the change has run: the button pressed may still
// be inside its click.
inline void retire(QWidget* widget) {
    widget->hide();
    widget->setParent(nullptr);
    widget->deleteLater();
}

// The drive as the list now holds it: a drive made private since a screen
// opened has its access id there, and its state counts only with it.
inline DriveInfo listed(const WorkspaceDrives& drives, const DriveInfo& drive) {
    for (const auto& each : drives.drives())
        if (each.id == drive.id) return each;
    return drive;
}

}  // namespace tarnu
