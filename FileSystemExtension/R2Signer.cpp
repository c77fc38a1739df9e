/*
 * Gives out links for object keys, presigning them locally while a client is held and asking the
 * service otherwise. The methods that presign take the lock and call loadKeys first, which sets
 * the client and its load time together. A renewal runs through both ways: it forces the
 * credentials to be read again and, if there are still none, has the service read its session
 * again before asking for the link.
 */
#include "FileSystemExtension/R2Signer.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "FileSystemExtension/VolumeLog.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Service/TarnuService.h"

namespace tarnu {

R2Signer::R2Signer(SharedKeychain keychain, ServiceClient service, std::shared_ptr<Clock> clock,
                   std::optional<HTTPSession> session)
    : keychain_(std::move(keychain)),
      service_(std::move(service)),
      clock_(std::move(clock)),
      session_(std::move(session)) {}

R2Signer& R2Signer::shared() {
    // Never destroyed: fetches still running at exit sign with it.
    static auto* signer = new R2Signer(SharedKeychain(), [] { return TarnuService::shared(); });
    return *signer;
}

std::int64_t R2Signer::lifetime(std::string_view key) { return key.starts_with("workspaces/") ? 900 : 3600; }

// For example, after a load at second 100 a forced call at second 103 keeps the present client,
// and one at second 105 reads again.
void R2Signer::loadKeys(bool force) {
    if (loadedAt_) {
        if (!force) return;
        if (clock_->date() - *loadedAt_ < reloadAfter) return;
    }
    // Set before the read, so a read that finds nothing counts too: without credentials, unforced
    // calls do not go back to the Keychain each time.
    loadedAt_ = clock_->date();
    // Dropped before the read, so credentials that are gone or no longer decode do not leave the
    // old client in use.
    client_.reset();
    auto item = keychain_.read(credentialsAccount);
    if (item.data) {
        try {
            auto credentials = nlohmann::json::parse(item.data->begin(), item.data->end()).get<R2Credentials>();
            auto clock = clock_;
            client_ = std::make_shared<R2Client>(std::move(credentials), session_, [clock] { return clock->date(); });
        } catch (const std::exception&) {
            // Credentials that do not decode, or name no usable endpoint, are
            // as good as none: links then come from the service.
        }
        // Outside the try block, so the raw bytes are wiped whether or not they decoded.
        wipe(*item.data);
    }
    sourceLog().info(fmt::format("R2 keys {} from the Keychain", client_ ? "loaded" : "missing"));
}

bool R2Signer::holdsCredentials() {
    auto held = lock();
    loadKeys(false);
    return client_ != nullptr;
}

std::optional<std::string> R2Signer::presignedURL(const std::string& key) {
    auto held = lock();
    loadKeys(false);
    if (!client_) return std::nullopt;
    try {
        return client_->presignedGET(key, lifetime(key));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> R2Signer::url(const std::string& key, bool renew, std::stop_token stop) {
    {
        auto held = lock();
        loadKeys(renew);
        if (client_) {
            try {
                return client_->presignedGET(key, lifetime(key));
            } catch (const std::exception& error) {
                // A failed presign ends here; the service is asked only when there is no client.
                sourceLog().error(fmt::format("no link for {}: {}", key, error.what()));
                return std::nullopt;
            }
        }
    }
    auto service = service_ ? service_() : nullptr;
    if (!service) return std::nullopt;
    try {
        // The application renews the session; a refused link means it may
        // have stored a new one since this program last read it.
        if (renew) service->session(true);
        return service->downloadURL(key, renew, std::move(stop));
    } catch (const CancellationError&) {
        // Passed on, so a caller that stopped the request does not take it for a missing link.
        throw;
    } catch (const std::exception& error) {
        sourceLog().error(fmt::format("no link for {}: {}", key, error.what()));
        return std::nullopt;
    }
}

}  // namespace tarnu
