#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCore/Service/ShareRecords.h"
#include "TarnuCore/Service/TarnuAPI.h"

namespace tarnu {

// The program's one shared service client, and the store every program's
// client keeps the session in. The same code runs in the application and in
// the file-system program; only the application renews tokens.
class TarnuService {
  public:
    // The setting that may point the client at another service.
    static constexpr std::string_view baseURLKey = "apiBaseURL";
    // The program that renews tokens; the others use the session it stores.
    static constexpr std::string_view mainProgramName = "tarnu";
    // A self-made certificate of the service, in the container: trusted for
    // https beside the system's roots by every client `make` makes there.
    static constexpr std::string_view certificateFileName = "service-certificate.pem";

    // The client, made on first use from the user's shared container. Safe
    // from any thread.
    static std::shared_ptr<TarnuAPI> shared();

    // How `shared()` makes it, for a given container and program: the address
    // from the container's defaults, a KeychainSession, no cross-process
    // lock, and `postSessionEnded` when a renewal is refused.
    static std::shared_ptr<TarnuAPI> make(const std::optional<std::filesystem::path>& container, bool refreshes);

    // The "apiBaseURL" setting when it is an acceptable service address
    // (https, or http on a loopback host), else the default address.
    static std::string baseURL(const std::optional<std::filesystem::path>& container);

    // Whether the running program is the main application.
    static bool isMainApplication();

    // "TarnuService.sessionEnded": observers run on the thread whose renewal
    // was refused. Returns a handle for `removeSessionEndedObserver`.
    static std::size_t addSessionEndedObserver(std::function<void()> observer);
    static void removeSessionEndedObserver(std::size_t handle);
    static void postSessionEnded();

    // The signed-in user's share links, in the service's order. Throws the
    // client's ServiceError, "unexpected reply" for a reply that does not fit.
    static std::vector<Share> listShares(TarnuAPI& api, std::stop_token stop = {});
    // Revokes one share link and answers it as the service now reports it.
    // The identifier is one path segment: a "/" in it is escaped, so it can
    // never name another endpoint.
    static Share revokeShare(TarnuAPI& api, std::string_view id, std::stop_token stop = {});

    // The session as one item of the shared key store (service
    // "com.mekorva.Tarnu.file-keys", account "tarnu-session"), in the JSON form
    // of a session. A missing or unreadable item loads as no session. Never
    // throws.
    class KeychainSession final : public SessionStore {
      public:
        static constexpr std::string_view account = "tarnu-session";

        explicit KeychainSession(std::optional<std::filesystem::path> container);
        std::optional<TarnuAPI::Session> load() override;
        void save(const std::optional<TarnuAPI::Session>& session) override;

      private:
        SharedKeychain keychain_;
    };
};

}  // namespace tarnu
