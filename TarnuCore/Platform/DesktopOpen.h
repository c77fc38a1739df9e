#pragma once

// Opening a file, a folder or a web page with the desktop's own choice of
// program, through xdg-open. The opener and whatever it starts (the file
// manager, a browser) are detached from this process: they outlive it, are
// never left as zombies, and write their own warnings (GVFS, tracker and the
// like) to /dev/null rather than into the terminal Tarnu was started from.

#include <string>

namespace tarnu {

// Starts `xdg-open target`; the target is one argument, never read by a
// shell. True when the opener was started (not that it found a program).
bool openWithDesktop(const std::string& target);

}  // namespace tarnu
