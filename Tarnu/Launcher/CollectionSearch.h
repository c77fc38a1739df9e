#pragma once

// The search that turns a saved collection into files is the launcher
// model's `files`.
#include "Tarnu/Launcher/LauncherModel.h"
