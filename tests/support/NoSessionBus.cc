// Linked into every test program: tests never reach the desktop session of
// whoever runs them, so a developer's own keyring (and anything else on their
// session bus) is never read or overwritten. Tests that need a session start
// a private one and name its address.
#include <stdlib.h>

namespace {
const bool noSessionBus = ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1) == 0;
}  // namespace
