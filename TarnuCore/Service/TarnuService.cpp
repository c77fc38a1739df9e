/*
 * Sets up the program's service client and connects it to its surroundings: the address and extra
 * certificate come from the shared container, the session from the key store. When a renewal is
 * refused, the client calls back into a process-wide list of observers, which one mutex guards.
 * Most failures during setup fall back to something usable, such as the default address or no
 * session, so a damaged container does not stop the program from starting.
 */
#include "TarnuCore/Service/TarnuService.h"

#include <map>
#include <mutex>
#include <vector>

#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/Platform/AppGroupContainer.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Platform/UnifiedLog.h"
#include "TarnuCore/Service/ServicePath.h"

namespace tarnu {

namespace {

std::mutex observersMutex;
std::map<std::size_t, std::function<void()>> observers;  // guarded by observersMutex
// Starts at 1 and only grows, so 0 is not handed out as a handle and a removed handle is not given
// to a later observer.
std::size_t nextObserver = 1;                            // guarded by observersMutex

}  // namespace

std::size_t TarnuService::addSessionEndedObserver(std::function<void()> observer) {
    std::lock_guard lock(observersMutex);
    observers.emplace(nextObserver, std::move(observer));
    return nextObserver++;
}

// An unknown handle is ignored. An observer that postSessionEnded has already copied may still run
// after this returns, so whatever it captures must outlive such a call.
void TarnuService::removeSessionEndedObserver(std::size_t handle) {
    std::lock_guard lock(observersMutex);
    observers.erase(handle);
}

void TarnuService::postSessionEnded() {
    std::vector<std::function<void()>> toCall;
    {
        // The observers are copied under the lock and called after it is released. An observer may
        // then add or remove observers; with the lock held, that would deadlock, as std::mutex is
        // not recursive. They run in the order they were added.
        std::lock_guard lock(observersMutex);
        for (const auto& [handle, observer] : observers) toCall.push_back(observer);
    }
    for (const auto& observer : toCall) observer();
}

std::vector<Share> TarnuService::listShares(TarnuAPI& api, std::stop_token stop) {
    return api.authorized<SharesReply>("GET", "/v1/shares", std::nullopt, std::move(stop)).shares;
}

Share TarnuService::revokeShare(TarnuAPI& api, std::string_view id, std::stop_token stop) {
    return api
        .authorized<ShareReply>("DELETE", "/v1/shares/" + percentEncodePathSegment(id), std::nullopt, std::move(stop))
        .share;
}

bool TarnuService::isMainApplication() {
    std::error_code error;
    auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    // Compares just the file name, so "/usr/bin/tarnu" counts. If the link cannot be read the
    // answer is false, and shared then makes a client that does not renew tokens.
    return !error && program.filename() == mainProgramName;
}

std::string TarnuService::baseURL(const std::optional<std::filesystem::path>& container) {
    if (container) {
        try {
            if (auto configured = SharedDefaults(*container).getString(baseURLKey)) {
                if (TarnuAPI::isAcceptableServiceAddress(*configured)) return *configured;
                UnifiedLog("service").error("The apiBaseURL setting is not an https address; using the default.");
            }
        } catch (const std::exception&) {
            // Unreadable defaults mean the default address.
        }
    }
    return TarnuAPI::defaultBaseURL();
}

std::shared_ptr<TarnuAPI> TarnuService::make(const std::optional<std::filesystem::path>& container, bool refreshes) {
    if (container) {
        const auto certificate = *container / certificateFileName;
        std::error_code missing;
        // The error_code form turns a missing or unreadable path into false instead of an
        // exception, so having no extra certificate is the quiet, normal case.
        if (std::filesystem::is_regular_file(certificate, missing)) {
            try {
                trustAdditionalCertificates(certificate.string());
            } catch (const std::exception& error) {
                // The service then fails its handshakes, which the person sees.
                UnifiedLog("service").error(std::string("The service's certificate is not trusted: ") + error.what());
            }
        }
    }
    return std::make_shared<TarnuAPI>(baseURL(container), std::make_shared<KeychainSession>(container), refreshes,
                                      nullptr, [] { postSessionEnded(); });
}

std::shared_ptr<TarnuAPI> TarnuService::shared() {
    // Built once, even when several threads arrive together. A later change to the address setting
    // or the certificate has no effect on this client until the program restarts.
    static const std::shared_ptr<TarnuAPI> client = make(sharedContainerURL(), isMainApplication());
    return client;
}

TarnuService::KeychainSession::KeychainSession(std::optional<std::filesystem::path> container)
    : keychain_(std::move(container), std::string(SharedKeychain::fileKeysService)) {}

std::optional<TarnuAPI::Session> TarnuService::KeychainSession::load() {
    try {
        auto read = keychain_.read(account);
        if (!read.data) return std::nullopt;
        // get_to: clang refuses get<T>() for a nested struct with member initialisers.
        TarnuAPI::Session session;
        nlohmann::json::parse(read.data->begin(), read.data->end()).get_to(session);
        return session;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Only a successful write returns early. No session, a failed write and an exception all reach the
// removal below, so an outdated session is not deliberately kept when the new one could not be
// stored.
void TarnuService::KeychainSession::save(const std::optional<TarnuAPI::Session>& session) {
    try {
        if (session) {
            std::string text = nlohmann::json(*session).dump();
            // The key store replaces the item atomically, so a reader in
            // another program never finds the session missing meanwhile.
            if (keychain_.write(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), account) ==
                KeychainStatusCode::success) {
                return;
            }
        }
    } catch (const std::exception&) {
    }
    keychain_.remove(keychain_.query(account));
}

}  // namespace tarnu
