#pragma once

// What signing in needs of this computer: its name for the service's device
// list, the person's browser, and bringing the application forward when the
// browser hands back.

#include <string>
#include <string_view>

namespace tarnu::SignInPlatform {

// The host name, or "Computer" when there is none.
std::string deviceName();
// `hostName` as the device name: itself, or "Computer" when it is empty.
std::string deviceName(std::string_view hostName);

// Opens an http or https address in the default browser with `xdg-open`
// (started directly, no shell). False when the address is of another kind
// or the program cannot start. Never logs the address.
bool openInBrowser(const std::string& url);

// Raises and activates the application's visible windows; on Wayland the
// compositor may only mark them as wanting attention.
void bringForward();

}  // namespace tarnu::SignInPlatform
