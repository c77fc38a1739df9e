#pragma once

// The application's entry to signing in with Google: the service client's
// flow (loopback listener, PKCE, the 300-second wait on the client's clock)
// on a worker thread, with the person's browser and bringing the
// application forward on the main thread.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TarnuCore/Service/TarnuAPI.h"

namespace tarnu::GoogleAppSignIn {

struct Environment {
    std::shared_ptr<TarnuAPI> api;
    std::string deviceName;
    // Opens Google's page; run on the main thread, not waited for.
    std::function<bool(const std::string& url)> open;
    // Brings the application forward once the browser is back.
    std::function<void()> returned;
};

// Signs in; the session is stored by the client. `done` runs once on the
// main thread with the flow's error unchanged, or null.
void signIn(Environment environment, std::optional<std::string> inviteCode,
            std::function<void(std::exception_ptr)> done);

}  // namespace tarnu::GoogleAppSignIn
