/*
 * Sets the service up, ends its loading threads, and handles making, renaming and deleting teams.
 * A new team is a signed first entry: the service stores it, the anchor gate records it, and then
 * the creator's wrapped key and the member list follow. That order matters, because the team's id
 * comes from the entry and the later steps all use it. The static key checks compare a key with
 * the hash a verified state holds, which is how code elsewhere, such as the history switch, tells
 * which keys a history vouches for.
 */
#include "TarnuCore/TeamService/TarnuTeamService.h"

#include <stdexcept>

#include "TarnuCore/Platform/AppGroupContainer.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCore/Teams/TeamNames.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/DriveKey.h"
#include "TarnuCrypto/SecureRandom.h"
#include "TarnuCrypto/Teams/WorkspaceKey.h"

namespace tarnu {
namespace {

std::filesystem::path stateFolderOr(std::optional<std::filesystem::path> given) {
    if (given) return std::move(*given);
    auto folder = TarnuTeamService::defaultStateDirectory();
    if (!folder) throw std::runtime_error("Tarnu can't find its folder for team records on this computer.");
    return std::move(*folder);
}

// Never returns null, so the constructor's null check can leave the key store out.
std::shared_ptr<AnchorKeychain> keychainOr(std::shared_ptr<AnchorKeychain> given) {
    if (given) return given;
    return std::make_shared<SystemAnchorKeychain>(std::string(SharedKeychain::identityService), std::nullopt, true);
}

}  // namespace

// The folder and key store defaults are settled in the initialiser list, before the body runs.
// With neither a usable folder nor a client, the folder's runtime_error is therefore the one
// thrown. Empty traces become functions answering false and an empty clock becomes the system
// clock, so later calls need no test for them.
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
    // Tests the members, since the parameters have been moved from by now.
    if (!api_ || !store_ || !vault_)
        throw std::invalid_argument("the team service needs a client, a store and a vault");
}

TarnuTeamService::~TarnuTeamService() {
    lifetime_.request_stop();
    std::vector<Loader> running;
    {
        std::lock_guard lock(state_);
        // Taking the threads out under the lock lets them be joined after it is released. A
        // loading thread still needs this mutex to finish, so joining while holding it would
        // deadlock.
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

// Hands out a shared copy made under the lock, so the caller's gate stays alive even if another is
// installed meanwhile.
std::shared_ptr<AnchorGate> TarnuTeamService::loadedGate() const {
    std::lock_guard lock(state_);
    return gate_;
}

// ---- Teams -------------------------------------------------------------------

TeamWorkspace TarnuTeamService::create(const std::string& name, std::stop_token stop) {
    const std::string trimmed = TeamNames::check(name);
    const IdentityKey identity = identityKey(true, stop);
    const User author = signedInUser();
    const SymmetricKey teamKey = SymmetricKey::generate();
    const std::int64_t at = TeamLogEntry::atNow(now());
    const Bytes salt = SecureRandom::bytes(32);
    const User owner = signedInUser();

    // The log carries only the key's hash under version 1; teamKeyVouched later holds keys against
    // it.
    const auto hash = TeamKeyGrant::keyHash(teamKey);
    TeamOp::Genesis genesis{salt,
                            LogPerson{owner.id, owner.email, identity.publicKey(), identity.signingPublicKey()},
                            {KeyVersionHash{1, Bytes(hash.begin(), hash.end())}},
                            trimmed,
                            std::nullopt,
                            std::nullopt};
    // This is entry 1, and a negative time such as -5 is written as 0.
    const TeamLogEntry entry{
        std::nullopt, 1, std::nullopt, std::max<std::int64_t>(at, 0), author.id, TeamOp{std::move(genesis)}};
    const LogObject object = signEntry(entry, identity);

    const TarnuAPI::TeamRow row = api_->createTeam(object, stop);
    const std::string team = TeamLog::workspaceId(entry.bytes());
    // The id is computed here from the entry's own bytes, and must match before the gate anchors
    // anything under it.
    if (row.id != team) throw TeamError::serviceTrouble(trimmed);

    auto gate = anchorGate(false, stop);
    TeamLog log(team);
    log.append(object);
    gate->verifiedTeam(log, Anchoring::created);

    // A team whose creator holds no key can never be opened by anyone: take
    // it away again rather than leave it listed.
    try {
        const Bytes wrapped = WorkspaceKey::wrap(teamKey, team, 1, identity.publicKey());
        api_->putTeamKeys({TarnuAPI::WrappedKey{author.id, 1, base64Encode(wrapped)}}, team, stop);
    } catch (...) {
        try {
            // Called without `stop`, because a cancellation may be what led here. A failed delete
            // is swallowed so that the first error is the one rethrown below.
            api_->deleteTeam(team);
        } catch (const std::exception&) {
        }
        throw;
    }

    try {
        const Bytes keyBytes(teamKey.bytes().begin(), teamKey.bytes().end());
        Workspace workspace = Workspace::shared(team, store_, {{1, keyBytes}});
        const auto entryOfCreator = MemberList::Entry::make(owner.id, owner.email, identity, now());
        workspace.changeMembers([&](MemberList& list) { list.put(entryOfCreator); }, stop);
    } catch (const std::exception&) {
        // The list is written again by whoever next changes the members.
    }
    return row.workspace();
}

void TarnuTeamService::rename(const TeamWorkspace& team, const std::string& name, std::stop_token stop) {
    api_->renameTeam(team.id, TeamNames::check(name), stop);
}

void TarnuTeamService::deleteTeam(const TeamWorkspace& team, std::stop_token stop) { api_->deleteTeam(team.id, stop); }

bool TarnuTeamService::teamKeyVouched(std::int64_t version, const SymmetricKey& key, const TeamState& state) {
    const Bytes* recorded = state.k.find(version);
    if (!recorded) return false;
    const auto hash = TeamKeyGrant::keyHash(key);
    // The sizes are compared first because std::equal reads as many recorded bytes as the computed
    // hash has.
    return recorded->size() == hash.size() && std::equal(hash.begin(), hash.end(), recorded->begin());
}

// Drive keys have their own hash function and their own table in the drive state, so they are
// checked here and not with teamKeyVouched. If the state records only version 1, a version 2 key
// gives false.
bool TarnuTeamService::driveKeyVouched(std::int64_t version, const SymmetricKey& key, const DriveState& state) {
    const Bytes* recorded = state.d.find(version);
    if (!recorded) return false;
    const auto hash = DriveKeyGrant::keyHash(key);
    return recorded->size() == hash.size() && std::equal(hash.begin(), hash.end(), recorded->begin());
}

LogObject TarnuTeamService::signEntry(const TeamLogEntry& entry, const IdentityKey& identity) {
    return entry.signedWith(identity.signingKey);
}

}  // namespace tarnu
