#pragma once

// The Drives pane over the root model: the shell's side of the pane's host
// (the personal drive list, the team model, the module, the chunk cache,
// the proxy setting of the upload engine) and the view the settings window
// shows for the Drives pane.

#include <QWidget>

namespace tarnu {

class AppModel;

// A new Drives pane over `model`; the host it reads lives as long as it.
QWidget* makeDrivesPane(AppModel& model);

}  // namespace tarnu
