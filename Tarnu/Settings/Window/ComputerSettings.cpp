#include "Tarnu/Settings/Window/ComputerSettings.h"
