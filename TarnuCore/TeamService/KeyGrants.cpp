// Handing the team keys out: an owner's or admin's computer wraps every held
// key version the signed log says a member should hold for that member's
// current key-agreement key, and remembers what it sent in a small file of
// marks so that a steady team costs no wrapping at all. A mark carries the
// member's key, so a member whose key changed is granted everything again.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Platform/PathSafety.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Teams/LogKeys.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/Teams/WorkspaceKey.h"

namespace tarnu {

namespace {

std::string grantMark(const std::string& team, const std::string& userId, std::int64_t version, ByteView x25519) {
    return team + "|" + userId + "|" + std::to_string(version) + "|" + base64Encode(x25519);
}

}  // namespace

std::filesystem::path TarnuTeamService::wrappedFile() const {
    auto session = api_->session(false);
    // User ids come from the service: encoded into one name, so no id names
    // a file outside the folder.
    const std::string id = session ? SharedKeychain::encodeAccount(session->user.id) : std::string("unknown");
    return stateDirectory_ / ("wrapped-" + id + ".json");
}

std::set<std::string> TarnuTeamService::readWrapped() const {
    std::error_code error;
    auto bytes = readFile(wrappedFile(), error);
    if (!bytes) return {};
    auto json = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (!json.is_array()) return {};
    std::set<std::string> marks;
    for (const auto& item : json)
        if (item.is_string()) marks.insert(item.get<std::string>());
    return marks;
}

void TarnuTeamService::saveWrapped(const std::set<std::string>& marks) const {
    if (makePrivateFolders(stateDirectory_)) return;
    // A std::set iterates in plain string order: the same marks always give
    // the same bytes.
    const std::string text = nlohmann::json(std::vector<std::string>(marks.begin(), marks.end())).dump();
    // A file that cannot be written only makes a later pass send again.
    (void)writeFileAtomically(wrappedFile(), ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                              0600);
}

int TarnuTeamService::grantTeamKeys(const TeamContext& context, bool skipFreshness, std::stop_token stop) {
    if (!context.view || context.view->log.failure() || context.view->conflict) return 0;
    if (context.role != TeamWorkspace::Role::owner && context.role != TeamWorkspace::Role::admin) return 0;
    const TeamLog& log = context.view->log;
    if (log.states().empty()) return 0;
    auto gate = anchorGate(false, stop);
    if (!skipFreshness) {
        const auto freshness = gate->freshness(log, context.me.id, context.serviceKeyVersion);
        if (freshness != TrustRules::Freshness::fresh && freshness != TrustRules::Freshness::alone) return 0;
    }

    std::set<std::string> marks = readWrapped();
    const TeamState& last = log.states().back();
    const std::string& team = log.workspaceId();
    // A link join dated before its invite's expiry that a verified head shows
    // was written after it gets no key: its date is the joiner's word.
    const std::optional<Anchor::Team> anchor = gate->team(team);
    const TrustRules::UserIds late =
        TrustRules::lateJoiners(log, gate->heard(team), anchor ? anchor->check : std::nullopt);
    const std::vector<std::int64_t> held = context.workspace.keyVersions();

    std::vector<api::WrappedKey> grants;
    std::set<std::string> added;
    for (const auto& [userId, versions] : LogKeys::teamRecipients(log)) {
        if (userId == context.me.id || late.contains(userId)) continue;
        const TeamState::Member* member = last.members.find(userId);
        if (!member) continue;
        for (std::int64_t version : versions) {  // ascending: a std::set
            if (std::find(held.begin(), held.end(), version) == held.end()) continue;
            std::string mark = grantMark(team, userId, version, member->x25519);
            if (marks.count(mark) || added.count(mark)) continue;
            auto vault = context.workspace.vaultForKeyVersion(version);
            if (!vault) continue;
            grants.push_back(
                {userId, version, base64Encode(WorkspaceKey::wrap(vault->masterKey(), team, version, member->x25519))});
            added.insert(std::move(mark));
        }
    }

    if (grants.empty()) {
        saveWrapped(marks);
        return 0;
    }
    for (std::size_t from = 0; from < grants.size(); from += grantsPerRequest) {
        throwIfCancelled(stop);
        const std::size_t to = std::min(grants.size(), from + grantsPerRequest);
        api_->putTeamKeys(std::vector<api::WrappedKey>(grants.begin() + from, grants.begin() + to), team, stop);
    }
    marks.merge(added);
    saveWrapped(marks);
    return static_cast<int>(grants.size());
}

}  // namespace tarnu
