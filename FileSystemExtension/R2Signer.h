#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCore/Service/TarnuAPI.h"

namespace tarnu {

// Turns object keys into links for ranged GETs: presigned with the
// object-store credentials the application keeps in the shared key store, or,
// when there are none, the service's download link for the key. One per
// program; credentials are read on first use and again on a forced load at
// most every 5 seconds (a refused link forces one).
//
// Links and credentials are never logged. Safe from any thread: `lock()`
// guards the client and its load time, and is held across loading and
// presigning only, never across a service call.
class R2Signer {
  public:
    static constexpr std::string_view credentialsAccount = "r2-credentials";
    // A forced load reads the key store again only after this long.
    static constexpr std::chrono::seconds reloadAfter{5};

    // The service client to ask for links; may answer nothing.
    using ServiceClient = std::function<std::shared_ptr<TarnuAPI>()>;

    // The program's signer reads the user's shared key store and asks the
    // program's shared service client.
    R2Signer(SharedKeychain keychain, ServiceClient service, std::shared_ptr<Clock> clock = Clock::system(),
             std::optional<HTTPSession> session = std::nullopt);

    static R2Signer& shared();

    // Holds the signer's lock; `loadKeys` and `client` need it held.
    std::unique_lock<std::mutex> lock() { return std::unique_lock(lock_); }
    // Reads the credentials unless they were read before (without `force`),
    // or were read less than reloadAfter ago (with it). Lock held.
    void loadKeys(bool force);
    // The client of the stored credentials; null when none. Lock held.
    const std::shared_ptr<R2Client>& client() const { return client_; }

    // Under the lock: loads the credentials (without forcing) and answers
    // whether there are some.
    bool holdsCredentials();
    // Under the lock: loads the credentials (without forcing) and presigns
    // the key with them; nothing without credentials. Never asks the service.
    std::optional<std::string> presignedURL(const std::string& key);

    // A link for the key: presigned when credentials are stored (reloaded
    // first when `renew`, as the previous link was refused), else the
    // service's download link (the session read again first when `renew`).
    // Nothing when neither gives one; the service's failure is logged.
    std::optional<std::string> url(const std::string& key, bool renew, std::stop_token stop = {});

    // Seconds a presigned link lives: 900 for a team object ("workspaces/..."),
    // 3600 otherwise.
    static std::int64_t lifetime(std::string_view key);

  private:
    const SharedKeychain keychain_;
    const ServiceClient service_;
    const std::shared_ptr<Clock> clock_;
    const std::optional<HTTPSession> session_;

    std::mutex lock_;
    std::shared_ptr<R2Client> client_;  // guarded by lock_
    std::optional<Date> loadedAt_;      // guarded by lock_
};

}  // namespace tarnu
