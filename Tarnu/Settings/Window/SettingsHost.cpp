#include "Tarnu/Settings/Window/SettingsHost.h"

// The host's signals are generated beside this file.
