#include "TarnuCore/TeamService/TarnuTeamService.h"

#include <stdexcept>

#include "TarnuCore/Platform/AppGroupContainer.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCore/Teams/TeamError.h"

namespace tarnu {
namespace {

std::filesystem::path stateFolderOr(std::optional<std::filesystem::path> given) {
    if (given) return std::move(*given);
    auto folder = TarnuTeamService::defaultStateDirectory();
    if (!folder) throw std::runtime_error("Tarnu can't find its folder for team records on this computer.");
    return std::move(*folder);
}

std::shared_ptr<AnchorKeychain> keychainOr(std::shared_ptr<AnchorKeychain> given) {
    if (given) return given;
    return std::make_shared<SystemAnchorKeychain>(std::string(SharedKeychain::identityService), std::nullopt, true);
}

}  // namespace

TarnuTeamService::TarnuTeamService(std::shared_ptr<TarnuAPI> api, std::shared_ptr<ObjectStore> store,
                                   std::shared_ptr<const Vault> vault, SyncDevice device,
                                   std::optional<std::filesystem::path> stateDirectory,
                                   std::shared_ptr<AnchorKeychain> keychain, bool vaultCreatedHere,
                                   TeamsTrace localTeamsTrace, TeamTrace localTeamTrace, DateClock clock)
    : api_(std::move(api)),
      store_(std::move(store)),
      vault_(std::move(vault)),
      device_(std::move(device)),
      stateDirectory_(stateFolderOr(std::move(stateDirectory))),
      keychain_(keychainOr(std::move(keychain))),
      vaultCreatedHere_(vaultCreatedHere),
      localTeamsTrace_(localTeamsTrace ? std::move(localTeamsTrace) : TeamsTrace([] { return false; })),
      localTeamTrace_(localTeamTrace ? std::move(localTeamTrace) : TeamTrace([](const std::string&) { return false; })),
      clock_(clock ? std::move(clock) : DateClock([] { return std::chrono::system_clock::now(); })) {
    if (!api_ || !store_ || !vault_)
        throw std::invalid_argument("the team service needs a client, a store and a vault");
}

TarnuTeamService::~TarnuTeamService() {
    lifetime_.request_stop();
    std::vector<Loader> running;
    {
        std::lock_guard lock(state_);
        running.swap(loaders_);
    }
    // The jthreads join as they go.
}

std::optional<std::filesystem::path> TarnuTeamService::defaultStateDirectory() {
    auto container = AppGroupContainer::location();
    if (!container) return std::nullopt;
    return *container / "Reencrypt";
}

TarnuTeamService::User TarnuTeamService::signedInUser() const {
    auto session = api_->session(false);
    if (!session) throw TeamError::notSignedIn();
    return {session->user.id, session->user.email.value_or("")};
}

std::shared_ptr<AnchorGate> TarnuTeamService::loadedGate() const {
    std::lock_guard lock(state_);
    return gate_;
}

}  // namespace tarnu
